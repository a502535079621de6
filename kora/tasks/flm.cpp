// The face landmark task: per face found by a detector, the two face
// classifiers, the landmark network with its five key points, head pose,
// the landmarks in frame pixels and a face snapshot.  Faces that fail are
// dropped; the others keep their order.
#include "kora/tasks/flm.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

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

using kora_face::to_u32;

// With two extra values per point, the 98 points up to number 97 take 98 * 4 * 4 = 1568 of these
// bytes. Three extras would take 98 * 5 * 4 = 1960, which is why kMaxExtra stops at 2.
constexpr uint32_t kFlmOutBytes = 1572;  // 393 floats
constexpr uint32_t kClsOutBytes = 8;
// Point numbers in the landmark output, not float offsets: each point takes 2 + lm_extra floats,
// so point 96 starts at float 192 without extras and at 384 with two. The order is that of
// landmarks[0..4]. A larger number here also needs a larger size test in run_flm, which counts up
// to 97.
constexpr int kKeyPoints[5] = {96, 97, 54, 76, 82};
constexpr int kMaxExtra = 2;
constexpr float kMargin = 0.025f;

static_assert(kFlmOutBytes == kora::net::output_bytes(kora::net::kFaceLandmark) &&
                  kClsOutBytes == kora::net::output_bytes(kora::net::kFaceClass),
              "the table's landmark and classifier outputs");
constexpr const char kProc[] = "task_flm_proc";

// The landmark network's output (TaskState::flm_out); its presence marks
// the family set up.
float *flm_out() { return kora::task_state().flm_out; }

// What one task_flm_proc call keeps for its faces.
struct FlmCall {
    // The record and frame stay the same for the whole call; run sets the three pointers below
    // anew before each face.
    const KORA_FLM_PARAM *p;
    KORA_IMAGE frame;
    uint8_t *snap;    // the current kept face's snapshot slot, or null
    uint32_t *w_out;  // its entries of snap_w_out / snap_h_out, or null
    uint32_t *h_out;
};

// The buffer check, the slot spacing in run and the limit in snap_fits all take this one value, so
// a snapshot that fits its slot also stays inside the checked buffer.
uint64_t snap_slot_bytes(const KORA_IMG_SIZE &s) { return kora::nv12_bytes(s); }

bool box_inside(const KORA_BOX &b) { return kora::box_in_frame(b); }

// Record-wide refusals shared by check and proc (which other tasks call
// directly): landmark values the output buffer cannot hold, and snapshots
// that would not fit their slots or their buffer.
int check_record(const KORA_FLM_PARAM *p, const char *tag) {
    // This bound keeps the stride of 2 + lm_extra floats at 4 or less, so the indexing in
    // read_key_points and pose_and_confidence stays inside flm_out.
    if (p->lm_extra > kMaxExtra) {
        KORA_LOGI_TAG(tag, "invalid lm_extra %u.", (unsigned)p->lm_extra);
        return -1;
    }
    if (p->snap_buf.va) {
        const KORA_IMG_SIZE &s = p->snap_size;
        if (s.width == 0 || s.height == 0 || s.width > 4096 || s.height > 4096 ||
            s.stride < s.width) {
            KORA_LOGI_TAG(tag, "invalid snapshot size.");
            return -1;
        }
        // The product is formed in 64 bits: a 4096 x 4096 slot is 25165824 bytes, so 171 faces
        // already pass the 32-bit range. A buffer size of 0 is taken as sized by the caller.
        if (!kora_face::unused_size_holds(p->snap_buf.size,
                                          uint64_t(p->face_num) * snap_slot_bytes(s))) {
            KORA_LOGI_TAG(tag, "snapshot buffer of %u bytes too small for %u faces.",
                          (unsigned)p->snap_buf.size, (unsigned)p->face_num);
            return -1;
        }
    }
    return 0;
}

// Runs a network on an input that is already prepared and flushed.
int forward(unsigned net, KORA_BUFFER *input, void *out, uint32_t cap, uint32_t *got) {
    // The size field goes in as the capacity and is read back after the call as the length
    // delivered. On failure the caller's `got` keeps its old value.
    KORA_BUFFER o{(uint8_t *)out, 0, cap};
    if (network_forward(net, input, &o) != 0) return -1;
    *got = o.size;
    return 0;
}

