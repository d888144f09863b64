/* fopen for FreeXL on Windows: the path is UTF-8, as the station passes it, and
 * opened through the wide-character API, so that any file name can be read.
 * FreeXL is compiled with this header forced in (-include). */
#ifndef BRISQUEL_WINDOWS_UTF8_FOPEN_H
#define BRISQUEL_WINDOWS_UTF8_FOPEN_H
#include <stdio.h>
#ifdef __cplusplus
extern "C" {
#endif
FILE* brisquel_fopen_utf8(const char* path, const char* mode);
#ifdef __cplusplus
}
#endif
#define fopen brisquel_fopen_utf8
#endif
