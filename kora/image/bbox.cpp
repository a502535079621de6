// Growth of normalised detection boxes before a crop, in single precision.
// Every function reads the whole source box before writing, so source and
// destination may be one record.
#include "kora/image/image_internal.h"

namespace {

inline float clamp01(float v) { return v < 0.f ? 0.f : (v > 1.f ? 1.f : v); }

// Places a span [lo - pad, hi + pad] of length `len` inside 0..1, shifting
// it rather than cutting it unless it is longer than the frame.
void place(float lo, float hi, float pad, float len, float *out_lo, float *out_hi) {
    const float a = lo - pad;
    if (a < 0.f) {
        *out_lo = 0.f;
        *out_hi = len > 1.f ? 1.f : len;
        return;
    }
    const float b = hi + pad;
    if (b > 1.f) {
        *out_lo = clamp01(1.f - len);
        *out_hi = 1.f;
        return;
    }
    *out_lo = clamp01(a);
    *out_hi = clamp01(b);
}

}  // namespace

extern "C" {

KORA_API void bbox_expand(const KORA_BOX *src, KORA_BOX *dst, float rx, float ry) {
    const KORA_BOX b = *src;
    const float dx = (b.xmax - b.xmin) * rx, dy = (b.ymax - b.ymin) * ry;
    dst->xmin = clamp01(b.xmin - dx);
    dst->xmax = clamp01(b.xmax + dx);
    dst->ymin = clamp01(b.ymin - dy);
    dst->ymax = clamp01(b.ymax + dy);
}

KORA_API void expand_bbox(const KORA_BOX *src, KORA_BOX *dst) {
    const KORA_BOX b = *src;
    const float dx = (b.xmax - b.xmin) * 0.2f, dy = (b.ymax - b.ymin) * 0.2f;
    const float x0 = b.xmin - dx, x1 = b.xmax + dx, y0 = b.ymin - dy, y1 = b.ymax + dy;
    dst->xmin = x0 < 0.f ? 0.f : x0;
    dst->xmax = x1 > 1.f ? 1.f : x1;
    dst->ymin = y0 < 0.f ? 0.f : y0;
    dst->ymax = y1 > 1.f ? 1.f : y1;
}

KORA_API void bbox_expand_auto_pad(const KORA_BOX *src, KORA_BOX *dst, float rx, float ry,
                                   float min_w, float min_h, float aspect) {
    const KORA_BOX b = *src;
    const float w = b.xmax - b.xmin, h = b.ymax - b.ymin;
    if (min_w > 0.f) {
        const float t = (min_w - w) * 0.5f / w;
        if (t > rx) rx = t;
    }
    // The vertical ratio is compared with, and falls back to, the
    // horizontal one as raised above: a minimum height never pads less
    // than the width does.
    if (min_h > 0.f) {
        const float t = (min_h - h) * 0.5f / h;
        ry = t > rx ? t : rx;
    }
    float pad_x = rx * w, pad_y = ry * h;
    float W = 2.f * pad_x + b.xmax - b.xmin, H = 2.f * pad_y + b.ymax - b.ymin;
    if (aspect > 0.f) {
        if (aspect > W / H) {
            pad_x = (aspect * H - w) * 0.5f;
            W = 2.f * pad_x + b.xmax - b.xmin;
        } else {
            pad_y = (W / aspect - h) * 0.5f;
            H = 2.f * pad_y + b.ymax - b.ymin;
        }
    }
    place(b.xmin, b.xmax, pad_x, W, &dst->xmin, &dst->xmax);
    place(b.ymin, b.ymax, pad_y, H, &dst->ymin, &dst->ymax);
}

KORA_API void fas_bbox_expand(const KORA_BOX *src, KORA_BOX *dst, float scale) {
    const KORA_BOX b = *src;
    const float w = b.xmax - b.xmin, h = b.ymax - b.ymin;
    const float cx = b.xmin + 0.5f * w, cy = b.ymin + 0.5f * h;
    float m = 1.f / w > scale ? scale : 1.f / w;
    if (!(1.f / h > m)) m = 1.f / h;
    float x0 = cx - 0.5f * w * m, x1 = cx + 0.5f * w * m;
    float y0 = cy - 0.5f * h * m, y1 = cy + 0.5f * h * m;
    if (x0 < 0.f) {
        x1 -= x0;
        x0 = 0.f;
    }
    if (y0 < 0.f) {
        y1 -= y0;
        y0 = 0.f;
    }
    if (x1 > 1.f) {
        x0 -= x1 - 1.f;
        x1 = 1.f;
    }
    if (y1 > 1.f) {
        y0 -= y1 - 1.f;
        y1 = 1.f;
    }
    *dst = KORA_BOX{x0, y0, x1, y1};
}

}  // extern "C"
