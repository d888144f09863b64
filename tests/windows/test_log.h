// Appends lines to the log file named by BRISQUEL_STANDIN_LOG; the test driver reads it.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>

// Formats one line and appends it to the log, opening and closing the file on each call so that
// several modules can share it. Without the variable nothing is written. Text beyond 4094 bytes is
// cut to leave room for the newline.
inline void TestLog(const char* format, ...) {
  wchar_t path[MAX_PATH];
  if (!GetEnvironmentVariableW(L"BRISQUEL_STANDIN_LOG", path, MAX_PATH)) return;
  char line[4096];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof(line) - 1, format, args);
  va_end(args);
  if (length < 0) return;
  if (length > static_cast<int>(sizeof(line)) - 2) length = sizeof(line) - 2;
  line[length++] = '\n';
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
}
