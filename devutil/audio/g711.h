/* G.711 coders and PCM sample helpers. */
#ifndef DEVUTIL_AUDIO_G711_H
#define DEVUTIL_AUDIO_G711_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
