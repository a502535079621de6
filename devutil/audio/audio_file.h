/* WAV and MP3 clips to A-law, and WAV writing.
 *
 * Readers return interleaved float samples in [-1, 1] that the caller frees
 * with free(); a "count" is the number of samples over all channels (frames
 * times channels).  A-law output is one byte per sample, mono, at the
 * requested rate, with no header.  Failures are reported with printf, one
 * fixed text per cause. */
#ifndef DEVUTIL_AUDIO_AUDIO_FILE_H
#define DEVUTIL_AUDIO_AUDIO_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* Reads a WAV file (any channel count, rate and sample format) or, failing
 * that, an MP3 file decoded to one channel at rate (Hz).  Every MP3 frame
 * must be mono and at most 64 kbps.  Sets the source rate, the count and
 * the channels.  NULL for a NULL argument, rate of 0 or less, or a file
 * that is neither. */
DEVUTIL_API float *audio_file_read_pcm_f32(const char *path, int rate, int *sample_rate,
                                           unsigned *count, unsigned *channels);

/* Reads a clip from memory: WAV data of 1 channel at 8000 Hz and at most
 * 262144 bytes, or MP3 data of at most 131072 bytes whose every frame is
 * mono and at most 64 kbps, decoded to one channel at rate.  The _ex form
 * also sets *status: 0 on success, -1 for WAV data refused (too large, or
 * not mono 8000 Hz), -2 for MP3 data refused (too large, or a frame that
 * breaks the rule), -3 for data that is neither. */
DEVUTIL_API float *audio_memory_read_pcm_f32(const void *data, size_t size, int rate,
                                             int *sample_rate, unsigned *count, unsigned *channels);
DEVUTIL_API float *audio_memory_read_pcm_f32_ex(const void *data, size_t size, int rate,
                                                int *sample_rate, unsigned *count,
                                                unsigned *channels, int *status);

/* Converts an audio file (as audio_file_read_pcm_f32 reads it) to raw A-law
 * at rate, keeping the first channel, and writes it to out_path.  A clip is
 * resampled to at most 48 times its own rate: a clip whose rate is below
 * rate / 48 is refused before anything is converted or written.  0 on
 * success, -1 on failure; a partly written output file is left in place. */
DEVUTIL_API int audio2alaw_file_encoder(const char *in_path, const char *out_path, int rate);

/* Converts a clip in memory (as audio_memory_read_pcm_f32 reads it) to raw
 * A-law.  Mono 8000 Hz WAV data is encoded as it is, whatever rate asks
 * for; anything else is taken to rate.  Returns a buffer of *out_len bytes
 * that the caller frees with free(), or NULL.  The _ex form passes on the
 * reader's *status. */
DEVUTIL_API uint8_t *audio2alaw_memory_encoder(const void *data, size_t size, int rate,
                                               int *out_len);
DEVUTIL_API uint8_t *audio2alaw_memory_encoder_ex(const void *data, size_t size, int rate,
                                                  int *out_len, int *status);

/* WAV writers (RIFF container).  samples counts all channels.  format_tag
 * and bits_per_sample: 1 (PCM) with 8, 16, 24 or 32; 3 (IEEE float) with 32
 * or 64; 6 (A-law) or 7 (mu-law) with 8.  data holds the samples as the
 * little-endian bytes of that format.  0 when every sample was written,
 * else -1. */
DEVUTIL_API int wav_write_f32(const char *path, const float *data, unsigned samples,
                              unsigned channels, unsigned sample_rate);
DEVUTIL_API int wav_write_s16(const char *path, const int16_t *data, unsigned samples,
                              unsigned channels, unsigned sample_rate);
DEVUTIL_API int wav_write(const char *path, const void *data, unsigned samples, unsigned format_tag,
                          unsigned channels, unsigned sample_rate, unsigned bits_per_sample);

/* The same as a WAV image in memory: on success *out_data (to be freed with
 * free()) and *out_size describe it; zero samples give a header-only image.
 * On failure nothing is left to free. */
DEVUTIL_API int wav_memory_write(void **out_data, size_t *out_size, const void *data,
                                 unsigned samples, unsigned format_tag, unsigned channels,
                                 unsigned sample_rate, unsigned bits_per_sample);

DEVUTIL_EXTERN_C_END

#endif
