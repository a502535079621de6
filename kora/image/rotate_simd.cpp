// Blocked quarter turns: blocks of source rows are transposed in vector
// registers by three (two for four-byte pixels) rounds of interleaves and
// written out as destination row pieces; the rows and columns that do not
// fill a block are moved pixel by pixel.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kora/image/rotate_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kora/image/image_internal.h"
#include "kora/image/simd_count.h"

HWY_BEFORE_NAMESPACE();
namespace kora_img {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

// Destination of source column k of a block, as a function of k: rotate90
// writes its pieces upwards from row dh - 1 - x, rotate270 downwards from
// row x.  `col` is the destination column of the piece's first byte.
struct Placement {
    uint8_t *base;   // destination row of source column x, at column `col`
    ptrdiff_t step;  // from one source column's row to the next
};

// Block of 8 rows x 16 one-byte columns.  Rows are passed in the order their
// bytes must appear in each destination piece.
HWY_INLINE void Block8x16(const uint8_t *const r[8], Placement p) {
    const hn::Full128<uint8_t> d8;
    const hn::Full128<uint16_t> d16;
    const hn::Full128<uint32_t> d32;
    const hn::Half<decltype(d8)> dh;
    hn::Vec128<uint8_t> v[8];
    for (int i = 0; i < 8; ++i) v[i] = hn::LoadU(d8, r[i]);
    hn::Vec128<uint16_t> a[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = hn::BitCast(d16, hn::InterleaveLower(d8, v[2 * i], v[2 * i + 1]));
        a[2 * i + 1] = hn::BitCast(d16, hn::InterleaveUpper(d8, v[2 * i], v[2 * i + 1]));
    }
    // a[0] cols 0-7 of rows 0/1, a[1] cols 8-15; a[2], a[3] rows 2/3; ...
    hn::Vec128<uint32_t> b[8];
    for (int h = 0; h < 2; ++h)        // rows 0-3, rows 4-7
        for (int q = 0; q < 2; ++q) {  // cols 0-7, cols 8-15
            const auto lo = a[4 * h + q], hi = a[4 * h + 2 + q];
            b[4 * h + 2 * q] = hn::BitCast(d32, hn::InterleaveLower(d16, lo, hi));
            b[4 * h + 2 * q + 1] = hn::BitCast(d32, hn::InterleaveUpper(d16, lo, hi));
        }
    // b[j] (j < 4) holds rows 0-3 of cols 4j..4j+3; b[4 + j] rows 4-7.
    for (int j = 0; j < 4; ++j) {
        const auto lo = hn::BitCast(d8, hn::InterleaveLower(d32, b[j], b[4 + j]));
        const auto hi = hn::BitCast(d8, hn::InterleaveUpper(d32, b[j], b[4 + j]));
        hn::StoreU(hn::LowerHalf(dh, lo), dh, p.base + (4 * j + 0) * p.step);
        hn::StoreU(hn::UpperHalf(dh, lo), dh, p.base + (4 * j + 1) * p.step);
        hn::StoreU(hn::LowerHalf(dh, hi), dh, p.base + (4 * j + 2) * p.step);
        hn::StoreU(hn::UpperHalf(dh, hi), dh, p.base + (4 * j + 3) * p.step);
    }
}

// Block of 8 rows x 8 two-byte pixels.
HWY_INLINE void Block8x8x2(const uint8_t *const r[8], Placement p) {
    const hn::Full128<uint8_t> d8;
    const hn::Full128<uint16_t> d16;
    const hn::Full128<uint32_t> d32;
    const hn::Full128<uint64_t> d64;
    hn::Vec128<uint16_t> v[8];
    for (int i = 0; i < 8; ++i) v[i] = hn::BitCast(d16, hn::LoadU(d8, r[i]));
    hn::Vec128<uint32_t> a[8];
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = hn::BitCast(d32, hn::InterleaveLower(d16, v[2 * i], v[2 * i + 1]));
        a[2 * i + 1] = hn::BitCast(d32, hn::InterleaveUpper(d16, v[2 * i], v[2 * i + 1]));
    }
    hn::Vec128<uint64_t> b[8];
    for (int h = 0; h < 2; ++h)
        for (int q = 0; q < 2; ++q) {
            const auto lo = a[4 * h + q], hi = a[4 * h + 2 + q];
            b[4 * h + 2 * q] = hn::BitCast(d64, hn::InterleaveLower(d32, lo, hi));
            b[4 * h + 2 * q + 1] = hn::BitCast(d64, hn::InterleaveUpper(d32, lo, hi));
        }
    // b[j] (j < 4): rows 0-3 of pixel columns 2j, 2j + 1; b[4 + j]: rows 4-7.
    for (int j = 0; j < 4; ++j) {
        hn::StoreU(hn::BitCast(d8, hn::InterleaveLower(d64, b[j], b[4 + j])), d8,
                   p.base + (2 * j) * p.step);
        hn::StoreU(hn::BitCast(d8, hn::InterleaveUpper(d64, b[j], b[4 + j])), d8,
                   p.base + (2 * j + 1) * p.step);
    }
}

