// Vector row kernels of the resize: the same integer arithmetic as the
// scalar kernels in resize.cpp, lane by lane, compiled once per SIMD target
// and chosen at run time (statically on targets with a single one).  Every
// loop is written for the target's own vector width and steps down through
// narrower vectors for what is left, so that each target runs its vector
// code on the bulk of any row.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kora/image/resize_simd.cpp"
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

// The 32-bit words at base + idx[i] * scale, one per lane.
template <class D, typename I>
HWY_INLINE hn::VFromD<D> WordsAt(D d, const uint8_t *base, const I *idx, size_t scale) {
    return Assemble(d, [&](size_t i) { return Word32(base + (size_t)idx[i] * scale); });
}

// The 16-byte windows of consecutive plan blocks, one per 128-bit block of
// the vector.
template <class D8>
HWY_INLINE hn::VFromD<D8> LoadWindows(D8 d, const uint8_t *row, const int32_t *win) {
    return AssembleBlocks(d, [&](size_t b) { return row + win[b]; });
}

// The 8 bytes at row + xofs[i], one per 64-bit lane.
template <class D8>
HWY_INLINE hn::VFromD<D8> LoadTapPairs(D8 d, const uint8_t *row, const int32_t *xofs) {
    const hn::Repartition<uint64_t, D8> d64;
    return hn::BitCast(d, Assemble(d64, [&](size_t i) { return Word64(row + xofs[i]); }));
}

// One vector of planned one- or two-channel blocks for both rows: Lanes(d)
// 16-bit outputs from Lanes(d) / 4 blocks, the first at output dx.
template <int CH, class D>
HWY_INLINE void PlannedVec(D d, const uint8_t *r0, const uint8_t *r1, const HPlan &p, int dx,
                           int16_t *o0, int16_t *o1) {
    constexpr int kPerBlock = 4 / CH;
    const hn::Repartition<uint8_t, D> d8;
    const hn::Repartition<int16_t, D> d16;
    const hn::Rebind<int16_t, D> dn16;
    const auto ctl = hn::LoadU(d8, p.ctl + dx / kPerBlock * 16);
    const auto w = hn::LoadU(d16, p.wt + 2 * (size_t)dx * CH);
    auto one = [&](const uint8_t *row, int16_t *out) {
        const auto win = LoadWindows(d8, row, p.win + dx / kPerBlock);
        const auto pairs = hn::BitCast(d16, hn::TableLookupBytesOr0(win, ctl));
        const auto r = hn::ShiftRight<4>(MulPairs(d, pairs, w));
        hn::StoreU(hn::DemoteTo(dn16, r), dn16, out + (size_t)dx * CH);
    };
    one(r0, o0);
    if (r1) one(r1, o1);
}

// The planned outputs [0, p.n): whole vectors, then narrower ones down to
// one block.  Returns p.n.
template <int CH>
HWY_INLINE int PlannedRun(const uint8_t *r0, const uint8_t *r1, const HPlan &p, int16_t *o0,
                          int16_t *o1) {
    const hn::ScalableTag<int32_t> d;
    const hn::CappedTag<int32_t, 8> d8;
    const hn::CappedTag<int32_t, 4> d4;
    const int step = (int)hn::Lanes(d) / CH, step8 = (int)hn::Lanes(d8) / CH,
              step4 = (int)hn::Lanes(d4) / CH;
    int dx = 0;
    for (; dx + step <= p.n; dx += step) PlannedVec<CH>(d, r0, r1, p, dx, o0, o1);
    for (; dx + step8 <= p.n; dx += step8) PlannedVec<CH>(d8, r0, r1, p, dx, o0, o1);
    for (; dx + step4 <= p.n; dx += step4) PlannedVec<CH>(d4, r0, r1, p, dx, o0, o1);
    return dx;
}

