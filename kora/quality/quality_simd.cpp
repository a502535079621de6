// Vector row kernels of the face quality grading: the arithmetic of the
// scalar kernels in quality_internal.h, lane by lane, compiled once per SIMD
// target and chosen at run time (statically where there is only one).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kora/quality/quality_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kora/image/simd_count.h"
#include "kora/quality/quality_internal.h"

HWY_BEFORE_NAMESPACE();
namespace kora_iqa_k {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Each kernel runs whole vectors, ends a row of at least one vector with a
// vector that overlaps the one before (every output depends only on its own
// inputs, so rewriting it is harmless) and steps shorter rows down through
// narrower vectors, so that every target runs its vector code on the bulk of
// a row whatever its lane count.

template <class D32>
HWY_INLINE void FilterVec(D32 d32, const uint8_t *const rows[3], const int32_t *k, uint32_t *out,
                          int x) {
    const hn::Rebind<uint8_t, D32> d8;
    const hn::RebindToUnsigned<D32> du32;
    auto acc = hn::Zero(d32);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            const auto px = hn::BitCast(d32, hn::PromoteTo(du32, hn::LoadU(d8, rows[a] + x + b)));
            acc = hn::Add(acc, hn::Mul(px, hn::Set(d32, k[3 * a + b])));
        }
    hn::StoreU(hn::BitCast(du32, hn::Abs(acc)), du32, out + x);
}

template <class D16>
HWY_INLINE void LumaVec(D16 d16, const uint8_t *rgb, uint8_t *y, int i) {
    const hn::RebindToSigned<D16> di16;
    const hn::Rebind<uint8_t, D16> d8;
    hn::Vec<decltype(d8)> r, g, b;
    hn::LoadInterleaved3(d8, rgb + 3 * i, r, g, b);
    auto s = hn::Mul(hn::PromoteTo(d16, r), hn::Set(d16, 38));
    s = hn::Add(s, hn::Mul(hn::PromoteTo(d16, g), hn::Set(d16, 75)));
    s = hn::Add(s, hn::Mul(hn::PromoteTo(d16, b), hn::Set(d16, 15)));
    // At most 128 * 255 >> 7 = 255: the signed narrowing never saturates.
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, hn::ShiftRight<7>(s))), d8, y + i);
}

// Lane x reads bytes x .. x + 2 of each row: every vector stays within
// n + 2 bytes.
void FilterRow(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const int32_t *k,
               uint32_t *out, int n) {
    int x = 0;
#if HWY_TARGET != HWY_SCALAR
    const uint8_t *const rows[3] = {r0, r1, r2};
    const hn::ScalableTag<int32_t> d;
    const hn::CappedTag<int32_t, 8> d8;
    const hn::CappedTag<int32_t, 4> d4;
    const int N = int(hn::Lanes(d));
    if (n >= N) {
        for (; x + N <= n; x += N) FilterVec(d, rows, k, out, x);
        if (x < n) FilterVec(d, rows, k, out, n - N);
        x = n;
    } else {
        for (; x + int(hn::Lanes(d8)) <= n; x += int(hn::Lanes(d8))) FilterVec(d8, rows, k, out, x);
        for (; x + int(hn::Lanes(d4)) <= n; x += int(hn::Lanes(d4))) FilterVec(d4, rows, k, out, x);
    }
    KORA_COUNT(kFilter, x, n);
#endif
    filter_row_ref(r0 + x, r1 + x, r2 + x, k, out + x, n - x);
}

void RgbToLuma(const uint8_t *rgb, uint8_t *y, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint16_t> d;
    const hn::CappedTag<uint16_t, 16> d16;
    const hn::CappedTag<uint16_t, 8> d8;
    const int N = int(hn::Lanes(d));
    if (n >= N) {
        for (; i + N <= n; i += N) LumaVec(d, rgb, y, i);
        if (i < n) LumaVec(d, rgb, y, n - N);
        i = n;
    } else {
        for (; i + int(hn::Lanes(d16)) <= n; i += int(hn::Lanes(d16))) LumaVec(d16, rgb, y, i);
        for (; i + int(hn::Lanes(d8)) <= n; i += int(hn::Lanes(d8))) LumaVec(d8, rgb, y, i);
    }
    KORA_COUNT(kLuma, i, n);
#endif
    rgb_to_luma_ref(rgb + 3 * i, y + i, n - i);
}

}  // namespace HWY_NAMESPACE
}  // namespace kora_iqa_k
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kora_iqa_k {
HWY_EXPORT(FilterRow);
HWY_EXPORT(RgbToLuma);

void filter_row(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const int32_t *k,
                uint32_t *out, int n) {
    HWY_DYNAMIC_DISPATCH(FilterRow)(r0, r1, r2, k, out, n);
}
void rgb_to_luma(const uint8_t *rgb, uint8_t *y, int n) {
    HWY_DYNAMIC_DISPATCH(RgbToLuma)(rgb, y, n);
}
}  // namespace kora_iqa_k
#endif
