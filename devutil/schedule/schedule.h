/* Weekly arming schedule. */
#ifndef DEVUTIL_SCHEDULE_SCHEDULE_H
#define DEVUTIL_SCHEDULE_SCHEDULE_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
