// Quarter turns of NV12 and RGBA frames and of frame regions, the sizes and
// inverses of turns, and carrying boxes and landmarks into a turned frame.
#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/image/image_internal.h"

namespace kora_img {
namespace {

// Both turns share one kernel signature; the destination width is not needed here and stays
// unnamed. The ranges 0..sw and 0..sh make the pixel loop cover the whole source.
template <int BPP>
void rot90_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int /*dw*/, int dh, int ds) {
    rotate90_pixels<BPP>(s, ss, d, dh, ds, 0, sw, 0, sh);
}
// Counterpart of rot90_ref that needs the destination width instead of its height.
template <int BPP>
void rot270_ref(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int /*dh*/, int ds) {
    rotate270_pixels<BPP>(s, ss, d, dw, ds, 0, sw, 0, sh);
}

// (uint32)(v) for a product that may be negative, NaN or beyond 32 bits.
uint32_t to_pixels(float v) {
    // Written as a negated comparison so that NaN, for which v > 0 is false, gives 0 along with
    // zero and negative values.
    if (!(v > 0.f)) return 0;
    // Converting a float of 2^32 or more to uint32_t is undefined, so such values saturate first.
    // The bound is 2^32 because a float holds it exactly, unlike UINT32_MAX. What is left
    // truncates: 107.9 gives 107.
    if (v >= 4294967296.f) return UINT32_MAX;
    return (uint32_t)v;
}

// A quarter turn of a w x h picture needs a destination of at least h x w;
// the kernels would write outside a smaller one.
bool fits_turn(uint32_t w, uint32_t h, const KORA_IMAGE *dst, int type) {
    // A 640 x 480 source needs a destination at least 480 wide and 640 high. Type NONE needs no
    // room, since its copy is clipped to the smaller of both sizes.
    if (type == KORA_ROTATE_90 || type == KORA_ROTATE_270)
        return dst->width >= h && dst->height >= w;
    return true;
}

inline uint32_t min_u(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Turns the luma rectangle and its chroma rectangle (cw x ch pixels) into
// the destination frame; type NONE copies what both sides hold.
int turn_planes(const uint8_t *luma, const uint8_t *chroma, uint32_t cw, uint32_t ch, uint32_t ss,
                KORA_IMAGE *dst, int type) {
    uint8_t *dchroma = nv12_chroma(dst);
    const int w = (int)cw, h = (int)ch, s = (int)ss, dw = (int)dst->width, dh = (int)dst->height,
              ds = (int)dst->stride;
    // Chroma turns as two-byte pixels, so that each interleaved pair stays together: 640 x 480
    // luma comes with 320 x 240 pairs. Both planes of a frame share one stride in bytes.
    switch (type) {
    case KORA_ROTATE_90:
        rotate90_c1(luma, w, h, s, dst->data, dw, dh, ds);
        rotate90_c2(chroma, w / 2, h / 2, s, dchroma, dw / 2, dh / 2, ds);
        return 0;
    case KORA_ROTATE_270:
        rotate270_c1(luma, w, h, s, dst->data, dw, dh, ds);
        rotate270_c2(chroma, w / 2, h / 2, s, dchroma, dw / 2, dh / 2, ds);
        return 0;
    case KORA_ROTATE_NONE:
        // Row lengths are in bytes. A chroma row is as long as a luma row (half the pixels, two
        // bytes each), so only the row count is halved.
        copy_rows(luma, ss, dst->data, dst->stride, min_u(cw, dst->width), min_u(ch, dst->height));
        copy_rows(chroma, ss, dchroma, dst->stride, min_u(cw, dst->width),
                  min_u(ch / 2, dst->height / 2));
        return 0;
    default: return -1;
    }
}

// A half turn has an enum value, and get_rotate_size accepts it, but no pixel path here carries it
// out.
bool is_supported(int type) {
    return type == KORA_ROTATE_90 || type == KORA_ROTATE_270 || type == KORA_ROTATE_NONE;
}

}  // namespace

// The initializers are positional: the 90 kernels for 1, 2 and 4 bytes per pixel, then the 270
// ones.
const RotateKernels kRotateRef = {rot90_ref<1>,  rot90_ref<2>,  rot90_ref<4>,
                                  rot270_ref<1>, rot270_ref<2>, rot270_ref<4>};

}  // namespace kora_img

using namespace kora_img;

