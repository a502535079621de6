/* Asynchronous DNS resolver on the event loop. */
#ifndef DEVUTIL_NET_DNS_H
#define DEVUTIL_NET_DNS_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