// The network's input buffer filled by `fill` (which writes into an image
// of the network's geometry) and flushed.  Returns 0, or the step that
// failed: 1 geometry, 2 input buffer, 3 fill, 4 an input buffer too small
// for the image (logged under `tag`, see kora_input_holds).
template <typename Fill>
int prepare_input(unsigned net, KORA_IMG_SIZE *geom, KORA_BUFFER *input, const char *tag,
                  Fill fill) {
    if (network_get_input_desc(net, geom) != 0) return 1;
    if (network_get_input(net, input) != 0) return 2;
    // Tested before `fill` runs, since `fill` writes the whole image through a bare pointer. The
    // reason is logged inside, so callers print messages only for steps 1 to 3.
    if (!kora_input_holds(*geom, geom->stride, *input, tag)) return 4;
    KORA_IMAGE dst{input->va, geom->stride, geom->width, geom->height};
    if (fill(dst) != 0) return 3;
    // The flush has to come after the last write by the processor, or the accelerator could read
    // old memory instead of the new picture.
    kora_flush_cache(input->va, input->size);
    return 0;
}

// The five key points of the landmark output, each clamped to 0..1.
struct KeyPoints {
    float x[5];
    float y[5];
};

// Reads what the last run_flm left in flm_out, so it may be called only after that succeeded and
// before the next face. The results are fractions of the crop the network saw, not of the frame.
KeyPoints read_key_points(const KORA_FLM_PARAM *p) {
    const int k = 2 + p->lm_extra;
    KeyPoints kp;
    for (int j = 0; j < 5; ++j) {
        kp.x[j] = kora_face::clamp01(flm_out()[kKeyPoints[j] * k]);
        kp.y[j] = kora_face::clamp01(flm_out()[kKeyPoints[j] * k + 1]);
    }
    return kp;
}

// Head pose on the crop that was fed to the network (cw x ch pixels), then
// the confidence test: the mean of the key points' extra values outside
// [lm_conf_min, lm_conf_max] marks the landmarks unreliable (angles 90).
void pose_and_confidence(const KORA_FLM_PARAM *p, const KeyPoints &kp, uint32_t cw, uint32_t ch,
                         KORA_FACE_INFO *face) {
    // The points are scaled to the crop's size in frame pixels rather than to the network's input
    // size, so stretching to fit the input does not distort the face's proportions. The result of
    // estimate_pose can be ignored because it sets the angles to 90 itself when it fails, as with
    // a crop width of 0.
    KORA_POINT_U16 pts[5];
    for (int j = 0; j < 5; ++j) {
        pts[j].x = kora_face::to_px(float(cw) * kp.x[j]);
        pts[j].y = kora_face::to_px(float(ch) * kp.y[j]);
    }
    kora_face::estimate_pose(pts, cw, face);
    // The test is off unless the maximum exceeds the minimum, so leaving both limits at 0 disables
    // it.
    if (p->lm_extra != 0 && p->lm_conf_max > p->lm_conf_min) {
        const int k = 2 + p->lm_extra;
        double sum = 0.0;
        for (int j = 0; j < 5; ++j)
            for (int e = 0; e < p->lm_extra; ++e) sum += flm_out()[kKeyPoints[j] * k + 2 + e];
        const double mean = sum / (5.0 * p->lm_extra);
        // Both limits are inclusive, and the negated form also catches a NaN mean. With two extras
        // the mean is over 10 values. Only the angles are replaced; the landmarks are still
        // reported and the face is kept.
        if (!(mean >= p->lm_conf_min && mean <= p->lm_conf_max)) kora_face::pose_unknown(face);
    }
}

// A point (px, py) of a normalised box, in pixels of a w x h frame.
KORA_POINT_U16 box_point(const KORA_BOX &b, float px, float py, uint32_t w, uint32_t h) {
    // A box from 0.25 to 0.75 with px 0.5 on a 1920 wide frame gives (0.25 + 0.5 * 0.5) * 1920 =
    // 960. A product below 0 becomes 0; there is no upper limit at the frame's edge.
    KORA_POINT_U16 r;
    r.x = kora_face::to_px((b.xmin + (b.xmax - b.xmin) * px) * float(w));
    r.y = kora_face::to_px((b.ymin + (b.ymax - b.ymin) * py) * float(h));
    return r;
}

// The landmark network on a prepared input: forward into the zeroed
// output buffer, which must then hold the key points.
int run_flm(const KORA_FLM_PARAM *p, KORA_BUFFER *input, const char *tag) {
    // Clearing first means a short output cannot leave the previous face's points to be read as
    // this one's.
    memset(flm_out(), 0, kFlmOutBytes);
    uint32_t got = 0;
    if (forward(KORA_NET_FLM, input, flm_out(), kFlmOutBytes, &got) != 0) {
        KORA_LOGI_TAG(tag, "FLM forward failed.");
        return -1;
    }
    // Point 97 is the last key point the task reads; an output that ends
    // before it would leave zeros where landmarks belong.
    const uint32_t need = (97u + 1u) * (2u + p->lm_extra) * 4u;
    // The need is 784, 1176 or 1568 bytes for 0, 1 or 2 extras. The second condition holds the
    // reads inside the buffer even if lm_extra was never checked.
    if (got < need || need > kFlmOutBytes) {
        KORA_LOGI_TAG(tag, "FLM output of %u bytes holds no key points.", (unsigned)got);
        return -1;
    }
    return 0;
}

