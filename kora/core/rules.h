// The rules that several modules of libkora apply to the shared records,
// written once: NV12 sizes, frame and buffer checks, clamping, box overlap
// and geometry equality.  Internal to libkora (the bottom layer: every
// module may use it); any thread.
#ifndef KORA_CORE_RULES_H
#define KORA_CORE_RULES_H

#include <stdint.h>

#include "kora/core/records.h"

namespace kora {

// ---- NV12 sizes ----------------------------------------------------------

// Bytes of an NV12 frame with rows `pitch` bytes apart and `height` rows
// (odd sizes rounded up): even_up(pitch) x even_up(height) x 3 / 2.  What a
// task's frame buffer must hold for its stride and height, and the size of
// one packed face image or snapshot slot (pitch = its width or slot
// stride).
inline uint64_t nv12_bytes(uint32_t pitch, uint32_t height) {
    return uint64_t(even_up(pitch)) * even_up(height) * 3 / 2;
}
inline uint64_t nv12_bytes(const KORA_IMG_SIZE &s) { return nv12_bytes(s.stride, s.height); }

// Bytes that the image functions address in an NV12 picture of geometry g:
// luma rows up to even_up(height), then height / 2 chroma rows, each
// g.stride bytes.  More than the runtime's width x height x 3 / 2 for an odd
// height.
inline uint64_t picture_bytes(const KORA_IMG_SIZE &g) {
    return uint64_t(g.stride) * (even_up(g.height) + g.height / 2);
}

// ---- Frames ----------------------------------------------------------------

// Width and height limits of a frame (inclusive).
struct FrameLimits {
    uint32_t min_w, max_w, min_h, max_h;
};
constexpr FrameLimits kAnyFrame = {0, UINT32_MAX, 0, UINT32_MAX};

// Whether a buffer holds `need` bytes when the records leave its `size`
// unused: 0 means not given (the caller sized the buffer for the task), any
// other value is its length.
inline bool unused_size_holds(uint32_t size, uint64_t need) { return size == 0 || size >= need; }

// A frame of geometry s in `buf`: width and height within the limits, the
// stride at least the width, and the buffer holding nv12_bytes(s) (with
// `size_unused`, a size of 0 counts as holding them).  The address is the
// caller's check where its message differs; frame_holds checks it too.
inline bool frame_fits(const KORA_BUFFER &buf, const KORA_IMG_SIZE &s, const FrameLimits &l,
                       bool size_unused = false) {
    if (s.width < l.min_w || s.width > l.max_w || s.height < l.min_h || s.height > l.max_h)
        return false;
    if (s.stride < s.width) return false;
    return size_unused ? unused_size_holds(buf.size, nv12_bytes(s)) : buf.size >= nv12_bytes(s);
}
inline bool frame_holds(const KORA_BUFFER &buf, const KORA_IMG_SIZE &s, const FrameLimits &l,
                        bool size_unused = false) {
    return buf.va && frame_fits(buf, s, l, size_unused);
}

// True when two geometries match field by field (stride, width, height).
inline bool same_geometry(const KORA_IMG_SIZE &a, const KORA_IMG_SIZE &b) {
    return a.stride == b.stride && a.width == b.width && a.height == b.height;
}

// ---- Values ------------------------------------------------------------------

// v held to 0..1; not-a-number becomes 0, so that a box always lies in 0..1.
inline float clamp01(float v) {
    if (!(v > 0.0f)) return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// ---- Boxes -------------------------------------------------------------------
// Box records of any kind with fields xmin, ymin, xmax, ymax (KORA_BOX,
// YOLO_BOX, YOLO_RESULT), both in the same units.

template <typename Box>
inline float box_area(const Box &b) {
    return (b.xmax - b.xmin) * (b.ymax - b.ymin);
}

// A normalised box inside the frame (0..1) with min < max on both axes; a
// not-a-number coordinate fails.
inline bool box_in_frame(const KORA_BOX &b) {
    return b.xmin >= 0.f && b.xmin < b.xmax && b.xmax <= 1.f && b.ymin >= 0.f && b.ymin < b.ymax &&
           b.ymax <= 1.f;
}

// A box with no width or no height (min >= max).
template <typename Box>
inline bool box_empty(const Box &b) {
    return b.xmin >= b.xmax || b.ymin >= b.ymax;
}

// The area of the intersection of a and b into *inter, and true, when they
// overlap; false when they are apart or only touch.
template <typename A, typename B>
inline bool box_intersection(const A &a, const B &b, float *inter) {
    const float ix0 = a.xmin > b.xmin ? a.xmin : b.xmin;
    const float ix1 = a.xmax < b.xmax ? a.xmax : b.xmax;
    const float iy0 = a.ymin > b.ymin ? a.ymin : b.ymin;
    const float iy1 = a.ymax < b.ymax ? a.ymax : b.ymax;
    if (ix0 >= ix1 || iy0 >= iy1) return false;
    *inter = (ix1 - ix0) * (iy1 - iy0);
    return true;
}

// Intersection over union in single precision (get_iou); 0 for boxes that
// do not overlap.
template <typename Box>
inline float iou(const Box &a, const Box &b) {
    float inter;
    if (!box_intersection(a, b, &inter)) return 0.0f;
    return inter / (box_area(b) + box_area(a) - inter);
}

// Intersection over union as the detection decoder and its users compute
// it: the union plus 1e-6, divided in double precision; 0 for boxes that
// do not overlap.  The callers refuse empty boxes first (box_empty).
template <typename Box>
inline float iou_guarded(const Box &a, const Box &b) {
    float inter;
    if (!box_intersection(a, b, &inter)) return 0.0f;
    const float uni = box_area(b) + box_area(a) - inter;
    return float(double(inter) / (double(uni) + 1e-6));
}

}  // namespace kora

#endif
