/* Matrices, SVD, face alignment and head pose. */
#ifndef KORA_GEOMETRY_GEOMETRY_H
#define KORA_GEOMETRY_GEOMETRY_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

KORA_EXTERN_C_END

#endif
