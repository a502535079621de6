// PCM sample helpers: mono reduction, resampling, 2:1 and 1:2 rate change,
// raw byte output.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devutil/audio/g711.h"

namespace {

template <typename T>
T to_sample(double v);

template <>
float to_sample<float>(double v) {
    return static_cast<float>(v);
}

// The value lies between two int16 samples, so truncation cannot overflow.
template <>
int16_t to_sample<int16_t>(double v) {
    return static_cast<int16_t>(static_cast<int>(v));
}

// Linear interpolation with a 32.32 fixed-point source position.  The last
// input frame stands in for the frame after it, so nothing beyond the input
// is read.
template <typename T>
T *resample(const T *in, int in_rate, unsigned count, unsigned channels, int out_rate,
            int *out_count, bool copy_equal_rates, const char *oom_message) {
    if (!in || in_rate <= 0 || count == 0 || out_rate <= 0 || !out_count || channels == 0)
        return nullptr;
    const unsigned in_frames = count / channels;
    if (in_frames == 0) return nullptr;
    const double wanted = static_cast<double>(count) * out_rate / in_rate;
    if (wanted >= static_cast<double>(INT_MAX)) return nullptr;
    unsigned n = static_cast<unsigned>(wanted);
    n -= n % channels;
    *out_count = static_cast<int>(n);
    if (n == 0) return nullptr;
    T *out = n <= SIZE_MAX / sizeof(T) ? static_cast<T *>(malloc(sizeof(T) * n)) : nullptr;
    if (!out) {
        printf("%s", oom_message);
        return nullptr;
    }
    if (copy_equal_rates && in_rate == out_rate) {
        memcpy(out, in, sizeof(T) * n);
        return out;
    }
    const uint64_t step =
        static_cast<uint64_t>(0.5 + static_cast<double>(in_rate) / out_rate * 4294967296.0);
    const uint64_t last = in_frames - 1;
    uint64_t pos = 0;
    uint32_t frac = 0;
    T *dst = out;
    for (unsigned f = 0; f < n / channels; ++f) {
        const uint64_t i0 = pos < last ? pos : last;
        const uint64_t i1 = pos + 1 < last ? pos + 1 : last;
        const T *x0 = in + i0 * channels;
        const T *x1 = in + i1 * channels;
        const double t = frac / 4294967296.0;
        for (unsigned c = 0; c < channels; ++c) {
            const double a = x0[c];
            *dst++ = to_sample<T>(a + (x1[c] - a) * t);
        }
        const uint64_t next = frac + step;
        pos += next >> 32;
        frac = static_cast<uint32_t>(next);
    }
    return out;
}

// Two's-complement wrap of an intermediate, as the interpolator's 32-bit
// arithmetic does on the device, without signed overflow.
inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

inline int32_t q14_toward_zero(int32_t v) {
    const int32_t q = v >> 14;
    return q < 0 ? q + 1 : q;
}

inline int16_t saturate16(int32_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// One three-stage allpass branch in Q14; s[0] input, s[1], s[2] stage
// states, s[3] output of the previous sample.
inline int16_t allpass_branch(int32_t in, int32_t *s, const int32_t k[3]) {
    const int32_t b1 = wrap32(s[0] + int64_t{k[0]} * (wrap32(int64_t{in} - s[1] + 8192) >> 14));
    const int32_t b2 = wrap32(s[1] + int64_t{k[1]} * q14_toward_zero(wrap32(int64_t{b1} - s[2])));
    const int32_t b3 = wrap32(s[2] + int64_t{k[2]} * q14_toward_zero(wrap32(int64_t{b2} - s[3])));
    s[0] = in;
    s[1] = b1;
    s[2] = b2;
    s[3] = b3;
    return saturate16(b3 >> 14);
}

constexpr int32_t upper_coefficients[3] = {3050, 9368, 15063};
constexpr int32_t lower_coefficients[3] = {821, 6110, 12382};

}  // namespace

extern "C" {

int pcm_channel_to_mono(const float *in, float *out, unsigned *count, unsigned *channels) {
    if (!in || !out || !count || !channels || *count == 0 || *channels == 0) return -1;
    if (*channels == 1) {
        memmove(out, in, sizeof(float) * *count);
        return 0;
    }
    const unsigned ch = *channels;
    const unsigned frames = *count / ch;
    // out[k] never lies past in[k * ch], so an in-place forward pass is safe.
    for (unsigned k = 0; k < frames; ++k) out[k] = in[static_cast<size_t>(k) * ch];
    *count = frames;
    *channels = 1;
    return 0;
}

float *resample_f32(const float *in, int in_rate, unsigned count, unsigned channels, int out_rate,
                    int *out_count) {
    return resample(in, in_rate, count, channels, out_rate, out_count, true,
                    "malloc for output_f32 error.\n");
}

int16_t *resample_s16(const int16_t *in, int in_rate, unsigned count, unsigned channels,
                      int out_rate, int *out_count) {
    return resample(in, in_rate, count, channels, out_rate, out_count, false,
                    "malloc for output_s16 error.\n");
}

int audio_pcm_half_downsample(int16_t *buf, int len) {
    if (!buf || len <= 0) return -1;
    const int samples = len / 2;
    const int pairs = samples / 2;
    auto average = [](int a, int b) { return static_cast<int16_t>((a + b) / 2); };
    int k = 0;
    // Eight outputs at a time through a scratch block, so the compiler can
    // vectorise the pair loads without worrying about the in-place writes.
    for (; k + 8 <= pairs; k += 8) {
        int16_t block[8];
        for (int j = 0; j < 8; ++j) block[j] = average(buf[2 * (k + j)], buf[2 * (k + j) + 1]);
        memcpy(buf + k, block, sizeof block);
    }
    for (; k < pairs; ++k) buf[k] = average(buf[2 * k], buf[2 * k + 1]);
    // An unpaired last sample stands in for its missing partner.
    if (samples & 1) buf[pairs] = buf[samples - 1];
    return len / 2;
}

int audio_pcm_double_upsample_init(int32_t *state, int len) {
    if (!state || len <= 0) return -1;
    memset(state, 0, static_cast<size_t>(len));
    return 0;
}

int audio_pcm_double_upsample(int16_t *buf, int len, int32_t state[8]) {
    if (!buf || !state || len <= 0) return -1;
    const int m = len / 2;
    // Move the input up so the outputs (two per input) can fill the buffer
    // from the start: output 2i + 1 never passes input i.
    memmove(buf + m, buf, sizeof(int16_t) * m);
    for (int i = 0; i < m; ++i) {
        const int32_t in = buf[m + i] * 16384 + 16384;
        buf[2 * i] = allpass_branch(in, state + 4, lower_coefficients);
        buf[2 * i + 1] = allpass_branch(in, state, upper_coefficients);
    }
    if (len & 1) buf[2 * m] = 0;
    return len * 2;
}

int audio_write_s8(const char *path, const void *data, int len) {
    if (!path || !data || len <= 0) return 0;
    FILE *f = fopen(path, "wb");
    if (!f) {
        printf("file [%s] open error.\n", path);
        return 0;
    }
    const size_t written = fwrite(data, 1, static_cast<size_t>(len), f);
    if (written == 0) printf("file [%s] write error.\n", path);
    if (fclose(f) != 0 && written != 0) {
        printf("file [%s] write error.\n", path);
        return 0;
    }
    return static_cast<int>(written);
}

}  // extern "C"
