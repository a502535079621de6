// Vector remap of the undistortion: table entries are read as one 32-bit
// lane each (column in the low half, row in the high half), tested and
// turned into plane offsets together, and the source bytes gathered.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kora/image/undistort_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "hwy/highway.h"
#include "kora/image/image_internal.h"
#include "kora/image/simd_count.h"

HWY_BEFORE_NAMESPACE();
namespace kora_img {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Remap(const uint8_t *src, uint8_t *dst, const int16_t *table, uint32_t w, uint32_t h,
           size_t begin, size_t end) {
    const hn::ScalableTag<int32_t> d;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const hn::Rebind<uint32_t, decltype(d)> du;
    const size_t N = hn::Lanes(d);
    const uint64_t total = (uint64_t)w * h;
    size_t i = begin, near_end = 0;
    // Offsets are int32 lanes, and each gather reads the word at its byte:
    // gathers stay 3 bytes before the plane's end; the few lanes past that
    // take the scalar copy.
    if (total <= (uint64_t)INT32_MAX && total >= 4) {
        const auto vw = hn::Set(d, (int32_t)(w > 32767 ? 32767 : w));
        const auto vh = hn::Set(d, (int32_t)(h > 32767 ? 32767 : h));
        const auto stride = hn::Set(d, (int32_t)w);
        const auto last_word = hn::Set(d, (int32_t)(total - 4));
        const auto neg1 = hn::Set(d, -1), m8 = hn::Set(d, 0xFF);
        const int32_t *base = reinterpret_cast<const int32_t *>(src);
        for (; i + N <= end; i += N) {
            const auto e = hn::LoadU(d, reinterpret_cast<const int32_t *>(table + 2 * i));
            const auto sx = hn::ShiftRight<16>(hn::ShiftLeft<16>(e));
            const auto sy = hn::ShiftRight<16>(e);
            // Columns and rows are 16-bit, so a plane wider or higher than
            // 32767 holds every non-negative one.
            const auto inside = hn::And(hn::And(hn::Gt(sx, neg1), hn::Lt(sx, vw)),
                                        hn::And(hn::Gt(sy, neg1), hn::Lt(sy, vh)));
            const auto off = hn::Add(hn::Mul(sy, stride), sx);
            if (!hn::AllFalse(d, hn::And(inside, hn::Gt(off, last_word)))) {
                kRemapRef(src, dst, table, w, h, i, i + N);
                near_end += N;
                continue;
            }
            const auto safe = hn::IfThenElseZero(inside, off);
            const auto got = hn::And(hn::GatherOffset(d, base, safe), m8);
            const auto old = hn::PromoteTo(d, hn::LoadU(d8, dst + i));
            const auto out = hn::IfThenElse(inside, got, old);
            hn::StoreU(hn::TruncateTo(d8, hn::BitCast(du, out)), d8, dst + i);
        }
    }
    KORA_COUNT(kRemap, i - begin - near_end, end - begin);
    (void)near_end;
    kRemapRef(src, dst, table, w, h, i, end);
}

}  // namespace HWY_NAMESPACE
}  // namespace kora_img
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kora_img {
namespace {
HWY_EXPORT(Remap);
void remap(const uint8_t *s, uint8_t *d, const int16_t *t, uint32_t w, uint32_t h, size_t b,
           size_t e) {
    HWY_DYNAMIC_DISPATCH(Remap)(s, d, t, w, h, b, e);
}
}  // namespace

const RemapFn kRemapSimd = remap;

}  // namespace kora_img
#endif
