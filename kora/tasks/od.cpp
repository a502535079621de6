// The object detection task family: fit the frame to the detector, run it,
// map model classes to the library's class codes, clamp, size-filter, thin
// overlapping boxes of class code 1 and let the person classification
// network check up to two pedestrians.
#include "kora/tasks/od.h"

#include <math.h>
#include <stdlib.h>

#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/image/image.h"
#include "kora/network/net_table.h"
#include "kora/network/network.h"
#include "kora/network/post.h"
#include "kora/tasks/family.h"
#include "kora/tasks/frame_fit.h"
#include "kora/tasks/state.h"

namespace {

constexpr const char kProc[] = "task_od_proc";
constexpr const char kPed[] = "task_ped_filter_proc";
constexpr unsigned kPclsNet = kora::net::kPedestrianCheck;
constexpr unsigned kPedChecked = 2;  // pedestrians classified per frame
constexpr int kPedCode = 0;
constexpr int kThinnedCode = 1;
constexpr float kThinIou = 0.45f;
constexpr float kPedRejectP = 0.7f;

// Decoder output: 50 YOLO_RESULT records (TaskState::od_out).
constexpr uint32_t kOutBytes = kora::net::kDetectorOutput;
static_assert(kOutBytes == YOLO_MAX_RESULTS * sizeof(YOLO_RESULT), "the table's detector output");
constexpr kora::FrameLimits kFrame = {24, 1920, 24, 1920};

// Built-in class table for detectors without a class map: row = network id
// 0..16, column c holds the model class that becomes kColumnCode[c]; -1
// never matches.  Columns are tried in kColumnOrder.
constexpr int kTableRows = 17, kColumns = 11;
constexpr int kColumnCode[kColumns] = {2, 0, 1, 1, 3, 4, 5, 9, 1, 1, 11};
constexpr int kColumnOrder[kColumns] = {2, 3, 8, 9, 1, 7, 0, 10, 4, 5, 6};
constexpr int8_t kClassTable[kTableRows][kColumns] = {
    {1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, 1, 2, -1, -1, -1, -1, -1, -1},
    {-1, 1, -1, 2, -1, 3, -1, -1, -1, -1, -1},
    {9, 6, 2, 3, -1, -1, 0, 4, 7, 8, 10},
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {21, 15, 6, 7, 22, -1, -1, -1, -1, -1, -1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The class code of model class r on network `net`, or -1 (no code: the
// record is skipped).
int class_code(const KORA_NET_DESC *desc, unsigned net, int r) {
    if (desc && desc->cls_map) {
        for (uint32_t k = 0; k < desc->cls_num; k++)
            if (desc->cls_map[2 * k] == r) return desc->cls_map[2 * k + 1];
        return -1;
    }
    if (net >= (unsigned)kTableRows) return -1;
    for (int c : kColumnOrder)
        if (kClassTable[net][c] != -1 && kClassTable[net][c] == r) return kColumnCode[c];
    return -1;
}

bool in01(float v) { return v >= 0.f && v <= 1.f; }

// Why the record cannot be run, or null.  Shared by the check and the
// proc, which direct callers reach without the check.
const char *param_error(const KORA_OD_PARAM *p) {
    if (!p) return "invalid param.";
    if (!p->objects || p->object_num == 0 || !p->in_buf.va) return "invalid io buffer.";
    if (!kora::frame_fits(p->in_buf, p->img_size, kFrame)) return "invalid od input image size.";
    const KORA_BOX &r = p->roi;
    if (r.xmax != 0.f && !(in01(r.xmin) && in01(r.ymin) && in01(r.xmax) && in01(r.ymax) &&
                           r.xmin < r.xmax && r.ymin < r.ymax))
        return "invalid od roi.";
    // The scale maps results from the region back into the frame; only a
    // finite positive one keeps them boxes inside 0..1.
    if (r.xmax != 0.f && !(p->roi_scale > 0.f && isfinite(p->roi_scale)))
        return "invalid od roi scale.";
    if (p->filter_num && (!p->min_sizes || !p->filter_classes)) return "invalid od size filter.";
    if (p->undistort_en && !p->undistort_skip && (!p->camera_matrix || !p->dist_coeffs))
        return "invalid od undistort param.";
    return nullptr;
}

// Intersection over union of two results, as the decoder computes it.
float task_od_calc_iou_xyxy(const KORA_BOX &a, const KORA_BOX &b) {
    if (kora::box_empty(a) || kora::box_empty(b)) {
        KORA_LOGE("Invalid box coordinates.");
        return 0.f;
    }
    return kora::iou_guarded(a, b);
}

// Keeps the first of every group of class-code-1 results that overlap by
// kThinIou or more; other results stay.  Order is kept.
void thin_overlaps(KORA_OBJECT *obj, uint16_t *num) {
    const unsigned n = *num < YOLO_MAX_RESULTS ? *num : YOLO_MAX_RESULTS;
    bool removed[YOLO_MAX_RESULTS] = {};  // results come from one decoder pass
    for (unsigned i = 0; i < n; i++) {
        if (obj[i].cls != kThinnedCode || removed[i]) continue;
        for (unsigned j = i + 1; j < n; j++)
            if (!removed[j] && obj[j].cls == obj[i].cls &&
                task_od_calc_iou_xyxy(obj[i].box, obj[j].box) >= kThinIou)
                removed[j] = true;
    }
    unsigned kept = 0;
    for (unsigned i = 0; i < n; i++)
        if (!removed[i]) obj[kept++] = obj[i];
    *num = (uint16_t)kept;
}

// Puts the pedestrian crop of `box` into the classifier's input `in`
// (geometry `g`), turned by `rotate` first unless it is KORA_ROTATE_NONE.
// 0 or -1 after an error message.
int ped_input(const KORA_OD_PARAM *p, const KORA_BOX &box, unsigned rotate, const KORA_BUFFER &in,
              const KORA_IMG_SIZE &g) {
    KORA_IMAGE frame = {p->in_buf.va, p->img_size.stride, p->img_size.width, p->img_size.height};
    KORA_IMAGE dst = {in.va, g.stride, g.width, g.height};
    if (rotate == KORA_ROTATE_NONE) {
        if (image_crop_and_resize(&frame, &box, &dst, KORA_RESIZE_BL) != 0) {
            KORA_LOGE_TAG(kPed, "resize cls_ped to pcls net input size failed.");
            return -1;
        }
        return 0;
    }
    const uint32_t cw = (uint32_t)((box.xmax - box.xmin) * (float)frame.width);
    const uint32_t ch = (uint32_t)((box.ymax - box.ymin) * (float)frame.height);
    // A scratch block of the family, kept for the next pedestrian.
    uint8_t *buf = kora::scratch_get(kora::task_state().od_ped, kora::nv12_bytes(ch, cw));
    if (!buf) {
        KORA_LOGE_TAG(kPed, "Alloc memory failed.");
        return -1;
    }
    KORA_IMAGE turned = {buf, even_up(ch), ch, cw};
    KORA_IMAGE in_geo = {in.va, g.width, g.width, g.height};
    // A crop that cannot be turned (an empty box, a turn the primitives do
    // not make) leaves the buffer unwritten: it must not be classified.
    const int r = image_crop_and_rotate(&frame, &box, &turned, (KORA_ROTATE_TYPE)rotate) == 0
                      ? img_resize_nn(&turned, &in_geo)
                      : -1;
    if (r != 0) {
        KORA_LOGE_TAG(kPed, "rotate cls_ped to pcls net input failed.");
        return -1;
    }
    return 0;
}

// Classifies the first two results of class code 0 with network 28 and
// clears `valid` of those it rejects.  0, or -1 after the first failure.
int task_ped_filter_proc(KORA_OD_PARAM *p) {
    if (p->object_num == 0) return 0;
    KORA_IMG_SIZE g;
    if (network_get_input_desc(kPclsNet, &g) != 0) {
        KORA_LOGI_TAG(kPed, "get pcls network input desc failed.");
        return -1;
    }
    KORA_BUFFER in;
    if (network_get_input(kPclsNet, &in) != 0) {
        KORA_LOGI_TAG(kPed, "get pcls network input failed.");
        return -1;
    }
    if (!kora_input_holds(g, g.stride, in, kPed)) return -1;
    unsigned classified = 0;
    for (unsigned i = 0; i < p->object_num && classified < kPedChecked; i++) {
        KORA_OBJECT &o = p->objects[i];
        if (o.cls != kPedCode) continue;
        if (ped_input(p, o.box, p->ped_rotate, in, g) != 0) return -1;
        kora_flush_cache(in.va, in.size);
        float s[4] = {};
        KORA_BUFFER out = {(uint8_t *)s, 0, sizeof s};
        if (network_forward(kPclsNet, &in, &out) != 0) {
            KORA_LOGE_TAG(kPed, "PCLS forward failed.");
            return -1;
        }
        int best = 0;
        for (int k = 1; k < 4; k++)
            if (s[k] > s[best]) best = k;
        float sum = 0.f;
        for (float v : s) sum = (float)(sum + exp((double)v));
        const float prob = (float)(exp((double)s[best]) / sum);
        o.valid = (best == 0 || (best == 1 && prob < kPedRejectP)) ? 1 : 0;
        classified++;
    }
    return 0;
}

int init() {
    kora::TaskState &st = kora::task_state();
    if (st.od_out) return 0;
    st.od_out = (uint8_t *)malloc(kOutBytes);
    if (!st.od_out) {
        KORA_LOGE_TAG("task_od_init", "malloc od output buffer failed.");
        return -1;
    }
    return 0;
}

void release() {
    kora::TaskState &st = kora::task_state();
    free(st.od_out);
    st.od_out = nullptr;
    kora::undistort_release(st.od_undistort);
    kora::scratch_release(st.od_roi);
    kora::scratch_release(st.od_ped);
}

}  // namespace

int kora::od::check(const KORA_OD_PARAM *p, const char *tag) {
    if (const char *why = param_error(p)) {
        KORA_LOGI_TAG(tag, "%s", why);
        return -1;
    }
    return 0;
}

// Logs under the exported proc's name, as every caller has seen it.
int kora::od::run(KORA_OD_PARAM *p) {
    kora::TaskState &st = kora::task_state();
    if (!st.od_out && init() != 0) {
        KORA_LOGE_TAG(kProc, "task od init failed.");
        return -1;
    }
    KORA_BUFFER out = {st.od_out, 0, kOutBytes};
    KORA_IMG_SIZE g;
    if (network_get_input_desc(p->net_id, &g) != 0) {
        KORA_LOGI_TAG(kProc, "get od network %d input desc failed.", (int)p->net_id);
        return -1;
    }

    const bool has_roi = p->roi.xmax != 0.f;
    const KoraFitUndistort lens = {p->undistort_mode, p->camera_matrix, p->dist_coeffs};
    KoraFitRequest fit = {p->net_id,
                          g,
                          p->in_buf,
                          p->img_size,
                          p->undistort_en && !p->undistort_skip ? &lens : nullptr,
                          has_roi ? &p->roi : nullptr,
                          kProc,
                          "get od network input info failed.",
                          &st.od_undistort,
                          &st.od_roi};
    KORA_BUFFER input;
    if (kora_fit_frame(&fit, &input) != 0) return -1;
    if (network_forward(p->net_id, &input, &out) != 0) {
        KORA_LOGI_TAG(kProc, "od forward failed.");
        return -1;
    }
    const unsigned n = out.size / sizeof(YOLO_RESULT);
    auto *res = (YOLO_RESULT *)st.od_out;
    if (has_roi) {
        const KORA_BOX &r = p->roi;
        const float k = p->roi_scale;
        for (unsigned j = 0; j < n; j++) {
            res[j].xmin = r.xmin + k * res[j].xmin;
            res[j].xmax = r.xmin + k * res[j].xmax;
            res[j].ymin = r.ymin + k * res[j].ymin;
            res[j].ymax = r.ymin + k * res[j].ymax;
        }
    }

    const unsigned capacity = p->object_num;
    const unsigned m = n < capacity ? n : capacity;
    const KORA_NET_DESC *desc = network_get_desc(p->net_id);
    p->object_num = 0;
    for (unsigned j = 0; j < m; j++) {
        const YOLO_RESULT &rec = res[j];
        if (rec.score < p->score_thresh) break;  // sorted by descending score
        const int code = class_code(desc, p->net_id, (int)rec.cls);
        if (code < 0) continue;
        KORA_OBJECT &o = p->objects[p->object_num];
        o.box = {kora::clamp01(rec.xmin), kora::clamp01(rec.ymin), kora::clamp01(rec.xmax),
                 kora::clamp01(rec.ymax)};
        o.score = rec.score;
        o.cls = code;
        o.valid = 1;
        p->object_num++;
        for (unsigned k = 0; k < p->filter_num; k++) {
            if (p->filter_classes[k] != (uint8_t)code) continue;
            if ((double)(o.box.xmax - o.box.xmin) < p->min_sizes[2 * k] ||
                (double)(o.box.ymax - o.box.ymin) < p->min_sizes[2 * k + 1])
                p->object_num--;
            break;
        }
    }
    thin_overlaps(p->objects, &p->object_num);

    if (network_get_load_status(kPclsNet) != 1) return 0;
    if (task_ped_filter_proc(p) != 0) {
        KORA_LOGI_TAG(kProc, "task_ped_filter_proc failed.");
        return -1;
    }
    return 0;
}

const kora::Family kora::kOdFamily = {"od", init, release};
const kora::TaskOps kora::kOdOps =
    kora::task_ops<KORA_OD_PARAM, kora::od::check, kora::od::run>("task_od_check");

extern "C" {

int task_od_init(void) { return init(); }

int task_od_deinit(void) {
    release();
    return 0;
}

int task_od_check(void *param) { return kora::od::check((const KORA_OD_PARAM *)param, __func__); }

int task_od_proc(void *param) {
    auto *p = (KORA_OD_PARAM *)param;
    if (kora::od::check(p, __func__) != 0) return -1;
    return kora::od::run(p);
}

}  // extern "C"
