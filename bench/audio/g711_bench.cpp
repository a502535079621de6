// G.711 buffer encoding and decoding, ours and spandsp's, on one block of
// speech-like samples (a sum of tones with noise, at several levels) and on
// the codes it encodes to.
//
// Decoding must agree exactly.  Encoding may not: ours maps each sample to
// the code whose level is nearest (a 16 KB table), spandsp computes the
// G.711 reference quantiser, which truncates within a step.  The tolerance
// is one quantisation level: for every sample the two codes are equal or
// their decoded levels are neighbours among the 256 levels of the law.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "devutil/audio/g711.h"
#include "spandsp_side.h"
#include "support/bench_support.h"

namespace {

// The buffers, the expected return counts and the items-per-second figures use this constant, but
// the description in main spells out 8,000 samples and 16 KB (8000 x 2 bytes) as text, so a change
// here has to be made there too.
constexpr int kSamples = 8000;  // one second at the camera's rate

// The signal is built on the first call and kept, so later calls, including those inside the timed
// loops, only return a reference. The fixed seed makes both sides encode the same samples.
const std::vector<int16_t> &samples() {
    static const std::vector<int16_t> s = [] {
        std::vector<int16_t> v(kSamples);
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 600.0);
        for (int i = 0; i < kSamples; ++i) {
            // The envelope moves between 0.2 and 1.0 and repeats every pi / 0.0021, about 1496
            // samples, so the block holds some five swells and exercises both coarse and fine
            // steps of the law.
            double env = 0.2 + 0.8 * std::fabs(std::sin(i * 0.0021));
            double x = env * (9000 * std::sin(i * 0.137) + 5000 * std::sin(i * 0.411)) + noise(rng);
            // The tones reach at most 14000 together, but the noise has no bound, so the sum is
            // clamped before the cast to keep it within int16_t.
            v[i] = static_cast<int16_t>(std::lrint(std::fmax(-32768.0, std::fmin(32767.0, x))));
        }
        return v;
    }();
    return s;
}

// Codes of both sides are decoded with our functions, which puts them on one scale for comparison.
int16_t decode(bool alaw, uint8_t code) { return alaw ? alaw2linear(code) : ulaw2linear(code); }

std::vector<uint8_t> ours_encode(bool alaw) {
    // The timed loops do not call this themselves; they rely on a check or an encode through this
    // function having run first.
    pcm_xlaw_tableinit();
    std::vector<uint8_t> c(kSamples);
    const int n = alaw ? pcm_to_alaw(samples().data(), c.data(), kSamples)
                       : pcm_to_ulaw(samples().data(), c.data(), kSamples);
    BENCH_REQUIRE(n == kSamples, "pcm_to_%s returned %d for %d samples", alaw ? "alaw" : "ulaw", n,
                  kSamples);
    return c;
}

std::vector<uint8_t> peer_encode_all(bool alaw) {
    PeerCoder *p = peer_new(alaw);
    std::vector<uint8_t> c(kSamples);
    const int n = peer_encode(p, c.data(), samples().data(), kSamples);
    peer_free(p);
    BENCH_REQUIRE(n == kSamples, "g711_encode returned %d for %d samples", n, kSamples);
    return c;
}

// Checks the encoders against each other within one level; returns how many
// codes differ.
int check_encode(bool alaw) {
    const std::vector<uint8_t> ours = ours_encode(alaw), peer = peer_encode_all(alaw);
    std::set<int> level_set;
    // The set sorts the decoded levels and merges equal ones, so mu-law's two zero codes share one
    // rank instead of counting as a step apart.
    for (int c = 0; c < 256; ++c) level_set.insert(decode(alaw, static_cast<uint8_t>(c)));
    const std::vector<int> levels(level_set.begin(), level_set.end());
    // The code bytes do not run in order of level, so their numeric difference says nothing about
    // distance. Rank is the position in the sorted levels; every decoded level is in the list, so
    // lower_bound finds it exactly. With neighbouring levels 0 and 8, ranks r and r + 1 give a
    // distance of 1, which passes.
    auto rank = [&](uint8_t code) {
        return std::lower_bound(levels.begin(), levels.end(), decode(alaw, code)) - levels.begin();
    };
    int differ = 0;
    for (int i = 0; i < kSamples; ++i) {
        if (ours[i] == peer[i]) continue;
        ++differ;
        const long d = std::labs(static_cast<long>(rank(ours[i]) - rank(peer[i])));
        BENCH_REQUIRE(
            d <= 1,
            "%s encode, sample %d (%d): ours 0x%02X (%d), spandsp 0x%02X (%d), %ld levels apart",
            alaw ? "A-law" : "mu-law", i, samples()[i], ours[i], decode(alaw, ours[i]), peer[i],
            decode(alaw, peer[i]), d);
    }
    return differ;
}

