// The limits of the clip converters on WAV data that the test writes itself:
// what is refused, and that it is refused before the clip costs memory.
#include "devutil/audio/audio_file.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_fixture.h"

using audio_test::Owned;
using audio_test::read_file;
using audio_test::Stdout;
using audio_test::TempDir;
using audio_test::write_file;

// The largest single allocation made while a probe is armed.  Under the
// sanitizers their allocator reports every allocation to a hook; otherwise
// this executable's own malloc family stands in front of the C library's.
namespace alloc_probe {
std::atomic<bool> armed{false};
std::atomic<size_t> largest{0};
inline void note(size_t n) {
    if (!armed.load(std::memory_order_relaxed)) return;
    size_t seen = largest.load(std::memory_order_relaxed);
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {}
}
}  // namespace alloc_probe

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));
namespace {
const bool g_hooked = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void *, size_t n) { alloc_probe::note(n); }, [](const volatile void *) {});
}
#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *malloc(size_t n) {
    alloc_probe::note(n);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    alloc_probe::note(n * size);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    alloc_probe::note(n);
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}
#endif

namespace {

// Runs f with the probe armed; the largest allocation it made.
template <typename F>
size_t largest_allocation(F f) {
    alloc_probe::largest = 0;
    alloc_probe::armed = true;
    f();
    alloc_probe::armed = false;
    return alloc_probe::largest;
}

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

// Memory WAV data above 256 KiB is refused after its header and first
// frame: the rest of the clip lies behind an inaccessible page, so decoding
// it faults.
TEST(AudioLimits, OversizedWavInMemoryIsRefusedBeforeDecoding) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t readable = 2 * page, size = 64 * page + 300 * 1024;
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *data = static_cast<uint8_t *>(map);
    const std::vector<uint8_t> head = wav_header(8000, static_cast<uint32_t>(size - 44));
    memcpy(data, head.data(), head.size());
    for (size_t i = head.size(); i < readable; ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(mprotect(data + readable, size - readable, PROT_NONE), 0);

    int rate = 0, status = 99, len = 0;
    unsigned count = 0, channels = 0;
    {
        Stdout printed;
        float *pcm =
            audio_memory_read_pcm_f32_ex(data, size, 8000, &rate, &count, &channels, &status);
        EXPECT_EQ(printed.text(), "wav size is larger than 256kB\n");
        EXPECT_EQ(pcm, nullptr);
        EXPECT_EQ(status, -1);
    }
    {
        Stdout printed;
        status = 99;
        uint8_t *alaw = audio2alaw_memory_encoder_ex(data, size, 8000, &len, &status);
        EXPECT_EQ(printed.text(), "wav size is larger than 256kB\naudio data read error.\n");
        EXPECT_EQ(alaw, nullptr);
        EXPECT_EQ(status, -1);
    }
    munmap(map, size);

    // An oversized header without a frame to decode is no WAV clip, as
    // before: it is then tried as MP3.
    std::vector<uint8_t> empty = wav_header(8000, 0);
    empty.resize(300 * 1024, 0);
    Stdout printed;
    float *pcm = audio_memory_read_pcm_f32_ex(empty.data(), empty.size(), 8000, &rate, &count,
                                              &channels, &status);
    EXPECT_EQ(printed.text(), "audio is not wav or mp3 format.\n");
    EXPECT_EQ(pcm, nullptr);
    EXPECT_EQ(status, -3);
}

// MPEG 2.5 layer III frames, 8000 Hz, 32 kbps, mono: 288 bytes each (a
// 4-byte header and a body of noise, which the decoder turns into samples).
std::vector<uint8_t> mp3_frames(size_t frames) {
    std::vector<uint8_t> v;
    uint32_t seed = 7;
    for (size_t f = 0; f < frames; ++f) {
        v.insert(v.end(), {0xFF, 0xE3, 0x48, 0xC0});
        for (int i = 0; i < 284; ++i) {
            seed = seed * 1103515245u + 12345u;
            v.push_back(static_cast<uint8_t>(seed >> 16));
        }
    }
    return v;
}

// MP3 data above 128 KiB is refused with what decoding it would have given,
// but without keeping its samples: no allocation on the way comes near the
// size of the clip, which would decode to megabytes of floats.
TEST(AudioLimits, OversizedMp3InMemoryIsRefusedWithoutKeepingItsSamples) {
    const std::vector<uint8_t> clip = mp3_frames(1000);  // 288000 bytes, 72 s
    int rate = 0, status = 99, len = 0;
    unsigned count = 0, channels = 0;
    std::string text;
    float *pcm = nullptr;
    const size_t largest = largest_allocation([&] {
        Stdout printed;
        pcm = audio_memory_read_pcm_f32_ex(clip.data(), clip.size(), 8000, &rate, &count, &channels,
                                           &status);
        text = printed.text();
    });
    EXPECT_EQ(text, "mp3 size is larger than 128kB\n");
    EXPECT_EQ(pcm, nullptr);
    EXPECT_EQ(status, -2);
    EXPECT_LT(largest, clip.size());

    uint8_t *alaw = nullptr;
    const size_t largest_encoding = largest_allocation([&] {
        Stdout printed;
        alaw = audio2alaw_memory_encoder_ex(clip.data(), clip.size(), 16000, &len, &status);
        text = printed.text();
    });
    EXPECT_EQ(text, "mp3 size is larger than 128kB\naudio data read error.\n");
    EXPECT_EQ(alaw, nullptr);
    EXPECT_EQ(status, -2);
    EXPECT_LT(largest_encoding, clip.size());

    // Within the limit the same frames decode, all of them.
    const std::vector<uint8_t> small = mp3_frames(400);
    Stdout printed;
    Owned<float> decoded(audio_memory_read_pcm_f32_ex(small.data(), small.size(), 8000, &rate,
                                                      &count, &channels, &status));
    EXPECT_EQ(printed.text(), "");
    EXPECT_TRUE(decoded);
    EXPECT_EQ(status, 0);
    EXPECT_GT(count, 399u * 576);
}

}  // namespace
