// Vector run kernels of the affine warp: eight (or more) destination pixels
// at a time, each lane gathering the word at its top-left and bottom-left
// taps, with the scalar kernel's 32-bit arithmetic.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kora/image/warp_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kora/image/image_internal.h"

HWY_BEFORE_NAMESPACE();
namespace kora_img {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class D, class V>
HWY_INLINE V Lerp(D d, V a0, V a1, V b0, V b1, V fx, V fy) {
    const auto k = hn::Set(d, 1024);
    const auto gx = hn::Sub(k, fx);
    const auto top = hn::ShiftRight<5>(hn::Add(hn::Mul(a0, gx), hn::Mul(a1, fx)));
    const auto bot = hn::ShiftRight<5>(hn::Add(hn::Mul(b0, gx), hn::Mul(b1, fx)));
    return hn::ShiftRight<15>(hn::Add(hn::Mul(top, hn::Sub(k, fy)), hn::Mul(bot, fy)));
}

// One run of pixels whose taps are all inside.  Each lane gathers the word
// at its top-left and its bottom-left tap: for one channel its two low
// bytes are the left and right tap, for two channels it is the left pair
// then the right pair.
template <int CH>
void Run(const uint8_t *src, int ss, int32_t x0, int32_t y0, const int32_t *A, const int32_t *B,
         uint8_t *dst, int n) {
    const hn::ScalableTag<int32_t> d;
    const hn::Rebind<uint32_t, decltype(d)> du;
    const int N = (int)hn::Lanes(d);
    const auto vx0 = hn::Set(d, x0), vy0 = hn::Set(d, y0), vss = hn::Set(d, ss);
    const auto frac = hn::Set(d, 1023), m8 = hn::Set(d, 0xFF);
    const int32_t *base = reinterpret_cast<const int32_t *>(src);
    auto byte = [&](hn::VFromD<decltype(d)> w, int k) { return hn::And(hn::ShiftRightSame(w, 8 * k), m8); };
    int i = 0;
    for (; i + N <= n; i += N) {
        const auto X = hn::Add(vx0, hn::LoadU(d, A + i));
        const auto Y = hn::Add(vy0, hn::LoadU(d, B + i));
        auto col = hn::ShiftRight<10>(X);
        if (CH == 2) col = hn::ShiftLeft<1>(col);
        const auto off = hn::Add(hn::Mul(hn::ShiftRight<10>(Y), vss), col);
        const auto t = hn::GatherOffset(d, base, off);
        const auto b = hn::GatherOffset(d, base, hn::Add(off, vss));
        const auto fx = hn::And(X, frac), fy = hn::And(Y, frac);
        if (CH == 1) {
            const hn::Rebind<uint8_t, decltype(d)> d8;
            const auto r = Lerp(d, byte(t, 0), byte(t, 1), byte(b, 0), byte(b, 1), fx, fy);
            hn::StoreU(hn::TruncateTo(d8, hn::BitCast(du, r)), d8, dst + i);
        } else {
            const hn::Rebind<uint16_t, decltype(d)> d16;
            const auto c0 = Lerp(d, byte(t, 0), byte(t, 2), byte(b, 0), byte(b, 2), fx, fy);
            const auto c1 = Lerp(d, byte(t, 1), byte(t, 3), byte(b, 1), byte(b, 3), fx, fy);
            const auto pair = hn::Or(c0, hn::ShiftLeft<8>(c1));
            hn::StoreU(hn::TruncateTo(d16, hn::BitCast(du, pair)), d16,
                       reinterpret_cast<uint16_t *>(dst + 2 * i));
        }
    }
    (CH == 1 ? kWarpRef.run_c1 : kWarpRef.run_c2)(src, ss, x0, y0, A + i, B + i, dst + CH * i,
                                                  n - i);
}

void RunC1(const uint8_t *src, int ss, int32_t x0, int32_t y0, const int32_t *A,
           const int32_t *B, uint8_t *dst, int n) {
    Run<1>(src, ss, x0, y0, A, B, dst, n);
}
void RunC2(const uint8_t *src, int ss, int32_t x0, int32_t y0, const int32_t *A,
           const int32_t *B, uint8_t *dst, int n) {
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