// Snapshots need somewhere to report their size.
bool snap_outputs_given(const FlmCall &c, const char *tag) {
    // Both pointers are written without a further test once the snapshot is done, so a missing one
    // has to end the face here.
    if (c.w_out && c.h_out) return true;
    KORA_LOGI_TAG(tag, "snapshot requested without snap_w_out or snap_h_out.");
    return false;
}

// A snapshot of sw x sh must fit its slot.
bool snap_fits(const FlmCall &c, uint32_t sw, uint32_t sh, const char *tag) {
    // Needed even though the size is first limited to snap_size, because rescale_size_below_thresh
    // rounds the width up. A 400 x 400 crop limited to 100 x 100 becomes 112 x 100, or 16800
    // bytes, which a slot of stride 100 (15000 bytes) cannot take, and the face is dropped.
    if (sw > 0 && sh > 0 && kora_face::nv12_bytes(sw, sh) <= snap_slot_bytes(c.p->snap_size))
        return true;
    KORA_LOGI_TAG(tag, "snapshot of %ux%u does not fit its slot.", (unsigned)sw, (unsigned)sh);
    return false;
}

// Turns a fraction of the snapshot into a pixel, holding it within 0..size so that a box reaching
// past the crop ends at the snapshot's edge. 0.25 of 112 gives 28; NaN gives 0.
uint16_t scaled(double v, uint32_t size) {
    if (!(v > 0.0)) v = 0.0;
    if (v > 1.0) v = 1.0;
    return uint16_t(to_u32(v * double(size)));
}

