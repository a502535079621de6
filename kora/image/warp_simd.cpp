// Vector run kernels of the affine warp: one vector of destination pixels at
// a time, whatever the target's width, each lane gathering the word at its
// top-left and bottom-left taps.  The bilinear sums are formed as 16-bit
// pairs multiplied and added pairwise into 32 bits (one instruction on x86),
// which is the scalar kernel's 32-bit arithmetic exactly.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kora/image/warp_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kora/image/image_internal.h"
#include "kora/image/simd_count.h"
#include "kora/image/simd_util-inl.h"

HWY_BEFORE_NAMESPACE();
namespace kora_img {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

// The 16-bit pair (1024 - f, f) of a fraction, as one 32-bit lane.
template <class V>
HWY_INLINE V WeightPair(V f) {
    return hn::Add(hn::ShiftLeft<16>(f), hn::Sub(hn::Set(hn::DFromV<V>(), 1024), f));
}

// Byte shuffles that spread bytes lo and hi of every 32-bit lane into its
// two 16-bit halves, zero-extended: (0, 1) for one channel, (0, 2) and
// (1, 3) for the two channels of a pair.
alignas(16) constexpr uint8_t kPairCtl[3][16] = {
    {0, 0x80, 1, 0x80, 4, 0x80, 5, 0x80, 8, 0x80, 9, 0x80, 12, 0x80, 13, 0x80},
    {0, 0x80, 2, 0x80, 4, 0x80, 6, 0x80, 8, 0x80, 10, 0x80, 12, 0x80, 14, 0x80},
    {1, 0x80, 3, 0x80, 5, 0x80, 7, 0x80, 9, 0x80, 11, 0x80, 13, 0x80, 15, 0x80}};

// Lanes(d) pixels starting at A + i: top = (t0 (1024 - fx) + t1 fx) >> 5,
// likewise bottom, then (top (1024 - fy) + bottom fy) >> 15.
template <int CH, class D>
HWY_INLINE void RunVec(D d, const uint8_t *src, int ss, int32_t x0, int32_t y0, const int32_t *A,
                       const int32_t *B, uint8_t *dst) {
    const hn::Repartition<int16_t, D> d16;
    const hn::Repartition<uint8_t, D> d8;
    const hn::RebindToUnsigned<D> du;
    const auto X = hn::Add(hn::Set(d, x0), hn::LoadU(d, A));
    const auto Y = hn::Add(hn::Set(d, y0), hn::LoadU(d, B));
    auto col = hn::ShiftRight<10>(X);
    if (CH == 2) col = hn::ShiftLeft<1>(col);
    const auto vss = hn::Set(d, ss);
    const auto off = hn::Add(hn::Mul(hn::ShiftRight<10>(Y), vss), col);
    HWY_ALIGN int32_t o[hn::MaxLanes(d)];
    hn::Store(off, d, o);
    const auto t = hn::BitCast(d8, Assemble(d, [&](size_t k) { return Word32(src + o[k]); }));
    const auto b = hn::BitCast(d8, Assemble(d, [&](size_t k) { return Word32(src + o[k] + ss); }));
    const auto frac = hn::Set(d, 1023);
    const auto wx = hn::BitCast(d16, WeightPair(hn::And(X, frac)));
    const auto wy = hn::BitCast(d16, WeightPair(hn::And(Y, frac)));
    // Channel c's left and right taps sit at bytes c and c + CH of a word.
    auto channel = [&](int c) {
        const auto ctl = hn::LoadDup128(d8, kPairCtl[CH == 1 ? 0 : 1 + c]);
        const auto top =
            hn::ShiftRight<5>(MulPairs(d, hn::BitCast(d16, hn::TableLookupBytesOr0(t, ctl)), wx));
        const auto bot =
            hn::ShiftRight<5>(MulPairs(d, hn::BitCast(d16, hn::TableLookupBytesOr0(b, ctl)), wx));
        // top and bottom are below 2^13: one 16-bit pair per lane.
        const auto tb = hn::BitCast(d16, hn::Or(top, hn::ShiftLeft<16>(bot)));
        return hn::ShiftRight<15>(MulPairs(d, tb, wy));
    };
    if (CH == 1) {
        const hn::Rebind<uint8_t, D> dn8;
        hn::StoreU(hn::TruncateTo(dn8, hn::BitCast(du, channel(0))), dn8, dst);
    } else {
        const hn::Rebind<uint16_t, D> dn16;
        const auto pair = hn::Or(channel(0), hn::ShiftLeft<8>(channel(1)));
        hn::StoreU(hn::TruncateTo(dn16, hn::BitCast(du, pair)), dn16,
                   reinterpret_cast<uint16_t *>(dst));
    }
}

#endif  // HWY_TARGET != HWY_SCALAR

// One run of n pixels whose taps are all inside.  Full vectors first; a
// run at least one vector long ends with a vector that overlaps the one
// before (each pixel depends only on its own position, so the overlap
// rewrites equal bytes); shorter runs step down through narrower vectors.
template <int CH>
void Run(const uint8_t *src, int ss, int32_t x0, int32_t y0, const int32_t *A, const int32_t *B,
         uint8_t *dst, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<int32_t> d;
    const int N = (int)hn::Lanes(d);
    if (n >= N) {
        for (; i + N <= n; i += N) RunVec<CH>(d, src, ss, x0, y0, A + i, B + i, dst + CH * i);
        if (i < n) RunVec<CH>(d, src, ss, x0, y0, A + n - N, B + n - N, dst + CH * (n - N));
        i = n;
    } else {
        const hn::CappedTag<int32_t, 8> d8;
        const hn::CappedTag<int32_t, 4> d4;
        for (; i + (int)hn::Lanes(d8) <= n; i += (int)hn::Lanes(d8))
            RunVec<CH>(d8, src, ss, x0, y0, A + i, B + i, dst + CH * i);
        for (; i + (int)hn::Lanes(d4) <= n; i += (int)hn::Lanes(d4))
            RunVec<CH>(d4, src, ss, x0, y0, A + i, B + i, dst + CH * i);
    }
    if (CH == 1) KORA_COUNT(kWarp1, i, n);
    if (CH == 2) KORA_COUNT(kWarp2, i, n);
#endif
    (CH == 1 ? kWarpRef.run_c1 : kWarpRef.run_c2)(src, ss, x0, y0, A + i, B + i, dst + CH * i,
                                                  n - i);
}

void RunC1(const uint8_t *src, int ss, int32_t x0, int32_t y0, const int32_t *A, const int32_t *B,
           uint8_t *dst, int n) {
    Run<1>(src, ss, x0, y0, A, B, dst, n);
}
void RunC2(const uint8_t *src, int ss, int32_t x0, int32_t y0, const int32_t *A, const int32_t *B,
           uint8_t *dst, int n) {
    Run<2>(src, ss, x0, y0, A, B, dst, n);
}

}  // namespace HWY_NAMESPACE
}  // namespace kora_img
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kora_img {
namespace {
HWY_EXPORT(RunC1);
HWY_EXPORT(RunC2);

void run_c1(const uint8_t *s, int ss, int32_t x0, int32_t y0, const int32_t *A, const int32_t *B,
            uint8_t *d, int n) {
    HWY_DYNAMIC_DISPATCH(RunC1)(s, ss, x0, y0, A, B, d, n);
}
void run_c2(const uint8_t *s, int ss, int32_t x0, int32_t y0, const int32_t *A, const int32_t *B,
            uint8_t *d, int n) {
    HWY_DYNAMIC_DISPATCH(RunC2)(s, ss, x0, y0, A, B, d, n);
}
}  // namespace

const WarpKernels kWarpSimd = {run_c1, run_c2};

}  // namespace kora_img
#endif
