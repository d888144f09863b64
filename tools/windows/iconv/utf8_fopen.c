/* See utf8_fopen.h. */
#include <stdio.h>
#include <stdlib.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

/* Opens a file by converting its UTF-8 path and mode to UTF-16 for _wfopen. Malformed UTF-8 in the
   path, a mode longer than 7 units or a failed allocation gives NULL, as does a failed open. */
FILE* brisquel_fopen_utf8(const char* path, const char* mode) {
  wchar_t wideMode[8];
  int modeLength = MultiByteToWideChar(CP_UTF8, 0, mode, -1, wideMode, 8);
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
  if (modeLength <= 0 || length <= 0) return NULL;
  wchar_t* widePath = (wchar_t*)malloc((size_t)length * sizeof(wchar_t));
  if (!widePath) return NULL;
  FILE* file = NULL;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, widePath, length) == length)
    file = _wfopen(widePath, wideMode);
  free(widePath);
  return file;
}