// Handles one face without turning it: classifiers, then landmarks and pose, then the snapshot,
// each stage optional and the later ones using the earlier results. Any failure returns -1 at once
// and run drops the face, so fields already written to `face` have no meaning then.
int task_flm_correct_one_face(FlmCall &c, const KORA_BOX &box, KORA_FACE_INFO *face) {
    const KORA_FLM_PARAM *p = c.p;
    const uint32_t W = c.frame.width, H = c.frame.height;
    const char *tag = __func__;

    // Both classifiers look at this slightly enlarged box; the landmark network gets a differently
    // shaped one further down.
    KORA_BOX q;
    bbox_expand(&box, &q, kMargin, kMargin);
    KORA_IMG_SIZE fcls_geom{0, 0, 0};
    KORA_BUFFER fcls_input{nullptr, 0, 0};
    // Guards the reuse of the first classifier's input: without that run, fcls_geom and fcls_input
    // are still empty.
    bool fcls_ran = false;
    if (p->fcls_enable) {
        int r = prepare_input(KORA_NET_FCLS, &fcls_geom, &fcls_input, tag, [&](KORA_IMAGE &dst) {
            return image_crop_and_resize(&c.frame, &q, &dst, p->resize_mode);
        });
        if (r == 1) KORA_LOGI_TAG(tag, "get fcls network input desc failed.");
        if (r == 2) KORA_LOGI_TAG(tag, "get fcls network input failed.");
        if (r == 3) KORA_LOGI_TAG(tag, "resize face to face class input size failed.");
        // Also covers result 4, whose message is already logged.
        if (r != 0) return -1;
        float s[2] = {0.0f, 0.0f};
        uint32_t got = 0;
        // An output shorter than both scores counts as a failure, so a zero from the initialiser
        // is never reported as a score.
        if (forward(KORA_NET_FCLS, &fcls_input, s, kClsOutBytes, &got) != 0 || got < kClsOutBytes) {
            KORA_LOGI_TAG(tag, "FCLS forward failed.");
            return -1;
        }
        face->fcls_score[0] = s[0];
        face->fcls_score[1] = s[1];
        fcls_ran = true;
    }
    if (p->fmcls_enable) {
        KORA_IMG_SIZE g;
        if (network_get_input_desc(KORA_NET_FMCLS, &g) != 0) {
            KORA_LOGI_TAG(tag, "get fmcls network input desc failed.");
            return -1;
        }
        KORA_BUFFER input;
        // Both classifiers read the same face crop; with equal geometries
        // the prepared input of network 21 serves network 22 as it is.
        if (fcls_ran && kora::same_geometry(g, fcls_geom)) {
            input = fcls_input;
        } else {
            if (network_get_input(KORA_NET_FMCLS, &input) != 0) {
                KORA_LOGI_TAG(tag, "get fmcls network input failed.");
                return -1;
            }
            // Same order as in prepare_input: size test, crop, flush.
            if (!kora_input_holds(g, g.stride, input, tag)) return -1;
            KORA_IMAGE dst{input.va, g.stride, g.width, g.height};
            if (image_crop_and_resize(&c.frame, &q, &dst, p->resize_mode) != 0) {
                KORA_LOGI_TAG(tag, "resize face to facle class input size failed.");
                return -1;
            }
            kora_flush_cache(input.va, input.size);
        }
        float s[2] = {0.0f, 0.0f};
        uint32_t got = 0;
        if (forward(KORA_NET_FMCLS, &input, s, kClsOutBytes, &got) != 0 || got < kClsOutBytes) {
            KORA_LOGI_TAG(tag, "FMCLS forward failed.");
            return -1;
        }
        face->fmcls_score[0] = s[0];
        face->fmcls_score[1] = s[1];
    }
    // Such a face is kept with its classifier scores alone: landmarks, angles, snapshot and
    // snapshot size entries stay as the caller left them.
    if (!p->flm_enable) return 0;

    // The landmark network sees a 9:16 box about the face's centre.
    KORA_BOX l = box;
    {
        const float w = box.xmax - box.xmin, h = box.ymax - box.ymin;
        const float cx = box.xmin + 0.5f * w, cy = box.ymin + 0.5f * h;
        // The ratio is taken in normalised units, so its pixel shape follows the frame. A box of
        // 0.18 x 0.16 is too wide (2.88 > 1.44) and its height grows to 0.32; on a 1920 x 1080
        // frame that is about 346 x 346 pixels. The shorter side always grows, so the face box is
        // not cut by this step.
        if (w * 16.0f > h * 9.0f) {
            const float nh = w * 16.0f / 9.0f;
            l.ymin = cy - 0.5f * nh;
            l.ymax = cy + 0.5f * nh;
        } else {
            const float nw = h * 9.0f / 16.0f;
            l.xmin = cx - 0.5f * nw;
            l.xmax = cx + 0.5f * nw;
        }
        // Clamping cuts only the side that passes the frame's edge, so near an edge the box loses
        // its 9:16 ratio and its centre moves. Everything below works from the final `l`, which
        // keeps the landmarks consistent with the crop.
        l.xmin = kora_face::clamp01(l.xmin);
        l.ymin = kora_face::clamp01(l.ymin);
        l.xmax = kora_face::clamp01(l.xmax);
        l.ymax = kora_face::clamp01(l.ymax);
        bbox_expand(&l, &l, kMargin, kMargin);
    }
    // Size of the crop in whole frame pixels, used for the head pose and, without snapshot
    // expansion, to choose the snapshot size.
    const uint32_t cw = to_u32((l.xmax - l.xmin) * float(W));
    const uint32_t ch = to_u32((l.ymax - l.ymin) * float(H));
    KORA_IMG_SIZE g;
    KORA_BUFFER input;
    int r = prepare_input(KORA_NET_FLM, &g, &input, tag, [&](KORA_IMAGE &dst) {
        return image_crop_and_resize(&c.frame, &l, &dst, p->resize_mode);
    });
    if (r == 1) KORA_LOGI_TAG(tag, "get flm network input desc failed.");
    if (r == 2) KORA_LOGI_TAG(tag, "get flm network input failed.");
    if (r == 3) KORA_LOGI_TAG(tag, "resize face to flm input size failed.");
    if (r != 0 || run_flm(p, &input, tag) != 0) return -1;

    const KeyPoints kp = read_key_points(p);
    pose_and_confidence(p, kp, cw, ch, face);
    // The key points are fractions of `l`, the box the network saw, so they must be mapped back
    // through `l` and not through `box`.
    for (int j = 0; j < 5; ++j) face->landmarks[j] = box_point(l, kp.x[j], kp.y[j], W, H);

    if (!c.snap) return 0;
    if (!snap_outputs_given(c, tag)) return -1;
    // These start as the largest allowed size and are replaced by the real size unless
    // snap_fixed_size is set.
    uint32_t sw = p->snap_size.width, sh = p->snap_size.height;
    // Two of the three branches below write only the far corner and rely on the origin being 0
    // already.
    memset(face->snap_box, 0, sizeof face->snap_box);
    if (p->face_correct) {
        if (!p->snap_fixed_size) {
            KORA_LOGE_TAG(tag, "dont support both dynamic thumb size and face correction.");
            return -1;
        }
        if (!snap_fits(c, sw, sh, tag)) return -1;
        KORA_POINT_U16 tpl[5];
        // The template gives the place of each landmark in a snapshot of exactly sw x sh; the
        // correction then maps the frame so that the face's landmarks fall there.
        fcr_template_to_points(g_dst_flm_norm, sw, sh, tpl);
        KORA_IMAGE snap{c.snap, even_up(sw), sw, sh};
        if (fcr_face_correction(&c.frame, &snap, face->landmarks, tpl) != 0) {
            KORA_LOGI_TAG(tag, "face correct failed.");
            return -1;
        }
        // After the alignment the template points are where the landmarks lie in the snapshot, so
        // they are reported directly.
        memcpy(face->snap_landmarks, tpl, sizeof tpl);
        face->snap_box[2] = uint16_t(sw - 1);
        face->snap_box[3] = uint16_t(sh - 1);
    } else if (p->snap_expand_x > 0.0f || p->snap_expand_y > 0.0f) {
        KORA_BOX s;
        if (p->snap_keep_aspect) {
            // The snapshot's size is given as a fraction of the frame, since the boxes are
            // normalised: 192 x 216 on 1920 x 1080 gives 0.1 and 0.2, a ratio of 0.5.
            const float mw = float(sw) / float(W), mh = float(sh) / float(H);
            bbox_expand_auto_pad(&box, &s, p->snap_expand_x, p->snap_expand_y, mw, mh, mw / mh);
        } else {
            bbox_expand_auto_pad(&box, &s, p->snap_expand_x, p->snap_expand_y, -1.0f, -1.0f, -1.0f);
        }
        const uint32_t scw = to_u32((s.xmax - s.xmin) * float(W));
        const uint32_t sch = to_u32((s.ymax - s.ymin) * float(H));
        if (!p->snap_fixed_size) rescale_size_below_thresh(scw, sch, sw, sh, 1, &sw, &sh);
        // Has to precede the divisions by scw and sch below. The rescale just before copes with a
        // zero, as a float division by it gives infinity and so no shrinking.
        if (scw == 0 || sch == 0) {
            KORA_LOGE_TAG(tag, "resize face to flm input size failed.");
            return -1;
        }
        if (!snap_fits(c, sw, sh, tag)) return -1;
        // Frame pixel to snapshot pixel is (v - origin) / crop size * snapshot size. With a crop
        // starting at 400 and 200 wide, a landmark at 500 lands at 0.5 * 112 = 56 in a 112 wide
        // snapshot. Landmarks left of or above the crop become 0.
        const float ox = s.xmin * float(W), oy = s.ymin * float(H);
        for (int j = 0; j < 5; ++j) {
            face->snap_landmarks[j].x =
                kora_face::to_px((float(face->landmarks[j].x) - ox) / float(scw) * float(sw));
            face->snap_landmarks[j].y =
                kora_face::to_px((float(face->landmarks[j].y) - oy) / float(sch) * float(sh));
        }
        face->snap_box[0] = scaled((box.xmin * float(W) - ox) / float(scw), sw);
        face->snap_box[1] = scaled((box.ymin * float(H) - oy) / float(sch), sh);
        face->snap_box[2] = scaled((box.xmax * float(W) - ox) / float(scw), sw);
        face->snap_box[3] = scaled((box.ymax * float(H) - oy) / float(sch), sh);
        KORA_IMAGE snap{c.snap, even_up(sw), sw, sh};
        if (image_crop_and_resize(&c.frame, &s, &snap, p->resize_mode) != 0) {
            KORA_LOGE_TAG(tag, "resize face to flm input size failed.");
            return -1;
        }
    } else {
        // Without expansion the snapshot shows the same crop as the network input, so the key
        // points only need scaling by sw and sh.
        if (!p->snap_fixed_size) rescale_size_below_thresh(cw, ch, sw, sh, 1, &sw, &sh);
        if (!snap_fits(c, sw, sh, tag)) return -1;
        KORA_IMAGE snap{c.snap, even_up(sw), sw, sh};
        if (image_crop_and_resize(&c.frame, &l, &snap, p->resize_mode) != 0) {
            KORA_LOGE_TAG(tag, "resize face to flm input size failed.");
            return -1;
        }
        for (int j = 0; j < 5; ++j) {
            face->snap_landmarks[j].x = kora_face::to_px(float(sw) * kp.x[j]);
            face->snap_landmarks[j].y = kora_face::to_px(float(sh) * kp.y[j]);
        }
        face->snap_box[2] = uint16_t(sw - 1);
        face->snap_box[3] = uint16_t(sh - 1);
    }
    *c.w_out = sw;
    *c.h_out = sh;
    // The size entries are written only at this successful end. If a face fails earlier, the next
    // kept face takes over the same slot and entries.
    return 0;
}

