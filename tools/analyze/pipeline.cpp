// The engine side of the tool: starts libkora with the reference pack and
// runs the chosen tasks on a frame through kora_proc_task, as a camera
// application would.  Task families that this build of libkora does not
// have are reported as not available (their headers are absent).
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "analyze.h"
#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "onnx_kernel.h"
#include "refkernels.h"
#include "tessa.h"

namespace analyze {
namespace {

constexpr int kMaxObjects = 50;
constexpr int kMaxFaces = 20;
constexpr int kMaxFrFaces = 5;  // the face recognition task handles five per call

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

bool load_net(unsigned id, std::string &why) {
    KORA_LOAD_PARAM p = {};
    p.net_id = id;
    if (kora_proc_task(KORA_TASK_LOAD, &p) != 0) {
        why = "network " + std::to_string(id) + " could not be loaded";
        return false;
    }
    return true;
}

[[maybe_unused]] KORA_BUFFER buffer_of(const Frame &f) {
    KORA_BUFFER b = {};
    b.va = const_cast<uint8_t *>(f.nv12.data());
    b.size = (uint32_t)f.nv12.size();
    return b;
}

// Canvas rows are packed: stride = width.
[[maybe_unused]] KORA_IMG_SIZE size_of(const Frame &f) {
    return KORA_IMG_SIZE{f.width, f.width, f.height};
}

// Persons shorter than this in the picture's own pixels are left out by
// the classical set (see Pipeline::run).
[[maybe_unused]] constexpr float kMinPersonRows = 128;

// The classical set's lowest reported score: its detectors' margins through
// a logistic, their own decision boundary at 0.5 (docs/analyze.md).
constexpr float kClassicalThreshold = 0.6f;

// Normalised canvas coordinates to picture pixels.
[[maybe_unused]] float px(const Frame &f, float v) {
    return std::min((float)f.pic_width, std::max(0.0f, (float)(v * f.width / f.scale)));
}
[[maybe_unused]] float py(const Frame &f, float v) {
    return std::min((float)f.pic_height, std::max(0.0f, (float)(v * f.height / f.scale)));
}

[[maybe_unused]] bool same_box(const KORA_BOX &a, const KORA_BOX &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

bool Pipeline::has_od() {
#ifdef KORA_TASKS_OD_H
    return true;
#else
    return false;
#endif
}
bool Pipeline::has_fd() {
#ifdef KORA_TASKS_FD_LM_H
    return true;
#else
    return false;
#endif
}
bool Pipeline::has_flm() {
#ifdef KORA_TASKS_FLM_H
    return true;
#else
    return false;
#endif
}
bool Pipeline::has_fr() {
#ifdef KORA_TASKS_FR_H
    return true;
#else
    return false;
#endif
}

bool Pipeline::has_pr() {
#ifdef KORA_TASKS_PR_H
    return true;
#else
    return false;
#endif
}

const char *kernel_set_name(KernelSet k) { return k == KernelSet::neural ? "neural" : "classical"; }

float default_threshold(KernelSet k) {
    return k == KernelSet::neural ? REFK_NEURAL_SCORE : kClassicalThreshold;
}

float face_match_threshold(KernelSet k) {
    return k == KernelSet::neural ? REFK_NEURAL_FACE_MATCH : REFK_FACE_MATCH;
}

bool choose_kernels(const std::string &asked, const std::string &models, KernelChoice &c,
                    std::string &why) {
    c = KernelChoice();
    if (!asked.empty() && asked != "classical" && asked != "neural") {
        why = "--kernels takes classical or neural, not '" + asked + "'";
        return false;
    }
    // Where the model files are: --models itself, the root's own copies,
    // or the model folder.
    if (!models.empty() && refk_models_present(models.c_str(), nullptr) == REFK_OK) {
        c.folder = models;
    } else {
        c.root = models;
        const std::string own = models + REFK_PACK_MODEL_DIR;
        char folder[4096];
        if (!models.empty() && refk_pack_set(models.c_str()) == REFK_SET_NEURAL &&
            refk_models_present(own.c_str(), nullptr) == REFK_OK)
            c.folder = own;
        else if (refk_model_folder(nullptr, folder, sizeof folder) == REFK_OK)
            c.folder = folder;
    }
    const char *missing = nullptr;
    struct stat st;
    const bool present =
        !c.folder.empty() && refk_models_present(c.folder.c_str(), &missing) == REFK_OK;
    const std::string where = c.folder.empty() ? std::string("no model folder: HOME is not set")
                              : stat(c.folder.c_str(), &st) != 0
                                  ? "there is no folder " + c.folder
                                  : c.folder + " holds no " + (missing ? missing : "models");
    if (asked == "neural" && !present) {
        why = "the neural kernels need the models: " + where +
              " (scripts/install-models.sh installs them; --models DIR names another folder)";
        return false;
    }
    c.set = asked == "classical" || !present ? KernelSet::classical : KernelSet::neural;
    if (asked.empty() && !present)
        c.notice = "the classical kernels run: no neural models (" + where +
                   "; scripts/install-models.sh installs them)";
    return true;
}

bool Pipeline::start(const Tasks &t, const KernelChoice &k, bool verbose, std::string &why) {
    tasks_ = t;
    kernels_ = k.set;
    // libkora's messages (it logs some routine steps at error level): with
    // --verbose all of them, else none unless TESSA_LOG_LEVEL asks; the
    // tool reports failures from the results itself.
    if (verbose)
        tessa_set_log_level(TESSA_LEVEL_INFO);
    else if (!getenv(TESSA_LOG_LEVEL_ENV))
        tessa_set_log_level(TESSA_LEVEL_NONE);
    root_ = k.root;
    if (root_.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kora_analyze.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            why = "cannot make a temporary model root";
            return false;
        }
        root_ = temp_root_ = buf.data();
    }
    const bool neural = k.set == KernelSet::neural;
    if (!neural && refk_init(nullptr) != REFK_OK) {
        why = "cannot read the 68-point shape predictor (" REFK_SHAPE_PREDICTOR_DEFAULT
              "; package libdlib-data, or the setting KORA_SHAPE_PREDICTOR)";
        return false;
    }
    // The pack of the chosen set, unless the root holds it already (or a
    // detector of its owner's that is neither set).
    const int want = neural ? REFK_SET_NEURAL : REFK_SET_CLASSICAL,
              held = refk_pack_set(root_.c_str());
    struct stat st;
    const bool other = stat((root_ + kora::net::model_path(REFK_NET_DETECTOR)).c_str(), &st) == 0 &&
                       held == REFK_ERR_PACK;
    if (held != want && !other) {
        const int rc =
            refk_install_pack_set(root_.c_str(), want, neural ? k.folder.c_str() : nullptr);
        if (rc != REFK_OK) {
            why = std::string("cannot write the ") + kernel_set_name(k.set) + " model pack below " +
                  root_ +
                  (rc == REFK_ERR_MODELS ? " (a model file of " + k.folder + " is missing)" : "");
            return false;
        }
    }
    if (neural) {
        // The kernels read the pack's own copies of the model files.
        const std::string own = root_ + REFK_PACK_MODEL_DIR;
        char err[1024] = "";
        if (refk_neural_init(refk_models_present(own.c_str(), nullptr) == REFK_OK
                                 ? own.c_str()
                                 : k.folder.c_str(),
                             err, sizeof err) != REFK_OK) {
            why = std::string("the neural kernels cannot start: ") + err;
            return false;
        }
    }
    // Networks packed from the user's own models (kora_model_pack --onnx)
    // run with their own kernels, whichever set stands for the others.
    std::string own_why;
    if (refk::own_models_init(root_.c_str(), own_why) < 0) {
        why = "a model packed below " + root_ + " cannot run: " + own_why;
        return false;
    }
    own_detector_ = false;
    own_any_ = false;
    for (const refk::OwnStats &s : refk::own_models_stats()) {
        own_detector_ |= s.net == REFK_NET_DETECTOR;
        own_any_ = true;
    }
    setenv("KORA_MODEL_ROOT", root_.c_str(), 1);
    if (kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_MAX) - 1) != 0) {
        why = "the engine did not start";
        return false;
    }
    started_ = true;
    std::vector<unsigned> nets;
    if (t.od) nets.push_back(REFK_NET_DETECTOR);
    if (t.fd) nets.push_back(REFK_NET_FACE_LM);
    if (t.flm) nets.push_back(REFK_NET_LANDMARK);
    if (t.pr) nets.push_back(REFK_NET_REID);
    if (t.fr) {
        nets.push_back(REFK_NET_FACE_REC);
        nets.push_back(REFK_NET_FAS);
    }
    for (unsigned id : nets) {
        if (load_net(id, why)) continue;
        // A root with a model of the user's own but not the reference pack
        // beside it: say what to do.
        char host[4096];
        const char *device = kora::net::model_path(id);
        struct stat st;
        if (own_any_ && device &&
            npusim_model_path(root_.c_str(), device, host, sizeof host) == NPUSIM_OK &&
            stat(host, &st) != 0)
            why += ": " + root_ +
                   " holds no model for it, only networks packed from your own "
                   "models; install the reference pack first (kora_model_pack " +
                   root_ + ") and pack your models after it, or choose the --tasks they serve";
        return false;
    }
    return true;
}

