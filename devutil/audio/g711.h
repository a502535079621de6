/* G.711 coders and PCM sample helpers.
 *
 * Linear PCM is signed 16-bit (or 32-bit float where a name says f32),
 * multi-channel data interleaved.  G.711 codes are one byte per sample with
 * the standard even-bit inversion.  Every function is stateless except the
 * encoder tables, which are built once on first use, and the 1:2
 * interpolator's state, which the caller holds. */
#ifndef DEVUTIL_AUDIO_G711_H
#define DEVUTIL_AUDIO_G711_H

#include <stdint.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* A-law to mu-law and mu-law to A-law code conversion tables, indexed by the
 * seven magnitude bits of a code once its inversion is removed. */
DEVUTIL_API extern const uint8_t _a2u[128];
DEVUTIL_API extern const uint8_t _u2a[128];

/* Single-sample decoders: the 16-bit value of one code. */
DEVUTIL_API int16_t alaw2linear(uint8_t code);
DEVUTIL_API int16_t ulaw2linear(uint8_t code);

/* Single-sample encoders: the reference G.711 quantiser, truncating within
 * a step (so they can differ from the table-driven buffer encoders, which
 * pick the nearest level, by one step). */
DEVUTIL_API uint8_t linear2alaw(int16_t sample);
DEVUTIL_API uint8_t linear2ulaw(int16_t sample);

/* Code conversion between the two laws. */
DEVUTIL_API uint8_t alaw2ulaw(uint8_t code);
DEVUTIL_API uint8_t ulaw2alaw(uint8_t code);

/* Build the buffer encoders' tables (16 KiB each, nearest-level coding).
 * The buffer encoders build them on first use, so calling these is never
 * required; they are safe to call from any thread, any number of times. */
DEVUTIL_API void pcm_alaw_tableinit(void);
DEVUTIL_API void pcm_ulaw_tableinit(void);
DEVUTIL_API void pcm_xlaw_tableinit(void);

/* Buffer coders: count samples (codes) from in to out, one code per sample.
 * Result: count, or 0 when count is 0 or less or a pointer is NULL.  The
 * buffers must not overlap. */
DEVUTIL_API int pcm_to_alaw(const int16_t *in, uint8_t *out, int count);
DEVUTIL_API int pcm_to_ulaw(const int16_t *in, uint8_t *out, int count);
DEVUTIL_API int alaw_to_pcm(const uint8_t *in, int16_t *out, unsigned count);
DEVUTIL_API int ulaw_to_pcm(const uint8_t *in, int16_t *out, unsigned count);
DEVUTIL_API int alaw_to_ulaw(const uint8_t *in, uint8_t *out, unsigned count);
DEVUTIL_API int ulaw_to_alaw(const uint8_t *in, uint8_t *out, unsigned count);

/* Keeps the first channel of every frame of interleaved float PCM (no
 * mixing).  *count is the number of samples over all channels; on return
 * *count is the number of frames and *channels 1 (one channel: a copy, both
 * unchanged).  in and out may be the same buffer.  0, or -1 for a NULL
 * pointer or a zero count or channel number. */
DEVUTIL_API int pcm_channel_to_mono(const float *in, float *out, unsigned *count,
                                    unsigned *channels);

/* Linear-interpolation resampling of interleaved PCM from in_rate to
 * out_rate (Hz, above 0).  count is the number of input samples over all
 * channels; *out_count receives the output sample count, a multiple of
 * channels.  Result: a new buffer of *out_count samples that the caller
 * frees with free(), or NULL for bad arguments, an empty result or no
 * memory.  Nothing past the input's last whole frame is read: the last
 * frame stands in for the one after it. */
DEVUTIL_API float *resample_f32(const float *in, int in_rate, unsigned count, unsigned channels,
                                int out_rate, int *out_count);
DEVUTIL_API int16_t *resample_s16(const int16_t *in, int in_rate, unsigned count, unsigned channels,
                                  int out_rate, int *out_count);

/* 2:1 decimation in place by averaging sample pairs (truncating toward
 * zero).  len is in bytes; result len / 2 (bytes), or -1 for NULL or len of
 * 0 or less.  An odd last sample is kept as it is. */
DEVUTIL_API int audio_pcm_half_downsample(int16_t *buf, int len);

/* 1:2 allpass interpolator.  state is 8 int32 values (32 bytes) held by the
 * caller across the blocks of one stream; _init zeroes len bytes of it
 * before a new stream (0, or -1 for NULL or len of 0 or less).
 * audio_pcm_double_upsample reads len bytes of input from buf, which must
 * have room for 2 * len bytes, and writes 2 * len bytes of output there.
 * Result: len * 2, or -1 for NULL or len of 0 or less.  An odd last byte of
 * input is ignored and the last output sample is then 0. */
DEVUTIL_API int audio_pcm_double_upsample_init(int32_t *state, int len);
DEVUTIL_API int audio_pcm_double_upsample(int16_t *buf, int len, int32_t state[8]);

/* Writes len bytes to a new file at path (replacing it).  Result: the bytes
 * written, 0 on any failure. */
DEVUTIL_API int audio_write_s8(const char *path, const void *data, int len);

DEVUTIL_EXTERN_C_END

#endif
