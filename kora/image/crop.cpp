// Crops of NV12 frames (as they are, or scaled to a target size) and frame
// copies.  Box corners become pixels by a single-precision product
// truncated toward zero, negative products giving 0.
#include "kora/core/log.h"
#include "kora/image/image_internal.h"

namespace kora_img {
namespace {

// (uint32)(v) for a product that may be negative, NaN or beyond 32 bits.
uint32_t to_pixels(float v) {
    // Written as a negated test so that NaN, for which every comparison is false, ends up at 0
    // together with zero and the negatives.
    if (!(v > 0.f)) return 0;
    // 2^32 is exact in single precision, while UINT32_MAX is not. The cast below is undefined for
    // values outside the 32-bit range, so they saturate here first.
    if (v >= 4294967296.f) return UINT32_MAX;
    return (uint32_t)v;
}

// A crop in whole source pixels. Origin and size are truncated separately, so x0 + w can fall
// short of the truncated right edge: for a width of 10 and a box from 0.25 to 0.5, x0 = 2 and w =
// 2, although the right edge is at 5.
struct CropRect {
    uint32_t x0, y0, w, h;
};

// An inverted box gives a negative product and so a size of 0, which the callers' check has to
// deal with.
CropRect crop_rect(const KORA_IMAGE *src, const KORA_BOX *box) {
    return CropRect{to_pixels((float)src->width * box->xmin),
                    to_pixels((float)src->height * box->ymin),
                    to_pixels((box->xmax - box->xmin) * (float)src->width),
                    to_pixels((box->ymax - box->ymin) * (float)src->height)};
}

// Checks shared by both crop-and-resize variants; the caller logs the reason.
const char *crop_resize_error(const KORA_IMAGE *src, const KORA_BOX *box, const KORA_IMAGE *dst,
                              CropRect *r) {
    if (!src || !box || !dst) return "There have null pointer for inputs";
    if (!src->data || !dst->data) return "There have null pointer for image buffer";
    *r = crop_rect(src, box);
    // 64-bit sums: a wrapped 32-bit sum would pass a crop far outside.
    if (!dst->height || !dst->width || !src->height || !src->width ||
        (uint64_t)r->x0 + r->w > src->width || (uint64_t)r->y0 + r->h > src->height)
        return "Invalid size setting";
    // A plain copy takes no interpolation samples, so equal sizes skip the chroma test below.
    if (r->w == dst->width && r->h == dst->height) return nullptr;
    // Scaling needs at least one source sample per plane.
    const bool chroma_empty = r->w / 2 == 0 || r->h / 2 == 0;
    // An empty source chroma plane matters only if the destination has chroma to fill: a 1 x 8
    // crop may go to 1 x 4, but not to 4 x 4.
    const bool dst_chroma_empty = dst->width / 2 == 0 || dst->height / 2 == 0;
    if (r->w == 0 || r->h == 0 || (chroma_empty && !dst_chroma_empty))
        return "Invalid size setting";
    return nullptr;
}

// A crop of exactly the destination's size is copied row by row; any
// other is resized plane by plane.
int crop_and_resize(const KORA_IMAGE *src, const CropRect &r, KORA_IMAGE *dst, bool nearest) {
    const size_t ss = src->stride;
    const uint8_t *luma = src->data + r.y0 * ss + r.x0;
    // Chroma has half the rows, and its bytes come in pairs, so the column is rounded down to the
    // start of a pair: x0 = 5, y0 = 3 starts at chroma row 1, byte 4. An odd column would swap the
    // two channels.
    const uint8_t *chroma = src->data + ss * (even_up(src->height) + r.y0 / 2) + (r.x0 & ~1u);
    if (r.w == dst->width && r.h == dst->height) {
        copy_rows(luma, ss, dst->data, dst->stride, dst->width, dst->height);
        copy_rows(chroma, ss, nv12_chroma(dst), dst->stride, dst->width, dst->height / 2);
        return 0;
    }
    return resize_nv12_planes(luma, chroma, r.w, r.h, src->stride, dst, nearest);
}

// Strides are not compared, because the copies step each side by its own. Nonzero source sizes
// plus equality also rule out an empty destination.
const char *copy_error(const KORA_IMAGE *src, const KORA_IMAGE *dst) {
    if (!src || !dst) return "There have null pointer for inputs";
    if (!src->data || !dst->data) return "There have null pointer for image buffer";
    if (!src->width || !src->height || src->width != dst->width || src->height != dst->height)
        return "Invalid size setting";
    return nullptr;
}

}  // namespace
}  // namespace kora_img

using namespace kora_img;

