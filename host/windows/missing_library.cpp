/*
 * Finds the first DLL in a library's import tree that Windows cannot load, by reading PE import
 * tables from disk. FindMissingLibrary starts a depth-first Walk with a fresh set of visited
 * names; Walk asks ImportedLibraries for a file's imports, follows those that lie beside it and
 * test-loads the others. ImportedLibraries reads through FileView, which refuses reads past the
 * end, so a truncated file gives an empty optional. A file that cannot be parsed is passed over,
 * not reported as missing.
 */
#include "missing_library.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <set>

namespace vostrinel {
namespace {

constexpr size_t kMaxImports = 4096;
constexpr size_t kMaxNameLength = 260;
// Walk starts at depth 0, so files at depths 0 to 16 are read, 17 levels in all.
constexpr int kMaxDepth = 16;

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  return text;
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::wstring FileNameOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A read-only view of a whole file, closed with the object.
class FileView {
 public:
  explicit FileView(const std::wstring& path) {
    file_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    // An empty file cannot be mapped, and anything above 2 GiB (1ll << 31 bytes) is refused; data_
    // then stays null and At returns null for any request.
    if (!GetFileSizeEx(file_, &size) || size.QuadPart <= 0 || size.QuadPart > (1ll << 31)) return;
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping_) return;
    data_ = static_cast<const unsigned char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    if (data_) size_ = size_t(size.QuadPart);
  }
  ~FileView() {
    if (data_) UnmapViewOfFile(data_);
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // `count` bytes at `offset`, or null when they run past the file.
  const unsigned char* At(size_t offset, size_t count) const {
    // Comparing with size_ - offset avoids an overflow in offset + count. With size_ 100 and
    // offset 98, a count of 2 fits and a count of 4 does not.
    if (!data_ || offset > size_ || count > size_ - offset) return nullptr;
    return data_ + offset;
  }
  template <typename T>
  bool Read(size_t offset, T& value) const {
    const unsigned char* p = At(offset, sizeof(T));
    if (!p) return false;
    // Copied rather than cast, since a header can start at an unaligned offset.
    memcpy(&value, p, sizeof(T));
    return true;
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

struct Section {
  DWORD address;
  DWORD size;
  DWORD rawOffset;
  DWORD rawSize;
};

// The file offset of a relative virtual address, or nothing outside the sections.
std::optional<size_t> OffsetOf(const std::vector<Section>& sections, DWORD rva) {
  for (const Section& s : sections) {
    // Either size may be the larger: raw data is padded to the file alignment, while the section
    // in memory can extend past it with zeros.
    const DWORD extent = std::max(s.size, s.rawSize);
    if (rva >= s.address && rva - s.address < extent) {
      const DWORD within = rva - s.address;
      // Bytes past rawSize exist in memory only. With address 0x1000, size 0x300, rawOffset 0x400
      // and rawSize 0x200, RVA 0x1010 gives 0x410, but 0x1250 lies 0x250 in and gives nothing.
      if (within >= s.rawSize) return std::nullopt;
      return size_t(s.rawOffset) + within;
    }
  }
  return std::nullopt;
}

std::optional<MissingLibrary> Walk(const std::wstring& path, std::set<std::wstring>& seen, int depth) {
  // The lower-cased paths in `seen` end import cycles and repeat visits, as Windows file names
  // normally ignore case.
  if (depth > kMaxDepth || !seen.insert(Lower(path)).second) return std::nullopt;
  const auto imports = ImportedLibraries(path);
  if (!imports) return std::nullopt;
  const std::wstring folder = FolderOf(path);
  for (const std::wstring& name : *imports) {
    const std::wstring local = folder + L"\\" + name;
    if (IsFile(local)) {
      if (auto missing = Walk(local, seen, depth + 1)) return missing;
      continue;
    }
    // Bare names share the set with full paths, so a system DLL imported by several files is tried
    // once.
    if (!seen.insert(Lower(name)).second) continue;
    // No recursion here: loading the DLL makes the loader resolve its dependencies too, and
    // FreeLibrary drops the reference again.
    HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) return MissingLibrary{name, FileNameOf(path), GetLastError()};
    FreeLibrary(module);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::wstring>> ImportedLibraries(const std::wstring& path) {
  const FileView file(path);
  IMAGE_DOS_HEADER dos{};
  if (!file.Read(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0) return std::nullopt;
  const size_t nt = size_t(dos.e_lfanew);
  DWORD signature = 0;
  IMAGE_FILE_HEADER header{};
  if (!file.Read(nt, signature) || signature != IMAGE_NT_SIGNATURE || !file.Read(nt + 4, header)) return std::nullopt;
  const size_t optional = nt + 4 + sizeof(IMAGE_FILE_HEADER);
  WORD magic = 0;
  if (!file.Read(optional, magic)) return std::nullopt;
  IMAGE_DATA_DIRECTORY importDirectory{};
  if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    IMAGE_OPTIONAL_HEADER64 o{};
    if (header.SizeOfOptionalHeader < sizeof(o) || !file.Read(optional, o)) return std::nullopt;
    // A directory count of 0 or 1 has no import entry, so the file is readable but imports
    // nothing: an empty list, not an empty optional.
    if (o.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) return std::vector<std::wstring>{};
    importDirectory = o.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  } else if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    IMAGE_OPTIONAL_HEADER32 o{};
    if (header.SizeOfOptionalHeader < sizeof(o) || !file.Read(optional, o)) return std::nullopt;
    if (o.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) return std::vector<std::wstring>{};
    importDirectory = o.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  } else {
    return std::nullopt;
  }
  std::vector<Section> sections;
  // The section table follows the optional header at its declared size, which may exceed
  // sizeof(o).
  const size_t table = optional + header.SizeOfOptionalHeader;
  for (WORD i = 0; i < header.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER s{};
    if (!file.Read(table + size_t(i) * sizeof(s), s)) return std::nullopt;
    sections.push_back({s.VirtualAddress, s.Misc.VirtualSize, s.PointerToRawData, s.SizeOfRawData});
  }
  std::vector<std::wstring> names;
  if (importDirectory.VirtualAddress == 0) return names;
  const auto first = OffsetOf(sections, importDirectory.VirtualAddress);
  if (!first) return std::nullopt;
  for (size_t i = 0; i < kMaxImports; ++i) {
    IMAGE_IMPORT_DESCRIPTOR descriptor{};
    if (!file.Read(*first + i * sizeof(descriptor), descriptor)) return std::nullopt;
    if (descriptor.Name == 0) return names;
    const auto at = OffsetOf(sections, descriptor.Name);
    if (!at) return std::nullopt;
    std::wstring name;
    for (size_t k = 0; k < kMaxNameLength; ++k) {
      const unsigned char* c = file.At(*at + k, 1);
      if (!c) return std::nullopt;
      if (*c == 0) break;
      name.push_back(wchar_t(*c));
    }
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::optional<MissingLibrary> FindMissingLibrary(const std::wstring& library) {
  std::set<std::wstring> seen;
  return Walk(library, seen, 0);
}

bool IsVisualCppRuntime(const std::wstring& name) {
  const std::wstring lower = Lower(name);
  for (const wchar_t* prefix : {L"msvcp140", L"vcruntime140", L"concrt140", L"vcomp140"}) {
    // rfind with position 0 tests the start alone, so MSVCP140_1.dll matches and MSVCP120.dll does
    // not.
    if (lower.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace vostrinel
