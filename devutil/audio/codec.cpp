// WAV and MP3 decoding and WAV writing over libsndfile and libmpg123.
#include "devutil/audio/codec_internal.h"

#include <mpg123.h>
#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "devutil/audio/g711.h"

namespace audio_codec {
namespace {

// Growable float buffer: decoders do not trust the frame counts of headers,
// they append what actually decodes.
struct FloatBuffer {
    // Owned by this struct: the destructor frees it unless release() has handed it on first.
    float *data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    ~FloatBuffer() { free(data); }
    bool append(const float *src, size_t n) {
        // Keeps both size + n and the later byte count within size_t. size itself cannot pass
        // SIZE_MAX / sizeof(float), so the subtraction does not wrap.
        if (n > SIZE_MAX / sizeof(float) - size) return false;
        if (size + n > capacity) {
            // Capacity doubles from 4096 floats until the new data fits: with 4096 held and 5000
            // more to add, 9096 are needed and the steps are 8192, then 16384.
            size_t want = capacity ? capacity : 4096;
            while (want < size + n) {
                if (want > SIZE_MAX / sizeof(float) / 2) return false;
                want *= 2;
            }
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated; data still owns it and the destructor frees it.
            auto *grown = static_cast<float *>(realloc(data, want * sizeof(float)));
            if (!grown) return false;
            data = grown;
            capacity = want;
        }
        memcpy(data + size, src, n * sizeof(float));
        size += n;
        return true;
    }
    // Passes ownership to the caller. The block comes from realloc, so free() is the matching
    // call, and the emptied buffer no longer frees it.
    float *release() {
        float *p = data;
        data = nullptr;
        size = capacity = 0;
        return p;
    }
};

// ---- libsndfile over memory -------------------------------------------

struct MemoryFile {
    // Borrowed input when reading, null when writing; mem_write uses this to tell the two modes
    // apart.
    const uint8_t *data;
    sf_count_t size;
    // May lie beyond size after a seek: reads there return 0, and a write fills the gap with
    // zeros.
    sf_count_t pos;
    // Writing: a growable image owned here until it is handed out.
    uint8_t *image;
    sf_count_t capacity;
};

sf_count_t mem_filelen(void *user) { return static_cast<MemoryFile *>(user)->size; }

// Seek callback for both directions. A target past the end is accepted, as in an ordinary file,
// and size stays as it is until something is written there.
sf_count_t mem_seek(sf_count_t offset, int whence, void *user) {
    auto *m = static_cast<MemoryFile *>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->size;
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base)) return -1;
    m->pos = base + offset;
    return m->pos;
}

sf_count_t mem_read(void *ptr, sf_count_t count, void *user) {
    auto *m = static_cast<MemoryFile *>(user);
    // A writer's image takes precedence, so libsndfile can also read back what it has written.
    const uint8_t *src = m->image ? m->image : m->data;
    if (count <= 0 || m->pos >= m->size) return 0;
    sf_count_t n = m->size - m->pos < count ? m->size - m->pos : count;
    memcpy(ptr, src + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
}

sf_count_t mem_write(const void *ptr, sf_count_t count, void *user) {
    auto *m = static_cast<MemoryFile *>(user);
    if (count <= 0) return 0;
    // Returning 0 reports a failed write, so the caller's const input is not modified.
    if (m->data) return 0;  // read-only input
    if (m->pos > INT64_MAX - count) return 0;
    const sf_count_t end = m->pos + count;
    if (end > m->capacity) {
        // Grows by doubling, which keeps the number of reallocations low over many small writes:
        // an end of 10000 with 4096 bytes held gives 16384.
        sf_count_t want = m->capacity ? m->capacity : 4096;
        while (want < end) want *= 2;
        if (static_cast<uint64_t>(want) > SIZE_MAX) return 0;
        auto *grown = static_cast<uint8_t *>(realloc(m->image, static_cast<size_t>(want)));
        if (!grown) return 0;
        m->image = grown;
        m->capacity = want;
    }
    // realloc leaves new bytes undefined, so a gap left by seeking past the end must be cleared.
    // With size 44 and pos 50, bytes 44 to 49 become zero.
    if (m->pos > m->size) memset(m->image + m->size, 0, static_cast<size_t>(m->pos - m->size));
    memcpy(m->image + m->pos, ptr, static_cast<size_t>(count));
    m->pos = end;
    // size only grows here, so going back to rewrite the header does not cut off the samples that
    // follow it.
    if (end > m->size) m->size = end;
    return count;
}

sf_count_t mem_tell(void *user) { return static_cast<MemoryFile *>(user)->pos; }

// The initialiser is positional and must keep the member order of SF_VIRTUAL_IO: length, seek,
// read, write, tell. One table serves readers and writers, since the MemoryFile passed as user
// data holds the mode.
SF_VIRTUAL_IO memory_io = {mem_filelen, mem_seek, mem_read, mem_write, mem_tell};

// Second check, on what libsndfile reports after parsing. The mask removes the sample encoding and
// byte order bits, so only the container type is compared.
bool is_wav_container(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64: return true;
    default: return false;
    }
}

