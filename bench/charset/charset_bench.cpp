// UTF-8 <-> GB2312 conversion, ours against glibc iconv's UTF-8 and EUC-CN
// converters, on the same text, in two uses:
//   *_strings: 2,000 short strings (4..120 characters, as titles, names and
//     on-screen texts are), each converted by one call: ours through the
//     one-call converters charsetUTF8ToGB2312String / charsetGB2312ToUTF8String,
//     which convert at most 127 characters a call, iconv by one iconv() call
//     per string on a descriptor opened once;
//   *_1MB: 1 MB of text in one piece, which the one-call converters cannot
//     take (they would stop after 127 characters): ours through a UCS-2
//     buffer with two calls each way, iconv with one call.
// Before timing, every row compares its output with the other side's, byte
// for byte, and checks the result codes.
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "devutil/charset/charset.h"
#include "support/bench_support.h"

namespace {

// Text in both encodings: runs of common characters (the first-level hanzi,
// rows B0..D7, and the punctuation of row A1) between runs of ASCII words.
struct Text {
    std::string utf8, gb2312;
};

Text encode(const std::vector<uint16_t> &ucs2_in) {
    std::vector<uint16_t> ucs2(ucs2_in);
    ucs2.push_back(0);
    Text t;
    t.utf8.resize(ucs2.size() * 3 + 1);
    t.utf8.resize(
        static_cast<size_t>(charsetUCS2ToUTF8String(&t.utf8[0], static_cast<int>(t.utf8.size()),
                                                    reinterpret_cast<const uint8_t *>(ucs2.data()),
                                                    static_cast<int>(ucs2.size() * 2))) -
        1);
    t.gb2312.resize(ucs2.size() * 2 + 1);
    t.gb2312.resize(static_cast<size_t>(
                        charsetUCS2ToGB2312String(&t.gb2312[0], static_cast<int>(t.gb2312.size()),
                                                  reinterpret_cast<const uint8_t *>(ucs2.data()))) -
                    1);
    return t;
}

// Appends mixed text of about `chars` characters.
void mixed_text(std::mt19937 &rng, size_t chars, std::vector<uint16_t> &out) {
    const int first = gSectionTable[0xB0 - 0xA1][0], last = gSectionTable[0xD7 - 0xA1][1];
    const size_t end = out.size() + chars;
    while (out.size() < end) {
        for (int n = 2 + rng() % 20; n > 0 && out.size() < end; --n)
            out.push_back(rng() % 16 == 0 ? gUCS2Table[1 + rng() % 93]
                                          : gUCS2Table[first + rng() % (last - first + 1)]);
        for (int n = 1 + rng() % 12; n > 0 && out.size() < end; --n)
            out.push_back(n == 1 ? ' '
                                 : static_cast<uint16_t>("etaoinshrdlu0123456789,."[rng() % 24]));
    }
}

const Text &bulk() {
    static const Text t = [] {
        std::mt19937 rng(8);
        std::vector<uint16_t> ucs2;
        mixed_text(rng, 420000, ucs2);  // about 1 MB of UTF-8
        return encode(ucs2);
    }();
    return t;
}

constexpr int kStrings = 2000;

const std::vector<Text> &strings() {
    static const std::vector<Text> v = [] {
        std::mt19937 rng(9);
        std::vector<Text> out;
        for (int i = 0; i < kStrings; ++i) {
            std::vector<uint16_t> ucs2;
            mixed_text(rng, 4 + rng() % 117, ucs2);
            out.push_back(encode(ucs2));
        }
        return out;
    }();
    return v;
}

enum Direction { kToGB2312, kToUTF8 };

const std::string &source_of(const Text &t, Direction d) {
    return d == kToGB2312 ? t.utf8 : t.gb2312;
}

// One call of the one-call converter; the bytes written before the NUL, or
// -1 when it reported nothing converted.
long ours_one_call(Direction d, const std::string &in, char *out, int out_len) {
    const int n =
        d == kToGB2312
            ? charsetUTF8ToGB2312String(out, out_len, in.data(), static_cast<int>(in.size()))
            : charsetGB2312ToUTF8String(out, out_len, in.data(), static_cast<int>(in.size()));
    return n > 0 ? n - 1 : -1;
}

// Ours for text of any length: the two UCS-2 steps.
long ours_two_step(Direction d, const std::string &in, std::vector<uint8_t> &ucs2, char *out,
                   int out_len) {
    if (d == kToGB2312) {
        if (charsetUTF8ToUCS2String(ucs2.data(), static_cast<int>(ucs2.size()), in.data(),
                                    static_cast<int>(in.size())) <= 0)
            return -1;
        return charsetUCS2ToGB2312String(out, out_len, ucs2.data()) - 1;
    }
    const int n = charsetGB2312ToUCS2String(ucs2.data(), static_cast<int>(ucs2.size()), in.data(),
                                            static_cast<int>(in.size()));
    if (n <= 0) return -1;
    return charsetUCS2ToUTF8String(out, out_len, ucs2.data(), n) - 1;
}

// One iconv() call; the bytes written, or -1 on a conversion error.
long by_iconv(iconv_t cd, const std::string &in, char *out, size_t out_len) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data()), *op = out;
    size_t il = in.size(), ol = out_len;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return -1;
    return static_cast<long>(out_len - ol);
}

