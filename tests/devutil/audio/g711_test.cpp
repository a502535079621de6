// G.711 coders, law conversion and PCM helpers.
#include "devutil/audio/g711.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "audio_fixture.h"

using audio_test::Owned;
using audio_test::Stdout;
using audio_test::TempDir;

namespace {

// Decoding undoes the bit masks, then expands segment and step. A-law 0xFA ^ 0x55 is 0xAF:
// positive, segment 2, step 15, so (15 * 16 + 8 + 256) * 2 = 1008. Mu-law 0xCE inverted is 0x31:
// segment 3, step 1, so (1 * 8 + 132) * 8 - 132 = 988. Both are midpoints of the intervals that
// hold 1000, which is why 1000 does not come back exactly.
TEST(G711, WorkedValues) {
    EXPECT_EQ(alaw2linear(0xD5), 8);
    EXPECT_EQ(alaw2linear(0x55), -8);
    EXPECT_EQ(ulaw2linear(0xFF), 0);
    EXPECT_EQ(ulaw2linear(0x7F), 0);
    EXPECT_EQ(linear2alaw(1000), 0xFA);
    EXPECT_EQ(alaw2linear(0xFA), 1008);
    EXPECT_EQ(linear2ulaw(1000), 0xCE);
    EXPECT_EQ(ulaw2linear(0xCE), 988);
    EXPECT_EQ(linear2alaw(32767), 0xAA);
    EXPECT_EQ(linear2ulaw(32767), 0x80);
    EXPECT_EQ(linear2alaw(-32768), 0x2A);
    EXPECT_EQ(linear2ulaw(-32768), 0x00);
    EXPECT_EQ(alaw2linear(0xAA), 32256);
    EXPECT_EQ(ulaw2linear(0x80), 32124);
}

// Every decoded level goes back to its own code through the truncating
// single-sample encoder (mu-law's negative zero aside), and the decoders are
// odd functions of the sign bit.
TEST(G711, SingleSampleRoundTripAndSymmetry) {
    // A-law has no zero level, its smallest are 8 and -8, so all 256 codes are distinct and must
    // return unchanged.
    for (int c = 0; c < 256; ++c) {
        auto code = static_cast<uint8_t>(c);
        EXPECT_EQ(linear2alaw(alaw2linear(code)), code) << c;
        // Mu-law 0x7F and 0xFF both decode to 0, and 0 encodes to 0xFF, so 0x7F cannot come back.
        if (code != 0x7F) {
            EXPECT_EQ(linear2ulaw(ulaw2linear(code)), code) << c;
        }
        // Flipping bit 7 changes the sign and leaves the magnitude alone: 0xFA gives 1008, 0x7A
        // gives -1008.
        EXPECT_EQ(alaw2linear(code), -alaw2linear(code ^ 0x80)) << c;
        EXPECT_EQ(ulaw2linear(code), -ulaw2linear(code ^ 0x80)) << c;
    }
}

// The conversion tables, rebuilt here from their row rules.
TEST(G711, LawConversionTables) {
    // The tables are indexed by a 7-bit magnitude with the sign and the law's bit inversion taken
    // off, so 128 entries serve both signs.
    uint8_t a2u[128], u2a[128];
    const uint8_t a2u_25[] = {32, 33, 33, 34, 34, 35, 35};
    const uint8_t u2a_33[] = {27, 29, 31, 33};
    for (int i = 0; i < 128; ++i) {
        // Neighbouring rows may meet on one value: 62 gives 64 by i + 2 and 63 gives 64 by i + 1.
        // Several A-law codes then share a mu-law code, so converting there and back need not
        // restore the input.
        a2u[i] = i < 8     ? 2 * i + 1
                 : i < 25  ? i + 8
                 : i < 32  ? a2u_25[i - 25]
                 : i < 45  ? i + 4
                 : i == 45 ? 48
                 : i < 48  ? 49
                 : i < 63  ? i + 2
                 : i < 80  ? i + 1
                           : i;
        // Low mu-law magnitudes pair up, 0 and 1 both giving 1, because mu-law steps are finer
        // near zero. The entries run from 1 to 128, one above a 7-bit magnitude, and still fit a
        // uint8_t.
        u2a[i] = i < 16    ? (i >> 1) + 1
                 : i < 33  ? i - 7
                 : i < 37  ? u2a_33[i - 33]
                 : i < 48  ? i - 3
                 : i == 48 ? 46
                 : i < 64  ? i - 1
                 : i < 81  ? i
                           : i + 1;
    }
    EXPECT_EQ(0, memcmp(a2u, _a2u, 128));
    EXPECT_EQ(0, memcmp(u2a, _u2a, 128));

    // A-law level 8 exists in mu-law as 0xFE, so it converts exactly. Mu-law zero has no A-law
    // equal and goes to 8 or -8 according to its sign bit, which keeps 0xFF and 0x7F apart.
    EXPECT_EQ(alaw2ulaw(0xD5), 0xFE);
    EXPECT_EQ(alaw2ulaw(0x55), 0x7E);
    EXPECT_EQ(ulaw2alaw(0xFF), 0xD5);
    EXPECT_EQ(ulaw2alaw(0x7F), 0x55);
    for (int c = 0; c < 256; ++c) {
        auto a = static_cast<uint8_t>(c);
        // A converted code keeps the sign and lands near the same level.
        int la = alaw2linear(a), lu = ulaw2linear(alaw2ulaw(a));
        // Comparing signs this way works because no A-law code lands on a mu-law zero: the
        // smallest, 8 and -8, become 8 and -8 again.
        EXPECT_EQ(la < 0, lu < 0) << c;
        // The tolerance grows with the level, as the step sizes do, with a floor of 16 near zero.
        // For 0xFA the levels are 1008 and 988, a gap of 20 against an allowance of 126.
        EXPECT_LE(std::abs(la - lu), std::max(16, std::abs(la) / 8)) << c;
    }
    // The buffer converters must match the per-code functions checked above on all 256 codes, and
    // return the count they handled.
    std::vector<uint8_t> in(256), out(256), ref(256);
    for (int i = 0; i < 256; ++i) in[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(alaw_to_ulaw(in.data(), out.data(), 256), 256);
    for (int i = 0; i < 256; ++i) ref[i] = alaw2ulaw(in[i]);
    EXPECT_EQ(out, ref);
    ASSERT_EQ(ulaw_to_alaw(in.data(), out.data(), 256), 256);
    for (int i = 0; i < 256; ++i) ref[i] = ulaw2alaw(in[i]);
    EXPECT_EQ(out, ref);
}

// Each call spoils exactly one argument, so a 0 can be pinned on that argument. The return value
// is a count of items handled, and a refusal therefore reads as nothing done.
TEST(G711, BufferCodersRefuseBadArguments) {
    int16_t pcm[4] = {0};
    uint8_t codes[4] = {0};
    EXPECT_EQ(pcm_to_alaw(nullptr, codes, 4), 0);
    EXPECT_EQ(pcm_to_alaw(pcm, nullptr, 4), 0);
    EXPECT_EQ(pcm_to_alaw(pcm, codes, 0), 0);
    EXPECT_EQ(pcm_to_ulaw(pcm, codes, -3), 0);
    EXPECT_EQ(alaw_to_pcm(codes, nullptr, 4), 0);
    EXPECT_EQ(ulaw_to_pcm(nullptr, pcm, 4), 0);
    EXPECT_EQ(alaw_to_ulaw(codes, codes, 0), 0);
    EXPECT_EQ(ulaw_to_alaw(nullptr, codes, 1), 0);
}

// The buffer encoders pick the nearest level: every sample's code decodes to
// a level no farther than any other code's, and the init calls rebuild the
// same tables.
TEST(G711, BufferEncodersPickNearestLevel) {
    pcm_xlaw_tableinit();
    std::vector<int16_t> all(65536);
    // Index i stands for sample i - 32768, so a[i] and u[i] below are the codes of all[i].
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
    std::vector<uint8_t> a(65536), u(65536);
    ASSERT_EQ(pcm_to_alaw(all.data(), a.data(), 65536), 65536);
    ASSERT_EQ(pcm_to_ulaw(all.data(), u.data(), 65536), 65536);
    // Zero is a tie in A-law, between 8 and -8, and has two codes in mu-law. The positive code is
    // expected in both.
    uint8_t zero_a, zero_u;
    int16_t zero = 0;
    pcm_to_alaw(&zero, &zero_a, 1);
    pcm_to_ulaw(&zero, &zero_u, 1);
    EXPECT_EQ(zero_a, 0xD5);
    EXPECT_EQ(zero_u, 0xFF);
    // The table works in steps of 4 samples and its negative half mirrors the
    // positive half's steps (-4j..-4j+3 decides as 4j does), so a decision
    // boundary can sit up to 3 samples from the true midpoint: a code is at
    // most 6 farther than the nearest level.
    std::vector<int16_t> levels_a(256), levels_u(256);
    for (int c = 0; c < 256; ++c) {
        levels_a[c] = alaw2linear(static_cast<uint8_t>(c));
        levels_u[c] = ulaw2linear(static_cast<uint8_t>(c));
    }
    // A stride of 3 saves time and, having no common factor with the table's step of 4, still
    // visits all four positions within a step.
    for (int i = 0; i < 65536; i += 3) {
        // The starting value exceeds any possible distance, which stays below 65536, so the first
        // level replaces it.
        int s = all[i], best_a = 1 << 30, best_u = 1 << 30;
        for (int c = 0; c < 256; ++c) {
            best_a = std::min(best_a, std::abs(levels_a[c] - s));
            best_u = std::min(best_u, std::abs(levels_u[c] - s));
        }
        // Distances are compared instead of codes, because near a boundary two codes are
        // acceptable. A sample 3 past the midpoint is 3 farther from its own level and 3 nearer to
        // the other, hence the 6.
        ASSERT_LE(std::abs(levels_a[a[i]] - s), best_a + 6) << s;
        ASSERT_LE(std::abs(levels_u[u[i]] - s), best_u + 6) << s;
    }
    std::vector<uint8_t> again(65536);
    // The tables are already in use here, so building one again must leave its codes unchanged.
    pcm_alaw_tableinit();
    pcm_to_alaw(all.data(), again.data(), 65536);
    EXPECT_EQ(again, a);
    pcm_ulaw_tableinit();
    pcm_to_ulaw(all.data(), again.data(), 65536);
    EXPECT_EQ(again, u);
}

// The buffer coders agree byte for byte with ffmpeg's pcm_alaw and
// pcm_mulaw coders: encoding every 16-bit value and a noisy sweep, and
// decoding all 256 codes.
TEST(G711, BuffersMatchFfmpeg) {
    // This has to stand in the test body itself: GTEST_SKIP returns from the enclosing function.
    REQUIRE_TOOLS("ffmpeg");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<int16_t> pcm;
    for (int i = 0; i < 65536; ++i) pcm.push_back(static_cast<int16_t>(i - 32768));
    std::mt19937 rng(7);
    // The sweep rises from 0.01 to about 0.09 radians per sample. The peak of 20000 plus noise of
    // at most 1000 stays within 16 bits, and the fixed seed makes each run use the same data.
    for (int i = 0; i < 16000; ++i)
        pcm.push_back(static_cast<int16_t>(20000 * std::sin(i * 0.01 * (1 + i / 4000.0)) +
                                           static_cast<int>(rng() % 2001) - 1000));
    ASSERT_TRUE(audio_test::write_file(dir / "in.s16", pcm.data(), pcm.size() * 2));
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(audio_test::write_file(dir / "codes.g711", codes.data(), codes.size()));

    // The pointer types follow the library's signatures, where the encoders take an int count and
    // the decoders an unsigned one.
    const struct {
        const char *format;
        int (*encode)(const int16_t *, uint8_t *, int);
        int (*decode)(const uint8_t *, int16_t *, unsigned);
    } laws[] = {{"alaw", pcm_to_alaw, alaw_to_pcm}, {"mulaw", pcm_to_ulaw, ulaw_to_pcm}};
    for (const auto &law : laws) {
        SCOPED_TRACE(law.format);
        std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
        // Raw files carry no header, so format, rate and channel count must be given before -i.
        // The -y option lets the second law overwrite the files of the first.
        ASSERT_TRUE(audio_test::run(ff + "-f s16le -ar 8000 -ac 1 -i " + (dir / "in.s16") +
                                    " -c:a pcm_" + law.format + " -f " + law.format + " " +
                                    (dir / "out.g711")));
        ASSERT_TRUE(audio_test::run(ff + "-f " + law.format + " -ar 8000 -ac 1 -i " +
                                    (dir / "codes.g711") + " -f s16le " + (dir / "codes.s16")));
        std::vector<uint8_t> ours(pcm.size());
        ASSERT_EQ(law.encode(pcm.data(), ours.data(), static_cast<int>(pcm.size())),
                  static_cast<int>(pcm.size()));
        EXPECT_EQ(ours, audio_test::read_file(dir / "out.g711"));

        std::vector<int16_t> decoded(256);
        ASSERT_EQ(law.decode(codes.data(), decoded.data(), 256), 256);
        auto ref = audio_test::read_file(dir / "codes.s16");
        // The size is asserted first so that memcmp cannot run past the end of a short file.
        ASSERT_EQ(ref.size(), 512u);
        EXPECT_EQ(0, memcmp(decoded.data(), ref.data(), 512));
    }
    // The buffer decoders must also agree with the single-code functions, here with the smallest
    // count, 1.
    for (int c = 0; c < 256; ++c) {
        int16_t s;
        auto code = static_cast<uint8_t>(c);
        alaw_to_pcm(&code, &s, 1);
        EXPECT_EQ(s, alaw2linear(code));
        ulaw_to_pcm(&code, &s, 1);
        EXPECT_EQ(s, ulaw2linear(code));
    }
}

// Count and channels are updated through their pointers: count goes in as samples over all
// channels and comes out as samples of the one channel kept. Ten stereo samples are five frames,
// and output k is input 2k.
TEST(PcmHelpers, ChannelToMonoKeepsFirstChannel) {
    float in[10];
    for (int i = 0; i < 10; ++i) in[i] = static_cast<float>(i);
    float out[10] = {0};
    unsigned count = 10, channels = 2;
    ASSERT_EQ(pcm_channel_to_mono(in, out, &count, &channels), 0);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(channels, 1u);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], 2.0f * k);

