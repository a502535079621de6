// The task families' part of the engine's context: their output buffers,
// object detection's lens correction table and the scratch buffers the
// families reuse from one task to the next.  Internal to libkora.
//
// Each member belongs to one family, which sets it up (init, or its first
// run) and releases it (release, the exported deinit); the engine's
// teardown releases every family (kora/core/registry.cpp), so nothing here
// outlives kora_ctx_deinit.  The engine's context (kora/core/context.h)
// holds the one TaskState; the families reach it through task_state().
// Worker thread only.
#ifndef KORA_TASKS_STATE_H
#define KORA_TASKS_STATE_H

#include <stddef.h>
#include <stdint.h>

namespace kora {

// A heap block that grows on demand and is kept for the next use.
struct Scratch {
    uint8_t *data;
    size_t size;
};

// At least `need` bytes of `s`, its old contents gone when it had to grow
// (a grown block is zeroed); null when the allocation failed, which leaves
// `s` empty.
uint8_t *scratch_get(Scratch &s, size_t need);
void scratch_release(Scratch &s);

// A lens correction table and what it was computed for (frame_fit.cpp).
struct UndistortTable {
    int16_t *map;  // width * height entries of (column, row)
    uint32_t width, height;
    uint8_t model;
    double camera[4];  // fx, cx, fy, cy: what calc_mapping_table reads
    double coeffs[4];
};
void undistort_release(UndistortTable &t);

struct TaskState {
    // Object detection (od.cpp).
    uint8_t *od_out;              // the decoder's 50 results (task_od_init)
    UndistortTable od_undistort;  // kept while frames keep their lens and geometry
    Scratch od_roi;               // a region cut from the input before it is enlarged
    Scratch od_ped;               // a pedestrian crop turned before it is classified
    // Face detection with landmarks (fd_lm.cpp).
    float *fd_lm_out;  // 50 records of 15 floats (task_fd_lm_init)
    // Face landmarks (flm.cpp).
    float *flm_out;    // the landmark network's output (task_flm_init)
    Scratch flm_turn;  // faces and snapshots turned upright
    // Face recognition (fr.cpp).
    bool fr_inited;     // task_fr_init ran
    Scratch fr_canvas;  // a frame placed on a 16:9 canvas
};

// The TaskState of the process's one context.  Defined by the engine
// (kora/core/context.cpp), which owns it.
TaskState &task_state();

// True when no member holds memory and no family counts as set up.
bool holds_nothing(const TaskState &s);

}  // namespace kora

#endif