// Beyond the plan (ratios whose block of outputs spans more than 16 bytes,
// and the right edge): each lane loads the 32-bit word at its left tap,
// which holds both taps of one channel (bytes 0, 1) or of both channels of
// a pair (bytes 0, 1 left, 2, 3 right).
template <int CH, class D32>
HWY_INLINE void WordVec(D32 d32, const uint8_t *row, const int32_t *xofs, const int16_t *alpha,
                        int16_t *out, int dx) {
    const hn::Rebind<int16_t, D32> d16;
    const auto mask8 = hn::Set(d32, 0xFF);
    const auto w = WordsAt(d32, row, xofs + dx, 1);
    const auto wt = hn::LoadU(d32, reinterpret_cast<const int32_t *>(alpha + 2 * dx));
    const auto a0 = hn::ShiftRight<16>(hn::ShiftLeft<16>(wt));
    const auto a1 = hn::ShiftRight<16>(wt);
    if (CH == 1) {
        const auto p0 = hn::And(w, mask8);
        const auto p1 = hn::And(hn::ShiftRight<8>(w), mask8);
        const auto r = hn::ShiftRight<4>(hn::Add(hn::Mul(p0, a0), hn::Mul(p1, a1)));
        hn::StoreU(hn::DemoteTo(d16, r), d16, out + dx);
    } else {
        const auto l0 = hn::And(w, mask8);
        const auto l1 = hn::And(hn::ShiftRight<8>(w), mask8);
        const auto q0 = hn::And(hn::ShiftRight<16>(w), mask8);
        const auto q1 = hn::And(hn::ShiftRight<24>(w), mask8);
        const auto c0 = hn::ShiftRight<4>(hn::Add(hn::Mul(l0, a0), hn::Mul(q0, a1)));
        const auto c1 = hn::ShiftRight<4>(hn::Add(hn::Mul(l1, a0), hn::Mul(q1, a1)));
        // Both results lie in 0..32767: pack them as a little-endian pair.
        hn::StoreU(hn::Or(c0, hn::ShiftLeft<16>(c1)), d32,
                   reinterpret_cast<int32_t *>(out + 2 * dx));
    }
}

template <int CH>
HWY_INLINE int WordRun(const uint8_t *row, int row_bytes, const int32_t *xofs, const int16_t *alpha,
                       int16_t *out, int dx, int dst_w) {
    const hn::ScalableTag<int32_t> d;
    const hn::CappedTag<int32_t, 8> d8;
    const hn::CappedTag<int32_t, 4> d4;
    const int limit = safe_word_reads(xofs, dst_w, row_bytes);
    for (; dx + (int)hn::Lanes(d) <= limit; dx += (int)hn::Lanes(d))
        WordVec<CH>(d, row, xofs, alpha, out, dx);
    for (; dx + (int)hn::Lanes(d8) <= limit; dx += (int)hn::Lanes(d8))
        WordVec<CH>(d8, row, xofs, alpha, out, dx);
    for (; dx + (int)hn::Lanes(d4) <= limit; dx += (int)hn::Lanes(d4))
        WordVec<CH>(d4, row, xofs, alpha, out, dx);
    return dx;
}

// Four channels, Lanes(d8) / 8 outputs at dx for both rows: the pixel pair
// of each output is shuffled into (left, right) byte pairs per channel and
// weighed with the split weights of the plan.
template <class D8>
HWY_INLINE void QuadVec(D8 d8, const uint8_t *r0, const uint8_t *r1, const int32_t *xofs,
                        const HPlan &p, int dx, int16_t *o0, int16_t *o1) {
    alignas(16) static constexpr uint8_t kInterleave[16] = {0, 4,  1, 5,  2,  6,  3,  7,
                                                            8, 12, 9, 13, 10, 14, 11, 15};
    const hn::Repartition<int16_t, D8> d16;
    const auto ctl = hn::LoadDup128(d8, kInterleave);
    const auto wh = hn::LoadU(d8, p.wh + 8 * (size_t)dx);
    const auto wl = hn::LoadU(d8, p.wl + 8 * (size_t)dx);
    auto one = [&](const uint8_t *row, int16_t *out) {
        const auto px = hn::TableLookupBytes(LoadTapPairs(d8, row, xofs + dx), ctl);
        const auto hi = MulBytePairs(px, wh);
        const auto lo = MulBytePairs(px, wl);
        hn::StoreU(hn::Add(hn::Add(hi, hi), hn::ShiftRight<4>(lo)), d16, out + 4 * (size_t)dx);
    };
    one(r0, o0);
    if (r1) one(r1, o1);
}

