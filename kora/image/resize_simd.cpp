// Vector row kernels of the resize: the same integer arithmetic as the
// scalar kernels in resize.cpp, lane by lane, compiled once per SIMD target
// and chosen at run time (statically on targets with a single one).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kora/image/resize_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kora/image/image_internal.h"

HWY_BEFORE_NAMESPACE();
namespace kora_img {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Number of leading entries of the non-decreasing table `xofs` whose 4-byte
// read at row + xofs[i] stays inside a row of `row_bytes` bytes.
HWY_INLINE int safe_word_reads(const int32_t *xofs, int n, int row_bytes) {
    while (n > 0 && xofs[n - 1] + 4 > row_bytes) --n;
    return n;
}

HWY_INLINE int safe_word_reads(const uint32_t *xt, int n, int scale, int row_bytes) {
    while (n > 0 && (int64_t)xt[n - 1] * scale + 4 > row_bytes) --n;
    return n;
}

// The 32-bit words at base + idx[i] * scale, one per lane.  Lane-by-lane
// loads rather than a hardware gather: these tables index one cached row,
// and on several x86 cores the gather instruction is slower than the loads
// it stands for (NEON has none at all).
template <class D, typename I>
HWY_INLINE hn::VFromD<D> WordsAt(D d, const uint8_t *base, const I *idx, size_t scale) {
    HWY_ALIGN int32_t w[hn::MaxLanes(d)];
    for (size_t i = 0; i < hn::Lanes(d); ++i) memcpy(&w[i], base + (size_t)idx[i] * scale, 4);
    return hn::Load(d, w);
}

// One-channel horizontal pass: each lane gathers the 32-bit word at its left
// tap, whose two low bytes are the two taps.
void HRowC1(const uint8_t *row, int row_bytes, const int32_t *xofs, const int16_t *alpha,
            int16_t *out, int dst_w) {
    const hn::ScalableTag<int32_t> d32;
    const hn::Rebind<int16_t, decltype(d32)> d16;
    const int N = (int)hn::Lanes(d32);
    const int limit = safe_word_reads(xofs, dst_w, row_bytes);
    const auto mask8 = hn::Set(d32, 0xFF);
    int dx = 0;
    for (; dx + N <= limit; dx += N) {
        const auto w = WordsAt(d32, row, xofs + dx, 1);
        const auto p0 = hn::And(w, mask8);
        const auto p1 = hn::And(hn::ShiftRight<8>(w), mask8);
        const auto wt = hn::LoadU(d32, reinterpret_cast<const int32_t *>(alpha + 2 * dx));
        const auto a0 = hn::ShiftRight<16>(hn::ShiftLeft<16>(wt));
        const auto a1 = hn::ShiftRight<16>(wt);
        const auto r = hn::ShiftRight<4>(hn::Add(hn::Mul(p0, a0), hn::Mul(p1, a1)));
        hn::StoreU(hn::DemoteTo(d16, r), d16, out + dx);
    }
    kResizeRef.hrow_c1(row, row_bytes, xofs + dx, alpha + 2 * dx, out + dx, dst_w - dx);
}

// Two-channel pass: the gathered word holds both pairs (left c0 c1, right
// c0 c1); the two results are packed back as one 32-bit lane per pixel.
void HRowC2(const uint8_t *row, int row_bytes, const int32_t *xofs, const int16_t *alpha,
            int16_t *out, int dst_w) {
    const hn::ScalableTag<int32_t> d32;
    const int N = (int)hn::Lanes(d32);
    const auto mask8 = hn::Set(d32, 0xFF);
    int dx = 0;
    for (; dx + N <= dst_w; dx += N) {
        const auto w = WordsAt(d32, row, xofs + dx, 1);
        const auto l0 = hn::And(w, mask8);
        const auto l1 = hn::And(hn::ShiftRight<8>(w), mask8);
        const auto q0 = hn::And(hn::ShiftRight<16>(w), mask8);
        const auto q1 = hn::And(hn::ShiftRight<24>(w), mask8);
        const auto wt = hn::LoadU(d32, reinterpret_cast<const int32_t *>(alpha + 2 * dx));
        const auto a0 = hn::ShiftRight<16>(hn::ShiftLeft<16>(wt));
        const auto a1 = hn::ShiftRight<16>(wt);
        const auto c0 = hn::ShiftRight<4>(hn::Add(hn::Mul(l0, a0), hn::Mul(q0, a1)));
        const auto c1 = hn::ShiftRight<4>(hn::Add(hn::Mul(l1, a0), hn::Mul(q1, a1)));
        // Both results lie in 0..32767: pack them as a little-endian pair.
        hn::StoreU(hn::Or(c0, hn::ShiftLeft<16>(c1)), d32,
                   reinterpret_cast<int32_t *>(out + 2 * dx));
    }
    kResizeRef.hrow_c2(row, row_bytes, xofs + dx, alpha + 2 * dx, out + 2 * dx, dst_w - dx);
}

// Four-channel pass: one whole RGBA pixel per step, channels in lanes.
void HRowC4(const uint8_t *row, [[maybe_unused]] int row_bytes, const int32_t *xofs, const int16_t *alpha,
            int16_t *out, int dst_w) {
#if HWY_TARGET == HWY_SCALAR
    kResizeRef.hrow_c4(row, row_bytes, xofs, alpha, out, dst_w);
#else
    const hn::FixedTag<uint8_t, 4> d8;
    const hn::FixedTag<int32_t, 4> d32;
    const hn::FixedTag<int16_t, 4> d16;
    for (int dx = 0; dx < dst_w; ++dx) {
        const uint8_t *s = row + xofs[dx];
        const auto l = hn::PromoteTo(d32, hn::LoadU(d8, s));
        const auto r = hn::PromoteTo(d32, hn::LoadU(d8, s + 4));
        const auto v = hn::Add(hn::Mul(l, hn::Set(d32, alpha[2 * dx])),
                               hn::Mul(r, hn::Set(d32, alpha[2 * dx + 1])));
        hn::StoreU(hn::DemoteTo(d16, hn::ShiftRight<4>(v)), d16, out + 4 * dx);
    }
#endif
}

// Vertical pass: MulHigh is the arithmetic >> 16 of the 16 x 16 product.
// The last vector overlaps the previous one instead of a scalar tail; each
// output byte depends only on its own inputs, so rewriting it is harmless.
void VRow(const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1, uint8_t *dst, int n) {
    const hn::ScalableTag<int16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int N = (int)hn::Lanes(d16);
    if (n < N) {
        kResizeRef.vrow(r0, r1, b0, b1, dst, n);
        return;
    }
    const auto vb0 = hn::Set(d16, b0), vb1 = hn::Set(d16, b1), two = hn::Set(d16, 2);
    for (int i = 0;; i += N) {
        if (i + N > n) i = n - N;
        const auto s = hn::Add(hn::MulHigh(vb0, hn::LoadU(d16, r0 + i)),
                               hn::MulHigh(vb1, hn::LoadU(d16, r1 + i)));
        hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<2>(hn::Add(s, two))), d8, dst + i);
        if (i + N >= n) break;
    }
}

