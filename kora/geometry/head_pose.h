// Head pose for the tasks.  Internal to libkora.
#ifndef KORA_GEOMETRY_HEAD_POSE_H
#define KORA_GEOMETRY_HEAD_POSE_H

#include <stdint.h>

#include "kora/core/records.h"

namespace kora {

// hp_estimate_head_pose (geometry.h) against the library's constant face
// model: the same angles, but with no model to build or release first and
// a work area of its own, so it may run on any thread.  -1 (without a
// message) for a null argument or img_width 0, else 0.
int estimate_head_pose(const KORA_POINT_U16 *points, uint16_t img_width, float *angles);

}  // namespace kora

#endif
