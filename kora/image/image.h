/* Image primitives on NV12 and RGBA images. */
#ifndef KORA_IMAGE_IMAGE_H
#define KORA_IMAGE_IMAGE_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
