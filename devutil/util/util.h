/* Small utilities: settings slots, clocks, checksums, text helpers. */
#ifndef DEVUTIL_UTIL_UTIL_H
#define DEVUTIL_UTIL_UTIL_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
