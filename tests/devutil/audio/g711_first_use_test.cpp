// The buffer encoders build their tables on first use: a process that never
// calls the init functions still gets real codes, also when several threads
// encode at once for the first time.
#include "devutil/audio/g711.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(G711FirstUse, EncodersWorkWithoutInit) {
    const std::vector<int16_t> pcm = {0, 1000, -1000, 32767, -32768};
    const int n = static_cast<int>(pcm.size());
    constexpr int workers = 4;
    std::vector<std::vector<uint8_t>> alaw(workers, std::vector<uint8_t>(pcm.size()));
    std::vector<std::vector<uint8_t>> ulaw(workers, std::vector<uint8_t>(pcm.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
        threads.emplace_back([&, t] {
            pcm_to_alaw(pcm.data(), alaw[t].data(), n);
            pcm_to_ulaw(pcm.data(), ulaw[t].data(), n);
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < workers; ++t) {
        EXPECT_EQ(alaw[t], std::vector<uint8_t>({0xD5, 0xFA, 0x7A, 0xAA, 0x2A})) << t;
        EXPECT_EQ(ulaw[t], std::vector<uint8_t>({0xFF, 0xCE, 0x4E, 0x80, 0x00})) << t;
    }
}
