// The settings of one network packed from a user's ONNX model: how its
// kernel feeds the model a frame and lays the model's outputs into the
// network's output layers, in the layout and fixed-point format that
// libkora reads.  kora_model_pack writes them as JSON next to its copy of
// the model below the model root (REFK_OWN_DIR/net<ID>.json); the kernel
// reads them back when the root's networks are registered.  Once written
// the file is outside input (a user may edit it): reading checks every
// value and every relation between them.
#ifndef PLATFORM_REFKERNELS_OWN_CONFIG_H
#define PLATFORM_REFKERNELS_OWN_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace refk {

// Where a model root keeps the packed ONNX models and their settings.
#define REFK_OWN_DIR "/etc/plugins/own"
// Kernel names of packed networks: this prefix and the network id.
#define REFK_OWN_KERNEL_PREFIX "own_onnx_"

enum class OwnFamily { kYoloV5, kYoloV6, kPlain };

// How the values of one record lie in a model output: value-major (all
// cells' value 0, then value 1, ...; PyTorch's [1, A*K, h, w] or [1, K, L])
// or cell-major (one cell's values together; [1, A, h, w, K], [1, L, K]).
enum class OwnOrder { kValue, kCell };

struct OwnInput {
    uint32_t width = 0, height = 0;
    bool nhwc = false;  // [1, H, W, 3]; false: [1, 3, H, W]
    bool rgb = true;    // channel order the model wants
    // value = (pixel - mean) * scale, per channel in the model's order.
    float mean[3] = {0, 0, 0};
    float scale[3] = {1, 1, 1};
};

// One output layer of the network, as libkora reads it.  YOLO layers hold,
// for each anchor, row and column, one record of `record` values (YOLOV5:
// p0..p3, objectness, classes; YOLOV6: left, top, right, bottom distances
// in cells, classes); a plain layer is one run of `record` values.
struct OwnLayer {
    uint32_t record = 0;
    uint32_t cells = 1;    // grid cells (row-major); plain: 1
    uint32_t anchors = 1;  // records per cell: 3 for YOLOV5, else 1
    uint32_t stride = 0;   // YOLO: 8, 16, 32 for layers 0, 1, 2; plain: 0
    uint32_t kind = 0;     // VENDOR_AI_ELEM_INT8 or VENDOR_AI_ELEM_INT16
    int32_t shift = 0;     // element q stands for q * 2^-shift
    // YOLOV5: factors on p2 and p3 per anchor, so that the library's fixed
    // anchors give the model's own box sizes (1 when the anchors agree).
    float gain[3][2] = {{1, 1}, {1, 1}, {1, 1}};

    uint32_t count() const { return record * cells * anchors; }
};

// One model output and where its values go.  YOLO: each record's `values`
// values go to record positions first .. first + values - 1 of `layer`;
// plain: the output's `values` values, in memory order, to floats first ..
// first + values - 1 of the layer.
struct OwnSource {
    std::string output;  // the ONNX output's name
    uint32_t layer = 0;
    uint32_t values = 0;
    uint32_t first = 0;
    OwnOrder order = OwnOrder::kValue;
};

struct OwnConfig {
    uint32_t net = 0;
    std::string onnx;  // file name of the model's copy, in REFK_OWN_DIR
    OwnInput input;
    OwnFamily family = OwnFamily::kPlain;
    uint32_t classes = 0;  // YOLO: classes per record
    // YOLO: the kernel applies the sigmoid (the model gives logits): to
    // every value for YOLOV5, to the class scores for YOLOV6.
    bool sigmoid = false;
    std::vector<OwnLayer> layers;
    std::vector<OwnSource> sources;

    // Elements of source k's model output.
    uint32_t source_count(size_t k) const;
};

// Limits shared by the packer and the reader.
constexpr uint32_t kOwnMaxClasses = 1024;
constexpr uint32_t kOwnMaxPlain = 1u << 20;  // floats of a plain layer

const char *own_family_name(OwnFamily f);

// The whole set of rules a configuration keeps; false with the first rule
// broken in `why`.
bool own_config_check(const OwnConfig &c, std::string &why);

// JSON text of a configuration, and back.  Reading fails, with the reason,
// on anything malformed, missing or breaking a rule of own_config_check.
std::string own_config_write(const OwnConfig &c);
bool own_config_read(const char *text, size_t size, OwnConfig &c, std::string &why);

}  // namespace refk

#endif