iconv_t open_iconv(Direction d) {
    iconv_t cd = d == kToGB2312 ? iconv_open("EUC-CN", "UTF-8") : iconv_open("UTF-8", "EUC-CN");
    BENCH_REQUIRE(cd != reinterpret_cast<iconv_t>(-1), "iconv_open failed");
    return cd;
}

void same_output(const char *ours, long n_ours, const char *peer, long n_peer, const char *what,
                 int i) {
    BENCH_REQUIRE(n_ours >= 0 && n_peer >= 0, "%s, string %d: a side failed (ours %ld, iconv %ld)",
                  what, i, n_ours, n_peer);
    BENCH_REQUIRE(n_ours == n_peer && memcmp(ours, peer, static_cast<size_t>(n_ours)) == 0,
                  "%s, string %d: outputs differ (ours %ld bytes, iconv %ld)", what, i, n_ours,
                  n_peer);
}

// Both sides on every string, compared; done before either side is timed.
void check_strings(Direction d) {
    iconv_t cd = open_iconv(d);
    char a[1024], b[1024];
    for (int i = 0; i < kStrings; ++i) {
        const std::string &in = source_of(strings()[i], d);
        same_output(a, ours_one_call(d, in, a, sizeof a), b, by_iconv(cd, in, b, sizeof b),
                    "strings", i);
    }
    iconv_close(cd);
}

void check_bulk(Direction d) {
    const std::string &in = source_of(bulk(), d);
    std::vector<uint8_t> ucs2(in.size() * 2 + 2);
    std::vector<char> a(in.size() * 2 + 1), b(in.size() * 2 + 1);
    iconv_t cd = open_iconv(d);
    same_output(a.data(), ours_two_step(d, in, ucs2, a.data(), static_cast<int>(a.size())),
                b.data(), by_iconv(cd, in, b.data(), b.size()), "1 MB", 0);
    iconv_close(cd);
}

size_t string_bytes(Direction d) {
    size_t n = 0;
    for (const Text &t : strings()) n += source_of(t, d).size();
    return n;
}

template <Direction D>
void BM_strings_ours(benchmark::State &state) {
    check_strings(D);
    char out[1024];
    for (auto _ : state)
        for (const Text &t : strings())
            benchmark::DoNotOptimize(ours_one_call(D, source_of(t, D), out, sizeof out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * string_bytes(D)));
    state.SetLabel(D == kToGB2312 ? "charsetUTF8ToGB2312String, one call a string"
                                  : "charsetGB2312ToUTF8String, one call a string");
}

template <Direction D>
void BM_strings_iconv(benchmark::State &state) {
    check_strings(D);
    iconv_t cd = open_iconv(D);
    char out[1024];
    for (auto _ : state)
        for (const Text &t : strings())
            benchmark::DoNotOptimize(by_iconv(cd, source_of(t, D), out, sizeof out));
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * string_bytes(D)));
    state.SetLabel("iconv() a string, shift state reset before each, one descriptor");
}

