/* WAV and MP3 clips to A-law, and WAV writing. */
#ifndef DEVUTIL_AUDIO_AUDIO_FILE_H
#define DEVUTIL_AUDIO_AUDIO_FILE_H

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

DEVUTIL_EXTERN_C_END

#endif
