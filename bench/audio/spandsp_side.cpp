/*
 * Forwards buffer coding to spandsp through a heap-allocated handle, which the caller gets from
 * peer_new and must hand back to peer_free.
 */
#include "spandsp_side.h"

#include <spandsp.h>

struct PeerCoder {
    g711_state_t *state;
};

PeerCoder *peer_new(bool alaw) {
    // Given a null state, g711_init allocates one, which peer_free releases.
    return new PeerCoder{g711_init(nullptr, alaw ? G711_ALAW : G711_ULAW)};
}

void peer_free(PeerCoder *c) {
    g711_free(c->state);
    delete c;
}

int peer_encode(PeerCoder *c, uint8_t *out, const int16_t *in, int n) {
    return g711_encode(c->state, out, in, n);
}

int peer_decode(PeerCoder *c, int16_t *out, const uint8_t *in, int n) {
    return g711_decode(c->state, out, in, n);
}
