// Five-point face alignment: a least-squares similarity fit from the
// template to the landmarks, then a bilinear warp of the frame through it.
#include "kora/geometry/align_internal.h"
#include "kora/image/image.h"

namespace {
// Black luma with neutral chroma for output pixels that map outside the
// frame.
constexpr uint32_t kBlackNv12 = 0x808000;
}  // namespace

extern "C" {

KORA_API float g_dst_flm_norm[5][2] = {
    {0.341916f, 0.461574f}, {0.656534f, 0.459834f}, {0.500262f, 0.640505f},
    {0.370976f, 0.824692f}, {0.631517f, 0.823251f},
};

KORA_API int fcr_face_correction(const KORA_IMAGE *src, KORA_IMAGE *dst,
                                 const KORA_POINT_U16 *src_points,
                                 const KORA_POINT_U16 *dst_points) {
    if (!src || !dst || !src->data || !dst->data || !src_points || !dst_points) return -1;
    float m[6];
    if (fcr_fit_similarity(src_points, dst_points, m) != 0) return -1;
    return warpaffine_bilinear_yuv420sp(src, dst, m, KORA_BORDER_CONSTANT, kBlackNv12);
}

}  // extern "C"
