/* Export macro of libdevutil: every public function and variable is declared
 * with DEVUTIL_API; everything else in the library stays hidden. */
#ifndef DEVUTIL_DEVUTIL_EXPORT_H
#define DEVUTIL_DEVUTIL_EXPORT_H

#if defined(DEVUTIL_BUILDING)
#define DEVUTIL_API __attribute__((visibility("default")))
#else
#define DEVUTIL_API
#endif

#ifdef __cplusplus
#define DEVUTIL_EXTERN_C_BEGIN extern "C" {
#define DEVUTIL_EXTERN_C_END }
#else
#define DEVUTIL_EXTERN_C_BEGIN
#define DEVUTIL_EXTERN_C_END
#endif

#endif
