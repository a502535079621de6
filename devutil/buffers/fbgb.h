/* Face background buffer pool. */
#ifndef DEVUTIL_BUFFERS_FBGB_H
#define DEVUTIL_BUFFERS_FBGB_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
