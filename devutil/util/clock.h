/* System clock, RTC and file cache. */
#ifndef DEVUTIL_UTIL_CLOCK_H
#define DEVUTIL_UTIL_CLOCK_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