extern "C" {

// An empty source counts as success and never reaches the kernel; this happens for the chroma of a
// crop one pixel wide, where w / 2 is 0. The destination size is not checked here, so callers must
// make sure the turned picture fits.
#define KORA_ROTATE_KERNEL(name, member)                                                        \
    KORA_API int name(const uint8_t *src, int sw, int sh, int ss, uint8_t *dst, int dw, int dh, \
                      int ds) {                                                                 \
        if (sw > 0 && sh > 0) kRotateSimd.member(src, sw, sh, ss, dst, dw, dh, ds);             \
        return 0;                                                                               \
    }
KORA_ROTATE_KERNEL(rotate90_c1, rot90_c1)
KORA_ROTATE_KERNEL(rotate90_c2, rot90_c2)
KORA_ROTATE_KERNEL(rotate90_c4, rot90_c4)
KORA_ROTATE_KERNEL(rotate270_c1, rot270_c1)
KORA_ROTATE_KERNEL(rotate270_c2, rot270_c2)
KORA_ROTATE_KERNEL(rotate270_c4, rot270_c4)
#undef KORA_ROTATE_KERNEL

KORA_API int rotate_img_yuv420sp(const KORA_IMAGE *src, KORA_IMAGE *dst, KORA_ROTATE_TYPE type) {
    // Both images are dereferenced at once; rotate_img is the entry that tests for null pointers
    // and zero sizes.
    if (!is_supported(type) || !fits_turn(src->width, src->height, dst, type)) return -1;
    return turn_planes(src->data, nv12_chroma(src), src->width, src->height, src->stride, dst,
                       type);
}

KORA_API int rotate_img(const KORA_IMAGE *src, KORA_IMAGE *dst, KORA_ROTATE_TYPE type) {
    // The fit is only tested for supported types. Others pass this check without a log line and
    // get their -1 from rotate_img_yuv420sp.
    if (!src || !dst || !src->height || !src->width || !dst->height || !dst->width ||
        (is_supported(type) && !fits_turn(src->width, src->height, dst, type))) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    return rotate_img_yuv420sp(src, dst, type);
}

KORA_API int rotate_img_rgba(const KORA_IMAGE *src, KORA_IMAGE *dst, KORA_ROTATE_TYPE type) {
    if (!is_supported(type) || !fits_turn(src->width, src->height, dst, type)) return -1;
    const int sw = (int)src->width, sh = (int)src->height, ss = (int)src->stride;
    const int dw = (int)dst->width, dh = (int)dst->height, ds = (int)dst->stride;
    if (type == KORA_ROTATE_90) return rotate90_c4(src->data, sw, sh, ss, dst->data, dw, dh, ds);
    if (type == KORA_ROTATE_270) return rotate270_c4(src->data, sw, sh, ss, dst->data, dw, dh, ds);
    copy_rows(src->data, src->stride, dst->data, dst->stride,
              (size_t)min_u(src->width, dst->width) * 4, min_u(src->height, dst->height));
    return 0;
}

KORA_API int image_crop_and_rotate_yuv420sp(const KORA_IMAGE *src, const KORA_BOX *box,
                                            KORA_IMAGE *dst, KORA_ROTATE_TYPE type) {
    if (!src || !box || !dst || !src->data || !dst->data || !dst->height || !dst->width ||
        !src->width || !src->height) {
        KORA_LOGE("Invalid args");
        return -1;
    }
    // The box is in fractions of the frame. Start and size are truncated separately: at width 640,
    // 0.25..0.75 gives x0 = 160 and cw = 320. A reversed or NaN extent becomes size 0, and a
    // negative start becomes 0 without shortening the size.
    const uint32_t x0 = to_pixels((float)src->width * box->xmin);
    const uint32_t cw = to_pixels((box->xmax - box->xmin) * (float)src->width);
    const uint32_t y0 = to_pixels((float)src->height * box->ymin);
    const uint32_t ch = to_pixels((box->ymax - box->ymin) * (float)src->height);
    // The sums are taken in 64 bits because to_pixels may return UINT32_MAX, and a 32-bit sum
    // could wrap round to a small value and pass.
    if ((uint64_t)x0 + cw > src->width || (uint64_t)y0 + ch > src->height ||
        (is_supported(type) && !fits_turn(cw, ch, dst, type))) {
        KORA_LOGE("Invalid args");
        return -1;
    }
    const size_t ss = src->stride;
    const uint8_t *luma = src->data + y0 * ss + x0;
    // One chroma row serves two luma rows, hence y0 / 2. Clearing the low bit of x0 starts at the
    // first byte of a pair: x0 = 161 reads from byte 160, as an odd start would swap the two
    // channels.
    const uint8_t *chroma = src->data + ss * (even_up(src->height) + y0 / 2) + (x0 & ~1u);
    return turn_planes(luma, chroma, cw, ch, src->stride, dst, type);
}

KORA_API int image_crop_and_rotate(const KORA_IMAGE *src, const KORA_BOX *box, KORA_IMAGE *dst,
                                   KORA_ROTATE_TYPE type) {
    // The box and the data pointers are tested by the function called below.
    if (!src || !dst || !src->height || !src->width || !dst->height || !dst->width) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    return image_crop_and_rotate_yuv420sp(src, box, dst, type);
}

KORA_API int get_rotate_size(const void *w, const void *h, void *w_out, void *h_out,
                             KORA_ROTATE_TYPE type, int size) {
    // Sizes are copied as raw bytes, so one function serves 16-bit and 32-bit values; only the low
    // 8 bits of size count. For quarter turns w_out must not alias w, because it is written before
    // w is read.
    const size_t n = (uint8_t)size;
    switch (type) {
    case KORA_ROTATE_270:
    case KORA_ROTATE_90:
        memcpy(w_out, h, n);
        memcpy(h_out, w, n);
        return 0;
    case KORA_ROTATE_180:
    case KORA_ROTATE_NONE:
        memcpy(w_out, w, n);
        memcpy(h_out, h, n);
        return 0;
    default: return -1;
    }
}

KORA_API KORA_ROTATE_TYPE get_dual_rotate_type(unsigned type) {
    // Indexed by the numeric value of the type, so the order here is tied to the enum. Being
    // unsigned, a negative argument turns into a large one and yields NONE.
    static const KORA_ROTATE_TYPE dual[3] = {KORA_ROTATE_90, KORA_ROTATE_270, KORA_ROTATE_180};
    return type < 3 ? dual[type] : KORA_ROTATE_NONE;
}

KORA_API int update_points_u16_after_rotate_img(const KORA_POINT_U16 *src, KORA_POINT_U16 *dst,
                                                int n, uint32_t width, uint32_t height,
                                                KORA_ROTATE_TYPE type) {
    // No points is a success even for an unsupported type, as this test comes first.
    if (n <= 0) return 0;
    const uint16_t W = (uint16_t)width, H = (uint16_t)height;
    if (!is_supported(type)) return -1;
    for (int i = 0; i < n; ++i) {
        // Both coordinates are read before the write, so dst may be src. Width and height are
        // those of the picture before the turn: in 640 x 480, point (10, 20) goes to (20, 629) for
        // 90 and to (459, 10) for 270.
        const uint16_t x = src[i].x, y = src[i].y;
        if (type == KORA_ROTATE_270)
            dst[i] = KORA_POINT_U16{(uint16_t)(H - 1 - y), x};
        else if (type == KORA_ROTATE_90)
            dst[i] = KORA_POINT_U16{y, (uint16_t)(W - 1 - x)};
        else
            dst[i] = KORA_POINT_U16{x, y};
    }
    return 0;
}

KORA_API int update_bbox_after_rotate_img(const KORA_BOX *src, KORA_BOX *dst, int width, int height,
                                          KORA_ROTATE_TYPE type) {
    // Handled first so that the box is copied exactly, without being rounded to whole pixels.
    if (type == KORA_ROTATE_NONE) {
        *dst = *src;
        return 0;
    }
    if (!is_supported(type)) return -1;
    const KORA_BOX b = *src;
    const uint16_t x0 = (uint16_t)to_pixels(b.xmin * (float)width);
    const uint16_t y0 = (uint16_t)to_pixels(b.ymin * (float)height);
    const uint16_t bw = (uint16_t)to_pixels((b.xmax - b.xmin) * (float)width);
    const uint16_t bh = (uint16_t)to_pixels((b.ymax - b.ymin) * (float)height);
    // The second corner is the last pixel inside the box, hence the - 1. For 640 x 480 and a box
    // of x 0.25..0.5, y 0.25..0.75, the corners are (160, 120) and (319, 359); a 90 turn takes
    // them to (120, 479) and (359, 320).
    const KORA_POINT_U16 corners[2] = {{x0, y0},
                                       {(uint16_t)(x0 + bw - 1), (uint16_t)(y0 + bh - 1)}};
    KORA_POINT_U16 turned[2];
    update_points_u16_after_rotate_img(corners, turned, 2, (uint32_t)width, (uint32_t)height, type);
    uint32_t tw = 0, th = 0;
    uint16_t tbw = 0, tbh = 0;
    get_rotate_size(&width, &height, &tw, &th, type, 4);
    get_rotate_size(&bw, &bh, &tbw, &tbh, type, 2);
    // A turn reverses the order of the corners along one axis, so the new top left is the minimum
    // taken per axis, (120, 320) in the example.
    const uint16_t mx = turned[0].x < turned[1].x ? turned[0].x : turned[1].x;
    const uint16_t my = turned[0].y < turned[1].y ? turned[0].y : turned[1].y;
    // The far edges add the turned size to the minimum, since the turned corners are inclusive.
    // The example has a turned frame of 480 x 640 and a box of 240 x 160, giving x 0.25..0.75 and
    // y 0.5..0.75.
    dst->xmin = (float)mx / (float)tw;
    dst->xmax = (float)(mx + tbw) / (float)tw;
    dst->ymin = (float)my / (float)th;
    dst->ymax = (float)(my + tbh) / (float)th;
    return 0;
}

KORA_API float get_iou(const KORA_BOX *a, const KORA_BOX *b) { return kora::iou(*a, *b); }

}  // extern "C"
