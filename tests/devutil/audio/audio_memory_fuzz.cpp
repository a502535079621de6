// Fuzzes the memory readers and the memory A-law encoder.  The first byte
// picks how the rest is presented: as it is, behind a WAV header whose
// format fields come from the input, or cut into MPEG audio frames behind
// valid frame headers, so that both decoders get past their headers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devutil/audio/audio_file.h"

namespace {

void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

std::vector<uint8_t> behind_wav_header(const uint8_t *data, size_t size) {
    static const uint16_t tags[] = {1, 3, 6, 7, 2, 0x11, 0xFFFE, 0x55};
    static const uint16_t bits[] = {8, 16, 24, 32, 64, 4, 0, 12};
    uint8_t sel = size > 0 ? data[0] : 0;
    uint16_t tag = tags[sel & 7];
    uint16_t channels = static_cast<uint16_t>(1 + ((sel >> 3) & 3));
    uint32_t rate = (sel & 0x20) ? 16000 : 8000;
    uint16_t bps = bits[(sel >> 6) | ((size > 1 ? data[1] : 0) & 4)];
    if (size > 0) {
        ++data;
        --size;
    }
    std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
    put32(v, static_cast<uint32_t>(36 + size));
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(v, 16);
    put16(v, tag);
    put16(v, channels);
    put32(v, rate);
    put32(v, rate * channels * (bps / 8 ? bps / 8 : 1));
    put16(v, static_cast<uint16_t>(channels * (bps / 8 ? bps / 8 : 1)));
    put16(v, bps);
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put32(v, static_cast<uint32_t>(size));
    v.insert(v.end(), data, data + size);
    return v;
}

// MPEG 2.5 layer III, 8000 Hz, 32 kbps, mono: 288-byte frames; the header's
// mode and bitrate bits are taken from the input now and then so the frame
// rule sees both kinds of frame.
std::vector<uint8_t> as_mp3_frames(const uint8_t *data, size_t size) {
    std::vector<uint8_t> v;
    const size_t body = 284;
    for (size_t off = 0; off < size; off += body) {
        uint8_t sel = data[off];
        uint8_t b2 = (sel & 0x80) ? static_cast<uint8_t>(0x88) : static_cast<uint8_t>(0x48);
        uint8_t b3 = (sel & 0x40) ? static_cast<uint8_t>(0x00) : static_cast<uint8_t>(0xC0);
        v.insert(v.end(), {0xFF, 0xE3, b2, b3});
        size_t n = size - off < body ? size - off : body;
        v.insert(v.end(), data + off, data + off + n);
        v.resize(v.size() + (body - n), 0);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every refused input prints its reason; keep the fuzzer's output readable.
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const int rates[] = {8000, 16000, 11025, 48000};
    const uint8_t mode = data[0];
    const int rate = rates[(mode >> 2) & 3];
    ++data;
    --size;
    std::vector<uint8_t> input;
    switch (mode & 3) {
    case 0: input.assign(data, data + size); break;
    case 1: input = behind_wav_header(data, size); break;
    case 2: input = as_mp3_frames(data, size); break;
    default: input.assign(data, data + size); break;
    }
    if (input.empty()) return 0;
    // An exact-size copy so that any read past the end faults.
    auto *exact = static_cast<uint8_t *>(malloc(input.size()));
    if (!exact) return 0;
    memcpy(exact, input.data(), input.size());

    int src_rate = 0, status = 0, len = 0;
    unsigned count = 0, channels = 0;
    if ((mode & 3) == 3) {
        uint8_t *alaw = audio2alaw_memory_encoder_ex(exact, input.size(), rate, &len, &status);
        if (alaw && (len <= 0 || status != 0)) abort();
        free(alaw);
    } else {
        float *pcm = audio_memory_read_pcm_f32_ex(exact, input.size(), rate, &src_rate, &count,
                                                  &channels, &status);
        if (pcm) {
            if (status != 0 || count == 0 || channels != 1) abort();
            // Touch every sample so that a short buffer shows.
            volatile float sink = 0;
            for (unsigned i = 0; i < count; ++i) sink = sink + pcm[i];
            free(pcm);
        } else if (status != -1 && status != -2 && status != -3) {
            abort();
        }
    }
    free(exact);
    return 0;
}
