// The peer's buffer coders, behind functions of our own: its header declares
// names that libdevutil's declares with other signatures, so the two are
// kept in separate translation units.
#ifndef BENCH_AUDIO_SPANDSP_SIDE_H
#define BENCH_AUDIO_SPANDSP_SIDE_H

#include <cstdint>

struct PeerCoder;
PeerCoder *peer_new(bool alaw);
void peer_free(PeerCoder *c);
int peer_encode(PeerCoder *c, uint8_t *out, const int16_t *in, int n);
int peer_decode(PeerCoder *c, int16_t *out, const uint8_t *in, int n);

#endif
