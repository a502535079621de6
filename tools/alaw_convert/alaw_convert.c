/* Converts a WAV or MP3 file to raw G.711 A-law (one byte per sample, mono,
 * no header), as the camera's speaker path plays it.
 *
 *   alaw_convert INPUT OUTPUT [RATE]
 *
 * RATE is the output sample rate in Hz (default 8000).  Exit status 0 on
 * success, 1 when the conversion failed, 2 for bad arguments.
 *
 * Before converting, the tool looks at the file itself: the library refuses
 * a missing file, an MP3 that breaks its rule (mono, at most 64 kbps in
 * every frame) and a file that is neither WAV nor MP3 with one message for
 * all of them, and the user needs to know which it was. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mpg123.h>
#include <sndfile.h>

#include "devutil/devutil.h"

/* The library's MP3 rule (devutil/audio). */
#define MP3_MAX_CHANNELS 1
#define MP3_MAX_KBPS 64

static int usage(const char *prog) {
    fprintf(stderr,
            "usage: %s INPUT OUTPUT [RATE]\n"
            "  converts a WAV or MP3 file to raw A-law at RATE Hz (default 8000)\n",
            prog);
    return 2;
}

/* The container magic the library checks before it hands a file to
 * libsndfile: RIFF, RIFX or RF64 with WAVE, or Wave64. */
static int has_wav_magic(const unsigned char *p, size_t n) {
    static const unsigned char w64_riff[8] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11};
    static const unsigned char w64_wave[8] = {'w', 'a', 'v', 'e', 0xF3, 0xAC, 0xD3, 0x11};
    if (n >= 12 && (!memcmp(p, "RIFF", 4) || !memcmp(p, "RIFX", 4) || !memcmp(p, "RF64", 4)) &&
        !memcmp(p + 8, "WAVE", 4))
        return 1;
    return n >= 32 && !memcmp(p, w64_riff, 8) && !memcmp(p + 24, w64_wave, 8);
}

/* Prints why the file cannot be converted and returns 1, or returns 0 when
 * nothing speaks against it (the library then decides). */
static int refuse_early(const char *prog, const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", prog, path, strerror(errno));
        return 1;
    }
    unsigned char magic[32];
    ssize_t n = pread(fd, magic, sizeof magic, 0);
    if (n > 0 && has_wav_magic(magic, (size_t)n)) {
        SF_INFO info;
        memset(&info, 0, sizeof info);
        SNDFILE *sf = sf_open_fd(fd, SFM_READ, &info, 1);
        if (!sf) {
            fprintf(stderr, "%s: %s: a WAV file that cannot be decoded (%s)\n", prog, path,
                    sf_strerror(NULL));
            return 1;
        }
        sf_close(sf);
        if (info.frames <= 0) {
            fprintf(stderr, "%s: %s: a WAV file without samples\n", prog, path);
            return 1;
        }
        return 0;
    }
    close(fd);

    /* MP3: the header of every frame, without decoding it. */
    mpg123_init();
    int err = MPG123_OK;
    mpg123_handle *mh = mpg123_new(NULL, &err);
    if (!mh) return 0;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    long frames = 0, first_bad = -1;
    unsigned bad_channels = 0, bad_kbps = 0;
    if (mpg123_open(mh, path) == MPG123_OK) {
        for (;;) {
            int r = mpg123_framebyframe_next(mh);
            if (r == MPG123_NEW_FORMAT) r = MPG123_OK;
            if (r != MPG123_OK) break;
            struct mpg123_frameinfo2 fi;
            if (mpg123_info2(mh, &fi) != MPG123_OK) continue;
            const unsigned channels = fi.mode == MPG123_M_MONO ? 1 : 2;
            const unsigned kbps = fi.bitrate > 0 ? (unsigned)fi.bitrate : 0;
            if (first_bad < 0 && (channels > MP3_MAX_CHANNELS || kbps > MP3_MAX_KBPS)) {
                first_bad = frames;
                bad_channels = channels;
                bad_kbps = kbps;
            }
            frames++;
        }
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    if (frames == 0) {
        fprintf(stderr, "%s: %s: neither a WAV nor an MP3 file\n", prog, path);
        return 1;
    }
    if (first_bad >= 0) {
        char what[64];
        if (bad_channels > MP3_MAX_CHANNELS && bad_kbps > MP3_MAX_KBPS)
            snprintf(what, sizeof what, "a stereo MP3 of %u kbps", bad_kbps);
        else if (bad_channels > MP3_MAX_CHANNELS)
            snprintf(what, sizeof what, "a stereo MP3");
        else
            snprintf(what, sizeof what, "an MP3 of %u kbps", bad_kbps);
        fprintf(stderr, "%s: %s: %s (from frame %ld); MP3 clips must be mono and at most %d kbps\n",
                prog, path, what, first_bad + 1, MP3_MAX_KBPS);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    long rate = 8000;
    if (argc < 3 || argc > 4) return usage(argv[0]);
    if (argc == 4) {
        char *end = NULL;
        errno = 0;
        rate = strtol(argv[3], &end, 10);
        if (errno || !end || *end || rate <= 0 || rate > 384000) {
            fprintf(stderr, "%s: bad rate '%s'\n", argv[0], argv[3]);
            return 2;
        }
    }
    if (refuse_early(argv[0], argv[1])) return 1;
    if (audio2alaw_file_encoder(argv[1], argv[2], (int)rate) != 0) {
        fflush(stdout);
        fprintf(stderr, "%s: cannot convert '%s'\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