// The container's magic, checked before libsndfile sees the data: it probes
// every format it knows (MPEG audio among them, through its own decoder),
// and only WAV is to be taken here.
constexpr size_t kMagicBytes = 32;

bool has_wav_magic(const uint8_t *p, size_t n) {
    // The length test comes first, so that a short buffer is not read past its end.
    if (n >= 12 && (!memcmp(p, "RIFF", 4) || !memcmp(p, "RIFX", 4) || !memcmp(p, "RF64", 4)) &&
        !memcmp(p + 8, "WAVE", 4))
        return true;
    static const uint8_t w64_riff[8] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11};
    static const uint8_t w64_wave[8] = {'w', 'a', 'v', 'e', 0xF3, 0xAC, 0xD3, 0x11};
    // Wave64 begins with a 16-byte GUID and an 8-byte size, which puts the second GUID at offset
    // 24. Eight bytes of each are compared, so the last byte needed is 31 and kMagicBytes covers
    // the whole test.
    return n >= 32 && !memcmp(p, w64_riff, 8) && !memcmp(p + 24, w64_wave, 8);
}

// With probe set only the first frame is decoded, and true means that the
// clip would decode (out then holds no samples).
bool read_wav(SNDFILE *sf, const SF_INFO &info, bool mono_8k, bool probe, Pcm *out, Pcm *found) {
    // This function takes over sf and closes it on each return path, so callers must not close it
    // again.
    if (!is_wav_container(info.format) || info.channels <= 0 || info.samplerate <= 0) {
        sf_close(sf);
        return false;
    }
    // Filled in before the mono_8k test, so a caller whose clip is refused can still tell which
    // channels and rate it had.
    found->channels = static_cast<unsigned>(info.channels);
    found->sample_rate = static_cast<unsigned>(info.samplerate);
    if (mono_8k && (info.channels != 1 || info.samplerate != 8000)) {
        sf_close(sf);
        return false;
    }
    if (probe) {
        // sf_readf_float counts frames, not samples, so one frame needs room for a float per
        // channel.
        std::vector<float> frame(static_cast<size_t>(info.channels));
        const bool decodes = sf_readf_float(sf, frame.data(), 1) == 1;
        sf_close(sf);
        return decodes;
    }
    FloatBuffer pcm;
    const size_t chunk_frames = 4096;
    auto *chunk = static_cast<float *>(malloc(chunk_frames * sizeof(float) * info.channels));
    bool ok = chunk != nullptr;
    // Reads until libsndfile delivers no more, without consulting info.frames. A truncated clip
    // therefore yields the frames that did decode, and a failed append ends the loop with ok
    // false.
    while (ok) {
        sf_count_t got = sf_readf_float(sf, chunk, static_cast<sf_count_t>(chunk_frames));
        if (got <= 0) break;
        ok = pcm.append(chunk, static_cast<size_t>(got) * info.channels);
    }
    free(chunk);
    sf_close(sf);
    // On failure the destructor of pcm frees whatever was collected, and out stays empty.
    if (!ok || pcm.size == 0) return false;
    // Must be computed before release(), which resets size to 0. For stereo, 8820 samples make
    // 4410 frames.
    out->frames = pcm.size / static_cast<size_t>(info.channels);
    out->channels = found->channels;
    out->sample_rate = found->sample_rate;
    out->samples = pcm.release();
    return true;
}