// The input must hold at least kSamples codes, since that length is passed to both decoders
// whatever the size of the vector.
void check_decode(bool alaw, const std::vector<uint8_t> &in) {
    std::vector<int16_t> ours(kSamples), peer(kSamples);
    const int n = alaw ? alaw_to_pcm(in.data(), ours.data(), kSamples)
                       : ulaw_to_pcm(in.data(), ours.data(), kSamples);
    BENCH_REQUIRE(n == kSamples, "%s_to_pcm returned %d", alaw ? "alaw" : "ulaw", n);
    PeerCoder *p = peer_new(alaw);
    const int m = peer_decode(p, peer.data(), in.data(), kSamples);
    peer_free(p);
    BENCH_REQUIRE(m == kSamples, "g711_decode returned %d", m);
    bench::expect_equal(ours, peer, alaw ? "A-law decode" : "mu-law decode");
}

std::string encode_note(int differ) {
    return std::to_string(differ) + " of " + std::to_string(kSamples) +
           " codes differ from spandsp's by one level (nearest level against truncation)";
}

template <bool Alaw>
void BM_encode_ours(benchmark::State &state) {
    // The check runs before the loop, so building the samples and the table stays out of the
    // measured time.
    const int differ = check_encode(Alaw);
    std::vector<uint8_t> out(kSamples);
    for (auto _ : state) {
        // Alaw is a template parameter, so this choice is settled at compile time and adds no
        // branch to the timing.
        int n = Alaw ? pcm_to_alaw(samples().data(), out.data(), kSamples)
                     : pcm_to_ulaw(samples().data(), out.data(), kSamples);
        benchmark::DoNotOptimize(n);
        // Makes the compiler treat memory as read and written here, so the stores into the buffer
        // are not dropped as unused.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.SetLabel(std::string(Alaw ? "pcm_to_alaw" : "pcm_to_ulaw") +
                   ", one lookup a sample in a 16 KB nearest-level table; " + encode_note(differ));
}

template <bool Alaw>
void BM_encode_peer(benchmark::State &state) {
    // Only the pass or failure matters here; the count of differing codes is reported by the row
    // for our encoder.
    check_encode(Alaw);
    // One coder serves all iterations, which keeps its creation and release out of the timing.
    PeerCoder *c = peer_new(Alaw);
    std::vector<uint8_t> out(kSamples);
    for (auto _ : state) {
        int n = peer_encode(c, out.data(), samples().data(), kSamples);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    peer_free(c);
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.SetLabel("g711_encode, the reference quantiser computed for each sample");
}

template <bool Alaw>
void BM_decode_ours(benchmark::State &state) {
    const std::vector<uint8_t> in = ours_encode(Alaw);
    check_decode(Alaw, in);
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        int n = Alaw ? alaw_to_pcm(in.data(), out.data(), kSamples)
                     : ulaw_to_pcm(in.data(), out.data(), kSamples);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.SetLabel(std::string(Alaw ? "alaw_to_pcm" : "ulaw_to_pcm") +
                   ", a 256-entry table; output identical");
}

template <bool Alaw>
void BM_decode_peer(benchmark::State &state) {
    // The peer decodes the codes our encoder made, not its own, so both decode rows work on
    // identical input.
    const std::vector<uint8_t> in = ours_encode(Alaw);
    check_decode(Alaw, in);
    PeerCoder *c = peer_new(Alaw);
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        int n = peer_decode(c, out.data(), in.data(), kSamples);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    peer_free(c);
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.SetLabel("g711_decode, computed for each code");
}

BENCHMARK(BM_encode_ours<true>)->Name("alaw_encode/ours");
BENCHMARK(BM_encode_peer<true>)->Name("alaw_encode/spandsp");
BENCHMARK(BM_encode_ours<false>)->Name("ulaw_encode/ours");
BENCHMARK(BM_encode_peer<false>)->Name("ulaw_encode/spandsp");
BENCHMARK(BM_decode_ours<true>)->Name("alaw_decode/ours");
BENCHMARK(BM_decode_peer<true>)->Name("alaw_decode/spandsp");
BENCHMARK(BM_decode_ours<false>)->Name("ulaw_decode/ours");
BENCHMARK(BM_decode_peer<false>)->Name("ulaw_decode/spandsp");

}  // namespace

int main(int argc, char **argv) {
    return bench::run(
        argc, argv,
        "One second (8,000 samples) of speech-like 16-bit PCM (two tones under a slow envelope, "
        "with noise) and the codes ours encodes it to; 16 KB of samples, so only warm rows. Ours: "
        "`pcm_to_alaw`, `pcm_to_ulaw`, `alaw_to_pcm`, `ulaw_to_pcm`; spandsp: `g711_encode`, "
        "`g711_decode` on a state from `g711_init`. Decoded samples must be identical; encoded "
        "codes may differ by one quantisation level (ours picks the nearest level, spandsp's "
        "reference quantiser truncates), and the encode rows say how many do.");
}
