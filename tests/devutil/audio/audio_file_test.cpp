// Clip conversion on fixtures made by sox and lame, and WAV writing read
// back by sox.
#include "devutil/audio/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "devutil/audio/g711.h"

using audio_test::Owned;
using audio_test::read_file;
using audio_test::run;
using audio_test::Stdout;
using audio_test::TempDir;

namespace {

// Fixture whose helpers build clips with the command line tools inside dir_ and return their
// paths. A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
// directory being there.
class AudioFile : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOLS("sox", "lame", "soxi");
        ASSERT_TRUE(dir_.ok());
    }

    // sox synthesises a clip: rate, channels, seconds, and the synth
    // arguments (one tone per channel).
    std::string wav(const std::string &name, int rate, int channels, double seconds,
                    const std::string &synth = "sine 440",
                    const std::string &encoding = "-b 16 -e signed-integer") {
        // -D switches off sox's dither, so the samples are the plain tone without added noise, and
        // "vol 0.5" fixes the peak at half scale. The check is EXPECT, not ASSERT, because ASSERT
        // can only be used in a function returning void.
        std::string path = dir_ / name;
        EXPECT_TRUE(run("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                        " " + encoding + " " + path + " synth " + std::to_string(seconds) + " " +
                        synth + " vol 0.5"))
            << name;
        return path;
    }

    // Encodes by way of an intermediate clip, so "100k.mp3" leaves "100k.mp3.wav" beside it. Mono
    // or stereo is passed to lame explicitly to match the channel count, which the frame rule
    // tests depend on.
    std::string mp3(const std::string &name, int rate, int channels, double seconds, int kbps) {
        std::string src = wav(name + ".wav", rate, channels, seconds,
                              channels == 1 ? "sine 440" : "sine 440 sine 660");
        std::string path = dir_ / name;
        EXPECT_TRUE(run("lame --quiet -b " + std::to_string(kbps) + " -m " +
                        (channels == 1 ? "m" : "s") + " " + src + " " + path))
            << name;
        return path;
    }

    // The first channel of a clip as 16-bit samples, as sox reads it.
    std::vector<int16_t> s16_of(const std::string &path) {
        // Calls share this scratch file. That works because the samples are copied into memory
        // before the next call overwrites it. "remix 1" keeps channel 1 alone, the same choice the
        // file encoder makes for stereo.
        std::string raw = dir_ / "ref.s16";
        EXPECT_TRUE(run("sox " + path + " -t raw -e signed-integer -b 16 " + raw + " remix 1"));
        auto bytes = read_file(raw);
        std::vector<int16_t> s(bytes.size() / 2);
        memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }

    // The expected bytes come from pcm_to_alaw itself. Comparisons against it therefore check
    // reading, channel choice and resampling, not the A-law table; SilenceEncodesAsD5 pins an
    // absolute code.
    static std::vector<uint8_t> alaw_of(const std::vector<int16_t> &pcm) {
        std::vector<uint8_t> a(pcm.size());
        pcm_to_alaw(pcm.data(), a.data(), static_cast<int>(pcm.size()));
        return a;
    }

    // The trailing line end is stripped so that answers compare equal to plain strings such as
    // "16000".
    std::string soxi(const std::string &path, const char *option) {
        std::string out =
            audio_test::output_of("soxi " + std::string(option) + " " + path + " 2>/dev/null");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    TempDir dir_;
};

// What one read from memory gave back. The status starts at 99, which is none of the results the
// tests expect of a read (0, -1, -2, -3), so a reader that forgets to set it is noticed.
struct MemoryResult {
    Owned<float> pcm;
    int rate = 0;
    unsigned count = 0;
    unsigned channels = 0;
    int status = 99;
    std::string printed;
};

// The capture has to exist before the reader runs, otherwise the refusal text would miss
// r.printed. The captured text is then copied into the result, which outlives the capture.
MemoryResult read_memory(const std::vector<uint8_t> &data, int rate) {
    MemoryResult r;
    Stdout out;
    r.pcm.reset(audio_memory_read_pcm_f32_ex(data.data(), data.size(), rate, &r.rate, &r.count,
                                             &r.channels, &r.status));
    r.printed = out.text();
    return r;
}

