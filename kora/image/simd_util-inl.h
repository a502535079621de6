// Vector helpers shared by the image kernels, compiled once per SIMD target
// (included from each *_simd.cpp after hwy/highway.h, Highway's per-target
// include convention).
#if defined(KORA_IMAGE_SIMD_UTIL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KORA_IMAGE_SIMD_UTIL_INL_H_
#undef KORA_IMAGE_SIMD_UTIL_INL_H_
#else
#define KORA_IMAGE_SIMD_UTIL_INL_H_
#endif

#include <string.h>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace kora_img {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

// ---- assembling vectors from scattered loads -----------------------------
//
// A vector whose lanes come from unrelated addresses.  Each value is loaded
// as a broadcast and the vector is put together with blends, which run on
// the arithmetic units; inserting lanes or combining halves needs a shuffle
// per step, and the shuffle unit is what the kernels that use this are
// short of.  Hardware gathers were slower than either on the x86 hosts we
// measured, and NEON has none.

// Lanes [i, i + 2) of D hold value(i), value(i + 1), repeated across d.
template <class D, class F>
HWY_INLINE hn::VFromD<D> AssemblePairs(D d, size_t i, F &value) {
    return hn::OddEven(hn::Set(d, value(i + 1)), hn::Set(d, value(i)));
}

// 32-bit lanes: value(i) for lane i of a vector of Lanes(d) lanes.
template <class D, class F, hwy::EnableIf<sizeof(hn::TFromD<D>) == 4> * = nullptr>
HWY_INLINE hn::VFromD<D> Assemble(D d, F &&value) {
    const hn::Repartition<uint64_t, D> d64;
    auto quad = [&](size_t i) {
        return hn::BitCast(d, hn::OddEven(hn::BitCast(d64, AssemblePairs(d, i + 2, value)),
                                          hn::BitCast(d64, AssemblePairs(d, i, value))));
    };
    if constexpr (hn::MaxLanes(D()) <= 4) {
        return quad(0);
    } else if constexpr (hn::MaxLanes(D()) == 8) {
        return hn::OddEvenBlocks(quad(4), quad(0));
    } else {
        const auto lo = hn::OddEvenBlocks(quad(4), quad(0));
        const auto hi = hn::OddEvenBlocks(quad(12), quad(8));
        return hn::ConcatUpperLower(d, hi, lo);
    }
}

// 64-bit lanes.
template <class D, class F, hwy::EnableIf<sizeof(hn::TFromD<D>) == 8> * = nullptr>
HWY_INLINE hn::VFromD<D> Assemble(D d, F &&value) {
    if constexpr (hn::MaxLanes(D()) <= 2) {
        return AssemblePairs(d, 0, value);
    } else if constexpr (hn::MaxLanes(D()) == 4) {
        return hn::OddEvenBlocks(AssemblePairs(d, 2, value), AssemblePairs(d, 0, value));
    } else {
        const auto lo = hn::OddEvenBlocks(AssemblePairs(d, 2, value), AssemblePairs(d, 0, value));
        const auto hi = hn::OddEvenBlocks(AssemblePairs(d, 6, value), AssemblePairs(d, 4, value));
        return hn::ConcatUpperLower(d, hi, lo);
    }
}

// Byte vector whose 128-bit block b holds the 16 bytes at addr(b).
template <class D8, class F>
HWY_INLINE hn::VFromD<D8> AssembleBlocks(D8 d, F &&addr) {
    if constexpr (hn::MaxLanes(D8()) <= 16) {
        return hn::LoadU(d, addr(0));
    } else if constexpr (hn::MaxLanes(D8()) == 32) {
        return hn::OddEvenBlocks(hn::LoadDup128(d, addr(1)), hn::LoadDup128(d, addr(0)));
    } else {
        const auto lo = hn::OddEvenBlocks(hn::LoadDup128(d, addr(1)), hn::LoadDup128(d, addr(0)));
        const auto hi = hn::OddEvenBlocks(hn::LoadDup128(d, addr(3)), hn::LoadDup128(d, addr(2)));
        return hn::ConcatUpperLower(d, hi, lo);
    }
}

// The unaligned 32-bit word at p.
HWY_INLINE int32_t Word32(const uint8_t *p) {
    int32_t w;
    memcpy(&w, p, 4);
    return w;
}
HWY_INLINE uint64_t Word64(const uint8_t *p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

// ---- products ---------------------------------------------------------------

// Lane i: a[2i] * b[2i] + a[2i + 1] * b[2i + 1], 16-bit pairs into 32 bits.
template <class D32, class V16>
HWY_INLINE hn::VFromD<D32> MulPairs(D32 d32, V16 a, V16 b) {
    auto sum1 = hn::Zero(d32);
    const auto sum0 = hn::ReorderWidenMulAccumulate(d32, a, b, hn::Zero(d32), sum1);
    return hn::RearrangeToOddPlusEven(sum0, sum1);
}

// 16-bit lane i: p[2i] * w[2i] + p[2i + 1] * w[2i + 1] of unsigned bytes,
// for weights below 128 and sums below 2^15 (so that the signed, saturating
// x86 instruction computes it exactly).
template <class V8>
HWY_INLINE hn::VFromD<hn::Repartition<int16_t, hn::DFromV<V8>>> MulBytePairs(V8 p, V8 w) {
    const hn::DFromV<V8> d8;
    const hn::Repartition<int16_t, decltype(d8)> d16;
#if HWY_TARGET == HWY_AVX3
    if constexpr (hn::MaxLanes(decltype(d8)()) == 64)
        return hn::VFromD<decltype(d16)>{_mm512_maddubs_epi16(p.raw, w.raw)};
#endif
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
    if constexpr (hn::MaxLanes(decltype(d8)()) == 32)
        return hn::VFromD<decltype(d16)>{_mm256_maddubs_epi16(p.raw, w.raw)};
#endif
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4 || \
    HWY_TARGET == HWY_SSSE3
    if constexpr (hn::MaxLanes(decltype(d8)()) == 16)
        return hn::VFromD<decltype(d16)>{_mm_maddubs_epi16(p.raw, w.raw)};
#endif
    const hn::RebindToUnsigned<decltype(d16)> du16;
    const auto lo = hn::Set(du16, 0xFF);
    const auto pv = hn::BitCast(du16, p), wv = hn::BitCast(du16, w);
    const auto even = hn::Mul(hn::And(pv, lo), hn::And(wv, lo));
    const auto odd = hn::Mul(hn::ShiftRight<8>(pv), hn::ShiftRight<8>(wv));
    return hn::BitCast(d16, hn::Add(even, odd));
}

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace kora_img
HWY_AFTER_NAMESPACE();

#endif  // include guard toggle