#endif  // HWY_TARGET != HWY_SCALAR

void HRowC1(const uint8_t *r0, const uint8_t *r1, int row_bytes, const int32_t *xofs,
            const int16_t *alpha, [[maybe_unused]] const HPlan *plan, int16_t *o0, int16_t *o1,
            int dst_w) {
    int dx = 0;
#if HWY_TARGET != HWY_SCALAR
    if (plan) dx = PlannedRun<1>(r0, r1, *plan, o0, o1);
    const int from = dx;
    dx = WordRun<1>(r0, row_bytes, xofs, alpha, o0, from, dst_w);
    if (r1) WordRun<1>(r1, row_bytes, xofs, alpha, o1, from, dst_w);
    KORA_COUNT(kResizeH1, (r1 ? 2 : 1) * dx, (r1 ? 2 : 1) * dst_w);
#endif
    kResizeRef.hrow_c1(r0, r1, row_bytes, xofs + dx, alpha + 2 * dx, nullptr, o0 + dx,
                       r1 ? o1 + dx : nullptr, dst_w - dx);
}

void HRowC2(const uint8_t *r0, const uint8_t *r1, int row_bytes, const int32_t *xofs,
            const int16_t *alpha, [[maybe_unused]] const HPlan *plan, int16_t *o0, int16_t *o1,
            int dst_w) {
    int dx = 0;
#if HWY_TARGET != HWY_SCALAR
    if (plan) dx = PlannedRun<2>(r0, r1, *plan, o0, o1);
    const int from = dx;
    dx = WordRun<2>(r0, row_bytes, xofs, alpha, o0, from, dst_w);
    if (r1) WordRun<2>(r1, row_bytes, xofs, alpha, o1, from, dst_w);
    KORA_COUNT(kResizeH2, (r1 ? 2 : 1) * dx, (r1 ? 2 : 1) * dst_w);
#endif
    kResizeRef.hrow_c2(r0, r1, row_bytes, xofs + dx, alpha + 2 * dx, nullptr, o0 + 2 * dx,
                       r1 ? o1 + 2 * dx : nullptr, dst_w - dx);
}

void HRowC4(const uint8_t *r0, const uint8_t *r1, int row_bytes, const int32_t *xofs,
            const int16_t *alpha, [[maybe_unused]] const HPlan *plan, int16_t *o0, int16_t *o1,
            int dst_w) {
    int dx = 0;
#if HWY_TARGET != HWY_SCALAR
    if (plan && plan->wh) {
        const hn::ScalableTag<uint8_t> d;
        const hn::CappedTag<uint8_t, 32> d32;
        const hn::CappedTag<uint8_t, 16> d16;
        const int step = (int)hn::Lanes(d) / 8, step32 = (int)hn::Lanes(d32) / 8,
                  step16 = (int)hn::Lanes(d16) / 8;
        for (; dx + step <= dst_w; dx += step) QuadVec(d, r0, r1, xofs, *plan, dx, o0, o1);
        for (; dx + step32 <= dst_w; dx += step32) QuadVec(d32, r0, r1, xofs, *plan, dx, o0, o1);
        for (; dx + step16 <= dst_w; dx += step16) QuadVec(d16, r0, r1, xofs, *plan, dx, o0, o1);
    }
    KORA_COUNT(kResizeH4, (r1 ? 2 : 1) * dx, (r1 ? 2 : 1) * dst_w);
#endif
    kResizeRef.hrow_c4(r0, r1, row_bytes, xofs + dx, alpha + 2 * dx, nullptr, o0 + 4 * dx,
                       r1 ? o1 + 4 * dx : nullptr, dst_w - dx);
}

