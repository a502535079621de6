/* Converts a WAV or MP3 file to raw G.711 A-law (one byte per sample, mono,
 * no header), as the camera's speaker path plays it.
 *
 *   alaw_convert INPUT OUTPUT [RATE]
 *
 * RATE is the output sample rate in Hz (default 8000).  Exit status 0 on
 * success, 1 when the conversion failed, 2 for bad arguments. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "devutil/devutil.h"

static int usage(const char *prog) {
    fprintf(stderr, "usage: %s INPUT OUTPUT [RATE]\n"
                    "  converts a WAV or MP3 file to raw A-law at RATE Hz (default 8000)\n",
            prog);
    return 2;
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
    if (audio2alaw_file_encoder(argv[1], argv[2], (int)rate) != 0) {
        fflush(stdout);
        fprintf(stderr, "%s: cannot convert '%s'\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
