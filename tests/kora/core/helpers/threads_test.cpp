// The public helpers keep no state: callers' threads may grade, compare and
// align faces at the same time, before the engine runs, with the same
// results as one thread alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kora/core/kora.h"

namespace {

// One fixed set of inputs for a round of calls. The seed is constant and round() is const, so each
// round reads the same bytes and its result can be compared with that of another round.
struct Work {
    std::vector<uint8_t> frame = std::vector<uint8_t>(320 * 240 * 3 / 2);
    std::vector<float> fa = std::vector<float>(512), fb = std::vector<float>(512);
    KORA_POINT_U16 lm[5] = {{120, 100}, {190, 104}, {152, 140}, {128, 180}, {185, 182}};
    KORA_POINT_U16 tmpl[5];

    Work() {
        std::mt19937 rng(21);
        for (auto &b : frame) b = uint8_t(rng());
        for (auto &f : fa) f = float(rng() % 100) / 2000.0f;
        for (auto &f : fb) f = float(rng() % 100) / 2000.0f;
        // Same truncation to whole pixels as in the rest of the tests: 112 * 0.341916 = 38.29
        // gives 38.
        for (int i = 0; i < 5; ++i)
            tmpl[i] = {uint16_t(uint32_t(112.0f * g_dst_flm_norm[i][0])),
                       uint16_t(uint32_t(112.0f * g_dst_flm_norm[i][1]))};
    }

    // One round of every stateless helper; the outputs, for comparison.
    std::vector<uint8_t> round() const {
        std::vector<uint8_t> out(112 * 112 * 3 / 2);
        KORA_IMAGE src{const_cast<uint8_t *>(frame.data()), 320, 320, 240};
        KORA_IMAGE dst{out.data(), 112, 112, 112};
        if (fcr_face_correction(&src, &dst, lm, tmpl) != 0) out.clear();

        KORA_FACE_IQA_PARAM p;
        // Zeroes the fields that are not set below, so no stack garbage can make two rounds
        // differ.
        std::memset(&p, 0, sizeof(p));
        p.data = const_cast<uint8_t *>(frame.data());
        p.img_w = 320;
        p.img_h = 240;
        p.face_w = p.face_h = 100;
        p.is_luma = 1;
        std::memcpy(p.landmarks, lm, sizeof(lm));
        if (kora_face_iqa(&p) != 0) out.clear();
        out.insert(out.end(), &p.quality.sharpness, &p.quality.total + 1);

        // The size is in bytes: 512 floats of 4 bytes make 2048. The score's raw bytes are
        // appended, so rounds are compared bit for bit, without a tolerance.
        const float sim = kora_cmp_face_feature(fa.data(), fb.data(), 2048);
        const uint8_t *s = reinterpret_cast<const uint8_t *>(&sim);
        out.insert(out.end(), s, s + sizeof(sim));
        return out;
    }
};

TEST(HelpersThreads, ConcurrentCallsAgree) {
    const Work w;
    // The reference is computed before a thread starts; afterwards w and want are only read.
    const std::vector<uint8_t> want = w.round();
    ASSERT_FALSE(want.empty());
    std::vector<std::thread> threads;
    // Sized up front with one counter per thread, so the threads write separate ints without a
    // lock. The counts are read after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) mismatches[t] += w.round() != want;
        });
    for (auto &th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