// Vertical pass: MulHigh is the arithmetic >> 16 of the 16 x 16 product.
// A row of at least one vector ends with a vector that overlaps the one
// before (each output byte depends only on its own inputs, so rewriting it
// is harmless); shorter rows step down through narrower vectors.
template <class D16>
HWY_INLINE void VVec(D16 d16, const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1,
                     uint8_t *dst) {
    const hn::Rebind<uint8_t, D16> d8;
    const auto s = hn::Add(hn::MulHigh(hn::Set(d16, b0), hn::LoadU(d16, r0)),
                           hn::MulHigh(hn::Set(d16, b1), hn::LoadU(d16, r1)));
    hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<2>(hn::Add(s, hn::Set(d16, 2)))), d8, dst);
}

void VRow(const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1, uint8_t *dst, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<int16_t> d16;
    const int N = (int)hn::Lanes(d16);
    if (n >= N) {
        for (; i + N <= n; i += N) VVec(d16, r0 + i, r1 + i, b0, b1, dst + i);
        if (i < n) VVec(d16, r0 + n - N, r1 + n - N, b0, b1, dst + n - N);
        i = n;
    } else {
        const hn::CappedTag<int16_t, 16> d16a;
        const hn::CappedTag<int16_t, 8> d16b;
        for (; i + (int)hn::Lanes(d16a) <= n; i += (int)hn::Lanes(d16a))
            VVec(d16a, r0 + i, r1 + i, b0, b1, dst + i);
        for (; i + (int)hn::Lanes(d16b) <= n; i += (int)hn::Lanes(d16b))
            VVec(d16b, r0 + i, r1 + i, b0, b1, dst + i);
    }
    KORA_COUNT(kResizeV, i, n);
#endif
    kResizeRef.vrow(r0 + i, r1 + i, b0, b1, dst + i, n - i);
}

#if HWY_TARGET != HWY_SCALAR
// Every k-th pixel of a row from pixel `first`: deinterleaving loads for
// k = 2, 3, 4 (a copy for k = 1), reading no further than src_w pixels.
// T is one pixel.  Returns the pixels done.
template <class D, typename T = hn::TFromD<D>>
HWY_INLINE int StepVecs(D d, const T *s, int k, T *o, int dx, int end) {
    const int N = (int)hn::Lanes(d);
    hn::VFromD<D> a, b, c, e;
    if (k == 2)
        for (; dx + N <= end; dx += N) {
            hn::LoadInterleaved2(d, s + 2 * dx, a, b);
            hn::StoreU(a, d, o + dx);
        }
    else if (k == 3)
        for (; dx + N <= end; dx += N) {
            hn::LoadInterleaved3(d, s + 3 * dx, a, b, c);
            hn::StoreU(a, d, o + dx);
        }
    else if (k == 4)
        for (; dx + N <= end; dx += N) {
            hn::LoadInterleaved4(d, s + 4 * dx, a, b, c, e);
            hn::StoreU(a, d, o + dx);
        }
    return dx;
}

template <typename T>
HWY_INLINE int StepRow(const uint8_t *row, int src_w, int k, int first, uint8_t *dst, int dst_w) {
    const T *s = reinterpret_cast<const T *>(row) + first;
    T *o = reinterpret_cast<T *>(dst);
    if (k == 1) {
        memcpy(o, s, (size_t)dst_w * sizeof(T));
        return dst_w;
    }
    // Vectors read k N pixels from pixel first + k dx.
    int end = dst_w;
    while (end > 0 && (int64_t)first + (int64_t)k * end > src_w) --end;
    int dx = StepVecs(hn::ScalableTag<T>(), s, k, o, 0, end);
    dx = StepVecs(hn::CappedTag<T, 32 / sizeof(T)>(), s, k, o, dx, end);
    return StepVecs(hn::CappedTag<T, 16 / sizeof(T)>(), s, k, o, dx, end);
}
#endif

