// Fuzzes the file readers and the A-law file encoder on files written from
// the input into a temporary directory of the process.  The first byte picks
// the wanted rate and how the rest is presented: as it is, or behind a WAV
// header (RIFF, or the extensible format record) whose format, channel
// count, sample rate and sizes come from the input, so that every header
// field reaches the reader, 0, 1 Hz and 4 GHz rates included.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "devutil/audio/audio_file.h"

namespace {

std::string g_dir, g_in, g_out;

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t u8() { return n ? (n--, *p++) : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
};

void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> behind_wav_header(Input &in) {
    static const uint16_t tags[] = {1, 3, 6, 7, 2, 0x11, 0xFFFE, 0x55};
    static const uint16_t bits[] = {8, 16, 24, 32, 64, 4, 0, 12};
    static const uint32_t rates[] = {8000, 16000, 44100, 1, 7, 166, 384000, 0};
    const uint8_t sel = in.u8(), sel2 = in.u8();
    const uint16_t tag = tags[sel & 7];
    const uint16_t channels =
        (sel2 & 0x80) ? in.u16() : static_cast<uint16_t>(1 + ((sel >> 3) & 3));
    const uint32_t rate = (sel2 & 0x40) ? in.u32() : rates[sel2 & 7];
    const uint16_t bps = bits[(sel >> 5) & 7];
    const bool extensible = sel2 & 0x20;
    const uint32_t block = static_cast<uint32_t>(channels) * (bps / 8 ? bps / 8 : 1);
    // The data size as it is, or as the input claims.
    const bool claimed = sel2 & 0x10;
    const uint32_t claimed_size = claimed ? in.u32() : 0;
    const std::vector<uint8_t> body(in.p, in.p + in.n);
    const uint32_t data_size = claimed ? claimed_size : static_cast<uint32_t>(body.size());

    std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
    put32(v, static_cast<uint32_t>(36 + (extensible ? 24 : 0) + body.size()));
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(v, extensible ? 40 : 16);
    put16(v, extensible ? 0xFFFE : tag);
    put16(v, channels);
    put32(v, rate);
    put32(v, rate * block);
    put16(v, static_cast<uint16_t>(block));
    put16(v, bps);
    if (extensible) {
        put16(v, 22);
        put16(v, bps);
        put32(v, 0);
        // The sub-format GUID: the tag in the KSDATAFORMAT base GUID.
        put16(v, tag);
        v.insert(v.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38,
                           0x9B, 0x71});
    }
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put32(v, data_size);
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

void remove_dir() {
    unlink(g_in.c_str());
    unlink(g_out.c_str());
    rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every refused input prints its reason; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/audio_file_fuzz_XXXXXX";
    if (!mkdtemp(&dir[0])) abort();
    g_dir = dir;
    g_in = g_dir + "/in.wav";
    g_out = g_dir + "/out.alaw";
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int rates[] = {8000, 16000, 11025, 48000, 1, 384000, 8001, 22050};
    Input in{data, size};
    const uint8_t mode = in.u8();
    const int rate = rates[(mode >> 1) & 7];
    const std::vector<uint8_t> file =
        (mode & 1) ? behind_wav_header(in) : std::vector<uint8_t>(in.p, in.p + in.n);
    FILE *f = fopen(g_in.c_str(), "wb");
    if (!f) abort();
    if (!file.empty() && fwrite(file.data(), 1, file.size(), f) != file.size()) abort();
    fclose(f);

    if (mode & 0x10) {
        unlink(g_out.c_str());
        const int r = audio2alaw_file_encoder(g_in.c_str(), g_out.c_str(), rate);
        if (r != 0 && r != -1) abort();
        return 0;
    }
    int src_rate = 0;
    unsigned count = 0, channels = 0;
    float *pcm = audio_file_read_pcm_f32(g_in.c_str(), rate, &src_rate, &count, &channels);
    if (pcm) {
        if (count == 0 || channels == 0 || src_rate <= 0 || count % channels != 0) abort();
        // Touch every sample so that a short buffer shows.
        volatile float sink = 0;
        for (unsigned i = 0; i < count; ++i) sink = sink + pcm[i];
        free(pcm);
    }
    return 0;
}