// A u32 pair turned by `type` (swapped for quarter turns).  False for a
// type the size helper does not know.
bool turned(uint32_t w, uint32_t h, int type, uint32_t *tw, uint32_t *th) {
    // A quarter turn makes 1920 x 1080 into 1080 x 1920; other known turns leave the pair as it
    // is.
    return get_rotate_size(&w, &h, tw, th, KORA_ROTATE_TYPE(type), 4) == 0;
}

// Variant for frames in which faces lie turned: the crop is rotated by R in the scratch block
// before the network sees it, the key points are placed in the turned frame, and Rd takes them
// back to the real frame. The snapshot is cut from the frame separately and stays turned.
int task_flm_one_face_with_rotation_correction(FlmCall &c, const KORA_BOX &box,
                                               KORA_FACE_INFO *face) {
    const KORA_FLM_PARAM *p = c.p;
    const char *tag = __func__;
    const uint32_t W = c.frame.width, H = c.frame.height;
    const KORA_ROTATE_TYPE R = KORA_ROTATE_TYPE(p->rotate_type);
    const KORA_ROTATE_TYPE Rd = get_dual_rotate_type(unsigned(p->rotate_type));

    uint32_t RW = 0, RH = 0;
    // Also serves as the test of rotate_type: an unknown type ends here, so the later calls with R
    // need not look at the result.
    if (!turned(W, H, R, &RW, &RH)) {
        KORA_LOGI_TAG(tag, "image crop and rotate failed.");
        return -1;
    }
    float rx = kMargin, ry = kMargin;
    {
        const float m[2] = {kMargin, kMargin};
        get_rotate_size(&m[0], &m[1], &rx, &ry, Rd, 4);
    }
    KORA_BOX e;
    bbox_expand(&box, &e, rx, ry);
    uint32_t fw = 0, fh = 0;
    turned(to_u32((e.xmax - e.xmin) * float(W)), to_u32((e.ymax - e.ymin) * float(H)), R, &fw, &fh);
    size_t need = kora_face::nv12_bytes(fw, fh);

    // Without expansion the snapshot here shows the plain face box, unlike the path without
    // rotation, which uses the landmark crop.
    KORA_BOX s = box;
    uint32_t sfw = 0, sfh = 0;
    if (c.snap) {
        if (p->snap_expand_x > 0.0f || p->snap_expand_y > 0.0f) {
            float ex = p->snap_expand_x, ey = p->snap_expand_y;
            const float m[2] = {p->snap_expand_x, p->snap_expand_y};
            // The expansions are given along the snapshot's axes, while `box` is still in the
            // unturned frame. For a quarter turn, 0.2 in x and 0.1 in y therefore become 0.1 and
            // 0.2. The snapshot size is turned the same way below.
            get_rotate_size(&m[0], &m[1], &ex, &ey, Rd, 4);
            if (p->snap_keep_aspect) {
                uint32_t tw = 0, th = 0;
                turned(p->snap_size.width, p->snap_size.height, Rd, &tw, &th);
                const float mw = float(tw) / float(W), mh = float(th) / float(H);
                bbox_expand_auto_pad(&box, &s, ex, ey, mw, mh, mw / mh);
            } else {
                bbox_expand_auto_pad(&box, &s, ex, ey, -1.0f, -1.0f, -1.0f);
            }
        }
        turned(to_u32((s.xmax - s.xmin) * float(W)), to_u32((s.ymax - s.ymin) * float(H)), R, &sfw,
               &sfh);
        // One block serves both the face crop and the later snapshot crop, so it is asked for once
        // at the larger of the two sizes.
        need = std::max<size_t>(need, kora_face::nv12_bytes(sfw, sfh));
    }

    // The family's scratch block, kept for the next face.
    uint8_t *scratch = kora::scratch_get(kora::task_state().flm_turn, need);
    if (!scratch) {
        KORA_LOGI_TAG(tag, "image crop and rotate failed.");
        return -1;
    }
    KORA_IMAGE fimg{scratch, even_up(fw), fw, fh};
    if (image_crop_and_rotate(&c.frame, &e, &fimg, R) != 0) {
        KORA_LOGI_TAG(tag, "image crop and rotate failed.");
        return -1;
    }
    KORA_IMG_SIZE g;
    KORA_BUFFER input;
    int r = prepare_input(KORA_NET_FLM, &g, &input, tag,
                          [&](KORA_IMAGE &dst) { return img_resize(&fimg, &dst, p->resize_mode); });
    if (r == 1) KORA_LOGI_TAG(tag, "get flm network input desc failed.");
    if (r == 2) KORA_LOGI_TAG(tag, "get flm network input failed.");
    if (r == 3) KORA_LOGI_TAG(tag, "resize face to flm input size failed.");
    if (r != 0 || run_flm(p, &input, tag) != 0) return -1;

    const KeyPoints kp = read_key_points(p);
    // The angles describe the face as it stands in the turned crop and are not converted back to
    // the frame.
    pose_and_confidence(p, kp, fw, fh, face);
    KORA_BOX et;
    // `et` is the same region as `e`, in the coordinates of the turned RW x RH frame, which is
    // where the network's fractions apply.
    update_bbox_after_rotate_img(&e, &et, int(W), int(H), R);
    KORA_POINT_U16 tp[5];  // key points in the turned frame
    for (int j = 0; j < 5; ++j) tp[j] = box_point(et, kp.x[j], kp.y[j], RW, RH);
    // `tp` is kept beside the converted landmarks because the snapshot is turned too and its
    // landmarks are computed from the turned positions.
    update_points_u16_after_rotate_img(tp, face->landmarks, 5, RW, RH, Rd);

    if (!c.snap) return 0;
    if (!snap_outputs_given(c, tag)) return -1;
    uint32_t sw = p->snap_size.width, sh = p->snap_size.height;
    memset(face->snap_box, 0, sizeof face->snap_box);
    KORA_BOX st;
    update_bbox_after_rotate_img(&s, &st, int(W), int(H), R);
    const uint32_t ox = to_u32(float(RW) * st.xmin), oy = to_u32(float(RH) * st.ymin);
    if (!p->snap_fixed_size) rescale_size_below_thresh(sfw, sfh, sw, sh, 1, &sw, &sh);
    // Keeps a zero size out of the divisions below.
    if (sfw == 0 || sfh == 0) {
        KORA_LOGI_TAG(tag, "image crop and rotate failed.");
        return -1;
    }
    if (!snap_fits(c, sw, sh, tag)) return -1;
    for (int j = 0; j < 5; ++j) {
        face->snap_landmarks[j].x =
            kora_face::to_px((float(tp[j].x) - float(ox)) / float(sfw) * float(sw));
        face->snap_landmarks[j].y =
            kora_face::to_px((float(tp[j].y) - float(oy)) / float(sfh) * float(sh));
    }
    KORA_BOX bt;
    update_bbox_after_rotate_img(&box, &bt, int(W), int(H), R);
    auto rel = [](uint32_t v, uint32_t o, uint32_t size) {
        // Converting to double before subtracting matters: an edge left of the origin would wrap
        // as unsigned, while here it turns negative and `scaled` makes it 0. Edge 350, origin 300
        // and size 200 give 0.25.
        return (double(v) - double(o)) / double(size);
    };
    face->snap_box[0] = scaled(rel(to_u32(float(RW) * bt.xmin), ox, sfw), sw);
    face->snap_box[2] = scaled(rel(to_u32(float(RW) * bt.xmax), ox, sfw), sw);
    face->snap_box[1] = scaled(rel(to_u32(float(RH) * bt.ymin), oy, sfh), sh);
    face->snap_box[3] = scaled(rel(to_u32(float(RH) * bt.ymax), oy, sfh), sh);

    // Overwrites the face crop in the scratch block. By now the network has run and its results
    // are in `kp` and `tp`, so nothing needs that crop any more.
    KORA_IMAGE simg{scratch, even_up(sfw), sfw, sfh};
    if (image_crop_and_rotate(&c.frame, &s, &simg, R) != 0) {
        KORA_LOGI_TAG(tag, "image crop and rotate failed.");
        return -1;
    }
    KORA_IMAGE snap{c.snap, even_up(sw), sw, sh};
    if (img_resize(&simg, &snap, p->resize_mode) != 0) {
        KORA_LOGE_TAG(tag, "resize face to snapshot size failed.");
        return -1;
    }
    *c.w_out = sw;
    *c.h_out = sh;
    return 0;
}