// 12.8 s at 8000 Hz is 102400 samples, or 204800 bytes plus the header: just over 200 KiB and
// below the limit of 262144. The 19.2 s clip has 307200 bytes of samples and lies above it.
TEST_F(AudioFile, MonoWavFromMemoryUpTo256KiB) {
    auto small = read_file(wav("200k.wav", 8000, 1, 12.8));
    ASSERT_GT(small.size(), 200u * 1024);
    auto r = read_memory(small, 8000);
    ASSERT_TRUE(r.pcm) << r.printed;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.count, 102400u);

    int len = 0, status = 99;
    Owned<uint8_t> alaw(
        audio2alaw_memory_encoder_ex(small.data(), small.size(), 8000, &len, &status));
    ASSERT_TRUE(alaw);
    EXPECT_EQ(status, 0);
    // A-law takes one byte per sample, so the length equals the sample count the reader reported.
    ASSERT_EQ(len, 102400);
    EXPECT_EQ(std::vector<uint8_t>(alaw.get(), alaw.get() + len),
              alaw_of(s16_of(dir_ / "200k.wav")));

    auto large = read_file(wav("300k.wav", 8000, 1, 19.2));
    // Makes sure the fixture really exceeds the limit; otherwise the refusal below would be
    // expected for the wrong reason.
    ASSERT_GT(large.size(), 262144u);
    r = read_memory(large, 8000);
    EXPECT_FALSE(r.pcm);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.printed, "wav size is larger than 256kB\n");

    Stdout out;
    status = 99;
    EXPECT_EQ(audio2alaw_memory_encoder_ex(large.data(), large.size(), 8000, &len, &status),
              nullptr);
    EXPECT_EQ(status, -1);
    // Two lines are expected: the reader's reason first, then the encoder's own. The reader's
    // status, -1 for a WAV, is passed on unchanged.
    EXPECT_EQ(out.text(), "wav size is larger than 256kB\naudio data read error.\n");
}

// Memory takes only mono 8000 Hz WAV; a file takes any, keeps the first
// channel and resamples.
TEST_F(AudioFile, StereoAnd16kWavRefusedFromMemoryTakenFromFile) {
    std::string stereo = wav("stereo.wav", 8000, 2, 1.0, "sine 440 sine 1000");
    std::string wide = wav("16k.wav", 16000, 1, 1.0);
    // One clip breaks only the channel rule, the other only the rate rule; both must end in the
    // same message and status.
    for (const auto &path : {stereo, wide}) {
        SCOPED_TRACE(path);
        auto r = read_memory(read_file(path), 8000);
        EXPECT_FALSE(r.pcm);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.printed, "wav with invalid channels or sample_rate\n");
    }

    int rate = 0;
    unsigned count = 0, channels = 0;
    Owned<float> pcm(audio_file_read_pcm_f32(stereo.c_str(), 8000, &rate, &count, &channels));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(rate, 8000);
    EXPECT_EQ(channels, 2u);
    // The count covers the samples of both channels: 8000 frames times 2 is 16000.
    EXPECT_EQ(count, 16000u);

    std::string out = dir_ / "stereo.alaw";
    {
        Stdout quiet;
        ASSERT_EQ(audio2alaw_file_encoder(stereo.c_str(), out.c_str(), 8000), 0);
        EXPECT_EQ(quiet.text(), "");
    }
    // Only the 440 Hz channel may appear. Mixing the channels, or encoding the interleaved
    // samples, would differ from sox's first channel.
    EXPECT_EQ(read_file(out), alaw_of(s16_of(stereo)));

    // 16000 -> 8000 is an exact 2:1 step: every second input sample.
    ASSERT_EQ(audio2alaw_file_encoder(wide.c_str(), out.c_str(), 8000), 0);
    auto in = s16_of(wide);
    std::vector<int16_t> every_second;
    // Output sample i is input sample 2i, so 16000 samples become 8000. A filter or interpolation
    // between neighbours would not reproduce these values.
    for (size_t i = 0; i < in.size() / 2; ++i) every_second.push_back(in[2 * i]);
    EXPECT_EQ(read_file(out), alaw_of(every_second));
}

