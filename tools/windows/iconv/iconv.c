/* See iconv.h. A call converts whole input: FreeXL hands over one string at a
 * time. Input that the code page cannot read fails with EILSEQ, output that
 * does not fit with E2BIG, as iconv does; nothing is consumed on failure. */
#include "iconv.h"
#include "localcharset.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Converts text in a Windows code page or UTF-16LE to UTF-8, with UTF-16 as the middle step.
   iconv_open turns the source name into a page number kept in an allocated converter, iconv reads
   it on each call, and iconv_close frees it. No partial character is carried between calls, so
   each input must end on a whole one. */
#define UTF16LE_PAGE 1200u

typedef struct {
  unsigned page; /* source code page */
} converter;

static int same(const char* a, const char* b) { return _stricmp(a, b) == 0; }

/* The code page a name stands for, or 0. */
static unsigned page_of(const char* name) {
  if (!name) return 0;
  if (same(name, "UTF-8") || same(name, "UTF8")) return CP_UTF8;
  if (same(name, "UTF-16LE")) return UTF16LE_PAGE;
  if (same(name, "ASCII") || same(name, "US-ASCII")) return 20127;
  if (same(name, "MacRoman") || same(name, "MACINTOSH")) return 10000;
  /* GB18030 may not be installed; page 936 then covers the GBK part of it. */
  if (same(name, "GB18030")) return IsValidCodePage(54936) ? 54936 : 936;
  if (same(name, "GBK")) return 936;
  /* "CP1252" gives 1252. A bare "CP", trailing characters as in "CP12x", or a number outside 1 to
     65535 give 0. */
  if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'P' || name[1] == 'p') && name[2]) {
    char* end = NULL;
    unsigned long page = strtoul(name + 2, &end, 10);
    if (*end == '\0' && page > 0 && page < 65536) return (unsigned)page;
  }
  return 0;
}

iconv_t iconv_open(const char* tocode, const char* fromcode) {
  unsigned page = page_of(fromcode);
  /* UTF-16LE skips the system's check because iconv copies it directly instead of asking
     MultiByteToWideChar. */
  if (page_of(tocode) != CP_UTF8 || page == 0 || (page != UTF16LE_PAGE && !IsValidCodePage(page))) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  converter* cd = (converter*)malloc(sizeof(converter));
  if (!cd) {
    errno = ENOMEM;
    return (iconv_t)-1;
  }
  cd->page = page;
  return cd;
}

size_t iconv(iconv_t handle, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft) {
  converter* cd = (converter*)handle;
  if (!cd || handle == (iconv_t)-1) {
    errno = EBADF;
    return (size_t)-1;
  }
  if (!inbuf || !*inbuf || !inbytesleft || *inbytesleft == 0) return 0; /* no shift state */
  /* Keeps the length, and twice the length, within an int. */
  if (*inbytesleft > 0x3fffffff) {
    errno = EINVAL;
    return (size_t)-1;
  }
  const int inLength = (int)*inbytesleft;
  wchar_t* wide = NULL;
  int wideLength = 0;
  if (cd->page == UTF16LE_PAGE) {
    if (inLength % 2) {
      errno = EINVAL;
      return (size_t)-1;
    }
    wideLength = inLength / 2;
    wide = (wchar_t*)malloc((size_t)wideLength * sizeof(wchar_t));
    if (!wide) {
      errno = ENOMEM;
      return (size_t)-1;
    }
    /* wchar_t on Windows is a little-endian 16-bit unit, so the bytes are already in the right
       form. */
    memcpy(wide, *inbuf, (size_t)inLength);
  } else {
    /* With this flag malformed input is an error instead of turning into replacement characters. */
    const DWORD flags = cd->page == CP_UTF8 || cd->page == 54936 ? MB_ERR_INVALID_CHARS : 0;
    wideLength = MultiByteToWideChar(cd->page, flags, *inbuf, inLength, NULL, 0);
    if (wideLength <= 0) {
      errno = EILSEQ;
      return (size_t)-1;
    }
    wide = (wchar_t*)malloc((size_t)wideLength * sizeof(wchar_t));
    if (!wide) {
      errno = ENOMEM;
      return (size_t)-1;
    }
    if (MultiByteToWideChar(cd->page, flags, *inbuf, inLength, wide, wideLength) != wideLength) {
      free(wide);
      errno = EILSEQ;
      return (size_t)-1;
    }
  }
  /* Measures first. The explicit length means no terminator is counted or written: byte E9 in
     CP1252 becomes one wide unit, then two bytes. */
  const int outLength = WideCharToMultiByte(CP_UTF8, 0, wide, wideLength, NULL, 0, NULL, NULL);
  if (outLength <= 0 && wideLength > 0) {
    free(wide);
    errno = EILSEQ;
    return (size_t)-1;
  }
  /* Checked before anything is written or advanced, so the caller can retry with a larger buffer. */
  if ((size_t)outLength > *outbytesleft) {
    free(wide);
    errno = E2BIG;
    return (size_t)-1;
  }
  WideCharToMultiByte(CP_UTF8, 0, wide, wideLength, *outbuf, outLength, NULL, NULL);
  free(wide);
  *inbuf += inLength;
  *inbytesleft = 0;
  *outbuf += outLength;
  *outbytesleft -= (size_t)outLength;
  return 0;
}

int iconv_close(iconv_t handle) {
  if (handle == (iconv_t)-1) {
    errno = EBADF;
    return -1;
  }
  free(handle);
  return 0;
}

/* Returns a static buffer that the caller must not free. The form suits page_of: active page 1252
   gives "CP1252". */
const char* locale_charset(void) {
  static char name[16];
  wsprintfA(name, "CP%u", GetACP());
  return name;
}