// dst pixel dx = row pixel first + k dx for dx < dst_w, pixels of CH bytes;
// the caller keeps every such pixel inside the row of src_w pixels.
template <int CH>
void SampleRow(const uint8_t *row, [[maybe_unused]] int src_w, int k, int first, uint8_t *dst,
               int dst_w) {
    int dx = 0;
#if HWY_TARGET != HWY_SCALAR
    dx = StepRow<hwy::UnsignedFromSize<CH>>(row, src_w, k, first, dst, dst_w);
    if (CH == 1) KORA_COUNT(kNn1, dx, dst_w);
    if (CH == 2) KORA_COUNT(kNn2, dx, dst_w);
    if (CH == 4) KORA_COUNT(kNn4, dx, dst_w);
#endif
    for (; dx < dst_w; ++dx) memcpy(dst + CH * dx, row + (size_t)CH * (first + (size_t)k * dx), CH);
}
void SampleRowC1(const uint8_t *row, int sw, int k, int first, uint8_t *d, int dw) {
    SampleRow<1>(row, sw, k, first, d, dw);
}
void SampleRowC2(const uint8_t *row, int sw, int k, int first, uint8_t *d, int dw) {
    SampleRow<2>(row, sw, k, first, d, dw);
}
void SampleRowC4(const uint8_t *row, int sw, int k, int first, uint8_t *d, int dw) {
    SampleRow<4>(row, sw, k, first, d, dw);
}

#if HWY_TARGET != HWY_SCALAR
// One row of nearest neighbour for pixels of CH bytes.  Whole-number steps
// deinterleave; otherwise each lane loads the 32-bit word at its column and
// keeps its low CH bytes.
// Columns whose word would pass the row's end are left to the caller.
// Returns the pixels done.
template <int CH>
HWY_INLINE int NnRow(const uint8_t *row, int src_w, const uint32_t *xt, uint8_t *dst, int dst_w,
                     int limit) {
    using T = hwy::UnsignedFromSize<CH>;
    const hn::ScalableTag<int32_t> d32;
    const hn::RebindToUnsigned<decltype(d32)> du32;
    const hn::Rebind<T, decltype(d32)> dn;
    const int N = (int)hn::Lanes(d32);
    // A whole-number step: destination pixel dx is source pixel k dx.
    int dx = src_w % dst_w == 0 ? StepRow<T>(row, src_w, src_w / dst_w, 0, dst, dst_w) : 0;
    for (; dx + N <= limit; dx += N) {
#if HWY_TARGET == HWY_AVX3
#endif
        const auto w = hn::BitCast(du32, WordsAt(d32, row, xt + dx, CH));
        if constexpr (CH == 4)
            hn::StoreU(w, du32, reinterpret_cast<uint32_t *>(dst + 4 * dx));
        else
            hn::StoreU(hn::TruncateTo(dn, w), dn, reinterpret_cast<T *>(dst + CH * dx));
    }
    return dx;
}
#endif

template <int CH>
HWY_INLINE void NnRows(const uint8_t *r0, const uint8_t *r1, int src_w, const uint32_t *xt,
                       uint8_t *d0, uint8_t *d1, int dst_w) {
    int dx = 0;
#if HWY_TARGET != HWY_SCALAR
    // The word at the last columns may pass the row's end (not for CH = 4).
    const int limit = CH == 4 ? dst_w : safe_word_reads(xt, dst_w, CH, CH * src_w);
    dx = NnRow<CH>(r0, src_w, xt, d0, dst_w, limit);
    if (r1) NnRow<CH>(r1, src_w, xt, d1, dst_w, limit);
    if (CH == 1) KORA_COUNT(kNn1, (r1 ? 2 : 1) * dx, (r1 ? 2 : 1) * dst_w);
    if (CH == 2) KORA_COUNT(kNn2, (r1 ? 2 : 1) * dx, (r1 ? 2 : 1) * dst_w);
    if (CH == 4) KORA_COUNT(kNn4, (r1 ? 2 : 1) * dx, (r1 ? 2 : 1) * dst_w);
#endif
    const NnRowFn ref = CH == 1 ? kResizeRef.nn_c1 : CH == 2 ? kResizeRef.nn_c2 : kResizeRef.nn_c4;
    ref(r0, r1, src_w, xt + dx, d0 + CH * dx, r1 ? d1 + CH * dx : nullptr, dst_w - dx);
}

