// Fitting a caller's NV12 frame to a network's input.  Internal; shared by
// the tasks that feed a frame to a network (object detection, and the face
// and person tasks).
//
// A frame of exactly the network's geometry (stride, width and height) is
// handed on as it is: no copy, and with a physical address the accelerator
// reads it in place.  A frame of another geometry is resized bilinearly into
// the runtime's shared input buffer.  Optionally, a frame of the network's
// geometry is corrected for lens distortion into the shared buffer, and a
// region of interest is cut from the fitted input and enlarged to the whole
// input.  Worker thread only: the shared input buffer and the correction
// table are parts of the engine's context, which the worker owns.
#ifndef KORA_TASKS_FRAME_FIT_H
#define KORA_TASKS_FRAME_FIT_H

#include <stdint.h>

#include "kora/core/records.h"
#include "kora/tasks/state.h"

// Lens correction of a frame of the network's geometry (see
// calc_mapping_table for the lens models and parameters).
struct KoraFitUndistort {
    uint8_t model;         // 0 pinhole with radial and tangential terms, else fisheye
    const double *camera;  // row-major 3 x 3 matrix; fx, cx, fy, cy are read
    const double *coeffs;  // four coefficients of the model
};

struct KoraFitRequest {
    unsigned net_id;
    KORA_IMG_SIZE net;                  // the network's input geometry
    KORA_BUFFER frame;                  // the caller's NV12 frame
    KORA_IMG_SIZE size;                 // its geometry
    const KoraFitUndistort *undistort;  // null: none; ignored unless size == net
    const KORA_BOX *roi;                // null: the whole frame; else 0 <= min < max <= 1
    const char *tag;                    // the calling function, for the messages
    const char *no_input;               // message when the shared input cannot be had
    kora::UndistortTable *table;        // the caller's correction table; with undistort
    kora::Scratch *roi_scratch;         // the caller's block for the region cut; with roi
};

// Fits req->frame and stores in *input the buffer to give network_forward:
// the caller's frame itself, or the shared input buffer (flushed for the
// accelerator) holding the fitted picture.  0, or -1 after an info message
// under req->tag: req->no_input, "calloc for undistort map failed.",
// "input image undistort correction failed.", "resize frame failed.",
// "malloc failed." or "roi of %ux%u pixels is empty.", or after the error
// "network input of %ux%u needs %llu bytes, its input buffer holds %u." when
// the runtime's shared input (width x height x 3 / 2 bytes) is too small for
// the frame that a resize writes into it or a region cut reads from it (a
// network geometry of odd width or height).  *input is written only on
// success.
//
// The caller has checked that the frame holds even_up(stride) x
// even_up(height) x 3 / 2 bytes, that the camera matrix and coefficients
// are there when correction is asked for, and that the region lies inside
// 0..1 with min < max.
//
// The correction table (req->table, the caller's part of the context) is
// computed for the network geometry, lens model, camera parameters and
// coefficients of the first corrected frame and kept; a frame that differs
// in any of them rebuilds it.  Corrected pixels whose
// source lies outside the frame are black; the chroma plane is corrected
// through the same table, read from the frame's chroma at stride x
// even_up(height) and written packed (at width x height) as the runtime's
// input of width x height x 3 / 2 bytes holds it.
int kora_fit_frame(const KoraFitRequest *req, KORA_BUFFER *input);

// Whether `in`, the runtime's shared input of a network of geometry `net`,
// holds the NV12 frame that an image function addresses in it: rows `pitch`
// bytes apart and the chroma plane at pitch x even_up(height), that is
// pitch x (even_up(height) + height / 2) bytes.  The runtime sizes the
// buffer for the network's own layout, width x height x 3 / 2 bytes, which
// is less for an odd height (a resize's rows of `stride`) or an odd width
// (crop_image's rows of even_up(width)); a board's descriptor may state
// either.  When it does not hold it, logs the error "network input of %ux%u
// needs %llu bytes, its input buffer holds %u." under `tag` and returns
// false, so that the caller refuses before the buffer is touched.
bool kora_input_holds(const KORA_IMG_SIZE &net, uint32_t pitch, const KORA_BUFFER &in,
                      const char *tag);

#endif