// Block of 4 rows x 4 four-byte pixels.
HWY_INLINE void Block4x4x4(const uint8_t *const r[4], Placement p) {
    const hn::Full128<uint8_t> d8;
    const hn::Full128<uint32_t> d32;
    const hn::Full128<uint64_t> d64;
    hn::Vec128<uint32_t> v[4];
    for (int i = 0; i < 4; ++i) v[i] = hn::BitCast(d32, hn::LoadU(d8, r[i]));
    const auto a0 = hn::BitCast(d64, hn::InterleaveLower(d32, v[0], v[1]));
    const auto a1 = hn::BitCast(d64, hn::InterleaveUpper(d32, v[0], v[1]));
    const auto a2 = hn::BitCast(d64, hn::InterleaveLower(d32, v[2], v[3]));
    const auto a3 = hn::BitCast(d64, hn::InterleaveUpper(d32, v[2], v[3]));
    hn::StoreU(hn::BitCast(d8, hn::InterleaveLower(d64, a0, a2)), d8, p.base);
    hn::StoreU(hn::BitCast(d8, hn::InterleaveUpper(d64, a0, a2)), d8, p.base + p.step);
    hn::StoreU(hn::BitCast(d8, hn::InterleaveLower(d64, a1, a3)), d8, p.base + 2 * p.step);
    hn::StoreU(hn::BitCast(d8, hn::InterleaveUpper(d64, a1, a3)), d8, p.base + 3 * p.step);
}

#endif  // HWY_TARGET != HWY_SCALAR

// R source rows x G pixels per block; kRot90 selects rotate90, else rotate270.
template <int BPP, int R, int G, bool kRot90>
void RotatePlane(const uint8_t *src, int sw, int sh, int ss, uint8_t *dst, int dw, int dh, int ds) {
    int y = 0;
#if HWY_TARGET != HWY_SCALAR  // a one-lane target moves pixel by pixel
    for (; y + R <= sh; y += R) {
        const uint8_t *rows[R];
        // rotate90 keeps source row order along the destination row;
        // rotate270 reverses it.
        for (int i = 0; i < R; ++i)
            rows[i] = src + (ptrdiff_t)(kRot90 ? y + i : y + R - 1 - i) * ss;
        int x = 0;
        for (; x + G <= sw; x += G) {
            const uint8_t *r[R];
            for (int i = 0; i < R; ++i) r[i] = rows[i] + (ptrdiff_t)x * BPP;
            Placement p;
            if (kRot90) {
                p = {dst + (ptrdiff_t)(dh - 1 - x) * ds + (ptrdiff_t)y * BPP, -(ptrdiff_t)ds};
            } else {
                p = {dst + (ptrdiff_t)x * ds + (ptrdiff_t)(dw - y - R) * BPP, (ptrdiff_t)ds};
            }
            if (BPP == 1) Block8x16(r, p);
            if (BPP == 2) Block8x8x2(r, p);
            if (BPP == 4) Block4x4x4(r, p);
        }
        if (kRot90)
            rotate90_pixels<BPP>(src, ss, dst, dh, ds, x, sw, y, y + R);
        else
            rotate270_pixels<BPP>(src, ss, dst, dw, ds, x, sw, y, y + R);
    }
    KORA_COUNT(kRotate, (int64_t)y * (sw / G * G), (int64_t)sw * sh);
#endif
    if (kRot90)
        rotate90_pixels<BPP>(src, ss, dst, dh, ds, 0, sw, y, sh);
    else
        rotate270_pixels<BPP>(src, ss, dst, dw, ds, 0, sw, y, sh);
}

void Rot90C1(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh, int ds) {
    RotatePlane<1, 8, 16, true>(s, sw, sh, ss, d, dw, dh, ds);
}
void Rot90C2(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh, int ds) {
    RotatePlane<2, 8, 8, true>(s, sw, sh, ss, d, dw, dh, ds);
}
void Rot90C4(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh, int ds) {
    RotatePlane<4, 4, 4, true>(s, sw, sh, ss, d, dw, dh, ds);
}
void Rot270C1(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh, int ds) {
    RotatePlane<1, 8, 16, false>(s, sw, sh, ss, d, dw, dh, ds);
}
void Rot270C2(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh, int ds) {
    RotatePlane<2, 8, 8, false>(s, sw, sh, ss, d, dw, dh, ds);
}
void Rot270C4(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh, int ds) {
    RotatePlane<4, 4, 4, false>(s, sw, sh, ss, d, dw, dh, ds);
}

}  // namespace HWY_NAMESPACE
}  // namespace kora_img
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kora_img {
namespace {
HWY_EXPORT(Rot90C1);
HWY_EXPORT(Rot90C2);
HWY_EXPORT(Rot90C4);
HWY_EXPORT(Rot270C1);
HWY_EXPORT(Rot270C2);
HWY_EXPORT(Rot270C4);

#define KORA_ROT_DISPATCH(name, fn)                                                           \
    void name(const uint8_t *s, int sw, int sh, int ss, uint8_t *d, int dw, int dh, int ds) { \
        HWY_DYNAMIC_DISPATCH(fn)(s, sw, sh, ss, d, dw, dh, ds);                               \
    }
KORA_ROT_DISPATCH(rot90_c1, Rot90C1)
KORA_ROT_DISPATCH(rot90_c2, Rot90C2)
KORA_ROT_DISPATCH(rot90_c4, Rot90C4)
KORA_ROT_DISPATCH(rot270_c1, Rot270C1)
KORA_ROT_DISPATCH(rot270_c2, Rot270C2)
KORA_ROT_DISPATCH(rot270_c4, Rot270C4)
#undef KORA_ROT_DISPATCH
}  // namespace

const RotateKernels kRotateSimd = {rot90_c1, rot90_c2, rot90_c4, rot270_c1, rot270_c2, rot270_c4};

}  // namespace kora_img
#endif
