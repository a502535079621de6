/* Intrusive doubly linked lists and hash lists. */
#ifndef DEVUTIL_UTIL_LIST_H
#define DEVUTIL_UTIL_LIST_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
