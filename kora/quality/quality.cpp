// Face image quality: a fixed 40 x 40 luma patch of the face, graded for
// sharpness, pose, brightness, balance, aspect and size.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kora/core/log.h"
#include "kora/quality/quality.h"
#include "kora/quality/quality_internal.h"

using kora_iqa_k::iqa_total;

namespace {

// Grades a face image from five landmarks, two head angles and the face size. kora_iqa is the
// entry: it has the region around the landmarks cropped, turned to luma where needed and resized
// to a 40 x 40 patch, then derives the grades and combines them with iqa_total. Sharpness,
// brightness and symmetry come from the patch, pose from the angles, aspect and size from the
// caller's face dimensions. The patch statistics must be taken before sharpness, which depends on
// them. The patch and filter responses share one heap block per call, and the caller's landmarks
// are replaced at the very end.
constexpr int kPatch = 40;
constexpr int kPixels = kPatch * kPatch;
constexpr int kMargin = 13;  // pixels of context around the landmarks
// The weights add up to 0, so an evenly lit area gives no response and edges or texture give a
// large one.
constexpr int32_t kSharpKernel[9] = {1, 4, 1, 4, -20, 4, 1, 4, 1};

// Working memory of one call: the filter responses, then the patch.
struct IqaWork {
    uint32_t response[kPixels];
    uint8_t patch[kPixels];
};
// 1600 responses of 4 bytes plus 1600 patch bytes. With the 32-bit array first, no padding is
// needed.
static_assert(sizeof(IqaWork) == 8000, "one 8000-byte block");

// Releases its block on every return path. The allocation can fail, so users must test p; copying
// is disabled because two owners would free the same block.
struct Heap {
    void *p;
    explicit Heap(size_t n) : p(malloc(n)) {}
    ~Heap() { free(p); }
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
};

// Inclusive column or row range of a sharpness region.
struct Span {
    int lo, hi;
    // A span whose hi lies below lo contains nothing, so a region pushed off the patch simply
    // counts no pixels.
    bool has(int v) const { return v >= lo && v <= hi; }
};
struct Region {
    Span cols, rows;
};

// Near the top edge the window keeps its 11 rows instead of shrinking: y = 20 gives 15 to 25, y =
// 3 gives 0 to 10. At the bottom it is cut, so y = 36 gives 31 to 39.
Span eye_rows(int y) { return y >= 6 ? Span{y - 5, std::min(y + 5, 39)} : Span{0, 10}; }

// The eyes, nose and mouth of the patch, where a sharp face has detail.
void sharp_regions(const KORA_POINT_U16 *lm, Region out[4]) {
    const int e1x = lm[0].x, e2x = lm[1].x, nx = lm[2].x, ny = lm[2].y;
    // The window is 16 columns wide: x = 12 gives 3 to 18, and an x below 10 gives the fixed 0 to
    // 15.
    out[0].cols = e1x >= 10 ? Span{e1x - 9, std::min(e1x + 6, 39)} : Span{0, 15};
    out[0].rows = eye_rows(lm[0].y);
    // Mirror image of the first eye, reaching further right: x = 28 gives 22 to 37, and beyond 30
    // the window stays at 24 to 39.
    out[1].cols = e2x <= 30 ? Span{e2x >= 7 ? e2x - 6 : 0, e2x + 9} : Span{24, 39};
    out[1].rows = eye_rows(lm[1].y);
    out[2].cols = nx >= 8 ? Span{nx - 7, std::min(nx + 8, 39)} : Span{0, 15};
    out[2].rows = ny >= 16 ? Span{ny - 15, std::min(ny + 5, 39)} : Span{0, 20};
    // The two mouth corners may arrive in either order, so the columns run from the smaller to the
    // larger x.
    const int mlo = std::min(lm[3].x, lm[4].x), mhi = std::max(lm[3].x, lm[4].x);
    out[3].cols = Span{mlo, std::min(mhi, 39)};
    // A sum of 12 means a mean row of 6, the smallest for which this window is centred; it then
    // covers rows 1 to 11.
    const int ysum = lm[3].y + lm[4].y, my = ysum / 2;
    out[3].rows = ysum >= 12 ? Span{my - 5, std::min(my + 5, 39)} : Span{0, 10};
}

// A grade from a float or double formula: truncated, negatives give 0.
template <typename T>
int grade(T v) {
    // The negated test also sends a not-a-number to 0. The upper cap lets a grade fit in a
    // uint8_t.
    if (!(v > T(0))) return 0;
    return v >= T(255) ? 255 : int(v);
}

// The integer part of an angle's magnitude as a 16-bit value; angles beyond
// that range (and not-a-numbers) count as turned as far as it goes.
int angle_u16(float a) {
    // The range test has to precede the cast, because converting a float that does not fit the
    // integer type is undefined. -12.9 gives 12.
    float m = std::fabs(a);
    return m < 65536.0f ? int(uint16_t(m)) : 65535;
}

int sharpness_grade(IqaWork *w, const KORA_POINT_U16 *lm, int mean, int half_diff) {
    kora_filter_cal_fast(w->response, kPatch, kPatch, w->patch, kSharpKernel);
    Region reg[4];
    sharp_regions(lm, reg);
    int64_t s_in = 0, s_out = 0;
    int n_in = 0, n_out = 0;
    for (int r = 0; r < kPatch; ++r)
        for (int c = 0; c < kPatch; ++c) {
            uint32_t &v = w->response[r * kPatch + c];
            // The clip is stored back through the reference and keeps a few very strong edges from
            // dominating the means.
            v = std::min(v, 255u);
            bool inside = false;
            // The regions may overlap; a pixel in several of them still counts once.
            for (const Region &g : reg) inside |= g.cols.has(c) && g.rows.has(r);
            if (inside) {
                s_in += v;
                ++n_in;
            } else {
                s_out += v;
                ++n_out;
            }
        }
    // The divisor of at least 1 covers regions that hold no pixel, or that hold all of them.
    const int in_mean = int(s_in / std::max(n_in, 1)), out_mean = int(s_out / std::max(n_out, 1));
    // If the top and bottom halves differ by 24 or more, the contrast between inside and outside
    // is not used, and a quarter of the inside mean takes its place.
    const int raw = half_diff >= 24 ? in_mean / 4 : in_mean - out_mean;
    // Brighter patches need a stronger response for the same grade. With mean 120, d is 64: raw 32
    // gives 3200 / 64 = 50. A raw value of 10 or less, negatives included, gets 1000 / 64 = 15,
    // the grade of exactly 10.
    const int d = mean / 5 + 40;
    return raw <= 10 ? 1000 / d : std::min(100 * raw / d, 100);
}

// The worse angle carries nine tenths of the grade. Angles of 20 and 10 give 100 - 25 - 10 = 65
// and, truncated, 74, so the result is 7.4 + 58.5 = 65.9, stored as 65.
int pose_grade(const float *angles) {
    const int y = angle_u16(angles[0]), p = angle_u16(angles[1]);
    const int ys = int(std::max(100.0 - 1.25 * y - 0.025 * y * y, 0.0));
    const int ps = int(std::max(100.0 - 1.1429 * p - 0.1429 * p * p, 0.0));
    const double w = 1.0 - 0.9;
    return grade(w * std::max(ys, ps) + 0.9 * std::min(ys, ps));
}

// Height over width scores best at 1.15 and falls evenly on both sides. A face 100 wide and 130
// high has ratio 1.3 and gets 66. The caller must have ruled out a zero width.
int aspect_grade(uint32_t face_w, uint32_t face_h) {
    const double r = double(float(face_h) / float(face_w));
    if (r < 0.7 || r > 1.6) return 0;
    const double g = 1.6 - 1.15;
    return grade((1.0 - std::fabs(r - 1.15) / g) * 100.0);
}

// The grade rises to 100 at width 920, with neighbouring formulas agreeing at 40, 200 and 600 (4,
// 40 and 80). A width of 100 gives 22.5 - 5 = 17.5, stored as 17. Wider faces lose points again,
// and from 1917 on the formula is negative, which grade() turns into 0.
int size_grade(uint32_t face_w) {
    const double w = face_w;
    double s;
    if (face_w <= 40)
        s = 0.1 * w;
    else if (face_w <= 200)
        s = 0.225 * w - 5.0;
    else if (face_w <= 600)
        s = 0.1 * w + 20.0;
    else if (face_w <= 920)
        s = 0.0625 * w + 42.5;
    else if (face_w <= 1080)
        s = 448.5 - 0.406 * w;
    else
        s = 23.0 - 0.012 * w;
    return grade(std::min(s, 100.0));
}

// Cuts the face region around the landmarks, reduces it to the patch and
// moves the landmarks into patch coordinates (into `patch_lm`; the caller's
// copy changes only once the whole grading has succeeded).
int kora_iqa_img_preprocess(const uint8_t *data, uint8_t is_luma, uint32_t img_w, uint32_t img_h,
                            const KORA_POINT_U16 *lm, IqaWork *w, KORA_POINT_U16 *patch_lm) {
    if (!data) {
        KORA_LOGE("Input is NULL!!\n");
        return -1;
    }
    // Signed 64-bit values let the margin be subtracted below zero before the clamp.
    int64_t xmin = lm[0].x, xmax = lm[0].x, ymin = lm[0].y, ymax = lm[0].y;
    for (int i = 1; i < 5; ++i) {
        xmin = std::min<int64_t>(xmin, lm[i].x);
        xmax = std::max<int64_t>(xmax, lm[i].x);
        ymin = std::min<int64_t>(ymin, lm[i].y);
        ymax = std::max<int64_t>(ymax, lm[i].y);
    }
    // Limiting xmin to the image width keeps the crop at least one pixel wide even for landmarks
    // outside the image: width 100 and xmin 500 give columns 87 to 99. In the usual case,
    // landmarks from 50 to 90 in a 640 wide image give 37 to 103, so cw is 67.
    const int64_t x0 = std::max<int64_t>(std::min<int64_t>(xmin, img_w) - kMargin, 0);
    const int64_t x1 = std::min<int64_t>(xmax + kMargin, int64_t(img_w) - 1);
    const int64_t y0 = std::max<int64_t>(std::min<int64_t>(ymin, img_h) - kMargin, 0);
    const int64_t y1 = std::min<int64_t>(ymax + kMargin, int64_t(img_h) - 1);
    const uint32_t cw = uint32_t(x1 - x0 + 1), ch = uint32_t(y1 - y0 + 1);
    // The crop origin is a signed 16-bit position: one beyond its range is
    // passed as -1, which the crop refuses.
    const KORA_POINT_S16 origin{int16_t(x0 > INT16_MAX ? -1 : x0),
                                int16_t(y0 > INT16_MAX ? -1 : y0)};

    const uint32_t bpp = is_luma ? 1 : 3;
    Heap crop(size_t(cw) * ch * bpp);
    // Luma input needs no second plane. malloc(0) may return null, so this block is tested just
    // for colour input.
    Heap luma(is_luma ? 0 : size_t(cw) * ch);
    if (!crop.p || (!is_luma && !luma.p)) {
        KORA_LOGE("kora_iqa crop_img malloc failed.");
        return -1;
    }
    // Input rows are taken as packed, without padding. The const_cast is needed as KORA_IMAGE
    // holds a writable pointer; the crop just reads from its source.
    KORA_IMAGE src{const_cast<uint8_t *>(data), img_w * bpp, img_w, img_h};
    KORA_IMAGE cut{static_cast<uint8_t *>(crop.p), cw * bpp, cw, ch};
    if (img_crop_kora_iqa(&cut, origin, &src, bpp) != 0) return -1;
    if (!is_luma) {
        kora_iqa_k::rgb_to_luma(cut.data, static_cast<uint8_t *>(luma.p), int(cw * ch));
        // From here cut refers to the luma plane, since the resize reads one byte per pixel.
        cut = KORA_IMAGE{static_cast<uint8_t *>(luma.p), cw, cw, ch};
    }
    KORA_IMAGE patch{w->patch, kPatch, kPatch, kPatch};
    if (img_resize_bl_only_y(&cut, &patch) != 0) return -1;

    // Landmarks move with the pixels: with x0 = 37 and cw = 67, x = 50 becomes 13 * 40 / 67 =
    // 7.76, stored as 7. The offset cannot be negative, because x0 is at most the smallest
    // landmark x.
    const float fx = 40.0f / float(cw), fy = 40.0f / float(ch);
    for (int i = 0; i < 5; ++i) {
        patch_lm[i].x = uint16_t(uint32_t(float(lm[i].x - x0) * fx));
        patch_lm[i].y = uint16_t(uint32_t(float(lm[i].y - y0) * fy));
    }
    return 0;
}

// Mean of the patch, and twice the difference of its top and bottom halves
// per pixel.
void kora_iqa_get_statistic(const uint8_t *patch, int *mean, int *half_diff) {
    // Each half has 800 pixels, so half_diff is the difference of the two half means: 150 above
    // and 120 below give 30, past the 24 that sharpness_grade tests for.
    int64_t top = 0, bottom = 0;
    for (int i = 0; i < kPixels / 2; ++i) top += patch[i];
    for (int i = kPixels / 2; i < kPixels; ++i) bottom += patch[i];
    *half_diff = int(2 * std::llabs(top - bottom) / kPixels);
    *mean = int((top + bottom) / kPixels);
}

}  // namespace

