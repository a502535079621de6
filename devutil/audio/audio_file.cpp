// Audio clip conversion: WAV and MP3 from files or memory to float PCM, and
// on to raw A-law; WAV writing.
#include "devutil/audio/audio_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "devutil/audio/codec_internal.h"
#include "devutil/audio/g711.h"

namespace {

using audio_codec::Mp3Rule;
using audio_codec::Pcm;

// Both limits are inclusive, because memory_read tests with a strict greater-than: WAV data of
// exactly 262144 bytes is still read in full. The refusal messages there spell the sizes out as
// text, so a changed limit needs its message changed too.
constexpr size_t kWavMemoryLimit = 0x40000;  // "256kB"
constexpr size_t kMp3MemoryLimit = 0x20000;  // "128kB"
// A file clip is resampled to at most this many times its own rate (an
// 8000 Hz clip to 384000 Hz): beyond it a header that declares a tiny rate
// would turn a few kilobytes into gigabytes of output.
constexpr uint64_t kMaxUpsampling = 48;

// Hands decoded samples to the caller's outputs; a clip whose sample count
// does not fit the unsigned count is dropped.
float *hand_out(Pcm &pcm, int *sample_rate, unsigned *count, unsigned *channels) {
    const uint64_t n = pcm.frames * pcm.channels;
    // Both checks run before any output is set, so a dropped clip leaves the caller's variables as
    // they were. The count covers all channels: 3 stereo frames give 6. The samples are either
    // freed here or passed on to the caller, so nobody who calls this frees pcm.samples
    // afterwards.
    if (n > UINT_MAX || pcm.sample_rate > INT_MAX) {
        free(pcm.samples);
        return nullptr;
    }
    *sample_rate = static_cast<int>(pcm.sample_rate);
    *count = static_cast<unsigned>(n);
    *channels = pcm.channels;
    return pcm.samples;
}

// Tries the data as WAV, then as MP3, and sets *status on every path: 0 with samples, -1 for
// refused WAV, -2 for refused MP3, -3 for neither. The caller owns the returned buffer.
float *memory_read(const void *data, size_t size, int rate, int *sample_rate, unsigned *count,
                   unsigned *channels, int *status) {
    Pcm pcm, found;
    // Data beyond the limit is refused once its header and first frame show
    // that it is a clip, before the whole of it is decoded.
    const bool too_large = size > kWavMemoryLimit;
    // Only the reading branch is given pcm. The oversized branch just answers whether the data is
    // a clip, which is why its exit below has no samples to free.
    if (too_large ? audio_codec::wav_memory_decodes(data, size, true, &found)
                  : audio_codec::wav_read_memory(data, size, true, &pcm, &found)) {
        if (too_large) {
            printf("wav size is larger than 256kB\n");
            *status = -1;
            return nullptr;
        }
        float *out = hand_out(pcm, sample_rate, count, channels);
        *status = out ? 0 : -1;
        return out;
    }
    // The WAV attempt failed, but found may still describe a WAV clip that broke the mono 8000 Hz
    // rule, for example 2 channels or 44100 Hz. That ends the search with -1 instead of trying
    // MP3. A rate of 0 does not count as a wrong rate, so data with no WAV format found goes on to
    // the MP3 attempt.
    if (found.channels > 1 || (found.sample_rate != 0 && found.sample_rate != 8000)) {
        printf("wav with invalid channels or sample_rate\n");
        *status = -1;
        return nullptr;
    }
    // The same for MP3, which has no header to tell: data beyond its limit
    // is decoded frame by frame without keeping the samples.
    Mp3Rule rule;
    // The MP3 limit is half the WAV limit, so the two flags can differ: a clip of 200000 bytes is
    // read in full as WAV, but as MP3 it is only checked and then refused with -2.
    const bool mp3_too_large = size > kMp3MemoryLimit;
    if (mp3_too_large ? audio_codec::mp3_memory_decodes(data, size, rate, &rule)
                      : audio_codec::mp3_read_memory(data, size, rate, &rule, &pcm)) {
        if (mp3_too_large) {
            printf("mp3 size is larger than 128kB\n");
            *status = -2;
            return nullptr;
        }
        float *out = hand_out(pcm, sample_rate, count, channels);
        *status = out ? 0 : -2;
        return out;
    }
    // rule keeps what the failed MP3 attempt met. A bitrate or channel count above its maximum
    // means the data was MP3 but not acceptable (-2); otherwise it is taken for neither format
    // (-3).
    if (rule.bad_kbps > rule.max_kbps || rule.bad_channels > rule.max_channels) {
        printf("mp3 with invalid bitrate or channels\n");
        *status = -2;
    } else {
        printf("audio is not wav or mp3 format.\n");
        *status = -3;
    }
    return nullptr;
}

// Takes decoded float PCM (which it frees) to mono A-law at rate: first
// channel, resampled unless already at rate, 16-bit, A-law.  Prints the
// failing step's message and returns NULL on failure.
uint8_t *pcm_to_alaw_clip(float *pcm, unsigned count, unsigned channels, int src_rate, int rate,
                          int *out_len) {
    // One float buffer is live at a time: mono and later at_rate either alias the previous buffer
    // or replace it after it is freed. Each early return therefore frees exactly the one current
    // at that point.
    float *mono = pcm;
    if (channels > 1) {
        // The size is one float per frame, but at least one: a count of 1 with 2 channels divides
        // to 0, and malloc(0) may return NULL, which would be reported as lack of memory.
        mono =
            static_cast<float *>(malloc(sizeof(float) * (count / channels ? count / channels : 1)));
        if (!mono) {
            printf("malloc for output_mono error.\n");
            free(pcm);
            return nullptr;
        }
        // count and channels go in by address because the steps below need the count of the mono
        // samples, not the interleaved one.
        int r = pcm_channel_to_mono(pcm, mono, &count, &channels);
        free(pcm);
        if (r != 0 || count == 0) {
            printf("convert channel to mono error.\n");
            free(mono);
            return nullptr;
        }
    }
    float *at_rate = mono;
    int n = static_cast<int>(count);
    // The later steps take int lengths. n was converted just above but is not used until this
    // check has passed.
    if (count > INT_MAX) {
        printf("resample error.\n");
        free(mono);
        return nullptr;
    }
    // When the rates are equal, at_rate stays the same buffer as mono and n stays the sample
    // count. Otherwise resample_f32 sets n to the new length, and mono is released whether or not
    // it succeeded.
    if (src_rate != rate) {
        at_rate = resample_f32(mono, src_rate, count, 1, rate, &n);
        free(mono);
        if (!at_rate) {
            printf("resample error.\n");
            return nullptr;
        }
    }
    auto *s16 = static_cast<int16_t *>(malloc(sizeof(int16_t) * static_cast<size_t>(n)));
    if (!s16) {
        printf("malloc for output_rsp_s16 error.\n");
        free(at_rate);
        return nullptr;
    }
    audio_codec::f32_to_s16(at_rate, s16, static_cast<size_t>(n));
    free(at_rate);
    auto *alaw = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
    if (!alaw) {
        printf("malloc for output error.\n");
        free(s16);
        return nullptr;
    }
    int coded = pcm_to_alaw(s16, alaw, n);
    free(s16);
    if (coded == 0) {
        printf("convert pcm to alaw error.\n");
        free(alaw);
        return nullptr;
    }
    *out_len = n;
    return alaw;
}

// *status comes from memory_read alone. If reading succeeds and a later conversion step fails, the
// result is NULL with a status of 0, so callers must test the pointer as well.
uint8_t *memory_encode(const void *data, size_t size, int rate, int *out_len, int *status) {
    int src_rate = 0;
    unsigned count = 0, channels = 0;
    float *pcm = memory_read(data, size, rate, &src_rate, &count, &channels, status);
    if (!pcm) {
        printf("audio data read error.\n");
        return nullptr;
    }
    if (src_rate == 8000 && channels == 0) {
        free(pcm);
        return nullptr;
    }
    // Mono 8000 Hz data is already what the camera plays: it is encoded as
    // it stands, whatever rate asks for.
    int target = (src_rate == 8000 && channels == 1) ? 8000 : rate;
    // With equal rates the resampling step is skipped: a mono 8000 Hz clip of 4000 samples gives
    // 4000 bytes even when rate is 16000. pcm belongs to the callee from here on, including when
    // it fails.
    return pcm_to_alaw_clip(pcm, count, channels, src_rate, target, out_len);
}

int write_wav_file(const char *path, const void *data, unsigned samples,
                   const audio_codec::WavFormat &format) {
    audio_codec::WavWriter *w = audio_codec::wav_open_file_write(path, format);
    if (!w) {
        printf("open file [%s] error.\n", path);
        return -1;
    }
    uint64_t written = audio_codec::wav_write(w, samples, data);
    // The writer is closed before either result is judged, so a short write still closes it, and a
    // failed close counts as a failed write.
    bool closed = audio_codec::wav_close(w);
    if (written != samples || !closed) {
        printf("write file [%s] error.\n", path);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

float *audio_file_read_pcm_f32(const char *path, int rate, int *sample_rate, unsigned *count,
                               unsigned *channels) {
    if (!path || rate <= 0 || !sample_rate || !count || !channels) return nullptr;
    Pcm pcm, found;
    // Unlike memory_read, this sets no size limit and never looks at found, so a WAV file may have
    // other channel counts and rates. Once a reader succeeds its result is final: a clip dropped
    // by hand_out returns NULL without a second attempt.
    if (audio_codec::wav_read_file(path, &pcm, &found))
        return hand_out(pcm, sample_rate, count, channels);
    Mp3Rule rule;
    if (audio_codec::mp3_read_file(path, rate, &rule, &pcm))
        return hand_out(pcm, sample_rate, count, channels);
    printf("file [%s] is not wav or mp3.\n", path);
    return nullptr;
}

float *audio_memory_read_pcm_f32(const void *data, size_t size, int rate, int *sample_rate,
                                 unsigned *count, unsigned *channels) {
    if (!data || size == 0 || rate <= 0 || !sample_rate || !count || !channels) return nullptr;
    int status = 0;
    return memory_read(data, size, rate, sample_rate, count, channels, &status);
}

float *audio_memory_read_pcm_f32_ex(const void *data, size_t size, int rate, int *sample_rate,
                                    unsigned *count, unsigned *channels, int *status) {
    // Refused arguments return before *status is written, so it keeps whatever value the caller
    // gave it.
    if (!data || size == 0 || rate <= 0 || !sample_rate || !count || !channels || !status)
        return nullptr;
    return memory_read(data, size, rate, sample_rate, count, channels, status);
}

int audio2alaw_file_encoder(const char *in_path, const char *out_path, int rate) {
    if (!in_path || !out_path || rate <= 0) return -1;
    int src_rate = 0;
    unsigned count = 0, channels = 0;
    float *pcm = audio_file_read_pcm_f32(in_path, rate, &src_rate, &count, &channels);
    if (!pcm) {
        printf("audio file [%s] read error.\n", in_path);
        return -1;
    }
    // The product is taken in 64 bits because a source rate of 44739243 Hz or more, times 48,
    // overflows an int. For a rate of 8000, a clip at 166 Hz is refused (48 x 166 = 7968) and one
    // at 167 Hz passes (8016). A source rate of 0 is refused as well.
    if (static_cast<uint64_t>(rate) > kMaxUpsampling * static_cast<uint64_t>(src_rate)) {
        printf("audio file [%s] sample rate %d Hz cannot be resampled to %d Hz.\n", in_path,
               src_rate, rate);
        free(pcm);
        return -1;
    }
    int n = 0;
    uint8_t *alaw = pcm_to_alaw_clip(pcm, count, channels, src_rate, rate, &n);
    // The failing step has already printed its message and released pcm. out_path has not been
    // touched yet, so a failed conversion leaves an existing file there alone.
    if (!alaw) return -1;
    // A short write is a failed conversion, not a shorter clip.
    int written = audio_write_s8(out_path, alaw, n);
    free(alaw);
    if (written != n) {
        printf("audio file [%s] write error.\n", out_path);
        return -1;
    }
    return 0;
}

uint8_t *audio2alaw_memory_encoder(const void *data, size_t size, int rate, int *out_len) {
    if (!data || size == 0 || rate <= 0 || !out_len) return nullptr;
    int status = 0;
    return memory_encode(data, size, rate, out_len, &status);
}

uint8_t *audio2alaw_memory_encoder_ex(const void *data, size_t size, int rate, int *out_len,
                                      int *status) {
    if (!data || size == 0 || rate <= 0 || !out_len || !status) return nullptr;
    return memory_encode(data, size, rate, out_len, status);
}

int wav_write_f32(const char *path, const float *data, unsigned samples, unsigned channels,
                  unsigned sample_rate) {
    if (!path || !data || samples == 0 || channels == 0 || sample_rate == 0) return -1;
    return write_wav_file(path, data, samples, {3, channels, sample_rate, 32});
}

int wav_write_s16(const char *path, const int16_t *data, unsigned samples, unsigned channels,
                  unsigned sample_rate) {
    if (!path || !data || samples == 0 || channels == 0 || sample_rate == 0) return -1;
    return write_wav_file(path, data, samples, {1, channels, sample_rate, 16});
}

int wav_write(const char *path, const void *data, unsigned samples, unsigned format_tag,
              unsigned channels, unsigned sample_rate, unsigned bits_per_sample) {
    // Only zero values are refused here. A pairing of tag and bits, such as 3 with 16, is passed
    // on unchecked to the writer's open call.
    if (!path || !data || samples == 0 || format_tag == 0 || channels == 0 || sample_rate == 0 ||
        bits_per_sample == 0)
        return -1;
    return write_wav_file(path, data, samples,
                          {format_tag, channels, sample_rate, bits_per_sample});
}

int wav_memory_write(void **out_data, size_t *out_size, const void *data, unsigned samples,
                     unsigned format_tag, unsigned channels, unsigned sample_rate,
                     unsigned bits_per_sample) {
    // Zero samples are allowed, unlike in the file writers, but data must still be non-null.
    // Refused arguments leave both outputs unchanged.
    if (!out_data || !out_size || !data || format_tag == 0 || channels == 0 || sample_rate == 0 ||
        bits_per_sample == 0)
        return -1;
    *out_data = nullptr;
    *out_size = 0;
    audio_codec::WavWriter *w = audio_codec::wav_open_memory_write(
        out_data, out_size, {format_tag, channels, sample_rate, bits_per_sample});
    if (!w) {
        printf("drwav_open_memory_write error");
        return -1;
    }
    uint64_t written = audio_codec::wav_write(w, samples, data);
    bool closed = audio_codec::wav_close(w);
    if (written != samples || !closed) {
        printf("drwav_write error");
        // *out_data was cleared before the open, so this free is harmless if no buffer was ever
        // stored. Resetting both outputs keeps the caller from freeing the image a second time.
        free(*out_data);
        *out_data = nullptr;
        *out_size = 0;
        return -1;
    }
    return 0;
}

}  // extern "C"
