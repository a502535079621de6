// Decoding of WAV and MP3 clips to float PCM and writing of WAV data, over
// libsndfile (WAV) and libmpg123 (MP3).  Internal to libdevutil: the audio
// conversions see only these calls.
#ifndef DEVUTIL_AUDIO_CODEC_INTERNAL_H
#define DEVUTIL_AUDIO_CODEC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

namespace audio_codec {

// What a decoder hands back: interleaved floats in [-1, 1] (float WAV data
// is passed on as stored) that the caller frees with free().
struct Pcm {
    float *samples = nullptr;
    uint64_t frames = 0;
    unsigned channels = 0;
    unsigned sample_rate = 0;
};

// WAV from a file or from memory: RIFF (with or without the extensible
// format record), RF64 and Wave64 containers, any sample format libsndfile
// decodes.  Nothing else is taken for WAV, even when libsndfile could read
// it.  With mono_8k set, data that is not 1 channel at 8000 Hz is refused as
// soon as the header is parsed.  Either way *found receives the channels and
// rate of the header (both 0 when the data is not WAV).  Returns false with
// no samples when the data is refused or holds no frame.
bool wav_read_file(const char *path, Pcm *out, Pcm *found);
bool wav_read_memory(const void *data, size_t size, bool mono_8k, Pcm *out, Pcm *found);
// Whether wav_read_memory would hand out samples for this data, found from
// the header and the first frame alone: nothing else is decoded, so data
// that is to be refused for its size costs nothing.  *found as above.
bool wav_memory_decodes(const void *data, size_t size, bool mono_8k, Pcm *found);

// The frame rule of the MP3 readers: a frame with more channels or a higher
// bitrate than these refuses the whole clip.  bad_* report the last frame
// that broke it (0 when none did).
struct Mp3Rule {
    unsigned max_channels = 1;
    unsigned max_kbps = 64;
    unsigned bad_channels = 0;
    unsigned bad_kbps = 0;
};

// MPEG audio layer III (and I/II) from a file or from memory, decoded to one
// channel and resampled to out_rate (Hz).  Returns false when the data is
// not MP3, holds no frame or breaks the rule.
bool mp3_read_file(const char *path, int out_rate, Mp3Rule *rule, Pcm *out);
bool mp3_read_memory(const void *data, size_t size, int out_rate, Mp3Rule *rule, Pcm *out);
// Whether mp3_read_memory would hand out samples for this data, with the
// same rule report, found by decoding every frame without keeping the
// samples: data that is to be refused for its size costs no more memory
// than one frame.
bool mp3_memory_decodes(const void *data, size_t size, int out_rate, Mp3Rule *rule);

// Float to 16-bit: clamped to [-1, 1], scaled by 32768, rounded to nearest
// (halves away from zero) and held at 32767, NaN as 0.  A sample read from
// 16-bit data (x / 32768) comes back unchanged and 0.0 gives 0.
void f32_to_s16(const float *in, int16_t *out, size_t n);

// WAV writing.  format_tag 1 (PCM, 8/16/24/32 bits), 3 (IEEE float, 32/64
// bits), 6 (A-law, 8 bits) or 7 (mu-law, 8 bits); anything else cannot be
// opened.  Samples are given as the raw little-endian bytes of the data chunk.
struct WavFormat {
    unsigned format_tag;
    unsigned channels;
    unsigned sample_rate;
    unsigned bits_per_sample;
};
struct WavWriter;

WavWriter *wav_open_file_write(const char *path, const WavFormat &format);
// The WAV image is handed to *out_data (malloc'ed, the caller frees it) and
// *out_size when the writer is closed.
WavWriter *wav_open_memory_write(void **out_data, size_t *out_size, const WavFormat &format);
// Returns the samples written (all channels counted).
uint64_t wav_write(WavWriter *w, uint64_t samples, const void *data);
// Closes and frees the writer; false when the data could not be finished.
bool wav_close(WavWriter *w);

}  // namespace audio_codec

#endif
