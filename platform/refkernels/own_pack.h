// Packing a user's own ONNX model as one of libkora's networks
// (kora_model_pack --onnx): the model is copied below a model root with the
// settings its kernel needs (onnx_kernel.h), and a model file and
// descriptor are written at the network's device path so that the library
// loads and decodes it exactly as it would a camera model.  What the ONNX
// file tells (input shape, output shapes, whether the heads end in a
// sigmoid) gives the defaults; anything it leaves open that cannot be
// defaulted is refused with a message naming the option to give.
#ifndef PLATFORM_REFKERNELS_OWN_PACK_H
#define PLATFORM_REFKERNELS_OWN_PACK_H

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace refk {

// A model or option refused (does not match, not a network of that kind).
#define REFK_ERR_REFUSED (-10)

struct OwnPackOptions {
    std::string onnx;  // --onnx FILE
    int net = -1;      // --net ID
    std::string root;  // DIR; empty: KORA_MODEL_ROOT
    // Input.
    uint32_t width = 0, height = 0;  // --input WxH; 0: the model's
    int layout = -1;                 // --layout: 0 nchw, 1 nhwc; -1: the model's
    bool bgr = false;                // --colour bgr (default rgb)
    bool has_mean = false, has_scale = false;
    float mean[3] = {0, 0, 0};                              // --mean; default 0
    float scale[3] = {1.0f / 255, 1.0f / 255, 1.0f / 255};  // --scale; default 1/255
    // Detectors.
    int yolo = 0;                // --yolo 5 or 6; 0: from the outputs
    std::vector<float> anchors;  // --anchors W,H,... (input pixels); empty: the library's
    bool has_classes = false, builtin_classes = false;
    std::vector<std::pair<int, int>> classes;  // --classes LABEL:CODE,... (model class, class code)
    bool has_conf = false, has_nms = false;
    double conf = 0.25, nms = 0.45;  // --conf, --nms
    int sigmoid = -1;  // --sigmoid: 1 model (applied), 0 kernel (logits); -1: from the graph
    // Output layers.
    uint32_t format_kind = 0;  // --format int8|int16[:SHIFT]; 0: chosen
    bool has_shift = false;
    int32_t format_shift = 0;
    // --output NAME[@FIRST]: the model outputs read, in this order (YOLO:
    // the heads; plain: each one's first float in the layer, -1 next).
    std::vector<std::pair<std::string, int64_t>> outputs;
    uint32_t length = 0;                 // --length N (plain); 0: the network's
    double version = 1.0;                // --version
    std::vector<std::string> calibrate;  // --calibrate PICTURE
    // Decodes a --calibrate picture into BGR (false with the reason).  Unset:
    // OpenCV's imread, whose decoders print their own warnings (libpng's on
    // a PNG's colour profile) to standard error.
    std::function<bool(const std::string &path, cv::Mat &bgr, std::string &why)> read_picture;
};

// Parses the arguments of kora_model_pack after the program name, DIR
// included.  False with the reason when an option is unknown, lacks its
// value or has a malformed one.
bool own_parse_options(const std::vector<std::string> &args, OwnPackOptions &o, std::string &why);

// The options, for kora_model_pack --help.
const char *own_pack_usage();

// Packs the model.  REFK_OK with what was decided and found in `report`
// (lines to print); REFK_ERR_ARG (no model root), REFK_ERR_MODELS (the
// ONNX file or a calibration picture cannot be read), REFK_ERR_REFUSED (the
// model does not match the options or the network, or an option is
// missing) or REFK_ERR_PACK (a file cannot be written), with one message in
// `why`.  Nothing is written unless everything was accepted.
int own_pack(const OwnPackOptions &o, std::vector<std::string> &report, std::string &why);

}  // namespace refk

#endif