void NnRowC1(const uint8_t *r0, const uint8_t *r1, int sw, const uint32_t *xt, uint8_t *d0,
             uint8_t *d1, int dw) {
    NnRows<1>(r0, r1, sw, xt, d0, d1, dw);
}
void NnRowC2(const uint8_t *r0, const uint8_t *r1, int sw, const uint32_t *xt, uint8_t *d0,
             uint8_t *d1, int dw) {
    NnRows<2>(r0, r1, sw, xt, d0, d1, dw);
}
void NnRowC4(const uint8_t *r0, const uint8_t *r1, int sw, const uint32_t *xt, uint8_t *d0,
             uint8_t *d1, int dw) {
    NnRows<4>(r0, r1, sw, xt, d0, d1, dw);
}

// Exact 2:1 in both axes: the rounded mean (p + q + r + s + 2) >> 2 of each
// 2 x 2 cell, channel by channel, in byte lanes.  The unit T is one pixel;
// deinterleaving loads split each row into its even and odd pixels.  With
// h = floor((p + q) / 2) and e = (p ^ q) & 1 for each row's pair (p + q =
// 2h + e), the mean is AverageRound(h1, h2) + (e1 & e2 & ~(h1 ^ h2) & 1),
// which holds for every one of the 2^32 byte quadruples (checked
// exhaustively) and needs no widening.
#if HWY_TARGET != HWY_SCALAR
template <class D, typename T = hn::TFromD<D>>
HWY_INLINE void HalfVec(D d, const uint8_t *a, const uint8_t *b, uint8_t *dst) {
    const hn::Repartition<uint8_t, D> d8;
    const auto one = hn::Set(d8, 1);
    hn::VFromD<D> ae, ao, be, bo;
    hn::LoadInterleaved2(d, reinterpret_cast<const T *>(a), ae, ao);
    hn::LoadInterleaved2(d, reinterpret_cast<const T *>(b), be, bo);
    const auto p = hn::BitCast(d8, ae), q = hn::BitCast(d8, ao);
    const auto r = hn::BitCast(d8, be), s = hn::BitCast(d8, bo);
    const auto e1 = hn::And(hn::Xor(p, q), one), e2 = hn::And(hn::Xor(r, s), one);
    const auto h1 = hn::Sub(hn::AverageRound(p, q), e1);
    const auto h2 = hn::Sub(hn::AverageRound(r, s), e2);
    const auto carry = hn::AndNot(hn::Xor(h1, h2), hn::And(e1, e2));
    hn::StoreU(hn::Add(hn::AverageRound(h1, h2), carry), d8, dst);
}
#endif

#if HWY_TARGET != HWY_SCALAR
// One byte per pixel: the pair sums of each row come from a byte
// multiply-add by ones (no deinterleaving), then (sum + 2) >> 2.  Lanes(d16)
// outputs.
template <class D16>
HWY_INLINE void HalfVecC1(D16 d16, const uint8_t *a, const uint8_t *b, uint8_t *dst) {
    const hn::Repartition<uint8_t, D16> d8;
    const hn::Rebind<uint8_t, D16> dn;
    const auto ones = hn::Set(d8, 1);
    const auto sum =
        hn::Add(MulBytePairs(hn::LoadU(d8, a), ones), MulBytePairs(hn::LoadU(d8, b), ones));
    hn::StoreU(hn::DemoteTo(dn, hn::ShiftRight<2>(hn::Add(sum, hn::Set(d16, 2)))), dn, dst);
}
#endif

