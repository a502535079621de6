// The buffer encoders build their tables on first use: a process that never
// calls the init functions still gets real codes, also when several threads
// encode at once for the first time.
#include "devutil/audio/g711.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(G711FirstUse, EncodersWorkWithoutInit) {
    std::vector<int16_t> pcm = {0, 1000, -1000, 32767, -32768};
    std::vector<std::vector<uint8_t>> alaw(4, std::vector<uint8_t>(pcm.size()));
    std::vector<std::vector<uint8_t>> ulaw(4, std::vector<uint8_t>(pcm.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            pcm_to_alaw(pcm.data(), alaw[t].data(), static_cast<int>(pcm.size()));
            pcm_to_ulaw(pcm.data(), ulaw[t].data(), static_cast<int>(pcm.size()));
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(alaw[t], std::vector<uint8_t>({0xD5, 0xFA, 0x7A, 0xAA, 0x2A})) << t;
        EXPECT_EQ(ulaw[t], std::vector<uint8_t>({0xFF, 0xCE, 0x4E, 0x80, 0x00})) << t;
    }
}
