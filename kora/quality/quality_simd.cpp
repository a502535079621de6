// Vector row kernels of the face quality grading: the arithmetic of the
// scalar kernels in quality_internal.h, lane by lane, compiled once per SIMD
// target and chosen at run time (statically where there is only one).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kora/quality/quality_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kora/quality/quality_internal.h"

HWY_BEFORE_NAMESPACE();
namespace kora_iqa_k {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void FilterRow(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const int32_t *k,
               uint32_t *out, int n) {
    const hn::ScalableTag<int32_t> d32;
    const hn::Rebind<uint8_t, decltype(d32)> d8;
    const hn::RebindToUnsigned<decltype(d32)> du32;
    const int N = int(hn::Lanes(d32));
    const uint8_t *rows[3] = {r0, r1, r2};
    int x = 0;
    // Lane x reads bytes x .. x + 2 + N - 1 of each row: stay within n + 2.
    for (; x + N <= n; x += N) {
        auto acc = hn::Zero(d32);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const auto px = hn::BitCast(d32, hn::PromoteTo(du32, hn::LoadU(d8, rows[a] + x + b)));
                acc = hn::Add(acc, hn::Mul(px, hn::Set(d32, k[3 * a + b])));
            }
        hn::StoreU(hn::BitCast(du32, hn::Abs(acc)), du32, out + x);
    }
    filter_row_ref(r0 + x, r1 + x, r2 + x, k, out + x, n - x);
}

void RgbToLuma(const uint8_t *rgb, uint8_t *y, int n) {
    const hn::ScalableTag<uint16_t> d16;
    const hn::RebindToSigned<decltype(d16)> di16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int N = int(hn::Lanes(d16));
    const auto wr = hn::Set(d16, 38), wg = hn::Set(d16, 75), wb = hn::Set(d16, 15);
    int i = 0;
    for (; i + N <= n; i += N) {
        hn::Vec<decltype(d8)> r, g, b;
        hn::LoadInterleaved3(d8, rgb + 3 * i, r, g, b);
        auto s = hn::Mul(hn::PromoteTo(d16, r), wr);
        s = hn::Add(s, hn::Mul(hn::PromoteTo(d16, g), wg));
        s = hn::Add(s, hn::Mul(hn::PromoteTo(d16, b), wb));
        // At most 128 * 255 >> 7 = 255: the signed narrowing never saturates.
        hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di16, hn::ShiftRight<7>(s))), d8, y + i);
    }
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
