/* UTF-8, UCS-2 and GB2312 conversion. */
#ifndef DEVUTIL_CHARSET_CHARSET_H
#define DEVUTIL_CHARSET_CHARSET_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
