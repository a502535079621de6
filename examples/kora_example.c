/* A camera application's use of libkora: start the engine, resize an NV12
 * frame with the library's bilinear scaler, stop the engine. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kora/core/kora.h"

int main(void) {
    enum { SW = 64, SH = 48, DW = 32, DH = 24 };
    uint8_t *src = malloc(SW * SH * 3 / 2);
    uint8_t *dst = malloc(DW * DH * 3 / 2);
    if (!src || !dst) return 1;
    /* A luma ramp and a flat chroma plane. */
    for (int y = 0; y < SH; ++y)
        for (int x = 0; x < SW; ++x) src[y * SW + x] = (uint8_t)(x * 4);
    memset(src + SW * SH, 128, SW * SH / 2);

    if (kora_ctx_init(0) != 0) {
        fprintf(stderr, "engine did not start\n");
        return 1;
    }
    KORA_IMAGE in = {src, SW, SW, SH};
    KORA_IMAGE out = {dst, DW, DW, DH};
    int rc = img_resize_bl(&in, &out);
    kora_ctx_deinit();
    if (rc != 0) {
        fprintf(stderr, "resize failed: %d\n", rc);
        return 1;
    }
    /* Halving a ramp of step 4 gives a ramp of step 8; chroma stays flat. */
    int ok = dst[DW * DH] == 128 && dst[5] > dst[4] && dst[DW - 1] > dst[0];
    printf("resized %dx%d -> %dx%d: first row %d %d ... %d, chroma %d\n", SW, SH, DW, DH, dst[0],
           dst[1], dst[DW - 1], dst[DW * DH]);
    free(src);
    free(dst);
    return ok ? 0 : 1;
}