// ---- libmpg123 ------------------------------------------------------------

struct MemoryStream {
    const uint8_t *data;
    size_t size;
    // Stays within 0 to size: stream_read stops at the end and stream_seek refuses anything
    // outside, so size - pos cannot wrap.
    size_t pos;
};

// Copies at most what is left; a return of 0 tells libmpg123 that the stream has ended.
mpg123_ssize_t stream_read(void *user, void *buf, size_t count) {
    auto *s = static_cast<MemoryStream *>(user);
    size_t n = s->size - s->pos < count ? s->size - s->pos : count;
    memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return static_cast<mpg123_ssize_t>(n);
}

off_t stream_seek(void *user, off_t offset, int whence) {
    auto *s = static_cast<MemoryStream *>(user);
    long long base = whence == SEEK_SET   ? 0
                     : whence == SEEK_CUR ? static_cast<long long>(s->pos)
                                          : static_cast<long long>(s->size);
    long long to = base + offset;
    // Unlike mem_seek, this refuses a target past the end, because stream_read subtracts pos from
    // size in unsigned arithmetic.
    if (to < 0 || to > static_cast<long long>(s->size)) return -1;
    s->pos = static_cast<size_t>(to);
    return static_cast<off_t>(to);
}

// mpg123_init is needed once per process before the first handle on older
// releases; later ones make it a no-op.
void mpg123_once() {
    static std::once_flag once;
    // call_once lets concurrent first callers wait until the initialisation has finished.
    std::call_once(once, [] { mpg123_init(); });
}

// Returns a configured handle that has no stream yet, or null. The caller opens it and later
// closes and deletes it.
mpg123_handle *new_decoder() {
    mpg123_once();
    int err = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &err);
    if (!mh) return nullptr;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Mono float at whatever rate the stream has; the resampler below takes
    // it to the wanted rate.
    mpg123_format_none(mh);
    const long *rates = nullptr;
    size_t nrates = 0;
    mpg123_rates(&rates, &nrates);
    // The format list was just cleared, so these entries are the only outputs permitted: libmpg123
    // mixes stereo down to mono and delivers 32-bit floats at the stream's own rate. decode_mp3
    // relies on both when it reinterprets the bytes.
    for (size_t i = 0; i < nrates; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO, MPG123_ENC_FLOAT_32);
    return mh;
}

