/* Sequence arithmetic of the ring buffer, shared with its tests. */
#ifndef DEVUTIL_BUFFERS_RING_BUFFER_INTERNAL_H
#define DEVUTIL_BUFFERS_RING_BUFFER_INTERNAL_H

#include <stdint.h>

/* Sequence numbers run 0..2147483646 and wrap to 0. */
static inline uint32_t rb_next_seq(uint32_t seq) { return (seq + 1u) % 0x7fffffffu; }

#endif