// Nearest neighbour, one byte per pixel: gather the word at each source
// column and keep its low byte.  Columns whose word would pass the row's end
// are copied singly.
void NnRowC1(const uint8_t *row, int src_w, const uint32_t *xt, uint8_t *dst, int dst_w) {
    const hn::ScalableTag<int32_t> d32;
    const hn::Rebind<uint8_t, decltype(d32)> d8;
    const hn::Rebind<uint32_t, decltype(d32)> du32;
    const int N = (int)hn::Lanes(d32);
    const int limit = safe_word_reads(xt, dst_w, 1, src_w);
    int dx = 0;
    for (; dx + N <= limit; dx += N) {
        const auto w = hn::BitCast(du32, WordsAt(d32, row, xt + dx, 1));
        hn::StoreU(hn::TruncateTo(d8, w), d8, dst + dx);
    }
    kResizeRef.nn_c1(row, src_w, xt + dx, dst + dx, dst_w - dx);
}

// Two bytes per pixel: gather the word at byte 2 * column, keep its low half.
void NnRowC2(const uint8_t *row, int src_w, const uint32_t *xt, uint8_t *dst, int dst_w) {
    const hn::ScalableTag<int32_t> d32;
    const hn::Rebind<uint16_t, decltype(d32)> d16;
    const hn::Rebind<uint32_t, decltype(d32)> du32;
    const int N = (int)hn::Lanes(d32);
    const int limit = safe_word_reads(xt, dst_w, 2, 2 * src_w);
    int dx = 0;
    for (; dx + N <= limit; dx += N) {
        const auto w = hn::BitCast(du32, WordsAt(d32, row, xt + dx, 2));
        hn::StoreU(hn::TruncateTo(d16, w), d16, reinterpret_cast<uint16_t *>(dst + 2 * dx));
    }
    kResizeRef.nn_c2(row, src_w, xt + dx, dst + 2 * dx, dst_w - dx);
}

// Four bytes per pixel: every gathered word is exactly one pixel.
void NnRowC4(const uint8_t *row, int src_w, const uint32_t *xt, uint8_t *dst, int dst_w) {
    const hn::ScalableTag<int32_t> d32;
    const int N = (int)hn::Lanes(d32);
    int dx = 0;
    for (; dx + N <= dst_w; dx += N) {
        hn::StoreU(WordsAt(d32, row, xt + dx, 4), d32, reinterpret_cast<int32_t *>(dst + 4 * dx));
    }
    kResizeRef.nn_c4(row, src_w, xt + dx, dst + 4 * dx, dst_w - dx);
}

