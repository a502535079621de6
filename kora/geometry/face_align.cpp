// Five-point face alignment: a least-squares similarity fit from the
// template to the landmarks, then a bilinear warp of the frame through it.
#include "kora/geometry/align_internal.h"

extern "C" {

KORA_API float g_dst_flm_norm[5][2] = {
    {0.341916f, 0.461574f}, {0.656534f, 0.459834f}, {0.500262f, 0.640505f},
    {0.370976f, 0.824692f}, {0.631517f, 0.823251f},
};

}  // extern "C"
