/*
 * Finds the engine library in a data folder beside the executable, loads it and returns its table
 * of operations once the interface version and table size have been checked.
 * DataFolder::besideExecutable forms the paths that LoadEngineLibrary then uses. On failure the
 * caller gets a null pointer and a text in `error`, led by advice for the user when a missing
 * dependency can be named.
 */
#include "engine_library.h"

#include "missing_library.h"

#include <cwchar>
#include <vector>

namespace vostrinel {
namespace {

std::wstring ExecutableFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return L".";
    // A result equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // then 520 characters) and the call is repeated.
    if (length < path.size()) {
      std::wstring file(path.data(), length);
      size_t slash = file.find_last_of(L"\\/");
      return slash == std::wstring::npos ? L"." : file.substr(0, slash);
    }
    path.resize(path.size() * 2);
  }
}

std::wstring SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // The system allocates the text, so it has to be released with LocalFree. If the call fails,
  // text stays null, which LocalFree accepts.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length ? std::wstring(text, length) : std::wstring();
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  wchar_t number[32];
  swprintf(number, 32, L"error %lu", static_cast<unsigned long>(code));
  // The number is kept even without a system text, so the result is never empty.
  return message.empty() ? number : message + L" (" + number + L")";
}

}  // namespace

std::wstring MissingLibraryMessage(const MissingLibrary& missing) {
  std::wstring message = L"无法启动 Brisquel：缺少 " + missing.name + L"（" + missing.neededBy + L" 需要它，" +
                         SystemMessage(missing.error) + L"）。";
  if (IsVisualCppRuntime(missing.name)) {
    message +=
        L"\n它属于 Microsoft Visual C++ 2015-2022 运行库（x64）。请安装微软的“Microsoft Visual C++ "
        L"Redistributable for Visual Studio 2015-2022 (x64)”（vc_redist.x64.exe，可从微软官方网站下载："
        L"https://aka.ms/vs/17/release/vc_redist.x64.exe），然后重新启动 Brisquel。";
  } else {
    message += L"\n请重新安装 Brisquel。";
  }
  return message;
}

DataFolder DataFolder::besideExecutable(const wchar_t* name) {
  const std::wstring folder = ExecutableFolder() + L"\\" + name;
  return DataFolder{folder + L"\\assets", folder + L"\\icudtl.dat", folder + L"\\app.dll"};
}

const BrisquelEngineApi* LoadEngineLibrary(const DataFolder& data, std::wstring& error) {
  // The library's own folder is searched for its dependencies (the Qt libraries).
  HMODULE library =
      LoadLibraryExW(data.app.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!library) {
    error = L"Cannot load " + data.app + L": " + SystemMessage(GetLastError());
    // The load error is already in the text by now, as further system calls here could overwrite
    // GetLastError. The advice goes first and the technical line follows it.
    if (const auto missing = FindMissingLibrary(data.app)) error = MissingLibraryMessage(*missing) + L"\n" + error;
    return nullptr;
  }
  auto getApi = reinterpret_cast<BrisquelEngineGetApiFn>(
      reinterpret_cast<void*>(GetProcAddress(library, BRISQUEL_ENGINE_GET_API)));
  const BrisquelEngineApi* api = getApi ? getApi(BRISQUEL_ENGINE_API_VERSION) : nullptr;
  // A smaller table would lack members at its end, and calling one would read past it. A larger
  // table is accepted, since the members known here keep their places only if new ones are
  // appended.
  if (!api || api->struct_size < sizeof(BrisquelEngineApi)) {
    error = data.app + L" does not provide the engine interface version " +
            std::to_wstring(BRISQUEL_ENGINE_API_VERSION) + L".";
    FreeLibrary(library);
    return nullptr;
  }
  // The library stays loaded for the life of the process.
  return api;
}

}  // namespace vostrinel
