/* Normalised polygon regions. */
#ifndef DEVUTIL_SCHEDULE_REGION_H
#define DEVUTIL_SCHEDULE_REGION_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
