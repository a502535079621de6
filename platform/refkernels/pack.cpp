// The model pack: one model file and descriptor per reference network, at
// the device paths of the network registry, below a model root.
#include <stdlib.h>

#include "npusim.h"
#include "refkernels_internal.h"

namespace {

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

int install(const char *root, const char *path, const NPUSIM_MODEL_SPEC &m, const NPUSIM_DESC_SPEC &d) {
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

int install_detector(const char *root) {
    const uint32_t w = REFK_DET_WIDTH, h = REFK_DET_HEIGHT;
    NPUSIM_LAYER_SPEC layers[3];
    const int strides[3] = {8, 16, 32};
    for (int i = 0; i < 3; i++)
        layers[i] = {7, (w / strides[i]) * (h / strides[i]), 3, 1, VENDOR_AI_ELEM_INT16, kShiftDet,
                     nullptr};
    const NPUSIM_MODEL_SPEC m = {w, h, "ref_detector", 3, layers, 0};
    static const int labels[2] = {REFK_CLASS_PERSON, REFK_CLASS_FACE}, ids[2] = {0, 2};
    NPUSIM_DESC_SPEC d = plain_desc(w, h, "YOLOV5");
    d.class_labels = labels;
    d.class_label_num = 2;
    d.class_ids = ids;
    d.class_id_num = 2;
    d.yolo_key = "yolov5";
    d.bottom_num = 3;
    d.class_num = 2;
    d.nms_threshold = 0.45;
    d.confindence_threshold = 0.3;
    return install(root, "/etc/plugins/mot.bin", m, d);
}

}  // namespace

extern "C" int refk_install_pack(const char *root) {
    if (!root) root = getenv("KORA_MODEL_ROOT");
    if (!root || !*root) return REFK_ERR_ARG;
    static const int16_t front[2] = {0, 1 << kShiftUnit};
    static const int16_t live[3] = {0, 1 << kShiftUnit, 0};
    int rc = install_detector(root);
    if (rc == REFK_OK)
        rc = install_single(root, "/etc/plugins/obj_detection_fd.bin", REFK_DET_WIDTH, REFK_DET_HEIGHT,
                            "ref_face_lm", 50 * 15, "RETINAFACE");
    if (rc == REFK_OK)
        rc = install_single(root, "/etc/plugins/face_landmark.bin", 192, 192, "ref_landmark98", 98 * 2,
                            nullptr);
    if (rc == REFK_OK)
        rc = install_single(root, "/etc/plugins/face_recognition.bin", 112, 112, "ref_face_lbp", 512,
                            nullptr);
    if (rc == REFK_OK)
        rc = install_single(root, "/etc/plugins/pedestrain_reid_attr.bin", 128, 256, "ref_body_colour",
                            1568, nullptr);
    if (rc == REFK_OK) rc = install_fixed(root, "/etc/plugins/fcls.bin", front, 2);
    if (rc == REFK_OK) rc = install_fixed(root, "/etc/plugins/fas.bin", live, 3);
    return rc;
}
