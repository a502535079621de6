// Face detection with five landmarks: one detector network reports boxes,
// scores and landmarks; per accepted face the task fills the caller's
// arrays, optionally estimates the head pose and cuts a face image.
#include "kora/tasks/fd_lm.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/log.h"
#include "kora/geometry/align_internal.h"
#include "kora/geometry/geometry.h"
#include "kora/image/image.h"
#include "kora/network/network.h"
#include "kora/network/net_table.h"
#include "kora/tasks/face_common.h"
#include "kora/tasks/family.h"
#include "kora/tasks/frame_fit.h"
#include "kora/tasks/state.h"

namespace {

constexpr uint32_t kFaceFloats = 15;
constexpr uint32_t kFaceBytes = kFaceFloats * 4;
constexpr uint32_t kMaxFaces = 50;
constexpr uint32_t kOutBytes = kMaxFaces * kFaceBytes;  // 3000
static_assert(kOutBytes == kora::net::output_bytes(kora::net::kFaceDetection),
              "the table's face detector output");
constexpr int kFaceClass = 2;
constexpr const char kProc[] = "task_fd_lm_proc";
constexpr kora::FrameLimits kDetFrame = {24, 1920, 24, 1920};

// The checks that keep the task from writing outside the caller's arrays
// and buffers.  A capacity of 0 writes nothing into the arrays; any other
// needs them, and face images need a frame to cut from, a size, and room
// for `face_num` of them.  The sizes of the full frame and of the face
// image buffer are checked only when given (non-zero).  Shared by check
// (caller's thread) and proc, which other tasks call directly.
int check_outputs(const KORA_FD_LM_PARAM *p, const char *tag) {
    if (!p->objects) {
        KORA_LOGI_TAG(tag, "invalid io buffer.");
        return -1;
    }
    if (p->face_num == 0) return 0;
    if (!p->boxes || !p->faces) {
        KORA_LOGI_TAG(tag, "invalid io buffer.");
        return -1;
    }
    if (!p->face_img_buf.va) return 0;
    if (!kora_face::frame_holds(p->frame_buf, p->frame_size, 1, 65535, true)) {
        KORA_LOGI_TAG(tag, "invalid frame image size.");
        return -1;
    }
    const uint32_t w = p->face_img_size.width, h = p->face_img_size.height;
    if (w == 0 || h == 0 || w > 4096 || h > 4096) {
        KORA_LOGI_TAG(tag, "invalid face image size.");
        return -1;
    }
    const uint64_t need = uint64_t(p->face_num) * kora_face::nv12_bytes(w, h);
    if (!kora_face::unused_size_holds(p->face_img_buf.size, need)) {
        KORA_LOGI_TAG(tag, "face image buffer of %u bytes too small for %u faces.",
                      (unsigned)p->face_img_buf.size, (unsigned)p->face_num);
        return -1;
    }
    return 0;
}

// Face image i: aligned to the detector's template, or the face box grown
// by 2.5 % and scaled nearest-neighbour.  0 or -1 (logged).
int cut_face_image(const KORA_FD_LM_PARAM *p, const KORA_FACE_INFO &face, const KORA_BOX &box,
                   uint32_t i) {
    const uint32_t w = p->face_img_size.width, h = p->face_img_size.height;
    KORA_IMAGE frame{p->frame_buf.va, p->frame_size.stride, p->frame_size.width,
                     p->frame_size.height};
    KORA_IMAGE img{p->face_img_buf.va + size_t(i) * kora_face::nv12_bytes(w, h), w, w, h};
    if (p->face_correct) {
        KORA_POINT_U16 tpl[5];
        fcr_template_to_points(fd_lm_dst_norm, w, h, tpl);
        if (fcr_face_correction(&frame, &img, face.landmarks, tpl) != 0) {
            KORA_LOGI_TAG("task_fd_lm_proc", "face correct failed.");
            return -1;
        }
        return 0;
    }
    // The crop is taken through the frame's own stride and scaled in one
    // step; a crop the frame cannot give is refused before anything is
    // written.
    KORA_BOX grown;
    bbox_expand(&box, &grown, 0.025f, 0.025f);
    if (image_crop_and_resize_nn(&frame, &grown, &img) != 0) {
        KORA_LOGI_TAG("task_fd_lm_proc", "resize face to flm input size failed.");
        return -1;
    }
    return 0;
}

int init() {
    kora::TaskState &st = kora::task_state();
    if (st.fd_lm_out) return 0;
    st.fd_lm_out = (float *)malloc(kOutBytes);
    if (!st.fd_lm_out) {
        KORA_LOGE_TAG("task_fd_lm_init", "malloc fd_lm output buffer failed.");
        return -1;
    }
    if (hp_init() != 0) {
        KORA_LOGE_TAG("task_fd_lm_init", "init hp failed.");
        free(st.fd_lm_out);
        st.fd_lm_out = nullptr;
        return -1;
    }
    return 0;
}

void release() {
    kora::TaskState &st = kora::task_state();
    free(st.fd_lm_out);
    st.fd_lm_out = nullptr;
    hp_free();
}

// The detection frame: the resize reads all of it.
bool det_frame_ok(const KORA_FD_LM_PARAM *p, const char *tag) {
    if (kora::frame_holds(p->det_buf, p->det_size, kDetFrame)) return true;
    KORA_LOGI_TAG(tag, "invalid od input image size.");
    return false;
}

int check(const KORA_FD_LM_PARAM *p, const char *tag) {
    if (!p) {
        KORA_LOGI_TAG(tag, "invalid param.");
        return -1;
    }
    if (!p->objects || p->object_num == 0 || !p->det_buf.va) {
        KORA_LOGI_TAG(tag, "invalid io buffer.");
        return -1;
    }
    if (!det_frame_ok(p, tag)) return -1;
    return check_outputs(p, tag);
}

// Logs under the exported proc's name, as every caller has seen it.
int run(KORA_FD_LM_PARAM *p) {
    kora::TaskState &st = kora::task_state();
    if (!st.fd_lm_out && init() != 0) {
        KORA_LOGE_TAG(kProc, "task od init failed.");
        return -1;
    }
    KORA_IMG_SIZE geom;
    if (network_get_input_desc((unsigned)p->net_id, &geom) != 0) {
        KORA_LOGI_TAG(kProc, "get fd_lm network input desc failed.");
        return -1;
    }
    KoraFitRequest fit{(unsigned)p->net_id,
                       geom,
                       p->det_buf,
                       p->det_size,
                       nullptr,
                       nullptr,
                       kProc,
                       "get fd_lm network input failed.",
                       nullptr,
                       nullptr};
    KORA_BUFFER input;
    if (kora_fit_frame(&fit, &input) != 0) return -1;
    KORA_BUFFER out{(uint8_t *)st.fd_lm_out, 0, kOutBytes};
    if (network_forward((unsigned)p->net_id, &input, &out) != 0) {
        KORA_LOGI_TAG(kProc, "fd_lm forward failed.");
        return -1;
    }

    uint32_t n = out.size / kFaceBytes;
    if (n > p->face_num) n = p->face_num;
    p->object_num = 0;
    p->face_num = 0;
    const uint32_t fw = p->frame_size.width, fh = p->frame_size.height;
    for (uint32_t i = 0; i < n; ++i) {
        const float *rec = st.fd_lm_out + size_t(i) * kFaceFloats;
        // A NaN score fails the comparison and ends the list as well.
        if (!(rec[4] >= p->score_thresh)) break;
        KORA_FACE_INFO &face = p->faces[i];
        for (int j = 0; j < 5; ++j) {
            face.landmarks[j].x = kora_face::to_px(float(fw) * rec[5 + 2 * j]);
            face.landmarks[j].y = kora_face::to_px(float(fh) * rec[6 + 2 * j]);
        }
        KORA_BOX box{kora_face::clamp01(rec[0]), kora_face::clamp01(rec[1]),
                     kora_face::clamp01(rec[2]), kora_face::clamp01(rec[3])};
        KORA_OBJECT &obj = p->objects[p->object_num];
        obj.box = box;
        obj.score = rec[4];
        obj.cls = kFaceClass;
        p->boxes[i] = box;
        if (p->head_pose) kora_face::estimate_pose(face.landmarks, fw, &face);
        if (p->face_img_buf.va && cut_face_image(p, face, box, i) != 0) return -1;
        p->object_num++;
        p->face_num++;
    }
    return 0;
}

}  // namespace

const kora::Family kora::kFdLmFamily = {"fd_lm", init, release};
const kora::TaskOps kora::kFdLmOps =
    kora::task_ops<KORA_FD_LM_PARAM, check, run>("task_fd_lm_check");

extern "C" {

int task_fd_lm_init(void) { return init(); }

int task_fd_lm_deinit(void) {
    release();
    return 0;
}

int task_fd_lm_check(void *param) { return check((const KORA_FD_LM_PARAM *)param, __func__); }

// Direct callers: the output arrays, the face images and the detection
// frame are checked (object_num is not), after the family is set up.
int task_fd_lm_proc(void *param) {
    auto *p = (KORA_FD_LM_PARAM *)param;
    if (!p) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    if (!kora::task_state().fd_lm_out && init() != 0) {
        KORA_LOGE("task od init failed.");
        return -1;
    }
    if (check_outputs(p, __func__) != 0 || !det_frame_ok(p, __func__)) return -1;
    return run(p);
}

}  // extern "C"
