// The kernel of a network packed from a user's ONNX model (own_pack.h):
// OpenCV's DNN module runs the model on the frame the simulator hands the
// kernel (dnn_runner.h), and the model's outputs are laid into the
// network's output layers exactly as libkora reads them (own_config.h):
// YOLOV5 and YOLOV6 heads as the per-stride records the library's decoders
// take, other networks as the plain output tensor.  Values that the
// layer's fixed-point format cannot hold are counted, per network, as the
// check a user wants before deploying: the simulator saturates them as the
// accelerator would.
#ifndef PLATFORM_REFKERNELS_ONNX_KERNEL_H
#define PLATFORM_REFKERNELS_ONNX_KERNEL_H

#include <stdint.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "npusim.h"
#include "own_config.h"

namespace refk {

// Values written and values outside their layer's format.
struct OwnCounts {
    uint64_t values = 0;
    uint64_t out_of_range = 0;  // NaN included (the accelerator writes 0 for it)
    float largest = 0;          // largest magnitude written
    void add(const OwnCounts &o);
};

// The largest value a format holds: (2^(bits-1) - 1) * 2^-shift.
double own_format_max(uint32_t kind, int32_t shift);
// Whether `v` quantises into the format without saturating: the
// accelerator's rounding (to nearest, halves away from zero) lands within
// the element's range.
bool own_fits(float v, uint32_t kind, int32_t shift);
// "int16 shift 14 (-2 .. 2, step 6.1e-05)".
std::string own_format_text(uint32_t kind, int32_t shift);

// Lays the model's outputs into the layers.  `outs[k]` holds the elements
// of source k of `c` (c.source_count(k) floats, in the output's memory
// order); `layers` are the network's layers (zero on entry, c.layers.size()
// of them, each of its layer's count()).  YOLO values get the sigmoid when
// c.sigmoid says the model gives logits, and YOLOV5 sizes their anchor
// gains; then every value is counted against its layer's format.
// `per_layer` (c.layers.size() entries) receives each layer's counts.
void own_arrange(const OwnConfig &c, const float *const *outs, NPUSIM_TENSOR *layers,
                 OwnCounts *per_layer);

class OnnxNet;
struct OnnxInput;
// How the ONNX runner feeds a model with the settings' input.
OnnxInput own_onnx_input(const OwnInput &in);
// Runs `net` (the model of `c`) on an NV12 frame of the model's input size
// and lays its outputs into `layers` with own_arrange.  False when OpenCV
// fails or an output has not the size the settings expect.
bool own_run(OnnxNet &net, const OwnConfig &c, const NPUSIM_FRAME *in, NPUSIM_TENSOR *layers,
             OwnCounts *per_layer);

// An NV12 frame (rows packed, chroma after the luma rows) of a BGR picture
// of even size, as the tasks hand frames to a network.
std::vector<uint8_t> own_nv12_of(const cv::Mat &bgr);

// What one packed network has done since its kernel was registered.
struct OwnStats {
    uint32_t net = 0;
    std::string onnx;  // the model's copy below the root
    uint64_t runs = 0;
    OwnCounts counts;
    std::vector<std::string> formats;  // own_format_text of each layer
};

// Registers the kernel of every packed network below `root` (null:
// KORA_MODEL_ROOT): each network of libkora's registry whose model file
// names an REFK_OWN_KERNEL_PREFIX kernel, with its settings and model from
// REFK_OWN_DIR.  Call before those networks are loaded; a second call
// registers the root's networks again.  The number of networks registered
// (0: none packed there), or -1 with the reason in `why`: settings that do
// not read, a model that OpenCV cannot read or whose input and outputs no
// longer match its settings.
int own_models_init(const char *root, std::string &why);

// The statistics of every registered packed network, by network id.
std::vector<OwnStats> own_models_stats();

// Removes the packed networks' kernels and frees them.  Only after every
// network that uses them is closed (kora_ctx_deinit): an open network keeps
// its kernel.
void own_models_shutdown();

}  // namespace refk

#endif