extern "C" {

KORA_API void crop_image(const KORA_IMAGE *src, KORA_IMAGE *dst, const KORA_BOX *box) {
    if (!src || !dst || !box || !src->data || !dst->data) {
        KORA_LOGE("Invalid args");
        return;
    }
    // The low 16 bits are reinterpreted as signed, so an origin of 40000 becomes -25536 and is
    // refused by the sign test below.
    const int32_t x0 = (int16_t)(to_pixels((float)src->width * box->xmin) & 0xFFFF);
    const int32_t y0 = (int16_t)(to_pixels((float)src->height * box->ymin) & 0xFFFF);
    const uint32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
    // The sign tests come first, so the widening casts only ever see non-negative origins; 64-bit
    // sums cannot wrap.
    if (x0 < 0 || y0 < 0 || !dh || !dw || !sh || !sw || sw < (uint64_t)x0 + dw ||
        sh < (uint64_t)y0 + dh) {
        KORA_LOGE("Invalid args");
        return;
    }
    const size_t sp = even_up(sw), dp = even_up(dw);
    if (x0 == 0 && y0 == 0 && sw == dw && sh == dh) {
        // Packed frames of one geometry: one block, chroma of odd sizes
        // included (the plane ends at pitch * even_up(height) * 3 / 2).
        memcpy(dst->data, src->data, dp * even_up(dh) * 3 / 2);
        return;
    }
    // Luma plane size with padding; chroma takes half as much. A 5 x 3 destination has pitch 6, n
    // = 24 and 12 chroma bytes.
    const size_t n = dp * even_up(dh);
    // The fill must precede the copies, which write only dw bytes per row and dh / 2 chroma rows.
    // With dh = 3 the second chroma row keeps its 128.
    memset(dst->data, 0, n);
    memset(dst->data + n, 128, n / 2);
    copy_rows(src->data + (size_t)y0 * sp + x0, sp, dst->data, dp, dw, dh);
    const uint8_t *chroma = src->data + sp * even_up(sh);
    copy_rows(chroma + (size_t)(y0 / 2) * sp + (x0 & ~1), sp, dst->data + n, dp, dw, dh / 2);
}

KORA_API int image_crop_and_resize_bl_yuv420p(const KORA_IMAGE *src, const KORA_BOX *box,
                                              KORA_IMAGE *dst) {
    CropRect r;
    // The rectangle is usable only when no reason comes back; early refusals leave it unset.
    if (const char *why = crop_resize_error(src, box, dst, &r)) {
        KORA_LOGE("%s", why);
        return -1;
    }
    return crop_and_resize(src, r, dst, false);
}

KORA_API int image_crop_and_resize_bl(const KORA_IMAGE *src, const KORA_BOX *box, KORA_IMAGE *dst) {
    return image_crop_and_resize_bl_yuv420p(src, box, dst);
}

KORA_API int image_crop_and_resize_nn_yuv420p(const KORA_IMAGE *src, const KORA_BOX *box,
                                              KORA_IMAGE *dst) {
    CropRect r;
    if (const char *why = crop_resize_error(src, box, dst, &r)) {
        KORA_LOGE("%s", why);
        return -1;
    }
    return crop_and_resize(src, r, dst, true);
}

KORA_API int image_crop_and_resize_nn(const KORA_IMAGE *src, const KORA_BOX *box, KORA_IMAGE *dst) {
    return image_crop_and_resize_nn_yuv420p(src, box, dst);
}

KORA_API int image_crop_and_resize(const KORA_IMAGE *src, const KORA_BOX *box, KORA_IMAGE *dst,
                                   int mode) {
    if (mode == KORA_RESIZE_NN) return image_crop_and_resize_nn(src, box, dst);
    if (mode == KORA_RESIZE_BL) return image_crop_and_resize_bl(src, box, dst);
    return -1;
}

KORA_API int image_copy_yuv420p(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    if (const char *why = copy_error(src, dst)) {
        KORA_LOGE("%s", why);
        return -1;
    }
    copy_rows(src->data, src->stride, dst->data, dst->stride, dst->width, dst->height);
    // Each chroma plane is located from its own frame's stride, so the two offsets may differ.
    copy_rows(nv12_chroma(src), src->stride, nv12_chroma(dst), dst->stride, dst->width,
              dst->height / 2);
    return 0;
}

KORA_API int image_copy(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    return image_copy_yuv420p(src, dst);
}

KORA_API int image_copy_rgba(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    if (const char *why = copy_error(src, dst)) {
        KORA_LOGE("%s", why);
        return -1;
    }
    // Widened before the multiplication so that the byte count is not computed in 32 bits.
    copy_rows(src->data, src->stride, dst->data, dst->stride, (size_t)dst->width * 4, dst->height);
    return 0;
}

}  // extern "C"
