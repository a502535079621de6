// 1 MB of mixed Chinese and ASCII text converted each way, UTF-8 -> GB2312
// and GB2312 -> UTF-8: ours (through UCS-2, as the library converts) against
// glibc iconv's UTF-8 and EUC-CN converters on the same bytes.
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "devutil/charset/charset.h"

namespace {

struct Corpus {
    std::string utf8, gb2312;
};

// Runs of common characters (the first-level hanzi, rows B0..D7, and the
// punctuation of row A1) between runs of ASCII words, to about 1 MB of UTF-8.
Corpus make_corpus() {
    std::mt19937 rng(8);
    std::vector<uint16_t> ucs2;
    size_t utf8_bytes = 0;
    const int first = gSectionTable[0xB0 - 0xA1][0], last = gSectionTable[0xD7 - 0xA1][1];
    while (utf8_bytes < (1u << 20)) {
        for (int n = 2 + rng() % 20; n > 0; --n) {
            uint16_t u = rng() % 16 == 0 ? gUCS2Table[1 + rng() % 93] : gUCS2Table[first + rng() % (last - first + 1)];
            ucs2.push_back(u);
            utf8_bytes += 3;
        }
        for (int n = 1 + rng() % 12; n > 0; --n) {
            uint16_t c = n == 1 ? ' ' : static_cast<uint16_t>("etaoinshrdlu0123456789,."[rng() % 24]);
            ucs2.push_back(c);
            utf8_bytes += 1;
        }
    }
    ucs2.push_back(0);
    Corpus c;
    c.utf8.resize(utf8_bytes + 1);
    c.utf8.resize(static_cast<size_t>(charsetUCS2ToUTF8String(&c.utf8[0], static_cast<int>(c.utf8.size()),
                                                              reinterpret_cast<const uint8_t *>(ucs2.data()),
                                                              static_cast<int>(ucs2.size() * 2))) - 1);
    c.gb2312.resize(c.utf8.size());
    c.gb2312.resize(static_cast<size_t>(charsetUCS2ToGB2312String(&c.gb2312[0], static_cast<int>(c.gb2312.size()),
                                                                  reinterpret_cast<const uint8_t *>(ucs2.data()))) - 1);
    return c;
}

const Corpus &corpus() {
    static const Corpus c = make_corpus();
    return c;
}

size_t ours_utf8_to_gb2312(const std::string &in, std::vector<uint8_t> &ucs2, std::string &out) {
    charsetUTF8ToUCS2String(ucs2.data(), static_cast<int>(ucs2.size()), in.data(), static_cast<int>(in.size()));
    return static_cast<size_t>(charsetUCS2ToGB2312String(&out[0], static_cast<int>(out.size()), ucs2.data())) - 1;
}

size_t ours_gb2312_to_utf8(const std::string &in, std::vector<uint8_t> &ucs2, std::string &out) {
    int n = charsetGB2312ToUCS2String(ucs2.data(), static_cast<int>(ucs2.size()), in.data(), static_cast<int>(in.size()));
    return static_cast<size_t>(charsetUCS2ToUTF8String(&out[0], static_cast<int>(out.size()), ucs2.data(), n)) - 1;
}

size_t by_iconv(iconv_t cd, const std::string &in, std::string &out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *ip = const_cast<char *>(in.data()), *op = &out[0];
    size_t il = in.size(), ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
        perror("iconv");
        abort();
    }
    return out.size() - ol;
}

// Both sides must give the other text of the corpus exactly before they
// are timed.
void expect(const std::string &out, size_t n, const std::string &want, const char *what) {
    if (n != want.size() || memcmp(out.data(), want.data(), n) != 0) {
        fprintf(stderr, "%s: output differs from the corpus\n", what);
        abort();
    }
}

enum Direction { kToGB2312, kToUTF8 };

const std::string &source(Direction d) { return d == kToGB2312 ? corpus().utf8 : corpus().gb2312; }
const std::string &target(Direction d) { return d == kToGB2312 ? corpus().gb2312 : corpus().utf8; }

template <Direction D>
void BM_ours(benchmark::State &state) {
    const std::string &in = source(D);
    std::vector<uint8_t> ucs2(in.size() * 2 + 2);
    std::string out(corpus().utf8.size() + 1, '\0');
    auto run = [&] { return D == kToGB2312 ? ours_utf8_to_gb2312(in, ucs2, out) : ours_gb2312_to_utf8(in, ucs2, out); };
    expect(out, run(), target(D), "ours");
    for (auto _ : state) benchmark::DoNotOptimize(run());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

template <Direction D>
void BM_iconv(benchmark::State &state) {
    const std::string &in = source(D);
    iconv_t cd = D == kToGB2312 ? iconv_open("EUC-CN", "UTF-8") : iconv_open("UTF-8", "EUC-CN");
    std::string out(corpus().utf8.size() + 1, '\0');
    expect(out, by_iconv(cd, in, out), target(D), "iconv");
    for (auto _ : state) benchmark::DoNotOptimize(by_iconv(cd, in, out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    iconv_close(cd);
}

}  // namespace

BENCHMARK(BM_ours<kToGB2312>)->Name("utf8_to_gb2312_1MB/ours")->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_iconv<kToGB2312>)->Name("utf8_to_gb2312_1MB/iconv")->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ours<kToUTF8>)->Name("gb2312_to_utf8_1MB/ours")->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_iconv<kToUTF8>)->Name("gb2312_to_utf8_1MB/iconv")->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK_MAIN();