// Decodes the whole stream.  Without keep the samples are only counted and
// true means that the clip would decode (out then holds no samples).
bool decode_mp3(mpg123_handle *mh, int out_rate, Mp3Rule *rule, bool keep, Pcm *out) {
    FloatBuffer pcm;
    size_t decoded = 0;
    long rate = 0;
    bool ok = true;
    bool refused = false;
    for (;;) {
        off_t num = 0;
        unsigned char *audio = nullptr;
        size_t bytes = 0;
        int r = mpg123_decode_frame(mh, &num, &audio, &bytes);
        // This result announces a format and carries no audio. It arrives before the first
        // samples, which is how rate gets its value.
        if (r == MPG123_NEW_FORMAT) {
            long new_rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mh, &new_rate, &channels, &encoding);
            // One stream, one rate: a clip that switches rate is not one we
            // can resample as a whole.
            if (rate != 0 && new_rate != rate) ok = false;
            rate = new_rate;
            continue;
        }
        // The end of the stream and a decoding error both leave the loop here, and the samples
        // decoded up to that point still count.
        if (r != MPG123_OK) break;
        mpg123_frameinfo2 fi;
        if (mpg123_info2(mh, &fi) == MPG123_OK) {
            // Taken from the frame header, since the decoded output is mono in any case. Joint
            // stereo and dual channel count as 2.
            unsigned channels = fi.mode == MPG123_M_MONO ? 1 : 2;
            unsigned kbps = fi.bitrate > 0 ? static_cast<unsigned>(fi.bitrate) : 0;
            if (rule && (channels > rule->max_channels || kbps > rule->max_kbps)) {
                rule->bad_channels = channels;
                rule->bad_kbps = kbps;
                // Decoding goes on after a refusal, so bad_channels and bad_kbps end up describing
                // the last offending frame, not the first.
                refused = true;
            }
        }
        if (ok && !refused && bytes) {
            if (keep)
                ok = pcm.append(reinterpret_cast<const float *>(audio), bytes / sizeof(float));
            // Counted in both modes; with mono output, samples and frames are the same number.
            decoded += bytes / sizeof(float);
        }
    }
    if (refused || !ok || decoded == 0 || rate <= 0) return false;
    if (!keep) {
        // What the resampling below would make of the count: resample_f32
        // gives nothing for less than one output sample or for INT_MAX and
        // more.
        if (rate == out_rate) return true;
        if (decoded > UINT_MAX) return false;
        // Repeats the length calculation so the answer agrees with a real read. From 44100 to 8000
        // Hz, 5 samples give 0.907, truncated to 0 and refused, while 6 give 1.088 and pass.
        const double wanted = static_cast<double>(decoded) * out_rate / static_cast<int>(rate);
        return wanted < static_cast<double>(INT_MAX) && static_cast<unsigned>(wanted) > 0;
    }
    if (rate == out_rate) {
        out->frames = pcm.size;
        out->samples = pcm.release();
    } else {
        // resample_f32 takes its count as unsigned, so a longer clip would be cut short by the
        // cast.
        if (pcm.size > UINT_MAX) return false;
        int n = 0;
        // The resampler allocates a new buffer for out; the decoded samples stay with pcm and are
        // freed on return.
        out->samples = resample_f32(pcm.data, static_cast<int>(rate),
                                    static_cast<unsigned>(pcm.size), 1, out_rate, &n);
        if (!out->samples) return false;
        out->frames = static_cast<uint64_t>(n);
    }
    out->channels = 1;
    out->sample_rate = static_cast<unsigned>(out_rate);
    return true;
}

// Maps a WAV format tag and bit depth to libsndfile's encoding, with 0 for an unsupported pair.
// 8-bit PCM is unsigned in WAV, the wider depths signed.
int sf_subformat(const WavFormat &f) {
    switch (f.format_tag) {
    case 1:
        switch (f.bits_per_sample) {
        case 8: return SF_FORMAT_PCM_U8;
        case 16: return SF_FORMAT_PCM_16;
        case 24: return SF_FORMAT_PCM_24;
        case 32: return SF_FORMAT_PCM_32;
        }
        return 0;
    case 3:
        return f.bits_per_sample == 32   ? SF_FORMAT_FLOAT
               : f.bits_per_sample == 64 ? SF_FORMAT_DOUBLE
                                         : 0;
    case 6: return f.bits_per_sample == 8 ? SF_FORMAT_ALAW : 0;
    case 7: return f.bits_per_sample == 8 ? SF_FORMAT_ULAW : 0;
    }
    return 0;
}

bool write_info(const WavFormat &f, SF_INFO *info) {
    int sub = sf_subformat(f);
    // SF_INFO holds channels and rate as int, hence the INT_MAX limits ahead of the casts.
    if (!sub || f.channels == 0 || f.channels > INT_MAX || f.sample_rate == 0 ||
        f.sample_rate > INT_MAX)
        return false;
    memset(info, 0, sizeof *info);
    info->format = SF_FORMAT_WAV | sub;
    info->channels = static_cast<int>(f.channels);
    info->samplerate = static_cast<int>(f.sample_rate);
    // libsndfile has the last word on whether the combination can be written.
    return sf_format_check(info) != 0;
}

}  // namespace

