/* Plain records shared by the engine, the network runtime, the tasks and the
 * image primitives of libkora.  Whoever allocates a record owns it; no
 * function keeps a pointer into a caller's record after it returns.
 * Multi-byte fields are in the processor's native (little-endian) order. */
#ifndef KORA_CORE_RECORDS_H
#define KORA_CORE_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "kora/core/kora_export.h"

KORA_EXTERN_C_BEGIN

/* An image in memory: `stride` bytes from one row to the next. */
typedef struct KORA_IMAGE {
    uint8_t *data;
    uint32_t stride;
    uint32_t width;
    uint32_t height;
} KORA_IMAGE;

/* Geometry of an image whose bytes are passed separately: the last three
 * fields of KORA_IMAGE, in the same order.  Two sizes are the same geometry
 * only when all three fields match. */
typedef struct KORA_IMG_SIZE {
    uint32_t stride;
    uint32_t width;
    uint32_t height;
} KORA_IMG_SIZE;

/* Axis-aligned box; normalised to 0..1 of the frame's width (x) and height
 * (y) unless a function says otherwise. */
typedef struct KORA_BOX {
    float xmin;
    float ymin;
    float xmax;
    float ymax;
} KORA_BOX;

/* A point in pixels.  Five in a row are a face's landmarks: image-left eye,
 * image-right eye, nose tip, image-left mouth corner, image-right mouth
 * corner. */
typedef struct KORA_POINT_U16 {
    uint16_t x;
    uint16_t y;
} KORA_POINT_U16;

/* A block of memory given to or received from the network runtime.
 * `va` null means no buffer.  `pa` is the physical address when the block
 * lies in accelerator-visible memory, 0 for ordinary memory (which is then
 * copied before the accelerator reads it).  `size`: for an input the bytes
 * to use; for an output the capacity on entry and the bytes written on
 * return.  The 64-bit field aligns the record to 8 bytes, also inside the
 * task parameter records that embed it.
 *
 * In a task's parameter record, a buffer of which the task uses only `va`
 * (its record says so: the face images and snapshots of the face tasks, the
 * full frames of face detection and of the face landmark task) may leave
 * `size` 0: the caller has sized it for what the task reads or writes
 * there.  A non-zero `size` is its length, and a buffer too small for the
 * task is refused before anything is written. */
typedef struct KORA_BUFFER {
    uint8_t *va;
    uint64_t pa;
    uint32_t size;
} KORA_BUFFER;

/* One detection result.  `box` is normalised and clamped to 0..1; `valid` is
 * 1 for every object detection result and 0 for a pedestrian box that the
 * pedestrian filter rejected. */
typedef struct KORA_OBJECT {
    KORA_BOX box;
    float score;
    int32_t cls;
    uint8_t valid;
} KORA_OBJECT;

/* Feature vectors: a face feature is 512 floats, a person feature 1536. */
#define KORA_FACE_FEATURE_NUM 512
#define KORA_FACE_FEATURE_BYTES (KORA_FACE_FEATURE_NUM * 4)
#define KORA_PERSON_FEATURE_NUM 1536
#define KORA_PERSON_FEATURE_BYTES (KORA_PERSON_FEATURE_NUM * 4)

/* x for even x, x + 1 for odd x.  NV12 frames keep their chroma plane at
 * data + stride * even_up(height); a task's frame buffer holds at least
 * even_up(stride) * even_up(height) * 3 / 2 bytes. */
static inline uint32_t even_up(uint32_t x) { return x + (x & 1u); }

/* Layout checks that hold whatever the pointer size. */
#ifdef __cplusplus
#define KORA_STATIC_ASSERT(c, m) static_assert(c, m)
#define KORA_ALIGNOF(t) alignof(t)
#else
#define KORA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#define KORA_ALIGNOF(t) _Alignof(t)
#endif
KORA_STATIC_ASSERT(sizeof(KORA_IMG_SIZE) == 12, "KORA_IMG_SIZE is three u32");
KORA_STATIC_ASSERT(offsetof(KORA_IMAGE, width) - offsetof(KORA_IMAGE, stride) ==
                           offsetof(KORA_IMG_SIZE, width) &&
                       offsetof(KORA_IMAGE, height) - offsetof(KORA_IMAGE, stride) ==
                           offsetof(KORA_IMG_SIZE, height),
                   "KORA_IMG_SIZE fields follow KORA_IMAGE's order");
KORA_STATIC_ASSERT(sizeof(KORA_BOX) == 16, "KORA_BOX is four floats");
KORA_STATIC_ASSERT(sizeof(KORA_POINT_U16) == 4, "KORA_POINT_U16 is two u16");
KORA_STATIC_ASSERT(KORA_ALIGNOF(KORA_BUFFER) == 8, "KORA_BUFFER is 8-aligned");
KORA_STATIC_ASSERT(offsetof(KORA_BUFFER, pa) == 8, "pa sits at byte 8");
KORA_STATIC_ASSERT(offsetof(KORA_BUFFER, size) == 16 && sizeof(KORA_BUFFER) == 24,
                   "KORA_BUFFER is 24 bytes");
KORA_STATIC_ASSERT(offsetof(KORA_OBJECT, score) == 16 && offsetof(KORA_OBJECT, cls) == 20 &&
                       offsetof(KORA_OBJECT, valid) == 24 && sizeof(KORA_OBJECT) == 28,
                   "KORA_OBJECT layout");

KORA_EXTERN_C_END

#endif