// The two encoders treat the requested rate differently. From memory the WAV stays at 8000 Hz, so
// 0.5 s gives 4000 bytes; the file encoder resamples to 16000 Hz and writes 8000.
TEST_F(AudioFile, MonoWavAt16kRequested) {
    std::string path = wav("mono.wav", 8000, 1, 0.5);
    auto data = read_file(path);
    int len = 0;
    Owned<uint8_t> alaw(audio2alaw_memory_encoder(data.data(), data.size(), 16000, &len));
    ASSERT_TRUE(alaw);
    EXPECT_EQ(len, 4000);
    EXPECT_EQ(std::vector<uint8_t>(alaw.get(), alaw.get() + len), alaw_of(s16_of(path)));

    std::string out = dir_ / "mono16k.alaw";
    ASSERT_EQ(audio2alaw_file_encoder(path.c_str(), out.c_str(), 16000), 0);
    EXPECT_EQ(read_file(out).size(), 8000u);
}

TEST_F(AudioFile, Mp3FromMemory) {
    // 25 s at 32 kbps is about 100000 bytes, between the 92160 and 131072 checked below. The 38 s
    // clip further down comes to about 152000 and crosses the limit.
    auto ok = read_file(mp3("100k.mp3", 8000, 1, 25, 32));
    ASSERT_GT(ok.size(), 90u * 1024);
    ASSERT_LE(ok.size(), 131072u);
    auto r = read_memory(ok, 8000);
    ASSERT_TRUE(r.pcm) << r.printed;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.channels, 1u);
    // 25 s at 8000 Hz is 200000 samples. The margin of one percent leaves room for the padding
    // that MP3 coding adds at the ends, so an exact count cannot be asked for.
    EXPECT_NEAR(r.count, 200000.0, 2000.0);
    // The decoded tone has the amplitude sox gave it (0.5, RMS 0.354).
    double energy = 0;
    for (unsigned i = 0; i < r.count; ++i) energy += double(r.pcm.get()[i]) * r.pcm.get()[i];
    EXPECT_NEAR(std::sqrt(energy / r.count), 0.354, 0.03);

    // The decoder's output follows the requested rate.
    r = read_memory(ok, 16000);
    ASSERT_TRUE(r.pcm);
    EXPECT_EQ(r.rate, 16000);
    EXPECT_NEAR(r.count, 400000.0, 4000.0);

    int len = 0, status = 99;
    Owned<uint8_t> alaw(audio2alaw_memory_encoder_ex(ok.data(), ok.size(), 8000, &len, &status));
    ASSERT_TRUE(alaw);
    EXPECT_EQ(status, 0);
    EXPECT_NEAR(len, 200000, 2000);

    auto large = read_file(mp3("150k.mp3", 8000, 1, 38, 32));
    ASSERT_GT(large.size(), 131072u);
    r = read_memory(large, 8000);
    EXPECT_FALSE(r.pcm);
    // The status tells the format apart: an oversized MP3 gives -2 where an oversized WAV gives
    // -1.
    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(r.printed, "mp3 size is larger than 128kB\n");
}

