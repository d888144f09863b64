// The station library (data\app.dll) and its engine operations.
#pragma once

#include "engine/brisquel_engine.h"

#include <string>

namespace vostrinel {

// Where the engine's files lie: the data folder beside the executable.
struct DataFolder {
  std::wstring assets;   // data\assets
  std::wstring icuData;  // data\icudtl.dat
  std::wstring app;      // data\app.dll

  static DataFolder besideExecutable(const wchar_t* name);
};

struct MissingLibrary;

// Loads `data.app` with the Qt libraries beside it and takes its operations table.
// On failure returns null with the reason in `error`: when a library it needs is
// missing, that library by name (and, for the Visual C++ run-time, which package
// brings it), then the system's own message.
const BrisquelEngineApi* LoadEngineLibrary(const DataFolder& data, std::wstring& error);

// The user's explanation of a missing library (Chinese, as the station speaks).
std::wstring MissingLibraryMessage(const MissingLibrary& missing);

}  // namespace vostrinel
