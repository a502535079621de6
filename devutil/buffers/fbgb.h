/* Face background buffer: one process-wide pool of equal-sized units, each
 * tagged with a 64-bit frame id.  A producer takes a unit
 * (fbgb_get_buffer), fills it and publishes it (fbgb_put_buffer, which gives
 * it one reference); consumers fetch it by frame id (fbgb_get_unit) and
 * release it (fbgb_put_unit).  The least recently published free unit is
 * reused first.  The handle every call takes is the pool's address.  All
 * functions are thread-safe; consumers read a unit's data without the lock,
 * protected by its reference count. */
#ifndef DEVUTIL_BUFFERS_FBGB_H
#define DEVUTIL_BUFFERS_FBGB_H

#include <stdint.h>

#include "devutil/devutil_export.h"
#include "devutil/util/list.h"

DEVUTIL_EXTERN_C_BEGIN

typedef struct FBGB FBGB;

typedef struct FBGB_UNIT {
    uint64_t frame_id; /* 0: never used */
    uint8_t *data;     /* unit size bytes */
    uint32_t ref_cnt;
    struct list_head list;
} FBGB_UNIT;

/* Sets the pool up with `count` zeroed units of `size` bytes and returns its
 * handle; NULL for a zero argument, a pool that is initialised or still
 * attached ("face background buffer has init"), or no memory. */
DEVUTIL_API FBGB *fbgb_init(unsigned count, unsigned size);
/* Ends the pool; its memory is released now, or by the last fbgb_detach.
 * Any pointer other than the handle is ignored. */
DEVUTIL_API void fbgb_destroy(FBGB *h);
/* The handle when the pool is initialised (one more attached user), else NULL.
 * At most 255 users are attached at once; further attaches return NULL. */
DEVUTIL_API FBGB *fbgb_attach(void);
DEVUTIL_API void fbgb_detach(FBGB *h);

/* Producer: a free unit taken for frame_id (the unit that already has this
 * frame id, else the least recently published free one), or NULL when none
 * is free or the frame id is still referenced (with a report of the units). */
DEVUTIL_API FBGB_UNIT *fbgb_get_buffer(FBGB *h, uint64_t frame_id);
/* Producer: publishes a filled unit with one reference.  0; 1 when h is not
 * the pool, the unit is NULL, or it is not a unit taken from this pool. */
DEVUTIL_API int fbgb_put_buffer(FBGB *h, FBGB_UNIT *unit);
/* Consumer: the published unit of frame_id with one more reference, or NULL
 * (always for frame_id 0, which no frame carries). */
DEVUTIL_API FBGB_UNIT *fbgb_get_unit(FBGB *h, uint64_t frame_id);
/* Consumer: one reference less on every published unit of frame_id. */
DEVUTIL_API void fbgb_put_unit(FBGB *h, uint64_t frame_id);

/* Print the frame id asked for and, with a handle, every unit's frame id and
 * reference count; fbgb_ubus_print prints the unit lines only. */
DEVUTIL_API void fbgb_debug(FBGB *h, uint64_t frame_id);
DEVUTIL_API void fbgb_ubus_print(void);

DEVUTIL_EXTERN_C_END

#endif
