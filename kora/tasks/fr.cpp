// The face recognition task: per face the filters, the angle scores, a
// letterboxed face image, the anti-spoof check, alignment, quality grading
// and the 512-float feature; the whole chain with detection and landmarks
// in front of it; and one face image straight to a feature.
#include "kora/tasks/fr.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/geometry/align_internal.h"
#include "kora/geometry/geometry.h"
#include "kora/image/image.h"
#include "kora/network/network.h"
#include "kora/quality/quality.h"
#include "kora/network/net_table.h"
#include "kora/tasks/face_common.h"
#include "kora/tasks/family.h"
#include "kora/tasks/flm.h"
#include "kora/tasks/frame_fit.h"
#include "kora/tasks/od.h"
#include "kora/tasks/state.h"

namespace {

using kora_face::clamp01;
using kora_face::to_u32;

constexpr uint32_t kFeatureBytes = KORA_FACE_FEATURE_BYTES;
constexpr uint32_t kFasFloats = 3;
constexpr unsigned kDetectors[4] = {kora::net::kMot, kora::net::kDetector4,
                                    kora::net::kObjDetection, kora::net::kDetector16};
static_assert(KORA_NET_FR == kora::net::kFaceRecognition && KORA_NET_FAS == kora::net::kAntiSpoof &&
                  kFeatureBytes == kora::net::output_bytes(kora::net::kFaceRecognition),
              "the recognition networks of the network table");
constexpr const char kProc[] = "task_fr_proc";
constexpr kora::FrameLimits kFrame = {24, 1920, 24, 1080};
constexpr uint16_t kObjects = 50;
constexpr int kFaceCode = 2;
constexpr uint32_t kMaxImage = 4096;

uint32_t face_count(uint16_t n) { return std::min<uint32_t>(n, KORA_FR_MAX_FACES); }

uint64_t image_slot_bytes(const KORA_IMG_SIZE &s) { return kora::nv12_bytes(s); }

KORA_IMAGE frame_of(const KORA_FR_PARAM *p) {
    return KORA_IMAGE{p->frame_buf.va, p->frame_size.stride, p->frame_size.width,
                      p->frame_size.height};
}

bool loaded(unsigned net) { return network_get_load_status(net) == 1; }

// Unit length: each value times 1 / (|v| + 1e-6), in double.
void normalise(float *v) {
    double sum = 0.0;
    for (uint32_t i = 0; i < KORA_FACE_FEATURE_NUM; ++i) sum += double(v[i]) * double(v[i]);
    const double inv = 1.0 / (sqrt(sum) + 0.000001);
    for (uint32_t i = 0; i < KORA_FACE_FEATURE_NUM; ++i) v[i] = float(double(v[i]) * inv);
}

// The recognition network on a prepared input, into `feature` (2048
// bytes), normalised.  An output of another length is refused: the slot
// would hold stale values after it.
int forward_feature(KORA_BUFFER *input, float *feature) {
    KORA_BUFFER out{(uint8_t *)feature, 0, kFeatureBytes};
    if (network_forward(KORA_NET_FR, input, &out) != 0 || out.size != kFeatureBytes) return -1;
    normalise(feature);
    return 0;
}

int store_version(KORA_FR_PARAM *p, const char *tag) {
    const KORA_NET_DESC *d = network_get_desc(KORA_NET_FR);
    if (!d) {
        KORA_LOGE_TAG(tag, "Failed to get desc file for fr model.");
        return -1;
    }
    p->model_version = d->version;
    return 0;
}

// The alignment template at a network input's size.
void template_for(const KORA_IMG_SIZE &g, KORA_POINT_U16 *tpl) {
    fcr_template_to_points(g_dst_flm_norm, g.width, g.height, tpl);
}

// ---- TASK_FR_ONLY ---------------------------------------------------------

int task_fr_only_proc(KORA_FR_PARAM *p) {
    const char *tag = __func__;
    if (!loaded(KORA_NET_FR)) {
        KORA_LOGI("fr model not load.");
        return -1;
    }
    KORA_IMG_SIZE g;
    if (network_get_input_desc(KORA_NET_FR, &g) != 0) {
        KORA_LOGI("get fr network input desc failed.");
        return -1;
    }
    KORA_BUFFER input;
    if (p->face_correct) {
        if (network_get_input(KORA_NET_FR, &input) != 0) {
            KORA_LOGI("get fr network input info failed.");
            return -1;
        }
        if (!kora_input_holds(g, g.stride, input, tag)) return -1;
        KORA_IMAGE src = frame_of(p);
        KORA_IMAGE dst{input.va, g.stride, g.width, g.height};
        KORA_POINT_U16 tpl[5];
        template_for(g, tpl);
        if (fcr_face_correction(&src, &dst, p->faces[0].landmarks, tpl) != 0) {
            KORA_LOGI("face correct failed.");
            return -1;
        }
        kora_flush_cache(input.va, input.size);
    } else {
        // A face image of the network's geometry goes in as it is (in place
        // when it has a physical address); another is resized.
        KoraFitRequest fit{KORA_NET_FR, g,       p->frame_buf, p->frame_size,
                           nullptr,     nullptr, tag,          "get fr network input info failed.",
                           nullptr,     nullptr};
        if (kora_fit_frame(&fit, &input) != 0) return -1;
    }
    if (forward_feature(&input, (float *)p->feature_buf.va) != 0) {
        KORA_LOGI("FR forward failed.");
        return -1;
    }
    return store_version(p, tag);
}

// ---- TASK_FR_NO_DET ---------------------------------------------------------

// One face on its way through the chain.
struct FaceWork {
    KORA_BOX box;
    KORA_FACE_INFO face;
    KORA_FACE_QUALITY q;
    KORA_BOX out_box;
    KORA_POINT_U16 out_lm[5];
};

// |yaw| and |pitch| at most 20, and not a back face.
bool pass_angle_filter(const KORA_FACE_INFO &f) {
    if (!(fabsf(f.yaw) <= 20.0f && fabsf(f.pitch) <= 20.0f)) {
        KORA_LOGI_TAG("task_fr_get_flm_angle", "filted by angle %.2f %.2f %.2f.", f.yaw, f.pitch,
                      f.roll);
        return false;
    }
    if (f.fcls_score[0] > f.fcls_score[1]) {
        KORA_LOGI_TAG("task_fr_get_flm_angle", "filted by back face.");
        return false;
    }
    return true;
}

// Head pose of the record's landmarks on the face crop (the box grown by
// 2.5 %), against the library's constant face model.
bool pass_pose(const KORA_FR_PARAM *p, const FaceWork &w) {
    const float W = float(p->frame_size.width), H = float(p->frame_size.height);
    KORA_BOX e;
    bbox_expand(&w.box, &e, 0.025f, 0.025f);
    const uint32_t cw = to_u32((e.xmax - e.xmin) * W), ch = to_u32((e.ymax - e.ymin) * H);
    KORA_POINT_U16 pts[5];
    for (int j = 0; j < 5; ++j) {
        const float x = clamp01((float(w.face.landmarks[j].x) / W - e.xmin) / (e.xmax - e.xmin));
        const float y = clamp01((float(w.face.landmarks[j].y) / H - e.ymin) / (e.ymax - e.ymin));
        pts[j].x = kora_face::to_px(x * float(cw));
        pts[j].y = kora_face::to_px(y * float(ch));
    }
    float a[3];
    if (cw == 0 || cw > UINT16_MAX || kora::estimate_head_pose(pts, uint16_t(cw), a) != 0) {
        KORA_LOGI_TAG("task_fr_get_pose", "get head pose failed.");
        KORA_LOGI_TAG("task_fr_get_pose", "filted by angle calculated.");
        return false;
    }
    if (p->angle_filter && !(a[0] >= 60.0f && a[0] <= 110.0f && a[1] >= -30.0f && a[1] <= 30.0f)) {
        KORA_LOGI_TAG("task_fr_get_pose", "filted by angle calculated.");
        return false;
    }
    return true;
}

uint8_t angle_score(float angle) {
    const double r = double(fabsf(angle)) / 90.0;
    if (!(r <= 1.0)) return 0;  // beyond 90 degrees, or not a number
    return uint8_t(to_u32((1.0 - r) * 100.0));
}

// Resizes the w x h crop at (x0, y0) of the frame into the rw x rh block
// at (left, top) of face image `out` (Os stride, Oh rows), plane by plane;
// left and top are even so that the chroma pairs and rows stay aligned.
int letterbox_resize(const KORA_IMAGE &f, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                     uint8_t *out, const KORA_IMG_SIZE &o, uint32_t left, uint32_t top, uint32_t rw,
                     uint32_t rh) {
    const size_t fs = f.stride, os = o.stride;
    const uint8_t *luma = f.data + y0 * fs + x0;
    const uint8_t *chroma = f.data + fs * even_up(f.height) + (y0 / 2) * fs + (x0 & ~1u);
    uint8_t *oc = out + os * even_up(o.height);
    if (resize_bilinear_c1(luma, int(w), int(h), int(fs), out + top * os + left, int(rw), int(rh),
                           int(os)) != 0)
        return -1;
    return resize_bilinear_c2(chroma, int(w / 2), int(h / 2), int(fs), oc + (top / 2) * os + left,
                              int(rw / 2), int(rh / 2), int(os));
}

// Black luma and neutral chroma outside the rw x rh picture at (left, top).
void fill_bands(uint8_t *out, const KORA_IMG_SIZE &o, uint32_t left, uint32_t top, uint32_t rw,
                uint32_t rh) {
    const size_t os = o.stride;
    uint8_t *oc = out + os * even_up(o.height);
    const uint32_t ow = o.width, oh = o.height;
    for (uint32_t y = 0; y < oh; ++y) {
        uint8_t *row = out + y * os;
        if (y < top || y >= top + rh) {
            memset(row, 0, ow);
            continue;
        }
        memset(row, 0, left);
        memset(row + left + rw, 0, ow - left - rw);
    }
    // Chroma rows pair luma rows; a band edge inside a pair takes the
    // picture's chroma (written by the resize) or the band's.
    const uint32_t ctop = top / 2, crows = rh / 2, cleft = left, cw = (rw / 2) * 2;
    for (uint32_t y = 0; y < oh / 2; ++y) {
        uint8_t *row = oc + y * os;
        if (y < ctop || y >= ctop + crows) {
            memset(row, 128, ow & ~1u);
            continue;
        }
        memset(row, 128, cleft);
        if (cleft + cw < (ow & ~1u)) memset(row + cleft + cw, 128, (ow & ~1u) - cleft - cw);
    }
}

// Face image k: the face box grown by 20 %, widened (or heightened) to the
// image's shape where the frame allows.  What a box narrower than the image
// cannot get in width is taken off its height when the face still fits,
// else padded left and right; what a box as wide or wider cannot get in
// height is padded top and bottom.
int task_fr_get_output_img(const KORA_FR_PARAM *p, FaceWork &w, uint32_t k) {
    const KORA_IMG_SIZE &o = p->face_img_size;
    const float W = float(p->frame_size.width), H = float(p->frame_size.height);
    const float Ow = float(o.width), Oh = float(o.height);
    const KORA_BOX &f = w.box;
    KORA_BOX b;
    bbox_expand(&f, &b, 0.2f, 0.2f);
    const float bw = b.xmax - b.xmin, bh = b.ymax - b.ymin;
    const float pw = bw * W, ph = bh * H;
    if (!(pw >= 1.0f && ph >= 1.0f)) {  // a box outside the frame
        KORA_LOGE("resize face to output size failed.\n");
        return -1;
    }
    float x0 = b.xmin, x1 = b.xmax, y0 = b.ymin, y1 = b.ymax;
    uint32_t rw = o.width, rh = o.height, left = 0, top = 0;
    // Widens [lo, hi] of size s (normalised) by the factor k about itself,
    // limited to 0..1 by shifting.
    auto widen = [](float lo, float s, float k, float *a, float *z) {
        if (s * k > 1.0f) k = 1.0f / s;
        const float d = float((double(k) - 1.0) * 0.5) * s;
        float x = clamp01(lo - d), e = x + s + 2.0f * d;
        if (e > 1.0f) {
            e = 1.0f;
            x = 1.0f - s - 2.0f * d;
            if (x < 0.0f) x = 0.0f;
        }
        *a = x;
        *z = e;
    };
    // Crops less height, centred on the face, when that still holds the
    // face: [lo, hi] becomes n long.
    auto shorten = [](float flo, float fhi, float n, float *a, float *z) {
        float s = clamp01((flo + fhi - n) * 0.5f);
        float e = std::min(s + n, 1.0f);
        *a = std::max(e - n, 0.0f);
        *z = e;
    };
    if (pw * Oh < ph * Ow) {
        widen(b.xmin, bw, (ph * Ow) / (pw * Oh), &x0, &x1);
        const float cw = (x1 - x0) * W;
        rw = std::min<uint32_t>(to_u32(ceilf(Oh * cw / ph)), o.width);
        const uint32_t pad = o.width - rw;
        const float nh = bh * float(rw) / Ow;
        if (pad >= 1 && nh > f.ymax - f.ymin) {
            shorten(f.ymin, f.ymax, nh, &y0, &y1);
            rw = o.width;
        } else if (pad >= 1) {
            left = (pad / 2) & ~1u;
        }
    } else {
        widen(b.ymin, bh, (pw * Oh) / (ph * Ow), &y0, &y1);
        const float ch = (y1 - y0) * H;
        rh = std::min<uint32_t>(to_u32(ceilf(Ow * ch / pw)), o.height);
        top = ((o.height - rh) / 2) & ~1u;
    }
    if (rw == 0 || rh == 0) {
        KORA_LOGE("resize face to output size failed.\n");
        return -1;
    }
    const uint32_t cx = to_u32(W * x0), cy = to_u32(H * y0);
    uint32_t cw = to_u32((x1 - x0) * W), ch = to_u32((y1 - y0) * H);
    cw = std::min(cw, p->frame_size.width - std::min(cx, p->frame_size.width));
    ch = std::min(ch, p->frame_size.height - std::min(cy, p->frame_size.height));
    uint8_t *out = p->face_img_buf.va + size_t(k) * image_slot_bytes(o);
    const KORA_IMAGE frame = frame_of(p);
    if (cw < 2 || ch < 2 ||
        letterbox_resize(frame, cx, cy, cw, ch, out, o, left, top, rw, rh) != 0) {
        KORA_LOGE("resize face to output size failed.\n");
        return -1;
    }
    if (rw < o.width || rh < o.height) fill_bands(out, o, left, top, rw, rh);

    // The face in the image: normalised box and landmark pixels.
    const float sx = x1 - x0, sy = y1 - y0;
    auto map_x = [&](float x) { return (float(left) + x * float(rw)) / Ow; };
    auto map_y = [&](float y) { return (float(top) + y * float(rh)) / Oh; };
    w.out_box = KORA_BOX{map_x((f.xmin - x0) / sx), map_y((f.ymin - y0) / sy),
                         map_x((f.xmax - x0) / sx), map_y((f.ymax - y0) / sy)};
    for (int j = 0; j < 5; ++j) {
        const float lx = (float(w.face.landmarks[j].x) / W - x0) * (1.0f / sx) * float(rw);
        const float ly = (float(w.face.landmarks[j].y) / H - y0) * (1.0f / sy) * float(rh);
        w.out_lm[j].x = uint16_t(std::min<uint32_t>(left + to_u32(lx), UINT16_MAX));
        w.out_lm[j].y = uint16_t(std::min<uint32_t>(top + to_u32(ly), UINT16_MAX));
    }
    return 0;
}

// The anti-spoof network on the face grown by 2.7: true when its second
// output is above 0.75.  Every failure counts as a spoof.
bool task_fr_filte_fas(const KORA_FR_PARAM *p, const KORA_BOX &box) {
    KORA_IMG_SIZE g;
    if (network_get_input_desc(KORA_NET_FAS, &g) != 0) {
        KORA_LOGI("get fas network input desc failed.");
        return false;
    }
    KORA_BUFFER input;
    if (network_get_input(KORA_NET_FAS, &input) != 0) {
        KORA_LOGI("get fas model input failed.");
        return false;
    }
    if (!kora_input_holds(g, g.stride, input, __func__)) return false;
    KORA_LOGI("fas_face.stride is %d, fas_face.width is %d, fas_face.height is %d", int(g.stride),
              int(g.width), int(g.height));
    KORA_BOX f;
    fas_bbox_expand(&box, &f, 2.7f);
    KORA_LOGI("fas_box->xmin ymin xmax ymax is %f,%f,%f,%f", f.xmin, f.ymin, f.xmax, f.ymax);
    const KORA_IMAGE frame = frame_of(p);
    KORA_IMAGE dst{input.va, g.stride, g.width, g.height};
    if (image_crop_and_resize_bl(&frame, &f, &dst) != 0) {
        KORA_LOGI("resize face to FAS input size failed.");
        return false;
    }
    kora_flush_cache(input.va, input.size);
    float out[kFasFloats] = {0.0f, 0.0f, 0.0f};
    KORA_BUFFER o{(uint8_t *)out, 0, sizeof out};
    if (network_forward(KORA_NET_FAS, &input, &o) != 0) {
        KORA_LOGI("perform fas failed.");
        return false;
    }
    KORA_LOGI("fas_netout[1] is %f.\n", out[1]);
    return out[1] > 0.75f;
}

// Alignment, quality grading and the feature into `feature`.
int feature_of(const KORA_FR_PARAM *p, FaceWork &w, float *feature) {
    const char *tag = "task_fr_one_face";
    KORA_IMG_SIZE g;
    if (network_get_input_desc(KORA_NET_FR, &g) != 0) {
        KORA_LOGI_TAG(tag, "get fr network input desc failed.");
        return -1;
    }
    KORA_BUFFER input;
    if (network_get_input(KORA_NET_FR, &input) != 0) {
        KORA_LOGI_TAG(tag, "get fr input failed.");
        return -1;
    }
    if (!kora_input_holds(g, g.stride, input, tag)) return -1;
    KORA_POINT_U16 lm[5];
    memcpy(lm, w.face.landmarks, sizeof lm);
    KORA_POINT_U16 tpl[5];
    template_for(g, tpl);
    const KORA_IMAGE frame = frame_of(p);
    KORA_IMAGE dst{input.va, g.stride, g.width, g.height};
    if (fcr_face_correction(&frame, &dst, lm, tpl) != 0) {
        KORA_LOGI_TAG(tag, "face correct failed.");
        return -1;
    }
    const float W = float(p->frame_size.width), H = float(p->frame_size.height);
    const float angles[3] = {w.face.yaw, w.face.pitch, w.face.roll};
    // The grading reads packed rows: the luma plane is one of stride-wide
    // rows, of which the first `width` bytes are the picture.
    if (kora_iqa(p->frame_buf.va, 1, to_u32(fabsf((w.box.xmax - w.box.xmin) * W)),
                 to_u32(fabsf((w.box.ymax - w.box.ymin) * H)), p->frame_size.stride,
                 p->frame_size.height, lm, angles, &w.q) == -1)
        KORA_LOGI_TAG(tag, "get face score failed!");
    kora_flush_cache(input.va, input.size);
    if (forward_feature(&input, feature) != 0) {
        KORA_LOGI_TAG(tag, "get face feature failed.");
        return -1;
    }
    return 0;
}

// One face through the chain; true when it is kept.  Writes face image k
// and feature slot k (k = faces kept so far) on the way.
bool task_fr_one_face(const KORA_FR_PARAM *p, FaceWork &w, uint32_t k) {
    const float W = float(p->frame_size.width), H = float(p->frame_size.height);
    const float bw = (w.box.xmax - w.box.xmin) * W, bh = (w.box.ymax - w.box.ymin) * H;
    if (!(bw >= 24.0f && bw <= 1920.0f && bh >= 24.0f && bh <= 1080.0f)) return false;
    if ((p->angle_filter && !pass_angle_filter(w.face)) || !pass_pose(p, w)) {
        KORA_LOGE_TAG("task_fr_one_face", "task_fr_get_flm_angle error");
        return false;
    }
    w.q.yaw_score = angle_score(w.face.yaw);
    w.q.pitch_score = angle_score(w.face.pitch);
    w.q.roll_score = angle_score(w.face.roll);
    w.q.angle_score = uint8_t((unsigned(w.q.yaw_score) + unsigned(w.q.pitch_score)) / 2);
    if (p->face_img_buf.va && task_fr_get_output_img(p, w, k) != 0) {
        KORA_LOGE_TAG("task_fr_one_face", "get output face image failed.");
        return false;
    }
    float *feature = (float *)(p->feature_buf.va + size_t(k) * kFeatureBytes);
    if (p->fas_enable && !task_fr_filte_fas(p, w.box)) {
        w.q.fas_flag = 1;
        memset(feature, 0, kFeatureBytes);
        return true;
    }
    return feature_of(p, w, feature) == 0;
}

// The inputs of the recognition network, and of the anti-spoof network
// when it is asked for and loaded, must hold the NV12 picture the task
// writes into them (chroma at width x even_up(height)).  The runtime's
// buffer of width x height x 3 / 2 bytes is too small for a descriptor of
// odd height: a deployment error that fails the task (error message under
// `tag`) before anything is written.  The steps that use the inputs report
// their own failures to get them.
bool inputs_hold(const KORA_FR_PARAM *p, const char *tag) {
    for (unsigned net : {KORA_NET_FR, KORA_NET_FAS}) {
        if ((net == KORA_NET_FAS && !p->fas_enable) || !loaded(net)) continue;
        KORA_IMG_SIZE g;
        KORA_BUFFER in;
        if (network_get_input_desc(net, &g) != 0 || network_get_input(net, &in) != 0) continue;
        if (!kora_input_holds(g, g.stride, in, tag)) return false;
    }
    return true;
}

int task_fr_no_det_proc(KORA_FR_PARAM *p) {
    p->feature_mask = 0;
    if (!loaded(KORA_NET_FR)) {
        KORA_LOGI("fr model not load.");
        return -1;
    }
    if (!inputs_hold(p, __func__)) return -1;
    if (p->face_num == 0) return 0;
    const uint32_t n = face_count(p->face_num);
    uint32_t kept = 0;
    for (uint32_t j = 0; j < n; ++j) {
        FaceWork w;
        memset(&w, 0, sizeof w);
        w.box = p->boxes[j];
        w.face = p->faces[j];
        if (!task_fr_one_face(p, w, kept)) continue;
        p->boxes[kept] = w.box;
        p->faces[kept] = w.face;
        p->qualities[kept] = w.q;
        if (p->face_img_buf.va && p->out_boxes && p->out_faces) {
            p->out_boxes[kept] = w.out_box;
            memcpy(p->out_faces[kept].landmarks, w.out_lm, sizeof w.out_lm);
        }
        p->feature_mask = uint16_t(p->feature_mask | (1u << kept));
        ++kept;
    }
    if (store_version(p, __func__) != 0) return -1;
    p->face_num = uint16_t(kept);
    return 0;
}

// ---- TASK_FR_ALL ------------------------------------------------------------

// The frame on a 16:9 canvas (top-left, the rest 128), in the family's
// scratch block (kept for the next frame).  The canvas keeps the library's NV12 layout
// (chroma at stride x even_up(height)) for odd heights too.
uint8_t *make_canvas(const KORA_FR_PARAM *p, KORA_IMG_SIZE *cs) {
    const uint32_t W = p->frame_size.width, H = p->frame_size.height, S = p->frame_size.stride;
    uint32_t cw, ch;
    if (H * 16 < W * 9) {
        cw = W;
        ch = W * 9 / 16;
    } else {
        cw = H * 16 / 9;
        ch = H;
    }
    const uint32_t stride = std::max(cw, S);
    *cs = KORA_IMG_SIZE{stride, cw, ch};
    uint8_t *canvas = kora::scratch_get(kora::task_state().fr_canvas, image_slot_bytes(*cs));
    if (!canvas) {
        KORA_LOGE_TAG("task_fr_all", "in_buf malloc failed.");
        return nullptr;
    }
    KORA_IMAGE src{p->frame_buf.va, S, W, even_up(H)};
    KORA_IMAGE dst{canvas, stride, cw, even_up(ch)};
    if (img_padding(&src, &dst) != 0) {
        KORA_LOGE_TAG("task_fr_all", "img_padding error.");
        return nullptr;
    }
    // An odd frame height brought its buffer's spare row along.
    if (H & 1u) memset(canvas + size_t(H) * stride, 128, cw);
    return canvas;
}

int task_fr_all(KORA_FR_PARAM *p) {
    const char *tag = __func__;
    int det = -1;
    for (unsigned id : kDetectors)
        if (loaded(id)) {
            det = int(id);
            break;
        }
    if (det < 0) {
        KORA_LOGE("od model not load.");
        return -1;
    }
    if (!loaded(KORA_NET_FLM) || !loaded(KORA_NET_FR)) {
        KORA_LOGE("flm/fr model not load.");
        return -1;
    }
    if (!inputs_hold(p, tag)) return -1;
    const uint32_t W = p->frame_size.width, H = p->frame_size.height;
    KORA_BUFFER det_buf = p->frame_buf;
    KORA_IMG_SIZE det_size = p->frame_size;
    uint8_t *canvas = nullptr;
    if (uint64_t(W) * 9 != uint64_t(H) * 16) {
        canvas = make_canvas(p, &det_size);
        if (!canvas) return -1;
        det_buf = KORA_BUFFER{canvas, 0, uint32_t(image_slot_bytes(det_size))};
    }

    KORA_OBJECT objects[kObjects];
    memset(objects, 0, sizeof objects);
    KORA_OD_PARAM od;
    memset(&od, 0, sizeof od);
    od.net_id = uint32_t(det);
    od.score_thresh = p->od_thresh;
    od.objects = objects;
    od.object_num = kObjects;
    od.in_buf = det_buf;
    od.img_size = det_size;
    // The frame passed this task's check, and the canvas is made within
    // detection's limits: its run takes the record as checked.
    if (kora::od::run(&od) != 0) {
        KORA_LOGI("do object detect failed.");
        return -1;
    }
    KORA_BOX boxes[KORA_FR_MAX_FACES];
    KORA_FACE_INFO faces[KORA_FR_MAX_FACES];
    memset(faces, 0, sizeof faces);
    uint32_t n = 0;
    for (uint32_t i = 0; i < od.object_num && n < KORA_FR_MAX_FACES; ++i)
        if (objects[i].cls == kFaceCode) boxes[n++] = objects[i].box;
    n = std::min<uint32_t>(n, p->face_num);

    KORA_LOGE("flm_param %d, %d, %d", int(det_size.width), int(det_size.height),
              int(det_size.stride));
    KORA_FLM_PARAM flm;
    memset(&flm, 0, sizeof flm);
    flm.boxes = boxes;
    flm.faces = faces;
    flm.face_num = uint16_t(n);
    flm.frame_buf = det_buf;
    flm.frame_size = det_size;
    flm.flm_enable = 1;
    flm.rotate_type = KORA_ROTATE_NONE;  // the frame is upright
    flm.resize_mode = KORA_RESIZE_BL;
    if (n > 0 && kora::flm::run(&flm) != 0) {
        KORA_LOGI("do face landmark detect failed.");
        return -1;
    }
    const float sx = float(det_size.width) / float(W), sy = float(det_size.height) / float(H);
    for (uint32_t i = 0; i < flm.face_num; ++i) {
        KORA_BOX b = boxes[i];
        if (canvas) {
            b.xmin = clamp01(sx * b.xmin);
            b.xmax = clamp01(sx * b.xmax);
            b.ymin = clamp01(sy * b.ymin);
            b.ymax = clamp01(sy * b.ymax);
        }
        p->boxes[i] = b;
        p->faces[i] = faces[i];
    }
    p->face_num = flm.face_num;
    if (task_fr_no_det_proc(p) != 0) {
        KORA_LOGI_TAG(tag, "fr recognition all failed.");
        return -1;
    }
    return 0;
}

int init() {
    kora::TaskState &st = kora::task_state();
    if (st.fr_inited) {
        KORA_LOGI_TAG("task_fr_init", "task fr ctx already inited.");
        return 0;
    }
    if (hp_init() != 0) {
        KORA_LOGE_TAG("task_fr_init", "init hp failed.");
        return -1;
    }
    st.fr_inited = true;
    return 0;
}

void release() {
    kora::TaskState &st = kora::task_state();
    kora::scratch_release(st.fr_canvas);
    if (!st.fr_inited) {
        KORA_LOGI_TAG("task_fr_deinit", "task fr ctx already deinited.");
        return;
    }
    hp_free();
    st.fr_inited = false;
}

int check(const KORA_FR_PARAM *p, const char *tag) {
    if (!p) {
        KORA_LOGI_TAG(tag, "invalid param.");
        return -1;
    }
    if (p->fr_type > TASK_FR_ONLY) {
        KORA_LOGI_TAG(tag, "invalid fr task type.");
        return -1;
    }
    if (!p->frame_buf.va || !p->feature_buf.va) {
        KORA_LOGI_TAG(tag, "invalid in_buf/feature_buf address.");
        return -1;
    }
    if (!kora::frame_fits(p->frame_buf, p->frame_size, kFrame)) {
        KORA_LOGI_TAG(tag, "invalid fr input image size.");
        return -1;
    }
    if (p->fr_type == TASK_FR_ONLY) {
        if (p->feature_buf.size < kFeatureBytes) {
            KORA_LOGI_TAG(tag, "invalid feature buffer len for fr only task.");
            return -1;
        }
        if (p->face_correct && !p->faces) {
            KORA_LOGI_TAG(tag, "invalid face info for face correction.");
            return -1;
        }
        return 0;
    }
    if (!p->boxes || !p->faces || !p->qualities || p->face_num == 0) {
        KORA_LOGI_TAG(tag, "invalid bbox/socres/face_num.");
        return -1;
    }
    if (p->feature_buf.size < uint64_t(p->face_num) * kFeatureBytes) {
        KORA_LOGI_TAG(tag, "feature buf too small.");
        return -1;
    }
    if (p->face_img_buf.va) {
        const KORA_IMG_SIZE &o = p->face_img_size;
        if (o.width == 0 || o.height == 0 || o.width > kMaxImage || o.height > kMaxImage ||
            o.stride < o.width) {
            KORA_LOGI_TAG(tag, "Invalid output face image size.");
            return -1;
        }
        if (!kora_face::unused_size_holds(
                p->face_img_buf.size, uint64_t(face_count(p->face_num)) * image_slot_bytes(o))) {
            KORA_LOGI_TAG(tag, "face image buf too small.");
            return -1;
        }
    }
    return 0;
}

// Logs under the exported proc's name, as every caller has seen it.
int run(KORA_FR_PARAM *p) {
    if (!kora::task_state().fr_inited && init() != 0) {
        KORA_LOGE_TAG(kProc, "task fr init failed.");
        return -1;
    }
    switch (p->fr_type) {
    case TASK_FR_ALL: return task_fr_all(p);
    case TASK_FR_NO_DET: return task_fr_no_det_proc(p);
    default: return task_fr_only_proc(p);
    }
}

}  // namespace

const kora::Family kora::kFrFamily = {"fr", init, release};
const kora::TaskOps kora::kFrOps = kora::task_ops<KORA_FR_PARAM, check, run>("task_fr_check");

extern "C" {

int task_fr_init(void) { return init(); }

void task_fr_deinit(void) { release(); }

int task_fr_check(void *param) { return check((const KORA_FR_PARAM *)param, __func__); }

// Direct callers: the family is set up first, and the record's check logs
// under task_fr_check, as the proc has always logged it.
int task_fr_proc(void *param) {
    auto *p = (KORA_FR_PARAM *)param;
    if (!p) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    if (!kora::task_state().fr_inited && init() != 0) {
        KORA_LOGE("task fr init failed.");
        return -1;
    }
    if (p->fr_type > TASK_FR_ONLY) {
        KORA_LOGI("unknow fr task type.");
        return -1;
    }
    if (check(p, "task_fr_check") != 0) return -1;
    return run(p);
}

}  // extern "C"
