/* Face image quality grades. */
#ifndef KORA_QUALITY_QUALITY_H
#define KORA_QUALITY_QUALITY_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
