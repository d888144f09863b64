// Test-only dwmapi.dll: Wine's DwmSetWindowAttribute does nothing, so this one put
// beside the program (WINEDLLOVERRIDES=dwmapi=n) records what the program sets.
#include "test_log.h"

extern "C" __declspec(dllexport) HRESULT WINAPI DwmSetWindowAttribute(HWND hwnd, DWORD attribute, const void* value,
                                                                      DWORD size) {
  unsigned long number = 0;
  if (value && size == sizeof(DWORD)) number = *static_cast<const DWORD*>(value);
  TestLog("dwm hwnd=%p attr=%lu size=%lu value=%lu", static_cast<void*>(hwnd), static_cast<unsigned long>(attribute),
          static_cast<unsigned long>(size), number);
  return S_OK;
}