// The scratch block for turned crops is not made here; the first turned face asks for it.
int init() {
    kora::TaskState &st = kora::task_state();
    if (!st.flm_out) {
        st.flm_out = (float *)malloc(kFlmOutBytes);
        if (!st.flm_out) {
            KORA_LOGE_TAG("task_flm_init", "malloc flm output buffer failed.");
            return -1;
        }
    }
    if (hp_init() != 0) {
        KORA_LOGE_TAG("task_flm_init", "init hp failed.");
        // The buffer must go when the pose model fails, because its presence alone tells run that
        // the family is set up; if it stayed, the next call would skip the model.
        free(st.flm_out);
        st.flm_out = nullptr;
        return -1;
    }
    return 0;
}

void release() {
    kora::TaskState &st = kora::task_state();
    free(st.flm_out);
    // Clearing the pointer makes the next run set the family up again and lets release be called
    // twice.
    st.flm_out = nullptr;
    kora::scratch_release(st.flm_turn);
    // The head pose model is shared with face detection, so this takes it from that task as well.
    hp_free();
}

// What check and the direct proc both refuse: null arrays or frame, and a
// frame outside the limits or larger than its buffer.
int check_frame(const KORA_FLM_PARAM *p, const char *tag) {
    if (!p->boxes || !p->faces || !p->frame_buf.va || p->face_num == 0) {
        KORA_LOGI_TAG(tag, "invalid io buffer.");
        return -1;
    }
    // The last argument accepts a buffer size of 0 as sized by the caller.
    if (!kora_face::frame_holds(p->frame_buf, p->frame_size, 24, 1920, true)) {
        KORA_LOGI_TAG(tag, "invalid flm input image size.");
        return -1;
    }
    return 0;
}

