/* Socket creation, configuration and address validators. */
#ifndef DEVUTIL_NET_SOCK_H
#define DEVUTIL_NET_SOCK_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
