/* Multi-reader frame ring buffer. */
#ifndef DEVUTIL_BUFFERS_RING_BUFFER_H
#define DEVUTIL_BUFFERS_RING_BUFFER_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
