// Small pieces shared by the face tasks (detection with landmarks, face
// landmarks).  Internal to libkora; worker thread unless stated.
#ifndef KORA_TASKS_FACE_COMMON_H
#define KORA_TASKS_FACE_COMMON_H

#include <stdint.h>

#include "kora/core/log.h"
#include "kora/geometry/geometry.h"
#include "kora/image/image.h"
#include "kora/network/network.h"
#include "kora/tasks/fd_lm.h"

namespace kora_face {

// Bytes of an NV12 image of w x h pixels whose row pitch is even_up(w):
// the size of one packed face image or snapshot slot.
inline uint64_t nv12_bytes(uint32_t w, uint32_t h) {
    return uint64_t(even_up(w)) * even_up(h) * 3 / 2;
}

// Whether a buffer whose `size` the records leave unused holds `need`
// bytes: 0 means not given (the caller sized the buffer for the task), any
// other value is its length.
inline bool unused_size_holds(uint32_t size, uint64_t need) { return size == 0 || size >= need; }

// A frame in a buffer: the address set, width and height within
// [lo, hi], the stride at least the width, and the buffer holding
// even_up(stride) x even_up(height) x 3 / 2 bytes; with `size_unused`, a
// buffer size of 0 counts as holding them.  Any thread.
inline bool frame_holds(const KORA_BUFFER &buf, const KORA_IMG_SIZE &s, uint32_t lo,
                        uint32_t hi, bool size_unused = false) {
    if (!buf.va) return false;
    if (s.width < lo || s.width > hi || s.height < lo || s.height > hi) return false;
    if (s.stride < s.width) return false;
    const uint64_t need = uint64_t(even_up(s.stride)) * even_up(s.height) * 3 / 2;
    return size_unused ? unused_size_holds(buf.size, need) : buf.size >= need;
}

inline float clamp01(float v) {
    if (!(v > 0.0f)) return 0.0f;  // NaN too
    return v > 1.0f ? 1.0f : v;
}

// A pixel coordinate computed in float, truncated toward zero to 32 bits
// and stored in 16: a negative (or NaN) product gives 0, one beyond the
// 32-bit range saturates, instead of an undefined conversion.
inline uint32_t to_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967040.0f) return UINT32_MAX;
    return uint32_t(v);
}
inline uint32_t to_u32(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return uint32_t(v);
}
inline uint16_t to_px(float v) { return uint16_t(to_u32(v)); }

// The angles of a face whose pose is unknown or not to be trusted.
inline void pose_unknown(KORA_FACE_INFO *face) {
    face->yaw = 90.0f;
    face->pitch = 90.0f;
    face->roll = 90.0f;
}

// Head pose of five landmarks (pixels of an image `width` wide) into the
// face's yaw, pitch and roll.  The head pose model is shared by the face
// tasks and any of them may have released it; a failed estimate rebuilds
// it once and tries again.  When the pose still cannot be estimated the
// angles read 90, 90, 90 (pose unknown).  0 or -1.
inline int estimate_pose(const KORA_POINT_U16 *points, uint32_t width, KORA_FACE_INFO *face) {
    float angles[3];
    int r = -1;
    if (width > 0 && width <= UINT16_MAX) {
        r = hp_estimate_head_pose(points, uint16_t(width), angles);
        if (r != 0 && hp_init() == 0) r = hp_estimate_head_pose(points, uint16_t(width), angles);
    }
    if (r != 0) {
        pose_unknown(face);
        return -1;
    }
    face->yaw = angles[1];
    face->pitch = angles[0] - 90.0f;
    face->roll = angles[2];
    return 0;
}

}  // namespace kora_face

#endif