    // In place, three channels, a stray sample at the end.
    count = 10;
    channels = 3;
    // Ten samples make three frames of three, and sample 9 is dropped. Working in place is
    // possible because output k is read from position 3k, which a forward pass has not yet
    // overwritten.
    ASSERT_EQ(pcm_channel_to_mono(in, in, &count, &channels), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(in[0], 0.0f);
    EXPECT_EQ(in[1], 3.0f);
    EXPECT_EQ(in[2], 6.0f);

    count = 4;
    channels = 1;
    float mono[4] = {1, 2, 3, 4}, copy[4] = {0};
    ASSERT_EQ(pcm_channel_to_mono(mono, copy, &count, &channels), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(0, memcmp(mono, copy, sizeof mono));

    // Count and channels are valid after the mono call, 4 and 1, so the null pointer is the sole
    // fault in the next three calls.
    unsigned zero = 0, one = 1;
    EXPECT_EQ(pcm_channel_to_mono(nullptr, out, &count, &channels), -1);
    EXPECT_EQ(pcm_channel_to_mono(in, nullptr, &count, &channels), -1);
    EXPECT_EQ(pcm_channel_to_mono(in, out, nullptr, &channels), -1);
    EXPECT_EQ(pcm_channel_to_mono(in, out, &zero, &one), -1);
    count = 4;
    EXPECT_EQ(pcm_channel_to_mono(in, out, &count, &zero), -1);
}

TEST(PcmHelpers, ResampleCountsAndPositions) {
    std::vector<float> in(1000);
    for (int i = 0; i < 1000; ++i) in[i] = std::sin(i * 0.37f);
    int n = 0;
    Owned<float> half(resample_f32(in.data(), 16000, 1000, 1, 8000, &n));
    ASSERT_TRUE(half);
    ASSERT_EQ(n, 500);
    // Halving the rate puts output k exactly on input 2k, with no interpolation, so exact float
    // equality holds.
    for (int k = 0; k < 500; ++k) ASSERT_EQ(half.get()[k], in[2 * k]) << k;

    // 1001 samples wanted over 3 channels: whole frames only.
    std::vector<float> three(3003, 0.5f);
    // 3003 samples are 1001 frames; a third of that is 333 whole frames, or 999 samples.
    Owned<float> down(resample_f32(three.data(), 24000, 3003, 3, 8000, &n));
    ASSERT_TRUE(down);
    EXPECT_EQ(n, 999);
    // Equal rates also trim to whole frames: 1001 samples hold 333 frames of three, and the last
    // two samples are left out.
    Owned<float> same(resample_f32(three.data(), 8000, 1001, 3, 8000, &n));
    ASSERT_TRUE(same);
    EXPECT_EQ(n, 999);

    // Upsampling interpolates; the last frame stands in past the end.
    const float ramp[3] = {0, 10, 20};
    // Output k sits at input position k / 2. Position 1.5 lies between 10 and 20 and gives 15;
    // position 2.5 has no right neighbour and gives 20.
    Owned<float> up(resample_f32(ramp, 8000, 3, 1, 16000, &n));
    ASSERT_TRUE(up);
    ASSERT_EQ(n, 6);
    const float want[6] = {0, 5, 10, 15, 20, 20};
    for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(up.get()[k], want[k]) << k;

    // Two channels stay apart.
    const float stereo[6] = {0, 100, 2, 102, 4, 104};
    // The channels differ by 100, so any mixing would show at once. The count covers both
    // channels: three frames become six, which is 12 samples.
    Owned<float> up2(resample_f32(stereo, 1, 6, 2, 2, &n));
    ASSERT_TRUE(up2);
    ASSERT_EQ(n, 12);
    const float want2[12] = {0, 100, 1, 101, 2, 102, 3, 103, 4, 104, 4, 104};
    for (int k = 0; k < 12; ++k) EXPECT_FLOAT_EQ(up2.get()[k], want2[k]) << k;

    // A ramp stays a ramp at an uneven ratio (44100 -> 8000).
    std::vector<float> line(44100);
    // Each sample equals its own index, so an output value reads directly as the position it was
    // taken from. The tolerance allows for floats near 44100 being about 0.004 apart.
    for (int i = 0; i < 44100; ++i) line[i] = static_cast<float>(i);
    Owned<float> odd(resample_f32(line.data(), 44100, 44100, 1, 8000, &n));
    ASSERT_TRUE(odd);
    ASSERT_EQ(n, 8000);
    for (int k = 0; k < n; ++k) ASSERT_NEAR(odd.get()[k], k * 44100.0 / 8000.0, 0.01) << k;
}

TEST(PcmHelpers, ResampleS16TruncatesTowardZero) {
    const int16_t in[4] = {-3, 0, 3, 6};
    int n = 0;
    Owned<int16_t> up(resample_s16(in, 8000, 4, 1, 16000, &n));
    ASSERT_TRUE(up);
    ASSERT_EQ(n, 8);
    // The interpolated values are -3, -1.5, 0, 1.5, 3, 4.5, 6 and 6. Truncation makes -1.5 into
    // -1, where rounding down would give -2.
    const int16_t want[8] = {-3, -1, 0, 1, 3, 4, 6, 6};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(up.get()[k], want[k]) << k;
    Owned<int16_t> same(resample_s16(in, 8000, 4, 1, 8000, &n));
    ASSERT_TRUE(same);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(0, memcmp(same.get(), in, sizeof in));
}

// Refusals are told by a null result. The final case asks for 4 * 1000000000 samples, beyond the
// int limit of 2147483647.
TEST(PcmHelpers, ResampleRefusals) {
    float f[4] = {0};
    int16_t s[4] = {0};
    int n = -1;
    EXPECT_EQ(resample_f32(nullptr, 8000, 4, 1, 8000, &n), nullptr);
    EXPECT_EQ(resample_f32(f, 0, 4, 1, 8000, &n), nullptr);
    EXPECT_EQ(resample_f32(f, 8000, 0, 1, 8000, &n), nullptr);
    EXPECT_EQ(resample_f32(f, 8000, 4, 0, 8000, &n), nullptr);
    EXPECT_EQ(resample_f32(f, 8000, 4, 1, 0, &n), nullptr);
    EXPECT_EQ(resample_f32(f, 8000, 4, 1, 8000, nullptr), nullptr);
    EXPECT_EQ(resample_f32(f, -8000, 4, 1, 8000, &n), nullptr);
    EXPECT_EQ(resample_s16(s, 8000, 4, 1, -1, &n), nullptr);
    // Fewer samples than one frame, or nothing left after the rate change.
    EXPECT_EQ(resample_f32(f, 8000, 1, 2, 48000, &n), nullptr);
    // 4 * 8000 / 48000 is 0.67, so no whole sample remains, and the reported count is 0.
    EXPECT_EQ(resample_s16(s, 48000, 4, 1, 8000, &n), nullptr);
    EXPECT_EQ(n, 0);
    // More output than an int can count.
    EXPECT_EQ(resample_f32(f, 1, 4, 1, 1000000000, &n), nullptr);
}

TEST(PcmHelpers, HalfDownsample) {
    int16_t buf[4] = {1, 2, -1, -2};
    // Lengths are in bytes: 8 bytes are four samples, averaged in pairs in place. The pair -1, -2
    // gives -1, since the division truncates toward zero.
    ASSERT_EQ(audio_pcm_half_downsample(buf, 8), 4);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], -1);

