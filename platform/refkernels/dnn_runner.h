// The ONNX runner behind the neural reference kernels: a network read once
// per process with OpenCV's DNN module (cv::dnn::readNetFromONNX, default
// backend, CPU), the input blob made from a region of the frame that the
// simulator hands a kernel, and the outputs copied into the kernel's float
// layers.  Any kernel that runs an ONNX model builds on these pieces; none
// of them knows what a model computes.
#ifndef PLATFORM_REFKERNELS_DNN_RUNNER_H
#define PLATFORM_REFKERNELS_DNN_RUNNER_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "npusim.h"

namespace refk {

// How a model wants its input: size, layout, colour order and the
// normalisation value = (pixel - mean) * scale, per channel in the model's
// colour order.
struct OnnxInput {
    int width, height;
    bool nhwc;  // true: [1, H, W, 3]; false: [1, 3, H, W]
    bool rgb;   // channel order of the blob
    float mean[3];
    float scale[3];
};

// One network, read once per process.  Thread-safe: runs are serialised
// by the network's own lock (a cv::dnn::Net keeps per-run state).
class OnnxNet {
public:
    // Reads `path`; false with the reason in `why` when the file is missing
    // or OpenCV refuses it.  A second call keeps the network already read.
    bool load(const std::string &path, std::string &why);
    bool loaded() const { return net_ != nullptr; }
    const std::string &path() const { return path_; }
    // Runs the network on `blob` and returns the outputs in the order of
    // `names` (empty: every unconnected output, in the network's order).
    // False when the run throws (a blob of the wrong shape).
    bool run(const cv::Mat &blob, std::vector<cv::Mat> &outs,
             const std::vector<std::string> &names = {});
    // The names of the unconnected outputs, in the network's order.
    std::vector<std::string> output_names();

private:
    std::mutex lock_;
    std::unique_ptr<cv::dnn::Net> net_;
    std::string path_;
};

// The frame a kernel sees (NV12, rows `line_ofs` apart, chroma after
// `height` rows) as 8-bit BGR at its own size.
cv::Mat frame_bgr(const NPUSIM_FRAME *in);

// The blob of a BGR picture for `spec`: resized (bilinear) to the model's
// input when it has another size, colour order and normalisation applied.
cv::Mat input_blob(const cv::Mat &bgr, const OnnxInput &spec);

// A square patch of `side` x `side` model pixels showing the square region
// of the picture with centre (cx, cy), side `size` picture pixels, turned
// by `angle` radians (positive: the region turned clockwise in the picture,
// so a face rolled clockwise comes out upright); pixels outside the picture
// are `fill`.  `to_picture` (2 x 3, CV_64F) receives the map from patch
// pixels back to picture pixels.
cv::Mat rotated_patch(const cv::Mat &bgr, float cx, float cy, float size, float angle, int side,
                      const cv::Scalar &fill, cv::Mat &to_picture);

// Copies `outs` into the kernel's layers, output k into layer k, as many
// values as both hold (the rest of a layer stays 0).  False when the counts
// differ.
bool write_outputs(const std::vector<cv::Mat> &outs, NPUSIM_TENSOR *layers, uint32_t layer_num);

}  // namespace refk

#endif
