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

// Loads `data.app` with the Qt libraries beside it and takes its operations table.
// On failure returns null with the reason in `error`.
const BrisquelEngineApi* LoadEngineLibrary(const DataFolder& data, std::wstring& error);

}  // namespace vostrinel