template <typename T>
void HalfRow(const uint8_t *a, const uint8_t *b, uint8_t *dst, int dst_w) {
    constexpr int CH = (int)sizeof(T);
    int dx = 0;
#if HWY_TARGET != HWY_SCALAR
    if constexpr (CH == 1) {
        const hn::ScalableTag<int16_t> d;
        const hn::CappedTag<int16_t, 8> d128;
        const int N = (int)hn::Lanes(d), N128 = (int)hn::Lanes(d128);
        for (; dx + N <= dst_w; dx += N) HalfVecC1(d, a + 2 * dx, b + 2 * dx, dst + dx);
        for (; dx + N128 <= dst_w; dx += N128) HalfVecC1(d128, a + 2 * dx, b + 2 * dx, dst + dx);
        KORA_COUNT(kResizeHalf, dx, dst_w);
    } else {
        const hn::ScalableTag<T> d;
        const hn::CappedTag<T, 16 / CH> d128;
        const int N = (int)hn::Lanes(d), N128 = (int)hn::Lanes(d128);
        for (; dx + N <= dst_w; dx += N)
            HalfVec(d, a + 2 * CH * dx, b + 2 * CH * dx, dst + CH * dx);
        for (; dx + N128 <= dst_w; dx += N128)
            HalfVec(d128, a + 2 * CH * dx, b + 2 * CH * dx, dst + CH * dx);
        KORA_COUNT(kResizeHalf, dx, dst_w);
    }
#endif
    for (int i = dx * CH; i < dst_w * CH; ++i) {
        const int j = (i / CH) * 2 * CH + i % CH;
        dst[i] = (uint8_t)((a[j] + a[j + CH] + b[j] + b[j + CH] + 2) >> 2);
    }
}

void HalfRowC1(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) {
    HalfRow<uint8_t>(a, b, d, w);
}
void HalfRowC2(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) {
    HalfRow<uint16_t>(a, b, d, w);
}
void HalfRowC4(const uint8_t *a, const uint8_t *b, uint8_t *d, int w) {
    HalfRow<uint32_t>(a, b, d, w);
}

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
HWY_EXPORT(SampleRowC1);
HWY_EXPORT(SampleRowC2);
HWY_EXPORT(SampleRowC4);
HWY_EXPORT(HalfRowC1);
HWY_EXPORT(HalfRowC2);
HWY_EXPORT(HalfRowC4);

#define KORA_HROW_DISPATCH(name, fn)                                                           \
    void name(const uint8_t *r0, const uint8_t *r1, int n, const int32_t *x, const int16_t *a, \
              const HPlan *p, int16_t *o0, int16_t *o1, int w) {                               \
        HWY_DYNAMIC_DISPATCH(fn)(r0, r1, n, x, a, p, o0, o1, w);                               \
    }
KORA_HROW_DISPATCH(hrow_c1, HRowC1)
KORA_HROW_DISPATCH(hrow_c2, HRowC2)
KORA_HROW_DISPATCH(hrow_c4, HRowC4)
#undef KORA_HROW_DISPATCH

void vrow(const int16_t *r0, const int16_t *r1, int16_t b0, int16_t b1, uint8_t *d, int n) {
    HWY_DYNAMIC_DISPATCH(VRow)(r0, r1, b0, b1, d, n);
}
#define KORA_NN_DISPATCH(name, fn)                                                           \
    void name(const uint8_t *r0, const uint8_t *r1, int sw, const uint32_t *xt, uint8_t *d0, \
              uint8_t *d1, int w) {                                                          \
        HWY_DYNAMIC_DISPATCH(fn)(r0, r1, sw, xt, d0, d1, w);                                 \
    }
KORA_NN_DISPATCH(nn_c1, NnRowC1)
KORA_NN_DISPATCH(nn_c2, NnRowC2)
KORA_NN_DISPATCH(nn_c4, NnRowC4)
#undef KORA_NN_DISPATCH
#define KORA_SAMPLE_DISPATCH(name, fn)                                           \
    void name(const uint8_t *row, int sw, int k, int first, uint8_t *d, int w) { \
        HWY_DYNAMIC_DISPATCH(fn)(row, sw, k, first, d, w);                       \
    }
KORA_SAMPLE_DISPATCH(sample_c1, SampleRowC1)
KORA_SAMPLE_DISPATCH(sample_c2, SampleRowC2)
KORA_SAMPLE_DISPATCH(sample_c4, SampleRowC4)
#undef KORA_SAMPLE_DISPATCH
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

const ResizeKernels kResizeSimd = {hrow_c1, hrow_c2,   hrow_c4,   true,     vrow,
                                   nn_c1,   nn_c2,     nn_c4,     half_c1,  half_c2,
                                   half_c4, sample_c1, sample_c2, sample_c4};

}  // namespace kora_img
#endif