// Every frame must be mono and at most 64 kbps, from memory and from files.
TEST_F(AudioFile, Mp3FrameRule) {
    // The rows separate the two conditions: m128 fails on bit rate alone, s48 on channels alone,
    // s128 on both. m64 sits exactly on the limit of 64 kbps and must pass, so a comparison that
    // excludes the limit would show.
    const struct {
        const char *name;
        int rate, channels, kbps;
        bool accepted;
    } cases[] = {
        {"s128.mp3", 44100, 2, 128, false},
        {"m128.mp3", 44100, 1, 128, false},
        {"s48.mp3", 16000, 2, 48, false},
        {"m64.mp3", 22050, 1, 64, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = mp3(c.name, c.rate, c.channels, 1.5, c.kbps);
        auto r = read_memory(read_file(path), 8000);
        EXPECT_EQ(r.pcm != nullptr, c.accepted);
        EXPECT_EQ(r.status, c.accepted ? 0 : -2);
        EXPECT_EQ(r.printed, c.accepted ? "" : "mp3 with invalid bitrate or channels\n");

        int rate = 0;
        unsigned count = 0, channels = 0;
        Stdout out;
        Owned<float> pcm(audio_file_read_pcm_f32(path.c_str(), 8000, &rate, &count, &channels));
        EXPECT_EQ(pcm != nullptr, c.accepted);
        // The file reader reports a refused MP3 as an unknown format, while the memory reader
        // names the broken rule.
        EXPECT_EQ(out.text(), c.accepted ? "" : "file [" + path + "] is not wav or mp3.\n");
        if (c.accepted) {
            EXPECT_EQ(rate, 8000);
            EXPECT_EQ(channels, 1u);
            // The 22050 Hz clip is delivered at the requested 8000 Hz, so 1.5 s is about 12000
            // samples. The margin is relatively wider than in Mp3FromMemory because padding weighs
            // more in a short clip.
            EXPECT_NEAR(count, 12000.0, 1500.0);
        }
    }
}

TEST_F(AudioFile, NeitherWavNorMp3) {
    // The fixed seed gives the same bytes on every run, so the noise cannot happen to look like
    // audio in one run and not in another.
    std::mt19937 rng(20261222u);
    std::vector<uint8_t> noise(8192);
    for (auto &b : noise) b = static_cast<uint8_t>(rng());
    auto r = read_memory(noise, 8000);
    EXPECT_FALSE(r.pcm);
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(r.printed, "audio is not wav or mp3 format.\n");

    // Audio that libsndfile could read but that is not WAV is not taken.
    std::string aiff = dir_ / "tone.aiff";
    ASSERT_TRUE(run("sox -D -n -r 8000 -c 1 -b 16 " + aiff + " synth 0.2 sine 440"));
    r = read_memory(read_file(aiff), 8000);
    // AIFF must get the same status as noise, which shows that the format is checked before the
    // samples are decoded.
    EXPECT_EQ(r.status, -3);

    std::string path = dir_ / "noise.bin";
    ASSERT_TRUE(audio_test::write_file(path, noise.data(), noise.size()));
    int rate = 0;
    unsigned count = 0, channels = 0;
    Stdout out;
    EXPECT_EQ(audio_file_read_pcm_f32(path.c_str(), 8000, &rate, &count, &channels), nullptr);
    EXPECT_EQ(audio2alaw_file_encoder(path.c_str(), (dir_ / "x.alaw").c_str(), 8000), -1);
    std::string missing = dir_ / "missing.wav";
    EXPECT_EQ(audio2alaw_file_encoder(missing.c_str(), (dir_ / "x.alaw").c_str(), 8000), -1);
    // The direct read prints one line; each encoder call prints the reader's line and then its
    // own. A missing file is reported in the same words as one of unknown format.
    EXPECT_EQ(out.text(), "file [" + path + "] is not wav or mp3.\n" + "file [" + path +
                              "] is not wav or mp3.\n" + "audio file [" + path + "] read error.\n" +
                              "file [" + missing + "] is not wav or mp3.\n" + "audio file [" +
                              missing + "] read error.\n");
}

// A zero sample is 0xD5 in A-law. The encodings store silence differently: unsigned 8-bit uses
// 128, so a reader that did not remove that offset would fail here. -D matters too, since dither
// would turn some of the zeros into small values.
TEST_F(AudioFile, SilenceEncodesAsD5) {
    for (const char *encoding :
         {"-b 16 -e signed-integer", "-b 32 -e floating-point", "-b 8 -e unsigned-integer"}) {
        SCOPED_TRACE(encoding);
        std::string path = dir_ / "silence.wav";
        ASSERT_TRUE(
            run(std::string("sox -D -n -r 8000 -c 1 ") + encoding + " " + path + " trim 0 0.5"));
        auto data = read_file(path);
        int len = 0;
        Owned<uint8_t> alaw(audio2alaw_memory_encoder(data.data(), data.size(), 8000, &len));
        ASSERT_TRUE(alaw);
        ASSERT_EQ(len, 4000);
        EXPECT_EQ(std::vector<uint8_t>(alaw.get(), alaw.get() + len),
                  std::vector<uint8_t>(4000, 0xD5));
    }
}

TEST_F(AudioFile, WriteErrorsAreReported) {
    std::string path = wav("short.wav", 8000, 1, 0.1);
    // The parent directories do not exist, so reading succeeds and opening the output fails. Both
    // the open error and the encoder's summary are expected, in that order.
    std::string out = dir_ / "no/such/dir.alaw";
    Stdout printed;
    EXPECT_EQ(audio2alaw_file_encoder(path.c_str(), out.c_str(), 8000), -1);
    EXPECT_EQ(printed.text(),
              "file [" + out + "] open error.\naudio file [" + out + "] write error.\n");
}

// Calls with a null pointer, an empty buffer or a rate that is not positive must fail without
// printing. "x" is not a fixture, and trying to open it would print a message, so the empty output
// also shows that arguments are checked before files are touched.
TEST_F(AudioFile, ArgumentRefusals) {
    std::vector<uint8_t> data(64, 0);
    int rate = 0, len = 0, status = 99;
    unsigned count = 0, channels = 0;
    Stdout out;
    EXPECT_EQ(audio_file_read_pcm_f32(nullptr, 8000, &rate, &count, &channels), nullptr);
    EXPECT_EQ(audio_file_read_pcm_f32("x", 0, &rate, &count, &channels), nullptr);
    EXPECT_EQ(audio_file_read_pcm_f32("x", 8000, nullptr, &count, &channels), nullptr);
    EXPECT_EQ(audio_memory_read_pcm_f32(nullptr, 64, 8000, &rate, &count, &channels), nullptr);
    EXPECT_EQ(audio_memory_read_pcm_f32(data.data(), 0, 8000, &rate, &count, &channels), nullptr);
    EXPECT_EQ(audio_memory_read_pcm_f32(data.data(), 64, -8000, &rate, &count, &channels), nullptr);
    EXPECT_EQ(audio_memory_read_pcm_f32(data.data(), 64, 8000, &rate, nullptr, &channels), nullptr);
    EXPECT_EQ(
        audio_memory_read_pcm_f32_ex(data.data(), 64, 8000, &rate, &count, &channels, nullptr),
        nullptr);
    EXPECT_EQ(audio2alaw_file_encoder(nullptr, "x", 8000), -1);
    EXPECT_EQ(audio2alaw_file_encoder("x", nullptr, 8000), -1);
    EXPECT_EQ(audio2alaw_file_encoder("x", "y", 0), -1);
    EXPECT_EQ(audio2alaw_memory_encoder(data.data(), 64, 8000, nullptr), nullptr);
    EXPECT_EQ(audio2alaw_memory_encoder(nullptr, 64, 8000, &len), nullptr);
    EXPECT_EQ(audio2alaw_memory_encoder_ex(data.data(), 64, 0, &len, &status), nullptr);
    EXPECT_EQ(audio2alaw_memory_encoder_ex(data.data(), 64, 8000, &len, nullptr), nullptr);
    // A refused argument leaves the caller's status alone, unlike refused audio, which sets it to
    // a negative value.
    EXPECT_EQ(status, 99);
    EXPECT_EQ(out.text(), "");
}

// Writes the same kind of data through each writer and lets sox, an independent reader, judge the
// header and the samples. Afterwards the project's own reader and encoder go over the 16-bit file.
TEST_F(AudioFile, WavWritersReadBackBySox) {
    std::vector<int16_t> s16(1600);
    std::vector<float> f32(1600);
    for (size_t i = 0; i < s16.size(); ++i) {
        s16[i] = static_cast<int16_t>(10000 * std::sin(i * 0.1));
        f32[i] = static_cast<float>(std::sin(i * 0.1) * 0.25);
    }
    std::vector<uint8_t> alaw = alaw_of(s16);

    std::string p16 = dir_ / "s16.wav", pf = dir_ / "f32.wav", pa = dir_ / "alaw.wav";
    // The third argument counts samples over the channels together: 1600 samples in 2 channels are
    // 800 frames, the figure soxi is expected to report below.
    ASSERT_EQ(wav_write_s16(p16.c_str(), s16.data(), 1600, 2, 16000), 0);
    ASSERT_EQ(wav_write_f32(pf.c_str(), f32.data(), 1600, 1, 8000), 0);
    // 6 is the WAV format tag for A-law, so the bytes are stored as they are, 8 bits per sample.
    ASSERT_EQ(wav_write(pa.c_str(), alaw.data(), 1600, 6, 1, 8000, 8), 0);

    void *image = nullptr;
    size_t image_size = 0;
    ASSERT_EQ(wav_memory_write(&image, &image_size, s16.data(), 1600, 1, 1, 22050, 16), 0);
    // The writer allocates the image and the caller has to release it; owned does so at the end of
    // the test, even when an assertion returns early.
    Owned<void> owned(image);
    std::string pm = dir_ / "memory.wav";
    ASSERT_TRUE(audio_test::write_file(pm, image, image_size));

    const struct {
        std::string path, channels, rate, bits, encoding, samples;
    } want[] = {
        {p16, "2", "16000", "16", "Signed Integer PCM", "800"},
        {pf, "1", "8000", "32", "Floating Point PCM", "1600"},
        {pa, "1", "8000", "8", "A-law", "1600"},
        {pm, "1", "22050", "16", "Signed Integer PCM", "1600"},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.path);
        EXPECT_EQ(soxi(w.path, "-t"), "wav");
        EXPECT_EQ(soxi(w.path, "-c"), w.channels);
        EXPECT_EQ(soxi(w.path, "-r"), w.rate);
        EXPECT_EQ(soxi(w.path, "-b"), w.bits);
        EXPECT_EQ(soxi(w.path, "-e"), w.encoding);
        EXPECT_EQ(soxi(w.path, "-s"), w.samples);
    }
    // Sample data comes back as written.
    std::string raw = dir_ / "back.raw";
    // With no output encoding given, sox keeps the 16-bit samples of the input, so the 3200 bytes
    // can be compared directly.
    ASSERT_TRUE(run("sox " + pm + " -t raw " + raw));
    auto back = read_file(raw);
    ASSERT_EQ(back.size(), 3200u);
    EXPECT_EQ(0, memcmp(back.data(), s16.data(), 3200));
    ASSERT_TRUE(run("sox " + pf + " -t raw -e floating-point -b 32 " + raw));
    back = read_file(raw);
    ASSERT_EQ(back.size(), 6400u);
    for (size_t i = 0; i < f32.size(); ++i) {
        float v;
        // Copying the four bytes avoids reading a float through a byte pointer, which the
        // language's aliasing rules do not allow.
        memcpy(&v, back.data() + 4 * i, 4);
        ASSERT_NEAR(v, f32[i], 1e-6) << i;
    }

    // 16-bit data survives our own reader and the float-to-16-bit step.
    int rate = 0;
    unsigned count = 0, channels = 0;
    Owned<float> pcm(audio_file_read_pcm_f32(p16.c_str(), 8000, &rate, &count, &channels));
    ASSERT_TRUE(pcm);
    ASSERT_EQ(count, 1600u);
    EXPECT_EQ(channels, 2u);
    // 8000 was requested, yet the reader reports the file's own 16000: for a WAV file it does not
    // resample. That step belongs to the encoder.
    EXPECT_EQ(rate, 16000);
    std::string alaw_out = dir_ / "s16.alaw";
    ASSERT_EQ(audio2alaw_file_encoder(p16.c_str(), alaw_out.c_str(), 16000), 0);
    std::vector<int16_t> first;
    // Samples are interleaved, so the even positions are the first channel. The encoder is asked
    // for 16000, the file's own rate, which keeps resampling out of the comparison.
    for (size_t i = 0; i < s16.size(); i += 2) first.push_back(s16[i]);
    EXPECT_EQ(read_file(alaw_out), alaw_of(first));

    // Zero samples make a header-only image.
    image = nullptr;
    ASSERT_EQ(wav_memory_write(&image, &image_size, s16.data(), 0, 1, 1, 8000, 16), 0);
    Owned<void> empty(image);
    ASSERT_TRUE(audio_test::write_file(pm, image, image_size));
    EXPECT_EQ(soxi(pm, "-s"), "0");
}

// Every 16-bit value goes through the float reader and the float-to-16-bit
// step unchanged: an off-by-one anywhere would move some samples across a
// code boundary of the A-law table.
TEST_F(AudioFile, EverySixteenBitValueSurvivesConversion) {
    std::vector<int16_t> all(65536);
    // Position i holds i - 32768, from -32768 at 0 to 32767 at 65535, so the extremes and both
    // sides of zero are covered.
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
    std::string path = dir_ / "all.wav", out = dir_ / "all.alaw";
    ASSERT_EQ(wav_write_s16(path.c_str(), all.data(), 65536, 1, 8000), 0);
    ASSERT_EQ(audio2alaw_file_encoder(path.c_str(), out.c_str(), 8000), 0);
    EXPECT_EQ(read_file(out), alaw_of(all));
    // The file is 131072 bytes of samples plus the header, under the 262144 limit, so the same
    // clip can also take the memory path.
    auto data = read_file(path);
    int len = 0;
    Owned<uint8_t> alaw(audio2alaw_memory_encoder(data.data(), data.size(), 8000, &len));
    ASSERT_TRUE(alaw);
    ASSERT_EQ(len, 65536);
    EXPECT_EQ(std::vector<uint8_t>(alaw.get(), alaw.get() + len), alaw_of(all));
}

TEST_F(AudioFile, WavWriterRefusals) {
    int16_t s[4] = {0};
    // Starts as a non-null value that is not a real address, so that the later comparison with
    // nullptr proves the writer cleared it. It must never be dereferenced or freed.
    void *image = reinterpret_cast<void *>(1);
    size_t size = 7;
    std::string path = dir_ / "x.wav", missing = dir_ / "no/such.wav";
    Stdout out;
    EXPECT_EQ(wav_write_s16(nullptr, s, 4, 1, 8000), -1);
    // Writing zero samples to a file is refused, whereas wav_memory_write accepts zero and makes a
    // header-only image.
    EXPECT_EQ(wav_write_s16(path.c_str(), s, 0, 1, 8000), -1);
    EXPECT_EQ(wav_write_f32(path.c_str(), nullptr, 4, 1, 8000), -1);
    // s holds 8 bytes, fewer than four floats need, so this call relies on the zero channel count
    // being refused before any sample is read.
    EXPECT_EQ(wav_write_f32(path.c_str(), reinterpret_cast<float *>(s), 4, 0, 8000), -1);
    EXPECT_EQ(wav_write(path.c_str(), s, 4, 1, 1, 8000, 0), -1);
    EXPECT_EQ(wav_write(path.c_str(), s, 4, 0, 1, 8000, 16), -1);
    EXPECT_EQ(wav_memory_write(nullptr, &size, s, 4, 1, 1, 8000, 16), -1);
    EXPECT_EQ(wav_memory_write(&image, &size, s, 4, 1, 1, 0, 16), -1);
    EXPECT_EQ(out.text(), "");

    Stdout printed;
    EXPECT_EQ(wav_write_s16(missing.c_str(), s, 4, 1, 8000), -1);
    // 12 bits passes the argument check, unlike 0, and fails only when the writer is opened. Hence
    // the open error for a path that could be written.
    EXPECT_EQ(wav_write(path.c_str(), s, 4, 1, 1, 8000, 12), -1);
    EXPECT_EQ(wav_memory_write(&image, &size, s, 4, 1, 1, 8000, 12), -1);
    EXPECT_EQ(image, nullptr);
    // A partial last frame cannot be written.
    EXPECT_EQ(wav_memory_write(&image, &size, s, 3, 1, 2, 8000, 16), -1);
    EXPECT_EQ(image, nullptr);
    // The last two messages end without a newline, so they run together in the expected text.
    EXPECT_EQ(printed.text(), "open file [" + missing + "] error.\n" + "open file [" + path +
                                  "] error.\n" + "drwav_open_memory_write error" +
                                  "drwav_write error");
}

}  // namespace