extern "C" {

KORA_API int img_crop_kora_iqa(KORA_IMAGE *dst, KORA_POINT_S16 origin, const KORA_IMAGE *src,
                               uint32_t bpp) {
    // The sums are formed in 64 bits so that they cannot wrap. The rectangle must lie wholly
    // inside the source; it is refused, not clipped.
    if (!dst || !src || !dst->data || !src->data || origin.x < 0 || origin.y < 0 ||
        dst->width == 0 || dst->height == 0 || src->width == 0 || src->height == 0 ||
        uint64_t(origin.x) + dst->width > src->width ||
        uint64_t(origin.y) + dst->height > src->height) {
        KORA_LOGE("Invalid args");
        return -1;
    }
    // Row pitches follow from width and bpp, and the stride members are not read, so both images
    // must be packed.
    const size_t src_pitch = size_t(src->width) * bpp, dst_pitch = size_t(dst->width) * bpp;
    const uint8_t *from = src->data + size_t(origin.y) * src_pitch + size_t(origin.x) * bpp;
    for (uint32_t r = 0; r < dst->height; ++r)
        memcpy(dst->data + r * dst_pitch, from + r * src_pitch, dst_pitch);
    return 0;
}

KORA_API int img_resize_bl_only_y(const KORA_IMAGE *src, KORA_IMAGE *dst) {
    // The limit of 512 is the length of the column tables on the stack below.
    if (!src || !dst || !src->data || !dst->data || dst->width == 0 || dst->width > 512 ||
        dst->height == 0 || dst->height > 512 || src->width == 0 || src->height == 0) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    const uint32_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
    if (sw == dw && sh == dh) {
        // With equal strides one copy does it all; the last row counts dw bytes, so the copy does
        // not run into padding that may not exist.
        if (src->stride == dst->stride)
            memcpy(dst->data, src->data, size_t(dh - 1) * src->stride + dw);
        else
            for (uint32_t r = 0; r < dh; ++r)
                memcpy(dst->data + size_t(r) * dst->stride, src->data + size_t(r) * src->stride,
                       dw);
        return 0;
    }
    // Steps are in 1/128 of a source pixel. From 67 to 40 columns sx is 214, so output column 10
    // stands at 2140: source column 16 with fraction 92.
    const uint64_t sx = uint64_t(sw) * 128 / dw, sy = uint64_t(sh) * 128 / dh;
    uint32_t x0[512], x1[512];
    int32_t fx[512];
    for (uint32_t i = 0; i < dw; ++i) {
        const uint64_t p = i * sx;
        x0[i] = uint32_t(p >> 7);
        // The last source column has no right neighbour, so it is paired with itself and fraction
        // 0, which keeps reads inside the row.
        const bool inner = x0[i] < sw - 1;
        fx[i] = inner ? int32_t(p & 127) : 0;
        x1[i] = inner ? x0[i] + 1 : x0[i];
    }
    for (uint32_t j = 0; j < dh; ++j) {
        const uint64_t q = j * sy;
        const uint32_t r = uint32_t(q >> 7);
        const bool inner = r < sh - 1;
        const int32_t fy = inner ? int32_t(q & 127) : 0;
        const uint8_t *top = src->data + size_t(r) * src->stride;
        const uint8_t *bot = src->data + size_t(inner ? r + 1 : r) * src->stride;
        uint8_t *out = dst->data + size_t(j) * dst->stride;
        // Blends across both rows, then between them. Results stay between their neighbours and so
        // fit a byte: 100 and 97 at fraction 64 give -192 >> 7 = -2, hence 98.
        for (uint32_t i = 0; i < dw; ++i) {
            // Right shifts of negative differences floor, as the fixed-point
            // definition requires.
            const int32_t t = top[x0[i]] + ((fx[i] * (top[x1[i]] - top[x0[i]])) >> 7);
            const int32_t b = bot[x0[i]] + ((fx[i] * (bot[x1[i]] - bot[x0[i]])) >> 7);
            out[i] = uint8_t(t + ((fy * (b - t)) >> 7));
        }
    }
    return 0;
}

KORA_API int kora_filter_cal_fast(uint32_t *out, int width, int height, const uint8_t *src,
                                  const int32_t *kernel) {
    if (!out || !src || !kernel) return -1;
    if (width <= 0 || height <= 0) return 0;
    const size_t w = size_t(width);
    // Column j's taps at clamped columns; the edge columns (and everything
    // when the image is narrower than three) take this path.
    auto edge = [&](const uint8_t *rows[3], int j) {
        // Summing unsigned makes wrap-around well defined. The return reads the top bit as a sign
        // and yields the magnitude, so a sum of -300 comes back as 300.
        uint32_t s = 0;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const int c = std::min(std::max(j + b - 1, 0), width - 1);
                s += uint32_t(kernel[3 * a + b]) * rows[a][c];
            }
        return int32_t(s) < 0 ? 0u - s : s;
    };
    for (int i = 0; i < height; ++i) {
        // The first and last rows stand in for their missing neighbours, as the edge columns do.
        const uint8_t *rows[3] = {src + size_t(std::max(i - 1, 0)) * w, src + size_t(i) * w,
                                  src + size_t(std::min(i + 1, height - 1)) * w};
        uint32_t *o = out + size_t(i) * w;
        // Columns 0 and width - 1 go through edge, and filter_row fills those between. A width of
        // 1 has to stop after the first, a width of 2 has no middle.
        o[0] = edge(rows, 0);
        if (width == 1) continue;
        if (width > 2) kora_iqa_k::filter_row(rows[0], rows[1], rows[2], kernel, o + 1, width - 2);
        o[width - 1] = edge(rows, width - 1);
    }
    return 0;
}