struct WavWriter {
    SNDFILE *sf;
    // Size of one channel's sample, not of a whole frame.
    unsigned bytes_per_sample;
    // libsndfile keeps the address of this member while sf is open, so the writer must not be
    // moved or freed before sf_close.
    MemoryFile mem;
    bool to_memory;
    // The caller's variables, kept until wav_close fills them in; they must outlive the writer.
    // Unused when writing to a file.
    void **out_data;
    size_t *out_size;
};

bool wav_read_file(const char *path, Pcm *out, Pcm *found) {
    *out = Pcm{};
    *found = Pcm{};
    // One descriptor for the check and the decoding, so both see one file.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t magic[kMagicBytes];
    // pread leaves the file offset at 0, so libsndfile still starts at the header.
    ssize_t n = pread(fd, magic, sizeof magic, 0);
    if (n <= 0 || !has_wav_magic(magic, static_cast<size_t>(n))) {
        close(fd);
        return false;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    // The final 0 tells libsndfile not to close the descriptor with sf, so it is closed here once
    // read_wav is done.
    SNDFILE *sf = sf_open_fd(fd, SFM_READ, &info, 0);
    bool ok = sf && read_wav(sf, info, false, false, out, found);
    close(fd);
    return ok;
}

namespace {

bool read_wav_memory(const void *data, size_t size, bool mono_8k, bool probe, Pcm *out,
                     Pcm *found) {
    *out = Pcm{};
    *found = Pcm{};
    const uint64_t wide_size = size;
    if (wide_size > static_cast<uint64_t>(INT64_MAX)) return false;
    if (!has_wav_magic(static_cast<const uint8_t *>(data), size)) return false;
    // With image null, mem_read takes its bytes from data and mem_write refuses. m may live on the
    // stack because read_wav closes sf before this function returns.
    MemoryFile m{static_cast<const uint8_t *>(data), static_cast<sf_count_t>(size), 0, nullptr, 0};
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *sf = sf_open_virtual(&memory_io, SFM_READ, &info, &m);
    if (!sf) return false;
    return read_wav(sf, info, mono_8k, probe, out, found);
}

}  // namespace

bool wav_read_memory(const void *data, size_t size, bool mono_8k, Pcm *out, Pcm *found) {
    return read_wav_memory(data, size, mono_8k, false, out, found);
}

bool wav_memory_decodes(const void *data, size_t size, bool mono_8k, Pcm *found) {
    // Stays empty, since a probe stores no samples, so there is nothing to free.
    Pcm none;
    return read_wav_memory(data, size, mono_8k, true, &none, found);
}

bool mp3_read_file(const char *path, int out_rate, Mp3Rule *rule, Pcm *out) {
    *out = Pcm{};
    mpg123_handle *mh = new_decoder();
    if (!mh) return false;
    bool ok = mpg123_open(mh, path) == MPG123_OK && decode_mp3(mh, out_rate, rule, true, out);
    mpg123_close(mh);
    mpg123_delete(mh);
    return ok;
}

namespace {

bool read_mp3_memory(const void *data, size_t size, int out_rate, Mp3Rule *rule, bool keep,
                     Pcm *out) {
    *out = Pcm{};
    mpg123_handle *mh = new_decoder();
    if (!mh) return false;
    MemoryStream s{static_cast<const uint8_t *>(data), size, 0};
    // The callbacks have to be installed before the handle is opened, because opening already
    // reads through them. No cleanup callback is given: s is a local that outlives the close
    // below.
    bool ok = mpg123_replace_reader_handle(mh, stream_read, stream_seek, nullptr) == MPG123_OK &&
              mpg123_open_handle(mh, &s) == MPG123_OK && decode_mp3(mh, out_rate, rule, keep, out);
    mpg123_close(mh);
    mpg123_delete(mh);
    return ok;
}

}  // namespace

bool mp3_read_memory(const void *data, size_t size, int out_rate, Mp3Rule *rule, Pcm *out) {
    return read_mp3_memory(data, size, out_rate, rule, true, out);
}

bool mp3_memory_decodes(const void *data, size_t size, int out_rate, Mp3Rule *rule) {
    Pcm none;
    return read_mp3_memory(data, size, out_rate, rule, false, &none);
}

void f32_to_s16(const float *in, int16_t *out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        double x = in[i];
        // Only NaN differs from itself. It has to go before the cast below, as converting NaN to
        // an integer is undefined.
        if (!(x == x)) x = 0.0;
        x = x < -1.0 ? -1.0 : x > 1.0 ? 1.0 : x;
        double y = x * 32768.0;
        // The cast truncates toward zero, so adding half with the sign of y rounds to nearest. An
        // input of -1.0 gives -32768, which fits, but 1.0 gives 32768 and is held at 32767 on the
        // next line.
        long v = static_cast<long>(y < 0 ? y - 0.5 : y + 0.5);
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : v);
    }
}

