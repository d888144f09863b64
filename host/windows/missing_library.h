// Why a library cannot be loaded: the first DLL of its import tree that Windows
// cannot find or load, so that the start-up failure can name it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace vostrinel {

struct MissingLibrary {
  std::wstring name;      // as the importing file names it, e.g. MSVCP140.dll
  std::wstring neededBy;  // the file name of the library that imports it
  DWORD error = 0;        // why it could not be loaded
};

// Walks the load-time imports of `library` (a full path): a DLL that lies in the
// same folder is followed into its own imports; any other is loaded as the loader
// would find it. Returns the first that fails, or nothing when all load.
std::optional<MissingLibrary> FindMissingLibrary(const std::wstring& library);

// Whether `name` belongs to the Visual C++ 2015-2022 run-time (MSVCP140*.dll,
// VCRUNTIME140*.dll, CONCRT140.dll, VCOMP140.dll).
bool IsVisualCppRuntime(const std::wstring& name);

// The import names of the PE file at `path` (empty when it cannot be read);
// bounded: at most 4096 names of at most 260 characters.
std::optional<std::vector<std::wstring>> ImportedLibraries(const std::wstring& path);

}  // namespace vostrinel
