// The vehicle attribute task family: thumbnails of vehicles, attributes of
// one vehicle image, and raw scores of prepared thumbnails, with network 35.
#include "kora/tasks/vtc.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/image/image.h"
#include "kora/network/net_table.h"
#include "kora/network/network.h"
#include "kora/tasks/family.h"
#include "kora/tasks/frame_fit.h"
#include "kora/tasks/person_step.h"

namespace {

constexpr unsigned kNetId = kora::net::kVehicleAttr;
static_assert(KORA_VTC_SCORES * 4 == kora::net::output_bytes(kNetId),
              "the table's vehicle attribute output");
constexpr const char kProc[] = "task_vtc_proc";

// Frees a heap block when it goes out of scope.
struct HeapBlock {
    void *p;
    ~HeapBlock() { free(p); }
};

constexpr kora::FrameLimits kVehicle = {8, 1920, 8, 1920},
                            kBackground = {1, UINT32_MAX, 1, UINT32_MAX};

// Index and value of the largest of v[0 .. n-1]: the first value starts as
// the best and only a strictly greater one replaces it.
void argmax(const float *v, int n, int base, int32_t *idx, float *score) {
    int best = 0;
    for (int k = 1; k < n; k++)
        if (v[k] > v[best]) best = k;
    *idx = best + base;
    *score = v[best];
}

// Runs network 35 on `in` into `scores`, which must receive exactly `n`
// floats.  0, or -1 after an info message under `tag`.
int run(const char *tag, KORA_BUFFER *in, float *scores, uint32_t n) {
    KORA_BUFFER out = {(uint8_t *)scores, 0, n * 4};
    if (network_forward(kNetId, in, &out) != 0) {
        KORA_LOGI_TAG(tag, "VTC forward failed.");
        return -1;
    }
    if (out.size != n * 4) {
        KORA_LOGI_TAG(tag, "vtc network gave %u bytes of scores, %u expected.", out.size, n * 4);
        return -1;
    }
    return 0;
}

// The network's geometry and input buffer.  0, or -1 after an info message.
int net_input(const char *tag, KORA_IMG_SIZE *g, KORA_BUFFER *in) {
    if (network_get_input_desc(kNetId, g) != 0) {
        KORA_LOGI_TAG(tag, "get vtc network input desc failed.");
        return -1;
    }
    if (network_get_input(kNetId, in) != 0) {
        KORA_LOGI_TAG(tag, "get vtc network input failed.");
        return -1;
    }
    return 0;
}

int get_vehicle_thumb(KORA_VTC_PARAM *p) {
    const char *tag = __func__;
    HeapBlock thumb = {malloc(KORA_VTC_THUMB_BYTES)};
    if (!thumb.p) {
        KORA_LOGI_TAG(tag, "malloc failed.");
        return -1;
    }
    const KORA_IMAGE bg = {p->bg_buf.va, p->bg_size.stride, p->bg_size.width, p->bg_size.height};
    KORA_IMAGE t = {(uint8_t *)thumb.p, KORA_VTC_THUMB_WIDTH, KORA_VTC_THUMB_WIDTH,
                    KORA_VTC_THUMB_HEIGHT};
    for (unsigned i = 0; i < p->vehicle_num; i++) {
        // Into the task's frame first, so that a failing vehicle leaves its
        // slot as it was.
        if (image_crop_and_resize_bl(&bg, &p->boxes[i], &t) != 0) {
            KORA_LOGI_TAG(tag, "resize vehicle thumb of kora ring size failed.");
            return -1;
        }
        memcpy(p->thumbs + (size_t)KORA_VTC_THUMB_SLOT * i, thumb.p, KORA_VTC_THUMB_BYTES);
    }
    return 0;
}

int one_vehicle(KORA_VTC_PARAM *p, bool extended) {
    const char *tag = extended ? "task_vtcbo_one_vehicle" : "task_vtc_one_vehicle";
    KORA_IMG_SIZE g;
    KORA_BUFFER in;
    if (net_input(tag, &g, &in) != 0) return -1;
    KORA_BUFFER input = in;
    if (kora::same_geometry(p->vehicle_size, g)) {
        // The image is the network's input as it is; ordinary memory is
        // copied by the runtime, accelerator memory read in place.
        input = {p->vehicle_buf.va, p->vehicle_buf.pa, in.size};
    } else {
        const KORA_IMAGE src = {p->vehicle_buf.va, p->vehicle_size.stride, p->vehicle_size.width,
                                p->vehicle_size.height};
        if (!kora_input_holds(g, g.stride, in, tag)) return -1;
        KORA_IMAGE dst = {in.va, g.stride, g.width, g.height};
        if (img_resize_nn(&src, &dst) != 0) {
            KORA_LOGI_TAG(tag, "Resize vehicle to vtc input size failed\xef\xbc\x81");
            return -1;
        }
        kora_flush_cache(in.va, in.size);
    }
    float s[KORA_VTCBO_SCORES];
    if (!extended) {
        if (run(tag, &input, s, KORA_VTC_SCORES) != 0) return -1;
        argmax(s, 6, 0, &p->attr_idx[0], &p->attr_score[0]);
        argmax(s + 6, 9, 0, &p->attr_idx[1], &p->attr_score[1]);
        return 0;
    }
    if (run(tag, &input, s, KORA_VTCBO_SCORES) != 0) return -1;
    argmax(s, 2, 1, &p->attr_idx[3], &p->attr_score[3]);
    argmax(s + 2, 6, 1, &p->attr_idx[0], &p->attr_score[0]);
    argmax(s + 8, 9, 1, &p->attr_idx[1], &p->attr_score[1]);
    argmax(s + 17, 73, 1, &p->attr_idx[2], &p->attr_score[2]);
    return 0;
}

// One prepared thumbnail: its first thumb_len bytes into the network input,
// the 15 scores into attr_out + 15 i.
int task_one_vehicle_attr(const KORA_VTC_PARAM *p, unsigned i) {
    const char *tag = __func__;
    if (!p->thumbs || p->thumb_len == 0 || !p->attr_out) {
        KORA_LOGE_TAG(tag, "NULL param!");
        return -1;
    }
    KORA_IMG_SIZE g;
    KORA_BUFFER in;
    if (net_input(tag, &g, &in) != 0) return -1;
    const uint32_t limit = in.size < KORA_VTC_THUMB_SLOT ? in.size : KORA_VTC_THUMB_SLOT;
    if (p->thumb_len > limit) {
        KORA_LOGI_TAG(tag, "thumb len %u is out of 1..%u bytes.", p->thumb_len, limit);
        return -1;
    }
    memcpy(in.va, p->thumbs + (size_t)KORA_VTC_THUMB_SLOT * i, p->thumb_len);
    kora_flush_cache(in.va, in.size);
    float s[KORA_VTC_SCORES];
    if (run(tag, &in, s, KORA_VTC_SCORES) != 0) return -1;
    memcpy(p->attr_out + (size_t)KORA_VTC_SCORES * i, s, sizeof s);
    return 0;
}

int task_attr_proc(KORA_VTC_PARAM *p) {
    for (unsigned i = 0; i < p->vehicle_num; i++)
        if (task_one_vehicle_attr(p, i) != 0) {
            KORA_LOGE_TAG(__func__, "kora do one vehicle attribute recognize failed!");
            return -1;
        }
    return 0;
}

int check(const KORA_VTC_PARAM *p, const char *tag) {
    if (!p) {
        KORA_LOGI_TAG(tag, "Invalid param!");
        return -1;
    }
    if (p->mode == TASK_VTC_ONE_VEHICLE || p->mode == TASK_VTCBO_ONE_VEHICLE) {
        const KORA_IMG_SIZE &s = p->vehicle_size;
        if (!p->vehicle_buf.va) {
            KORA_LOGI_TAG(tag, "Invalid thumb address!");
            return -1;
        }
        if (!kora::frame_fits(p->vehicle_buf, s, kVehicle)) {
            KORA_LOGI_TAG(tag, "Invalid vtc input image size!");
            return -1;
        }
    } else if (p->mode == TASK_VTC_ALL || p->mode == TASK_VTC_THUMB) {
        const KORA_IMG_SIZE &s = p->bg_size;
        if (!p->bg_buf.va) {
            KORA_LOGE_TAG(tag, "NULL bg address!");
            return -1;
        }
        if (!kora::frame_fits(p->bg_buf, s, kBackground)) {
            KORA_LOGE_TAG(tag, "Bg img size is invalid for task_vtc!");
            return -1;
        }
        if (p->vehicle_num == 0 || p->vehicle_num > KORA_VTC_MAX_VEHICLES) {
            KORA_LOGE_TAG(tag, "Invalid detected vehicle num!");
            return -1;
        }
        if (!p->thumbs) {
            KORA_LOGE_TAG(tag, "NULL kora ring vehicle thumb address!");
            return -1;
        }
        for (unsigned i = 0; i < p->vehicle_num; i++)
            if (!person_box_ok(p->boxes[i])) {
                KORA_LOGE_TAG(tag, "Invalid vehicle box %u.", i);
                return -1;
            }
    }
    return 0;
}

// The modes the check lets through but the task does not run; logged under
// the exported proc's name.  -1 for such a mode, else 0.
int refuse_mode(const KORA_VTC_PARAM *p) {
    if (p->mode > TASK_VTC_ATTR) {
        KORA_LOGI_TAG(kProc, "Unknow VTC task type!");
        return -1;
    }
    if (p->mode == TASK_VTC_ALL) {
        KORA_LOGE_TAG(kProc, "TASK_VTC_ALL mode is currently not support.");
        return -1;
    }
    return 0;
}

int run_mode(KORA_VTC_PARAM *p) {
    switch (p->mode) {
    case TASK_VTC_THUMB: return get_vehicle_thumb(p);
    case TASK_VTC_ONE_VEHICLE: return one_vehicle(p, false);
    case TASK_VTCBO_ONE_VEHICLE: return one_vehicle(p, true);
    default: return task_attr_proc(p);
    }
}

int run(KORA_VTC_PARAM *p) { return refuse_mode(p) != 0 ? -1 : run_mode(p); }

}  // namespace

// The family keeps no state.
const kora::Family kora::kVtcFamily = {"vtc", nullptr, nullptr};
const kora::TaskOps kora::kVtcOps = kora::task_ops<KORA_VTC_PARAM, check, run>("task_vtc_check");

extern "C" {

int task_vtc_init(void) { return 0; }

void task_vtc_deinit(void) {}

int task_vtc_check(void *param) { return check((const KORA_VTC_PARAM *)param, __func__); }

// Direct callers: the modes the task does not run are refused before the
// record's check, which logs under task_vtc_check as the proc has always
// logged it.
int task_vtc_proc(void *param) {
    auto *p = (KORA_VTC_PARAM *)param;
    if (!p) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    if (refuse_mode(p) != 0 || check(p, "task_vtc_check") != 0) return -1;
    return run_mode(p);
}

}  // extern "C"