// Exact 2:1 in both axes: the rounded mean (p + q + r + s + 2) >> 2 of each
// 2 x 2 cell, channel by channel, in byte lanes.  The unit T is one pixel;
// deinterleaving loads split each row into its even and odd pixels.  With
// h = floor((p + q) / 2) and e = (p ^ q) & 1 for each row's pair (p + q =
// 2h + e), the mean is AverageRound(h1, h2) + (e1 & e2 & ~(h1 ^ h2) & 1),
// which holds for every one of the 2^32 byte quadruples (checked
// exhaustively) and needs no widening.
template <typename T>
void HalfRow(const uint8_t *a, const uint8_t *b, uint8_t *dst, int dst_w) {
    constexpr int CH = (int)sizeof(T);
    int dx = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<T> d;
    const hn::Repartition<uint8_t, decltype(d)> d8;
    const int N = (int)hn::Lanes(d);
    const auto one = hn::Set(d8, 1);
    for (; dx + N <= dst_w; dx += N) {
        hn::VFromD<decltype(d)> ae, ao, be, bo;
        hn::LoadInterleaved2(d, reinterpret_cast<const T *>(a) + 2 * dx, ae, ao);
        hn::LoadInterleaved2(d, reinterpret_cast<const T *>(b) + 2 * dx, be, bo);
        const auto p = hn::BitCast(d8, ae), q = hn::BitCast(d8, ao);
        const auto r = hn::BitCast(d8, be), s = hn::BitCast(d8, bo);
        const auto e1 = hn::And(hn::Xor(p, q), one), e2 = hn::And(hn::Xor(r, s), one);
        const auto h1 = hn::Sub(hn::AverageRound(p, q), e1);
        const auto h2 = hn::Sub(hn::AverageRound(r, s), e2);
        const auto carry = hn::AndNot(hn::Xor(h1, h2), hn::And(e1, e2));
        hn::StoreU(hn::Add(hn::AverageRound(h1, h2), carry), d8, dst + (size_t)dx * CH);
    }
#endif
    for (int i = dx * CH; i < dst_w * CH; ++i) {
        const int j = (i / CH) * 2 * CH + i % CH;
        dst[i] = (uint8_t)((a[j] + a[j + CH] + b[j] + b[j + CH] + 2) >> 2);
    }
}

void HalfRowC1(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) { HalfRow<uint8_t>(a, b, d, w); }
void HalfRowC2(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) { HalfRow<uint16_t>(a, b, d, w); }
void HalfRowC4(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) { HalfRow<uint32_t>(a, b, d, w); }

}  // namespace HWY_NAMESPACE
}  // namespace kora_img
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kora_img {
namespace {
HWY_EXPORT(HRowC1);
HWY_EXPORT(HRowC2);
HWY_EXPORT(HRowC4);
HWY_EXPORT(VRow);
HWY_EXPORT(NnRowC1);
HWY_EXPORT(NnRowC2);
HWY_EXPORT(NnRowC4);
HWY_EXPORT(HalfRowC1);
HWY_EXPORT(HalfRowC2);
HWY_EXPORT(HalfRowC4);

void hrow_c1(const uint8_t *row, int n, const int32_t *x, const int16_t *a, int16_t *o, int w) {
    HWY_DYNAMIC_DISPATCH(HRowC1)(row, n, x, a, o, w);
}
void hrow_c2(const uint8_t *row, int n, const int32_t *x, const int16_t *a, int16_t *o, int w) {
    HWY_DYNAMIC_DISPATCH(HRowC2)(row, n, x, a, o, w);
}
void hrow_c4(const uint8_t *row, int n, const int32_t *x, const int16_t *a, int16_t *o, int w) {
    HWY_DYNAMIC_DISPATCH(HRowC4)(row, n, x, a, o, w);
}
void vrow(const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1, uint8_t *d, int n) {
    HWY_DYNAMIC_DISPATCH(VRow)(r0, r1, b0, b1, d, n);
}
void nn_c1(const uint8_t *row, int sw, const uint32_t *xt, uint8_t *d, int w) {
    HWY_DYNAMIC_DISPATCH(NnRowC1)(row, sw, xt, d, w);
}
void nn_c2(const uint8_t *row, int sw, const uint32_t *xt, uint8_t *d, int w) {
    HWY_DYNAMIC_DISPATCH(NnRowC2)(row, sw, xt, d, w);
}
void nn_c4(const uint8_t *row, int sw, const uint32_t *xt, uint8_t *d, int w) {
    HWY_DYNAMIC_DISPATCH(NnRowC4)(row, sw, xt, d, w);
}
void half_c1(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) {
    HWY_DYNAMIC_DISPATCH(HalfRowC1)(a, b, d, w);
}
void half_c2(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) {
    HWY_DYNAMIC_DISPATCH(HalfRowC2)(a, b, d, w);
}
void half_c4(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) {
    HWY_DYNAMIC_DISPATCH(HalfRowC4)(a, b, d, w);
}
}  // namespace

const ResizeKernels kResizeSimd = {hrow_c1, hrow_c2, hrow_c4, vrow,    nn_c1,
                                   nn_c2,   nn_c4,   half_c1, half_c2, half_c4};

}  // namespace kora_img
#endif
