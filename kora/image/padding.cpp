// Padding of NV12 frames into larger canvases.  Both functions address the
// chroma plane at stride * height (no rounding of the height), the layout
// their callers build.
#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/image/image_internal.h"

using namespace kora_img;

namespace {

inline uint8_t *chroma_at_height(const KORA_IMAGE *img) {
    return img->data + (size_t)img->stride * img->height;
}

}  // namespace

extern "C" {

KORA_API int img_padding(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    if (!src || !dst || !src->data || !dst->data || dst->width < src->width ||
        dst->height < src->height || dst->stride < src->stride) {
        KORA_LOGE("invalid input param.");
        return -1;
    }
    memset(dst->data, 128, (size_t)kora::nv12_bytes(dst->stride, dst->height));
    copy_rows(src->data, src->stride, dst->data, dst->stride, src->width, src->height);
    copy_rows(chroma_at_height(src), src->stride, chroma_at_height(dst), dst->stride, src->width,
              src->height / 2);
    return 0;
}

KORA_API int img_padding_center(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    if (!src || !dst || !src->data || !dst->data) {
        KORA_LOGE("invalid input param.");
        return -1;
    }
    const uint32_t sw = src->width, sh = src->height, ss = src->stride;
    const uint32_t dw = dst->width, dh = dst->height, ds = dst->stride;
    if (sw > dw || sh > dh || !sw || !sh || !ss || !dw || !dh || !ds || ss > ds) {
        KORA_LOGE("src(width,height,stride):(%u, %u, %u)->dst(width,height,stride):(%u, %u, %u).\n",
                  sw, sh, ss, dw, dh, ds);
        KORA_LOGE("Error: Target dimensions must be larger than source dimensions.\n");
        return -1;
    }
    if (sw == dw && sh == dh && ss == ds) {
        // The whole frame: sh luma rows and sh / 2 chroma rows (stride *
        // height * 3 / 2 would reach half a row past a frame of odd height).
        memcpy(dst->data, src->data, (size_t)ss * (sh + sh / 2));
        return 0;
    }
    const uint32_t left = (dw - sw) / 2, right = dw - sw - left;
    for (uint32_t i = 0; i < sh; ++i) {
        uint8_t *d = dst->data + (size_t)i * ds;
        memset(d, 0, left);
        memcpy(d + left, src->data + (size_t)i * ss, sw);
        memset(d + left + sw, 0, right);
    }
    // Luma below the source is black like the side bands.
    for (uint32_t i = sh; i < dh; ++i) memset(dst->data + (size_t)i * ds, 0, dw);

    // Chroma moves by whole pairs: an odd left band would split each pair
    // and swap the two chroma channels, so the chroma band is left / 2 pairs.
    const uint8_t *sc = chroma_at_height(src);
    uint8_t *dc = chroma_at_height(dst);
    const uint32_t cleft = left & ~1u, cbytes = sw & ~1u;
    for (uint32_t j = 0; j < sh / 2; ++j) {
        uint8_t *d = dc + (size_t)j * ds;
        memset(d, 128, cleft);
        memcpy(d + cleft, sc + (size_t)j * ss, cbytes);
        memset(d + cleft + cbytes, 128, dw - cleft - cbytes);
    }
    // Chroma rows below the source (the last one included) are neutral.
    for (uint32_t j = sh / 2; j < dh / 2; ++j) memset(dc + (size_t)j * ds, 128, dw);
    return 0;
}

}  // extern "C"
