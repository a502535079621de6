/* Process-wide event loop of timers and sockets. */
#ifndef DEVUTIL_NET_EVENT_LOOP_H
#define DEVUTIL_NET_EVENT_LOOP_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
