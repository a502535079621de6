// G.711 buffer encoding and decoding, ours and spandsp's, on one block of
// speech-like samples (a sum of tones with noise, at several levels) and on
// the codes it encodes to.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "devutil/audio/g711.h"
#include "spandsp_side.h"

namespace {

constexpr int kSamples = 8000;  // one second at the camera's rate

const std::vector<int16_t> &samples() {
    static const std::vector<int16_t> s = [] {
        std::vector<int16_t> v(kSamples);
        std::mt19937 rng(5);
        std::normal_distribution<double> noise(0.0, 600.0);
        for (int i = 0; i < kSamples; ++i) {
            double env = 0.2 + 0.8 * std::fabs(std::sin(i * 0.0021));
            double x = env * (9000 * std::sin(i * 0.137) + 5000 * std::sin(i * 0.411)) + noise(rng);
            v[i] = static_cast<int16_t>(std::lrint(std::fmax(-32768.0, std::fmin(32767.0, x))));
        }
        return v;
    }();
    return s;
}

std::vector<uint8_t> codes(bool alaw) {
    std::vector<uint8_t> c(kSamples);
    if (alaw)
        pcm_to_alaw(samples().data(), c.data(), kSamples);
    else
        pcm_to_ulaw(samples().data(), c.data(), kSamples);
    return c;
}

template <bool Alaw>
void BM_encode_ours(benchmark::State &state) {
    pcm_xlaw_tableinit();
    std::vector<uint8_t> out(kSamples);
    for (auto _ : state) {
        int n = Alaw ? pcm_to_alaw(samples().data(), out.data(), kSamples)
                     : pcm_to_ulaw(samples().data(), out.data(), kSamples);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

template <bool Alaw>
void BM_encode_peer(benchmark::State &state) {
    PeerCoder *c = peer_new(Alaw);
    std::vector<uint8_t> out(kSamples);
    for (auto _ : state) {
        int n = peer_encode(c, out.data(), samples().data(), kSamples);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    peer_free(c);
    state.SetItemsProcessed(state.iterations() * kSamples);
}

template <bool Alaw>
void BM_decode_ours(benchmark::State &state) {
    const std::vector<uint8_t> in = codes(Alaw);
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        int n = Alaw ? alaw_to_pcm(in.data(), out.data(), kSamples)
                     : ulaw_to_pcm(in.data(), out.data(), kSamples);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

template <bool Alaw>
void BM_decode_peer(benchmark::State &state) {
    const std::vector<uint8_t> in = codes(Alaw);
    PeerCoder *c = peer_new(Alaw);
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        int n = peer_decode(c, out.data(), in.data(), kSamples);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    peer_free(c);
    state.SetItemsProcessed(state.iterations() * kSamples);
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

BENCHMARK_MAIN();
