// The model packs: one model file and descriptor per reference network, at
// the device paths of the network registry, below a model root; the neural
// pack also holds its model files (REFK_PACK_MODEL_DIR).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kora/network/net_table.h"
#include "npusim.h"
#include "refkernels_internal.h"

// The pack's ids are libkora's: a network renumbered in its table is
// renumbered here, or the build stops.
static_assert(REFK_NET_DETECTOR == kora::net::kMot, "detector id");
static_assert(REFK_NET_FACE_LM == kora::net::kFaceDetection, "face detector id");
static_assert(REFK_NET_LANDMARK == kora::net::kFaceLandmark, "landmark id");
static_assert(REFK_NET_FCLS == kora::net::kFaceClass, "face classifier id");
static_assert(REFK_NET_FAS == kora::net::kAntiSpoof, "anti-spoof id");
static_assert(REFK_NET_FACE_REC == kora::net::kFaceRecognition, "face feature id");
static_assert(REFK_NET_REID == kora::net::kPersonReid, "person feature id");

namespace {

using kora::net::model_path;

// int16 layers: 12 fractional bits for the detector's records (sizes up to
// 7.9), 14 for values within 0..1 (a step of 6e-5).
constexpr int32_t kShiftDet = 12, kShiftUnit = 14;

NPUSIM_DESC_SPEC plain_desc(uint32_t w, uint32_t h, const char *type) {
    NPUSIM_DESC_SPEC d = {};
    d.input_width = (int)w;
    d.input_height = (int)h;
    d.version = 1.0;
    d.quant = 1;
    d.type = type;
    d.framework = "CAFFE";
    return d;
}

int install(const char *root, const char *path, const NPUSIM_MODEL_SPEC &m,
            const NPUSIM_DESC_SPEC &d) {
    return npusim_model_install(root, path, &m, &d) == NPUSIM_OK ? REFK_OK : REFK_ERR_PACK;
}

// A network whose kernel fills one int16 layer of `count` values.
int install_single(const char *root, const char *path, uint32_t w, uint32_t h, const char *kernel,
                   uint32_t count, const char *type) {
    const NPUSIM_LAYER_SPEC layer = {count, 1, 1, 1, VENDOR_AI_ELEM_INT16, kShiftUnit, nullptr};
    const NPUSIM_MODEL_SPEC m = {w, h, kernel, 1, &layer, 0};
    return install(root, path, m, plain_desc(w, h, type));
}

// A network with a fixed answer, stored in the model file.
int install_fixed(const char *root, const char *path, const int16_t *values, uint32_t count) {
    const NPUSIM_LAYER_SPEC layer = {count, 1, 1, 1, VENDOR_AI_ELEM_INT16, kShiftUnit, values};
    const NPUSIM_MODEL_SPEC m = {112, 112, nullptr, 1, &layer, 0};
    return install(root, path, m, plain_desc(112, 112, nullptr));
}

// The detector (network 0): three YOLOV5 layers of `classes` + 5 values per
// anchor, model classes 0..classes-1 mapped to the class codes `ids`.
int install_detector(const char *root, const char *kernel, int classes, const int *ids) {
    const uint32_t w = REFK_DET_WIDTH, h = REFK_DET_HEIGHT;
    NPUSIM_LAYER_SPEC layers[3];
    const int strides[3] = {8, 16, 32};
    for (int i = 0; i < 3; i++)
        layers[i] = {(uint32_t)classes + 5,
                     (w / strides[i]) * (h / strides[i]),
                     3,
                     1,
                     VENDOR_AI_ELEM_INT16,
                     kShiftDet,
                     nullptr};
    const NPUSIM_MODEL_SPEC m = {w, h, kernel, 3, layers, 0};
    int labels[13];
    for (int k = 0; k < classes; k++) labels[k] = k;
    NPUSIM_DESC_SPEC d = plain_desc(w, h, "YOLOV5");
    d.class_labels = labels;
    d.class_label_num = (unsigned)classes;
    d.class_ids = ids;
    d.class_id_num = (unsigned)classes;
    d.yolo_key = "yolov5";
    d.bottom_num = 3;
    d.class_num = classes;
    d.nms_threshold = 0.45;
    d.confindence_threshold = 0.3;
    return install(root, model_path(REFK_NET_DETECTOR), m, d);
}

// The networks of one set, in the order they are written.
struct PackNet {
    unsigned net;
    uint32_t width, height;
    const char *kernel;
    uint32_t count;    // floats of the single output layer
    const char *type;  // descriptor "type"
};

// Input sizes: the detectors take a 16:9 frame; the landmark network Face
// Mesh's own input (it sees the crop with a margin added); the face feature
// FaceRes's own.
constexpr PackNet kNeuralNets[] = {
    {REFK_NET_FACE_LM, REFK_DET_WIDTH, REFK_DET_HEIGHT, REFK_KERNEL_NN_FACE_LM, 50 * 15,
     "RETINAFACE"},
    {REFK_NET_LANDMARK, 192, 192, REFK_KERNEL_NN_LANDMARK98, 98 * 2, nullptr},
    {REFK_NET_FACE_REC, 224, 224, REFK_KERNEL_NN_FACE_FEATURE, 512, nullptr},
    {REFK_NET_REID, 128, 256, REFK_KERNEL_BODY, 1568, nullptr},
};
constexpr PackNet kClassicalNets[] = {
    {REFK_NET_FACE_LM, REFK_DET_WIDTH, REFK_DET_HEIGHT, REFK_KERNEL_FACE_LM, 50 * 15, "RETINAFACE"},
    {REFK_NET_LANDMARK, 192, 192, REFK_KERNEL_LANDMARK98, 98 * 2, nullptr},
    {REFK_NET_FACE_REC, 112, 112, REFK_KERNEL_FACE_FEATURE, 512, nullptr},
    {REFK_NET_REID, 128, 256, REFK_KERNEL_BODY, 1568, nullptr},
};

// A kernel writes no more than the task reads of its network, by the table.
template <size_t N>
constexpr bool fit_table(const PackNet (&nets)[N]) {
    for (const PackNet &n : nets)
        if (n.count * 4 > kora::net::output_bytes(n.net)) return false;
    return true;
}
static_assert(fit_table(kNeuralNets) && fit_table(kClassicalNets), "outputs within the table's");

int install_nets(const char *root, const PackNet *nets, size_t n) {
    static const int16_t front[2] = {0, 1 << kShiftUnit};
    static const int16_t live[3] = {0, 1 << kShiftUnit, 0};
    int rc = REFK_OK;
    for (size_t k = 0; k < n && rc == REFK_OK; k++)
        rc = install_single(root, model_path(nets[k].net), nets[k].width, nets[k].height,
                            nets[k].kernel, nets[k].count, nets[k].type);
    if (rc == REFK_OK) rc = install_fixed(root, model_path(REFK_NET_FCLS), front, 2);
    if (rc == REFK_OK) rc = install_fixed(root, model_path(REFK_NET_FAS), live, 3);
    return rc;
}

bool make_dirs(const std::string &path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string p = path.substr(0, at);
        if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// `to` made the same file as `from`: a hard link where both lie on one file
// system, else a copy (through a temporary file and a rename, so that a
// reader never sees half a model).
bool place_file(const std::string &from, const std::string &to) {
    const std::string tmp = to + ".part";
    unlink(tmp.c_str());
    if (link(from.c_str(), tmp.c_str()) != 0) {
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = out >= 0;
        char buf[1 << 16];
        ssize_t n;
        while (ok && (n = read(in, buf, sizeof buf)) != 0) {
            if (n < 0) {
                ok = errno == EINTR;
                continue;
            }
            for (ssize_t off = 0; ok && off < n;) {
                const ssize_t w = write(out, buf + off, (size_t)(n - off));
                if (w < 0 && errno != EINTR) ok = false;
                if (w > 0) off += w;
            }
        }
        close(in);
        if (out >= 0 && close(out) != 0) ok = false;
        if (!ok) {
            unlink(tmp.c_str());
            return false;
        }
    }
    if (rename(tmp.c_str(), to.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The model files of `folder` into the root's model folder, with the
// folder's checksum list when it has one.
int install_model_files(const char *root, const char *folder) {
    if (refk_models_present(folder, nullptr) != REFK_OK) return REFK_ERR_MODELS;
    const std::string dir = std::string(root) + REFK_PACK_MODEL_DIR;
    if (!make_dirs(dir)) return REFK_ERR_PACK;
    std::vector<std::string> names;
    for (int k = 0; refk_model_file(k); k++) names.push_back(refk_model_file(k));
    struct stat st;
    if (stat((std::string(folder) + "/MANIFEST.sha256").c_str(), &st) == 0)
        names.push_back("MANIFEST.sha256");
    for (const std::string &n : names) {
        const std::string from = std::string(folder) + "/" + n, to = dir + "/" + n;
        // The same file already (the pack installed from its own root): kept.
        struct stat a, b;
        if (stat(from.c_str(), &a) == 0 && stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            continue;
        if (!place_file(from, to)) return REFK_ERR_PACK;
    }
    return REFK_OK;
}

}  // namespace

extern "C" int refk_install_pack(const char *root) {
    return refk_install_pack_set(root, REFK_SET_CLASSICAL, nullptr);
}

extern "C" int refk_install_pack_set(const char *root, int set, const char *folder) {
    if (!root) root = getenv("KORA_MODEL_ROOT");
    if (!root || !*root || (set != REFK_SET_CLASSICAL && set != REFK_SET_NEURAL))
        return REFK_ERR_ARG;
    if (set == REFK_SET_CLASSICAL) {
        static const int ids[2] = {0, 2};
        const int rc = install_detector(root, REFK_KERNEL_DETECTOR, 2, ids);
        return rc != REFK_OK ? rc
                             : install_nets(root, kClassicalNets,
                                            sizeof kClassicalNets / sizeof kClassicalNets[0]);
    }
    char dir[4096];
    if (refk_model_folder(folder, dir, sizeof dir) != REFK_OK) return REFK_ERR_ARG;
    int rc = install_model_files(root, dir);
    int ids[13];
    for (int k = 0; k < refk::neural_classes(); k++) ids[k] = refk::neural_class_code(k);
    if (rc == REFK_OK)
        rc = install_detector(root, REFK_KERNEL_NN_DETECTOR, refk::neural_classes(), ids);
    return rc != REFK_OK
               ? rc
               : install_nets(root, kNeuralNets, sizeof kNeuralNets / sizeof kNeuralNets[0]);
}

extern "C" int refk_pack_set(const char *root) {
    if (!root) root = getenv("KORA_MODEL_ROOT");
    if (!root || !*root) return REFK_ERR_PACK;
    char path[4096];
    if (npusim_model_path(root, model_path(REFK_NET_DETECTOR), path, sizeof path) != NPUSIM_OK)
        return REFK_ERR_PACK;
    // The container's kernel name: 32 bytes at offset 56 (docs/platform.md).
    FILE *f = fopen(path, "rb");
    if (!f) return REFK_ERR_PACK;
    char head[96] = {};
    const bool read = fread(head, 1, sizeof head, f) == sizeof head;
    fclose(f);
    if (!read || memcmp(head, "NPUSMDL", 8) != 0) return REFK_ERR_PACK;
    char kernel[33] = {};
    memcpy(kernel, head + 56, 32);
    if (!strcmp(kernel, REFK_KERNEL_NN_DETECTOR)) return REFK_SET_NEURAL;
    if (!strcmp(kernel, REFK_KERNEL_DETECTOR)) return REFK_SET_CLASSICAL;
    return REFK_ERR_PACK;
}

extern "C" int refk_model_folder(const char *dir, char *out, size_t cap) {
    std::string d;
    const char *cache = getenv("KORA_MODEL_CACHE"), *xdg = getenv("XDG_CACHE_HOME"),
               *home = getenv("HOME");
    if (dir && *dir)
        d = dir;
    else if (cache && *cache)
        d = cache;
    else if (xdg && *xdg)
        d = std::string(xdg) + "/kora/models";
    else if (home && *home)
        d = std::string(home) + "/.cache/kora/models";
    if (d.empty() || !out || d.size() + 1 > cap) return REFK_ERR_ARG;
    memcpy(out, d.c_str(), d.size() + 1);
    return REFK_OK;
}
