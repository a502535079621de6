// Rows of the image and geometry benchmarks: the checks made before timing,
// cache flushes for cold rows, and the same case with dispatch held to each
// SIMD target the CPU runs.  Included by bench_image.cpp and
// geometry_bench.cpp only.
#ifndef BENCH_IMAGE_BENCH_ROWS_H
#define BENCH_IMAGE_BENCH_ROWS_H

#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <hwy/targets.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "support/bench_support.h"

namespace bench_rows {

// ---- caches -----------------------------------------------------------------

// Writes back and drops the lines of [p, p + n) from every cache level.
inline void flush(const void *p, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    const uintptr_t a = (uintptr_t)p & ~(uintptr_t)63, e = (uintptr_t)p + n;
    for (uintptr_t q = a; q < e; q += 64) _mm_clflush((const void *)q);
    _mm_mfence();
#else
    (void)p;
    (void)n;
    bench::evict_caches();  // 32-bit ARM has no line flush in user space
#endif
}

// ---- SIMD targets -----------------------------------------------------------

// The vector targets compiled into the library that this CPU runs, best
// first (the one dispatch picks).  A build with a single target (the
// camera's NEON) dispatches statically and lists none at run time: that one
// target is the list.
constexpr bool kSingleTarget = (HWY_TARGETS & (HWY_TARGETS - 1)) == 0;

inline std::vector<int64_t> vector_targets() {
    std::vector<int64_t> out;
    if (kSingleTarget) {
        if (!(HWY_TARGETS & (HWY_SCALAR | HWY_EMU128))) out.push_back(HWY_TARGETS);
        return out;
    }
    for (int64_t t : hwy::SupportedAndGeneratedTargets())
        if (t != HWY_SCALAR && t != HWY_EMU128) out.push_back(t);
    return out;
}

inline std::string target_tag(int64_t t) {
    std::string s = hwy::TargetName(t);
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s == "avx3" ? "avx512" : s;
}

// Holds dispatch to one target (0: the library's own choice) while alive.
struct TargetScope {
    int64_t t;
    explicit TargetScope(int64_t t_) : t(kSingleTarget ? 0 : t_) {
        if (t) hwy::SetSupportedTargetsForTest(t);
    }
    ~TargetScope() {
        if (t) hwy::SetSupportedTargetsForTest(0);
    }
};

// ---- comparisons --------------------------------------------------------------

// Ours against another output: at most `tol` apart everywhere and no more
// than `share` of the bytes differing at all.
inline void require_close(const std::string &what, const uint8_t *ours, const uint8_t *other,
                          size_t n, int tol, double share = 1.0) {
    int max = 0;
    size_t differing = 0;
    for (size_t i = 0; i < n; ++i) {
        const int e = abs((int)ours[i] - (int)other[i]);
        max = std::max(max, e);
        differing += e != 0;
    }
    BENCH_REQUIRE(max <= tol && (double)differing <= share * (double)n,
                  "%s: %zu of %zu bytes differ, by up to %d (allowed: %d, on %.3g of the bytes)",
                  what.c_str(), differing, n, max, tol, share);
}

// ---- rows -------------------------------------------------------------------------

using Call = std::function<int()>;

struct Side {
    std::string name;                // "ours" or the peer's
    Call call;                       // one run of the job; 0 on success
    std::string label;               // what this side does
    std::vector<const void *> bufs;  // the memory it reads and writes
    std::vector<size_t> sizes;
};

inline void register_rows(const std::string &name, const std::vector<Side> &sides, bool cold,
                          int64_t target) {
    for (const Side &s : sides)
        for (int c = 0; c < (cold ? 2 : 1); ++c) {
            const bool is_cold = c == 1;
            const int64_t t = s.name == "ours" ? target : 0;
            const std::string row = name + "/" + s.name + (is_cold ? "/cold" : "/warm");
            benchmark::RegisterBenchmark(
                row.c_str(),
                [s, is_cold, t](benchmark::State &st) {
                    TargetScope scope(t);
                    for (auto _ : st) {
                        if (is_cold)
                            for (size_t i = 0; i < s.bufs.size(); ++i) flush(s.bufs[i], s.sizes[i]);
                        const auto t0 = std::chrono::steady_clock::now();
                        const int rc = s.call();
                        const auto t1 = std::chrono::steady_clock::now();
                        if (rc != 0) {
                            st.SkipWithError("call failed");
                            break;
                        }
                        st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
                    }
                    st.SetLabel(s.label);
                })
                ->UseManualTime()
                ->MinTime(is_cold ? 0.02 : 0.05);
        }
}

inline std::string dispatch_name() {
    const auto t = vector_targets();
    return t.empty() ? "scalar" : hwy::TargetName(t[0]);
}

// The rows of a case: every side warm (and cold), with dispatch left to the
// library; then, with `per_target`, the case again warm with our side held
// to each other vector target (SSSE3 aside: SSE4 stands for it).
inline void register_case(const std::string &name, std::vector<Side> sides, bool cold,
                          bool per_target, const std::string &fn) {
    sides[0].label = fn + ", dispatch " + dispatch_name() + sides[0].label;
    register_rows(name, sides, cold, 0);
    if (!per_target) return;
    const auto targets = vector_targets();
    for (size_t i = 1; i < targets.size(); ++i) {
        if (targets[i] == HWY_SSSE3) continue;
        sides[0].label = fn + ", dispatch held to " + hwy::TargetName(targets[i]);
        register_rows(name + "@" + target_tag(targets[i]), sides, false, targets[i]);
    }
}

// Runs `call` under every vector target: all must succeed and agree.
inline void require_same_on_every_target(const std::string &what, const Call &call,
                                         const uint8_t *out, size_t n) {
    std::vector<uint8_t> first;
    const auto targets = vector_targets();
    BENCH_REQUIRE(!targets.empty(), "%s: this build has no vector target", what.c_str());
    for (int64_t t : targets) {
        TargetScope scope(t);
        BENCH_REQUIRE(call() == 0, "%s: failed on %s", what.c_str(), hwy::TargetName(t));
        if (first.empty())
            first.assign(out, out + n);
        else
            BENCH_REQUIRE(memcmp(first.data(), out, n) == 0, "%s: %s gives other bytes than %s",
                          what.c_str(), hwy::TargetName(t), dispatch_name().c_str());
    }
}

// A plain model of the bilinear warp of one plane (pixels of bpp bytes) in
// double precision, every tap inside; ours must stay within 1 of it.
inline void require_warp_model(const std::string &what, const uint8_t *src, int sw, int sh, int bpp,
                               const uint8_t *out, int dw, int dh, const float *m) {
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            const double X = (double)m[0] * x + (double)m[1] * y + m[2];
            const double Y = (double)m[3] * x + (double)m[4] * y + m[5];
            const int sx = (int)floor(X), sy = (int)floor(Y);
            BENCH_REQUIRE(sx >= 0 && sy >= 0 && sx + 1 < sw && sy + 1 < sh,
                          "%s: model sample outside", what.c_str());
            const double fx = X - sx, fy = Y - sy;
            for (int c = 0; c < bpp; ++c) {
                auto at = [&](int cx, int cy) {
                    return (double)src[((size_t)cy * sw + cx) * bpp + c];
                };
                const double v = (1 - fy) * ((1 - fx) * at(sx, sy) + fx * at(sx + 1, sy)) +
                                 fy * ((1 - fx) * at(sx, sy + 1) + fx * at(sx + 1, sy + 1));
                const int got = out[((size_t)y * dw + x) * bpp + c];
                BENCH_REQUIRE(fabs(got - v) <= 1.5,
                              "%s: pixel (%d, %d) is %d, the model gives %.2f", what.c_str(), x, y,
                              got, v);
            }
        }
}

}  // namespace bench_rows

#endif