KORA_API int kora_iqa(const uint8_t *data, uint8_t is_luma, uint32_t face_w, uint32_t face_h,
                      uint32_t img_w, uint32_t img_h, KORA_POINT_U16 *landmarks,
                      const float *angles, KORA_FACE_QUALITY *result) {
    if (!angles || !landmarks || !result || !img_w || !img_h || !face_w || !face_h) {
        KORA_LOGE_TAG("kora_iqa_img_preprocess", "Input is NULL!!\n");
        return -1;
    }
    // Cleared before any work that can fail, so a later error return leaves zeros instead of old
    // grades.
    result->sharpness = result->pose = result->brightness = result->symmetry = 0;
    result->aspect = result->size = result->total = 0;
    Heap block(sizeof(IqaWork));
    if (!block.p) return -1;
    auto *w = static_cast<IqaWork *>(block.p);
    KORA_POINT_U16 lm[5];
    if (kora_iqa_img_preprocess(data, is_luma, img_w, img_h, landmarks, w, lm) != 0) return -1;

    int mean = 0, half_diff = 0;
    kora_iqa_get_statistic(w->patch, &mean, &half_diff);
    const int sharpness = sharpness_grade(w, lm, mean, half_diff);

    // The grade is 100 at mean 120 and reaches 0 at both 0 and 255, hence the two divisors. Mean
    // 60 gives 1 - (-60 / -120) = 0.5, so 50.
    const float k = mean >= 120 ? 135.0f : -120.0f;
    const int brightness = grade((1.0f - float(mean - 120) / k) * 100.0f);

    int64_t left = 0, right = 0;
    for (int r = 0; r < kPatch; ++r)
        for (int c = 0; c < kPatch; ++c)
            (c < kPatch / 2 ? left : right) += w->patch[r * kPatch + c];
    // Each half has 800 pixels, so dlr is the difference of the left and right means; 32 gives 75.
    const int dlr = int(std::llabs(right - left) / 800);
    const int symmetry = dlr <= 128 ? grade((1.0f - float(dlr) / 128.0f) * 100.0f) : 0;

    const int pose = pose_grade(angles);
    const int aspect = aspect_grade(face_w, face_h);
    const int size = size_grade(face_w);

    // All six arguments are plain ints, and symmetry comes before brightness here, unlike in the
    // result, so a mix-up would compile unnoticed.
    const int total = iqa_total(sharpness, pose, aspect, symmetry, brightness, size);

    result->sharpness = uint8_t(sharpness);
    result->pose = uint8_t(pose);
    result->brightness = uint8_t(brightness);
    result->symmetry = uint8_t(symmetry);
    result->aspect = uint8_t(aspect);
    result->size = uint8_t(size);
    result->total = uint8_t(total);
    // The caller's landmarks are now patch coordinates, so they no longer suit a second call on
    // the same image.
    memcpy(landmarks, lm, sizeof(lm));
    return 0;
}

}  // extern "C"
