/* Multi-reader ring buffer of variable-length units.
 *
 * One writer per ring buffer asks for a free region (ringbuffer_get_empty_buffer),
 * fills it and pushes it as the newest unit; any number of readers attach a
 * cursor by the ring buffer's key, take units (the newest, the one after the
 * last taken, or the current one again), read them in place and put them
 * back.  The bytes of a unit that a reader holds are never overwritten until
 * the unit is put back.  Every unit carries a sequence number (1, 2, ...,
 * wrapping from 2147483646 to 0), so a reader that fell behind notices the gap
 * (RB_ERR_NOT_READY) and resynchronises with ringbuffer_get_latest_unit.
 * All functions are thread-safe. */
#ifndef DEVUTIL_BUFFERS_RING_BUFFER_H
#define DEVUTIL_BUFFERS_RING_BUFFER_H

#include <stdint.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

#define RB_ERR_PARAM (-10086)     /* NULL pointer, zero length, slot index out of range */
#define RB_ERR_NO_NEW (-10087)    /* the cursor already holds the newest unit */
#define RB_ERR_NOT_READY (-10088) /* the wanted unit is not (or no longer) available */
#define RB_ERR_NO_SPACE (-10089)  /* the region does not fit now */
#define RB_ERR_DESTROYED (-10090) /* the ring buffer was destroyed */

typedef struct RINGBUFFER RINGBUFFER;

/* A reader's position; owned by the reader, filled by ringbuffer_attach. */
typedef struct RB_CURSOR {
    RINGBUFFER *rb;
    uint32_t seq;   /* sequence number of the unit last taken */
    uint16_t index; /* its slot */
} RB_CURSOR;

/* The writer's region: from ringbuffer_get_empty_buffer to ringbuffer_push_unit. */
typedef struct RB_BUFFER {
    uint8_t *addr;
    uint32_t len;
    uint32_t offset;
} RB_BUFFER;

/* A reader's view of one unit, valid until it is put back. */
typedef struct RB_UNIT {
    uint32_t len;
    uint8_t *addr;
    int32_t time;   /* wall-clock seconds when the unit was pushed */
    uint16_t index; /* its slot */
} RB_UNIT;

typedef void (*RB_CALLBACK)(void *arg);

/* A ring buffer named `key` with a zeroed data area of `size` bytes and
 * `count` unit slots (at most 65535).  NULL when size or count is 0, the key
 * is taken by a live ring buffer, or memory runs out. */
DEVUTIL_API RINGBUFFER *ringbuffer_create(int key, uint32_t size, uint32_t count);
/* Unlinks the ring buffer; its key can be created again at once.  Its memory
 * is freed now, or by the last ringbuffer_detach while cursors are attached
 * (their get calls then return RB_ERR_DESTROYED).  NULL is ignored.  Must not
 * race with the writer's own calls on the same ring buffer. */
DEVUTIL_API void ringbuffer_destroy(RINGBUFFER *rb);

/* Push callbacks run on the writer's thread after every push, newest
 * registration first, with the ring buffer's mutex held: they must not call
 * the same ring buffer.  Latest callbacks run on a reader's thread, outside
 * the mutex, when ringbuffer_get_latest_unit finds no unit.  Register returns
 * 0, or -1 for a NULL rb or cb, a cb already registered in that list, or no
 * memory; unregister returns 0, or -1 when cb is not registered. */
DEVUTIL_API int ringbuffer_register_push_cb(RINGBUFFER *rb, RB_CALLBACK cb, void *arg);
DEVUTIL_API int ringbuffer_unregister_push_cb(RINGBUFFER *rb, RB_CALLBACK cb);
DEVUTIL_API int ringbuffer_register_latest_cb(RINGBUFFER *rb, RB_CALLBACK cb, void *arg);
DEVUTIL_API int ringbuffer_unregister_latest_cb(RINGBUFFER *rb, RB_CALLBACK cb);

/* Finds room for a unit of `len` bytes right after the newest unit (wrapping
 * to the start once) that overlaps no unit a reader holds, and withdraws the
 * units whose bytes it covers.  0, RB_ERR_PARAM (NULL rb or out, len 0) or
 * RB_ERR_NO_SPACE.  The region is not reserved until it is pushed: one
 * writer per ring buffer. */
DEVUTIL_API int ringbuffer_get_empty_buffer(RINGBUFFER *rb, uint32_t len, RB_BUFFER *out);
/* Publishes the filled region as the newest unit.  NULL is ignored. */
DEVUTIL_API void ringbuffer_push_unit(RINGBUFFER *rb, const RB_BUFFER *unit);

/* 0, -1 when no live ring buffer has `key`, RB_ERR_PARAM for a NULL cursor. */
DEVUTIL_API int ringbuffer_attach(int key, RB_CURSOR *cursor);
DEVUTIL_API void ringbuffer_detach(RB_CURSOR *cursor);

/* Take a unit; every unit taken must be put back exactly once.
 * latest: 0, RB_ERR_PARAM, RB_ERR_NOT_READY (nothing pushed yet), RB_ERR_DESTROYED.
 * next: 0, RB_ERR_PARAM, RB_ERR_NO_NEW, RB_ERR_NOT_READY (units were lost:
 *       resynchronise with latest), RB_ERR_DESTROYED.
 * current: the cursor's unit again; 0, RB_ERR_PARAM, RB_ERR_NOT_READY, RB_ERR_DESTROYED. */
DEVUTIL_API int ringbuffer_get_latest_unit(RB_CURSOR *cursor, RB_UNIT *out);
DEVUTIL_API int ringbuffer_get_next_unit(RB_CURSOR *cursor, RB_UNIT *out);
DEVUTIL_API int ringbuffer_get_current_unit(RB_CURSOR *cursor, RB_UNIT *out);
/* 0, or RB_ERR_PARAM for NULL arguments or a slot index out of range. */
DEVUTIL_API int ringbuffer_put_unit(RB_CURSOR *cursor, const RB_UNIT *unit);

DEVUTIL_EXTERN_C_END

#endif
