/* ARP probe of an IPv4 address. */
#ifndef DEVUTIL_NET_ARP_H
#define DEVUTIL_NET_ARP_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
