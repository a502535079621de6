// The limits of the clip converters on WAV data that the test writes itself:
// what is refused, and that it is refused before the clip costs memory.
#include "devutil/audio/audio_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio_fixture.h"

using audio_test::Owned;
using audio_test::read_file;
using audio_test::Stdout;
using audio_test::TempDir;
using audio_test::write_file;

namespace {

void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The 44-byte header of a 16-bit PCM mono WAV whose data chunk holds
// data_bytes.
std::vector<uint8_t> wav_header(uint32_t rate, uint32_t data_bytes) {
    std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
    put32(v, 36 + data_bytes);
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(v, 16);
    put16(v, 1);  // PCM
    put16(v, 1);  // mono
    put32(v, rate);
    put32(v, rate * 2);
    put16(v, 2);
    put16(v, 16);
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put32(v, data_bytes);
    return v;
}

std::vector<uint8_t> wav(uint32_t rate, uint32_t samples) {
    std::vector<uint8_t> v = wav_header(rate, samples * 2);
    for (uint32_t i = 0; i < samples; ++i) put16(v, static_cast<uint16_t>(i * 997));
    return v;
}

// A clip is resampled to at most 48 times its own rate: a header that
// declares a rate far below the wanted one would otherwise turn a few
// kilobytes into gigabytes.
TEST(AudioLimits, FileEncoderRefusesUpsamplingBeyond48) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string in = dir / "in.wav", out = dir / "out.alaw";
    struct Case {
        uint32_t rate;
        int target;
        bool refused;
        size_t samples_out;
    } cases[] = {
        {1, 8000, true, 0},
        {166, 8000, true, 0},  // 48.2 times
        {167, 8000, false, 1024u * 8000 / 167},
        {8000, 384000, false, 1024u * 48},
        {8000, 384001, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        const std::vector<uint8_t> clip = wav(c.rate, 1024);
        ASSERT_TRUE(write_file(in, clip.data(), clip.size()));
        remove(out.c_str());
        Stdout printed;
        const int r = audio2alaw_file_encoder(in.c_str(), out.c_str(), c.target);
        const std::string text = printed.text();
        if (c.refused) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(text, "audio file [" + in + "] sample rate " + std::to_string(c.rate) +
                                          " Hz cannot be resampled to " + std::to_string(c.target) +
                                          " Hz.\n");
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing is written";
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(text, "");
            EXPECT_EQ(read_file(out).size(), c.samples_out);
        }
    }
}

}  // namespace
