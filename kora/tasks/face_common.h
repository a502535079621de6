// Small pieces shared by the face tasks (detection with landmarks, face
// landmarks).  Internal to libkora; worker thread unless stated.
#ifndef KORA_TASKS_FACE_COMMON_H
#define KORA_TASKS_FACE_COMMON_H

#include <stdint.h>

#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/geometry/geometry.h"
#include "kora/geometry/head_pose.h"
#include "kora/image/image.h"
#include "kora/network/network.h"
#include "kora/tasks/fd_lm.h"

namespace kora_face {

// The shared rules the face tasks use (kora/core/rules.h).
using kora::clamp01;
using kora::nv12_bytes;
using kora::unused_size_holds;

// A frame in a buffer: the address set, width and height within [lo, hi],
// the stride at least the width, and the buffer holding nv12_bytes (with
// `size_unused`, a size of 0 counts as holding them).  Any thread.
inline bool frame_holds(const KORA_BUFFER &buf, const KORA_IMG_SIZE &s, uint32_t lo, uint32_t hi,
                        bool size_unused = false) {
    return kora::frame_holds(buf, s, kora::FrameLimits{lo, hi, lo, hi}, size_unused);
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
// face's yaw, pitch and roll, against the library's constant face model.
// When the pose cannot be estimated (width 0 or above 65535) the angles
// read 90, 90, 90 (pose unknown).  0 or -1.
inline int estimate_pose(const KORA_POINT_U16 *points, uint32_t width, KORA_FACE_INFO *face) {
    float angles[3];
    if (width == 0 || width > UINT16_MAX ||
        kora::estimate_head_pose(points, uint16_t(width), angles) != 0) {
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
