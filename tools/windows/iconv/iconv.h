/* iconv for FreeXL on Windows: conversions to UTF-8 through the system's code
 * page converter (MultiByteToWideChar / WideCharToMultiByte). Only what FreeXL
 * asks for: "UTF-8" as the target; "CPnnn", "ASCII", "MacRoman", "UTF-16LE"
 * and "UTF-8" as the source. */
#ifndef BRISQUEL_WINDOWS_ICONV_H
#define BRISQUEL_WINDOWS_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* iconv_t;

iconv_t iconv_open(const char* tocode, const char* fromcode);
size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif
