/* A camera application's use of libdevutil: turn one second of silent
 * 8000 Hz WAV audio into G.711 A-law, and check an all-week arming schedule. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devutil/devutil.h"

int main(void) {
    enum { RATE = 8000 };
    static int16_t pcm[RATE];
    void *wav = NULL;
    size_t wav_size = 0;
    if (wav_memory_write(&wav, &wav_size, pcm, RATE, 1 /* PCM */, 1, RATE, 16) != 0) {
        fprintf(stderr, "wav_memory_write failed\n");
        return 1;
    }
    int alaw_len = 0;
    uint8_t *alaw = audio2alaw_memory_encoder(wav, wav_size, RATE, &alaw_len);
    free(wav);
    if (!alaw) {
        fprintf(stderr, "A-law conversion failed\n");
        return 1;
    }
    int silent = alaw_len == RATE;
    for (int i = 0; i < alaw_len; ++i) silent &= alaw[i] == 0xD5;
    printf("%zu bytes of WAV -> %d bytes of A-law%s\n", wav_size, alaw_len,
           silent ? ", all silence (0xD5)" : "");
    free(alaw);

    /* Seven day slots of 338 bytes, Monday first; each armed all day. */
    static char text[7 * 338];
    for (int d = 0; d < 7; ++d) strcpy(text + d * 338, "[\"0000-2400\"]");
    ARMING_SCHEDULE schedule;
    if (transform_arming_schedule(text, &schedule) != 0) return 1;
    int remain = 0;
    int armed = check_arming_schedule_remain(&schedule, &remain);
    printf("armed now: %d, for %d more seconds\n", armed, remain);
    return silent && armed == 1 && remain > 0 ? 0 : 1;
}