// Cold rows evict the caches before every iteration.
void maybe_evict(benchmark::State &state, bool cold) {
    if (!cold) return;
    state.PauseTiming();
    bench::evict_caches();
    state.ResumeTiming();
}

template <Direction D, bool cold>
void BM_bulk_ours(benchmark::State &state) {
    check_bulk(D);
    const std::string &in = source_of(bulk(), D);
    std::vector<uint8_t> ucs2(in.size() * 2 + 2);
    std::vector<char> out(in.size() * 2 + 1);
    for (auto _ : state) {
        maybe_evict(state, cold);
        benchmark::DoNotOptimize(
            ours_two_step(D, in, ucs2, out.data(), static_cast<int>(out.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(D == kToGB2312
                       ? "charsetUTF8ToUCS2String then charsetUCS2ToGB2312String (two passes)"
                       : "charsetGB2312ToUCS2String then charsetUCS2ToUTF8String (two passes)");
}

template <Direction D, bool cold>
void BM_bulk_iconv(benchmark::State &state) {
    check_bulk(D);
    const std::string &in = source_of(bulk(), D);
    std::vector<char> out(in.size() * 2 + 1);
    iconv_t cd = open_iconv(D);
    for (auto _ : state) {
        maybe_evict(state, cold);
        benchmark::DoNotOptimize(by_iconv(cd, in, out.data(), out.size()));
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel("one iconv() call (one pass)");
}

}  // namespace

BENCHMARK(BM_strings_ours<kToGB2312>)
    ->Name("utf8_to_gb2312_strings/ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_strings_iconv<kToGB2312>)
    ->Name("utf8_to_gb2312_strings/iconv")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_strings_ours<kToUTF8>)
    ->Name("gb2312_to_utf8_strings/ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_strings_iconv<kToUTF8>)
    ->Name("gb2312_to_utf8_strings/iconv")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE2(BM_bulk_ours, kToGB2312, false)
    ->Name("utf8_to_gb2312_1MB/ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE2(BM_bulk_iconv, kToGB2312, false)
    ->Name("utf8_to_gb2312_1MB/iconv")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE2(BM_bulk_ours, kToUTF8, false)
    ->Name("gb2312_to_utf8_1MB/ours")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE2(BM_bulk_iconv, kToUTF8, false)
    ->Name("gb2312_to_utf8_1MB/iconv")
    ->Unit(benchmark::kMicrosecond);
// Cold: the text, the UCS-2 buffer and the output come from memory.
BENCHMARK_TEMPLATE2(BM_bulk_ours, kToGB2312, true)
    ->Name("utf8_to_gb2312_1MB/ours/cold")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);
BENCHMARK_TEMPLATE2(BM_bulk_iconv, kToGB2312, true)
    ->Name("utf8_to_gb2312_1MB/iconv/cold")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);
BENCHMARK_TEMPLATE2(BM_bulk_ours, kToUTF8, true)
    ->Name("gb2312_to_utf8_1MB/ours/cold")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);
BENCHMARK_TEMPLATE2(BM_bulk_iconv, kToUTF8, true)
    ->Name("gb2312_to_utf8_1MB/iconv/cold")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

int main(int argc, char **argv) {
    return bench::run(
        argc, argv,
        "Text of first-level hanzi and row-A1 punctuation in runs of 2-21 between runs of ASCII "
        "words. `*_strings`: 2,000 strings of 4-120 characters (about 300 KB of UTF-8), each "
        "converted by one call, as callers of the one-call converters do: those convert at most "
        "127 characters a call (their UCS-2 buffer holds 256 bytes), so they are measured on "
        "strings that fit. `*_1MB`: 1 MB of UTF-8 in one piece, which only the two UCS-2 steps can "
        "convert: ours makes two passes (into a UCS-2 buffer and out of it), iconv one; those rows "
        "come warm and cold (caches evicted before every iteration). Outputs of the two sides are "
        "compared byte for byte before timing.");
}