int check(const KORA_FLM_PARAM *p, const char *tag) {
    if (!p) {
        KORA_LOGI_TAG(tag, "invalid param.");
        return -1;
    }
    if (check_frame(p, tag) != 0) return -1;
    // One bad box refuses the whole record here, whereas run only drops that face. The array is
    // known to be non-null because check_frame came first.
    for (unsigned i = 0; i < p->face_num; ++i) {
        if (!box_inside(p->boxes[i])) {
            KORA_LOGI_TAG(tag, "face box %u outside the frame.", i);
            return -1;
        }
    }
    return check_record(p, tag);
}

}  // namespace

// Logs under the exported proc's name, as every caller has seen it.  A box
// outside the frame, which check refuses, drops its face here: direct
// callers get that.
int kora::flm::run(KORA_FLM_PARAM *p) {
    if (!flm_out() && init() != 0) {
        KORA_LOGE_TAG(kProc, "task flm init failed.");
        return -1;
    }
    if (p->face_num == 0) return 0;
    FlmCall c{p,
              {p->frame_buf.va, p->frame_size.stride, p->frame_size.width, p->frame_size.height},
              nullptr,
              nullptr,
              nullptr};
    // Turning applies only to a plain landmark run; with a classifier or face correction switched
    // on, rotate_type is ignored.
    const bool rotate = !p->face_correct && !p->fcls_enable && !p->fmcls_enable && p->flm_enable &&
                        p->rotate_type != KORA_ROTATE_NONE;
    const uint64_t slot = p->snap_buf.va ? snap_slot_bytes(p->snap_size) : 0;
    // Number of faces kept so far, never above `i`. Outputs are packed by it: if face 1 of three
    // fails, face 2 uses snapshot slot 1, moves to boxes[1] and faces[1], and face_num ends as 2.
    unsigned k = 0;
    for (unsigned i = 0; i < p->face_num; ++i) {
        c.snap = p->snap_buf.va ? p->snap_buf.va + k * slot : nullptr;
        c.w_out = p->snap_w_out ? p->snap_w_out + k : nullptr;
        c.h_out = p->snap_h_out ? p->snap_h_out + k : nullptr;
        const KORA_BOX box = p->boxes[i];
        if (!box_inside(box)) {
            KORA_LOGI_TAG(kProc, "face box %u outside the frame.", i);
            continue;
        }
        const int r = rotate ? task_flm_one_face_with_rotation_correction(c, box, &p->faces[i])
                             : task_flm_correct_one_face(c, box, &p->faces[i]);
        if (r != 0) continue;
        // Moving entries down cannot harm faces still to come, since `k` is below `i` and entry
        // `i` is finished.
        if (k != i) {
            p->boxes[k] = p->boxes[i];
            p->faces[k] = p->faces[i];
        }
        ++k;
    }
    // A run in which every face fails still returns 0, with face_num 0. Entries from the new
    // face_num on hold leftovers.
    p->face_num = uint16_t(k);
    return 0;
}

