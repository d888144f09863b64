// Vostrinel.exe: creates the main window, starts the engine of data\app.dll in it and
// runs the Windows message loop until the window is closed.
#include "engine_library.h"
#include "engine_window.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Attaches to the console of the parent process; under a debugger without one, opens a
// new console so the output can be seen. Returns true when a new console was created.
bool AttachOrCreateConsole() {
  if (AttachConsole(ATTACH_PARENT_PROCESS) || !IsDebuggerPresent()) return false;
  if (!AllocConsole()) return false;
  FILE* stream = nullptr;
  if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
  return true;
}

// A UTF-8 copy of `text` (read up to 32767 characters); empty when it is not valid UTF-16.
std::string Utf8FromUtf16(const wchar_t* text) {
  const int length = static_cast<int>(wcsnlen(text, 32767));
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string utf8(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, utf8.data(), size, nullptr, nullptr) != size) {
    return {};
  }
  return utf8;
}

// The command-line arguments without the program path, as UTF-8.
std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(Utf8FromUtf16(argv[i]));
  LocalFree(argv);
  return arguments;
}

// Tells why the program cannot start: on the standard error stream, or in a message box
// when that stream leads nowhere (started from Explorer).
void ReportStartFailure(const std::wstring& message) {
  const std::wstring line = L"Vostrinel: " + message + L"\n";
  HANDLE errorStream = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0, written = 0;
  if (errorStream && errorStream != INVALID_HANDLE_VALUE) {
    if (GetConsoleMode(errorStream, &mode)) {
      if (WriteConsoleW(errorStream, line.c_str(), static_cast<DWORD>(line.size()), &written, nullptr)) return;
    } else if (GetFileType(errorStream) != FILE_TYPE_UNKNOWN) {
      const std::string utf8 = Utf8FromUtf16(line.c_str());
      if (WriteFile(errorStream, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr)) return;
    }
  }
  MessageBoxW(nullptr, message.c_str(), L"Brisquel", MB_OK | MB_ICONERROR);
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  const bool newConsole = AttachOrCreateConsole();

  const vostrinel::DataFolder data = vostrinel::DataFolder::besideExecutable(L"data");
  std::wstring error;
  const BrisquelEngineApi* api = vostrinel::LoadEngineLibrary(data, error);
  if (!api) {
    ReportStartFailure(error);
    return EXIT_FAILURE;
  }
  if (newConsole) api->resync_output_streams();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  vostrinel::EngineProject project{data.assets, data.icuData, data.app, CommandLineArguments()};
  int exitCode = EXIT_SUCCESS;
  {
    vostrinel::EngineWindow window(*api, std::move(project));
    if (window.Create(L"Vostrinel", {10, 10}, {1280, 720})) {
      window.SetQuitOnClose(true);
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    } else {
      exitCode = EXIT_FAILURE;
    }
  }
  CoUninitialize();
  return exitCode;
}