void Pipeline::stop() {
    if (started_) kora_ctx_deinit();
    started_ = false;
    refk_shutdown();
    refk::own_models_shutdown();
    if (!temp_root_.empty()) nftw(temp_root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    temp_root_.clear();
}

#if defined(KORA_TASKS_PR_H) && defined(KORA_TASKS_OD_H)
// Re-identification features of the detected persons (class code 0), at
// most five per frame, through the person task with the detector's boxes.
static void describe_persons(const Frame &f, const KORA_OBJECT *objs, int n, FrameResult &r) {
    std::vector<KORA_BOX> boxes;
    std::vector<size_t> which;
    for (int k = 0; k < n && boxes.size() < KORA_PR_MAX_PERSONS; k++)
        if (objs[k].cls == 0) {
            boxes.push_back(objs[k].box);
            which.push_back((size_t)k);
        }
    if (boxes.empty()) return;
    const std::vector<KORA_BOX> asked = boxes;
    std::vector<uint8_t> out(boxes.size() * KORA_PR_OUTPUT_BYTES);
    KORA_PR_PARAM p = {};
    p.type = TASK_PR_NO_DET;
    p.bbox = boxes.data();
    p.person_num = (uint16_t)boxes.size();
    p.in_buf = buffer_of(f);
    p.feature_buf.va = out.data();
    p.feature_buf.size = (uint32_t)out.size();
    p.img_size = size_of(f);
    if (kora_proc_task(KORA_TASK_PR, &p) != 0) {
        r.errors.push_back("person re-identification failed");
        return;
    }
    // Kept persons keep their order; record j is the j-th kept one.
    size_t j = 0;
    for (size_t k = 0; k < asked.size() && j < p.person_num; k++) {
        if (!same_box(asked[k], boxes[j])) continue;
        const float *rec =
            (const float *)(out.data() + KORA_PR_RECORD_BYTES * j) + KORA_PR_FEATURE_INDEX;
        r.objects[which[k]].feature.assign(rec, rec + KORA_PR_FEATURE_NUM);
        j++;
    }
}
#endif

FrameResult Pipeline::run(const Frame &f, float od_thresh, float face_thresh) {
    FrameResult r;
    r.width = f.pic_width;
    r.height = f.pic_height;
    const double t0 = now_ms();
    (void)od_thresh;
    (void)face_thresh;

#ifdef KORA_TASKS_OD_H
    if (tasks_.od) {
        KORA_OBJECT objs[kMaxObjects] = {};
        KORA_OD_PARAM p = {};
        p.net_id = REFK_NET_DETECTOR;
        p.score_thresh = od_thresh;
        p.objects = objs;
        p.object_num = kMaxObjects;
        p.in_buf = buffer_of(f);
        p.img_size = size_of(f);
        if (kora_proc_task(KORA_TASK_OD, &p) != 0) {
            r.errors.push_back("object detection failed");
        } else {
            // The classical person detector (not a model of the user's own)
            // works on windows of 64 x 128 pixels of the detector's input.
            // A picture smaller than the input is scaled up into it, and a
            // person found there in fewer than 128 rows of the picture itself
            // was found in interpolated pixels, below what the detector can
            // resolve: left out.
            int kept = 0;
            for (int k = 0; k < p.object_num; k++) {
                if (kernels_ == KernelSet::classical && !own_detector_ && objs[k].cls == 0 &&
                    py(f, objs[k].box.ymax) - py(f, objs[k].box.ymin) < kMinPersonRows) {
                    r.unresolved_persons++;
                    continue;
                }
                objs[kept++] = objs[k];
            }
            p.object_num = kept;
            for (int k = 0; k < p.object_num; k++) {
                const KORA_OBJECT &o = objs[k];
                r.objects.push_back(Object{
                    o.cls,
                    o.score,
                    {px(f, o.box.xmin), py(f, o.box.ymin), px(f, o.box.xmax), py(f, o.box.ymax)},
                    {}});
            }
#ifdef KORA_TASKS_PR_H
            if (tasks_.pr) describe_persons(f, objs, p.object_num, r);
#endif
        }
    }
#endif

#ifdef KORA_TASKS_FD_LM_H
    // Face records of the canvas, kept beside the results for the later tasks.
    std::vector<KORA_BOX> boxes;
    std::vector<KORA_FACE_INFO> infos;
    if (tasks_.fd) {
        KORA_OBJECT objs[kMaxFaces] = {};
        KORA_BOX bx[kMaxFaces] = {};
        KORA_FACE_INFO fi[kMaxFaces] = {};
        KORA_FD_LM_PARAM p = {};
        p.net_id = REFK_NET_FACE_LM;
        p.objects = objs;
        p.object_num = kMaxFaces;
        p.boxes = bx;
        p.faces = fi;
        p.score_thresh = face_thresh;
        p.face_num = kMaxFaces;
        p.det_buf = buffer_of(f);
        p.det_size = size_of(f);
        p.frame_buf = buffer_of(f);
        p.frame_size = size_of(f);
        p.head_pose = 1;
        if (kora_proc_task(KORA_TASK_FD_LM, &p) != 0) {
            r.errors.push_back("face detection failed");
        } else {
            for (int k = 0; k < p.face_num; k++) {
                Face face = {};
                face.score = objs[k].score;
                boxes.push_back(bx[k]);
                infos.push_back(fi[k]);
                r.faces.push_back(face);
            }
        }
    }
#ifdef KORA_TASKS_FLM_H
    if (tasks_.flm && !boxes.empty()) {
        std::vector<KORA_BOX> bx = boxes;
        std::vector<KORA_FACE_INFO> fi = infos;
        KORA_FLM_PARAM p = {};
        p.boxes = bx.data();
        p.faces = fi.data();
        p.face_num = (uint16_t)bx.size();
        p.frame_buf = buffer_of(f);
        p.frame_size = size_of(f);
        p.flm_enable = 1;
        p.rotate_type = 3;  // KORA_ROTATE_NONE: the frame is upright
        p.resize_mode = 0;  // KORA_RESIZE_BL
        if (kora_proc_task(KORA_TASK_FLM, &p) != 0) {
            r.errors.push_back("face landmarks failed");
        } else {
            // Kept faces keep their order; the others keep the detector's points.
            size_t j = 0;
            for (size_t k = 0; k < boxes.size() && j < p.face_num; k++) {
                if (!same_box(boxes[k], bx[j])) continue;
                infos[k] = fi[j++];
                r.faces[k].refined = true;
            }
        }
    }
#endif
#ifdef KORA_TASKS_FR_H
    if (tasks_.fr && !boxes.empty()) {
        const size_t n = std::min<size_t>(boxes.size(), kMaxFrFaces);
        std::vector<KORA_BOX> bx(boxes.begin(), boxes.begin() + n);
        std::vector<KORA_FACE_INFO> fi(infos.begin(), infos.begin() + n);
        std::vector<KORA_FACE_QUALITY> q(n);
        std::vector<float> feat(n * 512);
        KORA_FR_PARAM p = {};
        p.fr_type = 1;  // TASK_FR_NO_DET: the faces found above
        p.boxes = bx.data();
        p.faces = fi.data();
        p.qualities = q.data();
        p.face_num = (uint16_t)n;
        p.fas_enable = 1;
        p.frame_buf = buffer_of(f);
        p.frame_size = size_of(f);
        p.feature_buf.va = (uint8_t *)feat.data();
        p.feature_buf.size = (uint32_t)(feat.size() * sizeof(float));
        if (kora_proc_task(KORA_TASK_FR, &p) != 0) {
            r.errors.push_back("face recognition failed");
        } else {
            size_t j = 0;
            for (size_t k = 0; k < n && j < p.face_num; k++) {
                if (!same_box(boxes[k], bx[j])) continue;
                Face &face = r.faces[k];
                face.quality.valid = true;
                face.quality.from_fr = true;
                memcpy(face.quality.bytes, &q[j], sizeof face.quality.bytes);
                // A face the anti-spoof check rejected has no feature.
                if ((p.feature_mask >> j) & 1u && face.quality.bytes[4] == 0) {
                    face.has_feature = true;
                    face.feature.assign(feat.begin() + 512 * j, feat.begin() + 512 * (j + 1));
                }
                j++;
            }
        }
    }
#endif
    for (size_t k = 0; k < r.faces.size(); k++) {
        Face &face = r.faces[k];
        const KORA_BOX &b = boxes[k];
        const KORA_FACE_INFO &fi = infos[k];
        face.box[0] = px(f, b.xmin);
        face.box[1] = py(f, b.ymin);
        face.box[2] = px(f, b.xmax);
        face.box[3] = py(f, b.ymax);
        for (int j = 0; j < 5; j++) {
            face.points[j][0] = (float)(fi.landmarks[j].x / f.scale);
            face.points[j][1] = (float)(fi.landmarks[j].y / f.scale);
        }
        face.yaw = fi.yaw;
        face.pitch = fi.pitch;
        face.roll = fi.roll;
        face.pose = true;
        if (!face.quality.valid) {
            // Without the recognition task the grades come from the public
            // quality entry on the canvas's luma plane.
            KORA_FACE_IQA_PARAM q = {};
            q.data = const_cast<uint8_t *>(f.nv12.data());
            q.img_w = f.width;
            q.img_h = f.height;
            q.face_w = (uint32_t)((b.xmax - b.xmin) * f.width);
            q.face_h = (uint32_t)((b.ymax - b.ymin) * f.height);
            q.angles[0] = fi.yaw;
            q.angles[1] = fi.pitch;
            q.angles[2] = fi.roll;
            memcpy(q.landmarks, fi.landmarks, sizeof q.landmarks);
            q.is_luma = 1;
            if (q.face_w && q.face_h && kora_face_iqa(&q) == 0) {
                face.quality.valid = true;
                memcpy(face.quality.bytes, &q.quality, sizeof face.quality.bytes);
            }
        }
    }
#endif
    r.ms = now_ms() - t0;
    return r;
}

}  // namespace analyze