WavWriter *wav_open_file_write(const char *path, const WavFormat &format) {
    SF_INFO info;
    // The format is checked before sf_open, so an unsupported one neither creates nor truncates
    // the file.
    if (!path || !write_info(format, &info)) return nullptr;
    SNDFILE *sf = sf_open(path, SFM_WRITE, &info);
    if (!sf) return nullptr;
    auto *w = static_cast<WavWriter *>(calloc(1, sizeof(WavWriter)));
    if (!w) {
        sf_close(sf);
        return nullptr;
    }
    w->sf = sf;
    w->bytes_per_sample = format.bits_per_sample / 8;
    return w;
}

WavWriter *wav_open_memory_write(void **out_data, size_t *out_size, const WavFormat &format) {
    SF_INFO info;
    if (!out_data || !out_size || !write_info(format, &info)) return nullptr;
    // The writer is allocated before the open because libsndfile needs the address of mem. calloc
    // leaves mem.data null, which makes it writable, and the image empty.
    auto *w = static_cast<WavWriter *>(calloc(1, sizeof(WavWriter)));
    if (!w) return nullptr;
    w->to_memory = true;
    w->out_data = out_data;
    w->out_size = out_size;
    w->bytes_per_sample = format.bits_per_sample / 8;
    w->sf = sf_open_virtual(&memory_io, SFM_WRITE, &info, &w->mem);
    if (!w->sf) {
        // Opening may already have written through mem_write, so an image can exist even though
        // the open failed.
        free(w->mem.image);
        free(w);
        return nullptr;
    }
    return w;
}

uint64_t wav_write(WavWriter *w, uint64_t samples, const void *data) {
    if (!w || !data || samples == 0) return 0;
    // Keeps the byte count within sf_count_t. bytes_per_sample is at least 1, since the smallest
    // depth write_info accepts is 8 bits.
    if (samples > static_cast<uint64_t>(INT64_MAX) / w->bytes_per_sample) return 0;
    sf_count_t bytes = static_cast<sf_count_t>(samples * w->bytes_per_sample);
    // Bytes go out unconverted, so data must already be in the format the writer was opened with.
    // libsndfile takes whole frames only: samples must be a multiple of the channel count.
    sf_count_t done = sf_write_raw(w->sf, data, bytes);
    return done > 0 ? static_cast<uint64_t>(done) / w->bytes_per_sample : 0;
}

bool wav_close(WavWriter *w) {
    if (!w) return false;
    // Must come before the image is taken: closing completes the header through mem_write, which
    // may still move or enlarge the image.
    bool ok = sf_close(w->sf) == 0;
    if (w->to_memory) {
        if (ok && w->mem.size > 0) {
            *w->out_data = w->mem.image;
            *w->out_size = static_cast<size_t>(w->mem.size);
        } else {
            // On failure the caller's pointer and size are left untouched, and the partial image
            // is discarded.
            free(w->mem.image);
            ok = false;
        }
    }
    free(w);
    return ok;
}

}  // namespace audio_codec