const kora::Family kora::kFlmFamily = {"flm", init, release};
const kora::TaskOps kora::kFlmOps =
    kora::task_ops<KORA_FLM_PARAM, check, kora::flm::run>("task_flm_check");

extern "C" {

uint32_t rescale_size_below_thresh(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h,
                                   uint8_t align, uint32_t *out_w, uint32_t *out_h) {
    // The smaller factor fits both sides while keeping the ratio, and a factor of 1 or more leaves
    // the size alone, so nothing is enlarged. 400 x 300 within 200 x 200 gives 0.5 and thus 200 x
    // 150.
    const float f = std::min(float(max_w) / float(w), float(max_h) / float(h));
    if (f < 1.0f) {
        w = to_u32(float(w) * f);
        h = to_u32(float(h) * f);
    }
    if (align) {
        // Rounds up after the limit was applied, so the width can pass max_w by up to 15 and the
        // height max_h by 1: 200 x 150 becomes 208 x 150. Callers must test the result against
        // their buffer.
        w = (w + 15u) & ~15u;
        h = (h + 1u) & ~1u;
    }
    if (out_w) *out_w = w;
    if (out_h) *out_h = h;
    return w;
}

int task_flm_init(void) { return init(); }

int task_flm_deinit(void) {
    release();
    return 0;
}

int task_flm_check(void *param) { return check((const KORA_FLM_PARAM *)param, __func__); }

// Direct callers: face_num 0 answers 0 at once; a box outside the frame
// drops its face instead of refusing the record.
int task_flm_proc(void *param) {
    auto *p = (KORA_FLM_PARAM *)param;
    if (!p) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    // Setting up comes before the record is examined, so even a refused record leaves the family
    // ready.
    if (!flm_out() && init() != 0) {
        KORA_LOGE("task flm init failed.");
        return -1;
    }
    // Has to come before check_frame, which refuses a face_num of 0.
    if (p->face_num == 0) return 0;
    if (check_frame(p, __func__) != 0 || check_record(p, __func__) != 0) return -1;
    return kora::flm::run(p);
}

}  // extern "C"