    // Past the eight-at-a-time blocks, with an unpaired last sample and
    // sums that overflow 16 bits.
    std::mt19937 rng(3);
    std::vector<int16_t> in(41);
    for (auto &v : in) v = static_cast<int16_t>(rng());
    // The sum 65534 must be formed in more than 16 bits: wrapped it would be -2 and average to -1
    // instead of 32767.
    in[0] = in[1] = 32767;
    in[2] = in[3] = -32768;
    // The function overwrites its input, so the original is kept to work out the expected
    // averages.
    std::vector<int16_t> work(in);
    ASSERT_EQ(audio_pcm_half_downsample(work.data(), 82), 41);
    for (int k = 0; k < 20; ++k)
        EXPECT_EQ(work[k], static_cast<int16_t>((in[2 * k] + in[2 * k + 1]) / 2)) << k;
    EXPECT_EQ(work[20], in[40]);
    EXPECT_EQ(work[0], 32767);
    EXPECT_EQ(work[1], -32768);

    EXPECT_EQ(audio_pcm_half_downsample(nullptr, 8), -1);
    EXPECT_EQ(audio_pcm_half_downsample(buf, 0), -1);
    EXPECT_EQ(audio_pcm_half_downsample(buf, -4), -1);
}

// Doubles a block in place: the input fills the front half of a buffer twice its size, and lengths
// are in bytes. The caller owns state, which carries the filter's memory to the next call. EXPECT
// is used because ASSERT cannot return from a non-void function.
std::vector<int16_t> upsample(const std::vector<int16_t> &in, int32_t state[8]) {
    std::vector<int16_t> buf(in.size() * 2);
    std::copy(in.begin(), in.end(), buf.begin());
    int len = static_cast<int>(in.size() * 2);
    EXPECT_EQ(audio_pcm_double_upsample(buf.data(), len, state), len * 2);
    return buf;
}

TEST(PcmHelpers, DoubleUpsampleStreamsAcrossBlocks) {
    std::mt19937 rng(11);
    std::vector<int16_t> in(1000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(12000 * std::sin(i * 0.05) + static_cast<int>(rng() % 4001) -
                                     2000);
    int32_t whole_state[8], split_state[8];
    ASSERT_EQ(audio_pcm_double_upsample_init(whole_state, sizeof whole_state), 0);
    ASSERT_EQ(audio_pcm_double_upsample_init(split_state, sizeof split_state), 0);
    auto whole = upsample(in, whole_state);
    auto first = upsample(std::vector<int16_t>(in.begin(), in.begin() + 333), split_state);
    // The second block must continue with the state the first one left. A fresh state would
    // restart the filter from rest and disturb the output from sample 666 on.
    auto second = upsample(std::vector<int16_t>(in.begin() + 333, in.end()), split_state);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);
    EXPECT_EQ(0, memcmp(whole_state, split_state, sizeof whole_state));
}

// A constant input settles to the same constant on both phases (the filter
// has unity gain at DC), full scale included without wrapping.
TEST(PcmHelpers, DoubleUpsampleSettlesOnConstant) {
    for (int16_t level : {int16_t{1000}, int16_t{-20000}, int16_t{32767}, int16_t{-32768}}) {
        int32_t state[8];
        audio_pcm_double_upsample_init(state, sizeof state);
        auto out = upsample(std::vector<int16_t>(200, level), state);
        // The first 300 outputs, from 150 inputs, are skipped while the filter settles. At full
        // scale a wrapped value would change sign and miss the tolerance by far.
        for (size_t k = 300; k < out.size(); ++k)
            ASSERT_NEAR(out[k], level, 2) << level << " " << k;
    }
    // The first pair from rest, worked by hand: lower branch first.
    int32_t rest[8];
    audio_pcm_double_upsample_init(rest, sizeof rest);
    int16_t pair[2] = {1000, 0};
    ASSERT_EQ(audio_pcm_double_upsample(pair, 2, rest), 4);
    EXPECT_EQ(pair[0], 13);
    EXPECT_EQ(pair[1], 97);
    // The state accounts for the outputs: 222876 / 16384 is 13.6, truncated to 13, and 1596678 /
    // 16384 is 97.45, truncated to 97. The last slot of each half thus holds that branch's output
    // scaled by 16384.
    const int32_t want_state[8] = {16400384, 3053050, 1742448, 1596678,
                                   16400384, 821821,  305500,  222876};
    EXPECT_EQ(0, memcmp(rest, want_state, sizeof rest));

    int32_t state[8];
    int16_t buf[4] = {0};
    EXPECT_EQ(audio_pcm_double_upsample_init(nullptr, 32), -1);
    EXPECT_EQ(audio_pcm_double_upsample_init(state, 0), -1);
    EXPECT_EQ(audio_pcm_double_upsample(nullptr, 4, state), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, 4, nullptr), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, 0, state), -1);
    // An odd last byte is ignored; its output slot reads as silence.
    audio_pcm_double_upsample_init(state, sizeof state);
    // Three bytes are one whole sample and half of the next. The non-zero second sample would show
    // in buf[2] if its stray byte were used.
    buf[0] = 5000;
    buf[1] = 0x7777;
    EXPECT_EQ(audio_pcm_double_upsample(buf, 3, state), 6);
    EXPECT_EQ(buf[2], 0);
}

TEST(PcmHelpers, WriteBytes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The array has a fifth byte, the string's terminator, so the length 4 is passed explicitly.
    // 0xD5 checks that a byte above 127 is written unchanged.
    const char data[] = "\x01\x02\x03\xD5";
    EXPECT_EQ(audio_write_s8((dir / "a.raw").c_str(), data, 4), 4);
    EXPECT_EQ(audio_test::read_file(dir / "a.raw"), std::vector<uint8_t>({1, 2, 3, 0xD5}));
    EXPECT_EQ(audio_write_s8(nullptr, data, 4), 0);
    EXPECT_EQ(audio_write_s8((dir / "b.raw").c_str(), nullptr, 4), 0);
    EXPECT_EQ(audio_write_s8((dir / "b.raw").c_str(), data, 0), 0);
    std::string missing = dir / "no/such/dir.raw";
    Stdout out;
    EXPECT_EQ(audio_write_s8(missing.c_str(), data, 4), 0);
    // Reading the text also ends this capture, which must happen before the next Stdout starts:
    // GoogleTest allows one stdout capture at a time.
    EXPECT_EQ(out.text(), "file [" + missing + "] open error.\n");
    // On Linux this device opens normally but fails writes as if the disk were full, which reaches
    // the write error and not the open error. It is tried only where it exists and is writable.
    if (access("/dev/full", W_OK) == 0) {
        Stdout full;
        EXPECT_EQ(audio_write_s8("/dev/full", data, 4), 0);
        EXPECT_EQ(full.text(), "file [/dev/full] write error.\n");
    }
}

}  // namespace
