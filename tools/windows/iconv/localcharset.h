/* The locale's character set, as GNU libiconv's localcharset.h declares it. */
#ifndef BRISQUEL_WINDOWS_LOCALCHARSET_H
#define BRISQUEL_WINDOWS_LOCALCHARSET_H
#ifdef __cplusplus
extern "C" {
#endif
const char* locale_charset(void);
#ifdef __cplusplus
}
#endif
#endif
