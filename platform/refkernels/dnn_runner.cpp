// The ONNX runner (dnn_runner.h).
#include "dnn_runner.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace refk {

// Turns simulator frames into network input and runs ONNX networks on it through OpenCV. An NV12
// frame becomes a BGR picture, optionally a square patch cut from it, then a normalised float blob
// that goes into run. load, run and output_names share net_ under lock_, and until a load succeeds
// run returns false and output_names gives an empty list. The picture helpers keep no state, so
// they need no lock.
bool OnnxNet::load(const std::string &path, std::string &why) {
    std::lock_guard<std::mutex> g(lock_);
    if (net_) return true;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    try {
        // Held in a local until it is read and configured: a throw or an empty network leaves net_
        // null, so a later load can try again.
        std::unique_ptr<cv::dnn::Net> n(new cv::dnn::Net(cv::dnn::readNetFromONNX(path)));
        if (n->empty()) {
            why = path + ": OpenCV read no network from it";
            return false;
        }
        n->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        n->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        net_ = std::move(n);
    } catch (const cv::Exception &e) {
        why = path + ": OpenCV cannot read it (" + e.msg + ")";
        return false;
    }
    path_ = path;
    return true;
}

std::vector<std::string> OnnxNet::output_names() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> names;
    if (!net_) return names;
    for (const cv::String &s : net_->getUnconnectedOutLayersNames()) names.push_back(s);
    return names;
}

bool OnnxNet::run(const cv::Mat &blob, std::vector<cv::Mat> &outs,
                  const std::vector<std::string> &names) {
    std::lock_guard<std::mutex> g(lock_);
    if (!net_) return false;
    try {
        net_->setInput(blob);
        std::vector<cv::String> want;
        if (names.empty())
            want = net_->getUnconnectedOutLayersNames();
        else
            want.assign(names.begin(), names.end());
        std::vector<cv::Mat> got;
        net_->forward(got, want);
        // The network reuses its output memory on the next run.
        outs.resize(got.size());
        // Copied while lock_ is still held, so another thread's run cannot overwrite the results
        // first. A throw from forward leaves outs as the caller passed it.
        for (size_t k = 0; k < got.size(); k++) got[k].copyTo(outs[k]);
    } catch (const cv::Exception &) {
        return false;
    }
    return true;
}

cv::Mat frame_bgr(const NPUSIM_FRAME *in) {
    // NV12 with the chroma rows right after the luma rows, both `line_ofs`
    // apart: one Mat of 1.5 x height rows.
    const cv::Mat nv12((int)(in->height * 3 / 2), (int)in->width, CV_8UC1,
                       const_cast<uint8_t *>(in->data), in->line_ofs);
    cv::Mat bgr;
    // nv12 only wraps the frame's memory; the conversion writes into bgr's own buffer, so the
    // result does not depend on the frame afterwards.
    cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
    return bgr;
}

cv::Mat input_blob(const cv::Mat &bgr, const OnnxInput &spec) {
    cv::Mat sized;
    if (bgr.cols == spec.width && bgr.rows == spec.height)
        sized = bgr;
    else
        cv::resize(bgr, sized, cv::Size(spec.width, spec.height), 0, 0, cv::INTER_LINEAR);
    cv::Mat ordered;
    if (spec.rgb)
        cv::cvtColor(sized, ordered, cv::COLOR_BGR2RGB);
    else
        ordered = sized;
    cv::Mat f;
    ordered.convertTo(f, CV_32FC3);
    const cv::Scalar mean(spec.mean[0], spec.mean[1], spec.mean[2]);
    const cv::Scalar scale(spec.scale[0], spec.scale[1], spec.scale[2]);
    // Runs after the colour swap, so with spec.rgb mean[0] applies to red. With mean 127.5 and
    // scale 1/127.5, pixel 0 becomes -1 and 255 becomes 1.
    f = (f - mean).mul(cv::Mat(f.size(), CV_32FC3, scale));
    if (spec.nhwc) {
        const int sz[4] = {1, spec.height, spec.width, 3};
        // The inner Mat borrows f's memory, which is freed on return; clone gives the blob its
        // own.
        return cv::Mat(4, sz, CV_32F, f.data).clone();
    }
    const int sz[4] = {1, 3, spec.height, spec.width};
    cv::Mat blob(4, sz, CV_32F);
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; c++)
        planes.emplace_back(spec.height, spec.width, CV_32F, blob.ptr<float>(0, c));
    // The planes are views into blob with the size and type split needs, so it fills the blob in
    // place.
    cv::split(f, planes);
    return blob;
}

cv::Mat rotated_patch(const cv::Mat &bgr, float cx, float cy, float size, float angle, int side,
                      const cv::Scalar &fill, cv::Mat &to_picture) {
    // Patch pixel (u, v) shows picture point centre + R(angle) (s (u, v) -
    // half), s = size / side: the patch's x axis runs along the turned
    // region's top edge.
    const double s = size / side, c = cos(angle) * s, n = sin(angle) * s, h = side / 2.0;
    // For size 256, side 128, angle 0 and cx 128: s = 2, h = 64, so the x offset is 128 - 128 = 0
    // and patch column 10 shows picture column 20.
    to_picture = (cv::Mat_<double>(2, 3) << c, -n, cx - c * h + n * h, n, c, cy - n * h - c * h);
    cv::Mat patch;
    // WARP_INVERSE_MAP because the matrix already runs from patch to picture; without it OpenCV
    // would invert it first.
    cv::warpAffine(bgr, patch, to_picture, cv::Size(side, side),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, fill);
    return patch;
}

bool write_outputs(const std::vector<cv::Mat> &outs, NPUSIM_TENSOR *layers, uint32_t layer_num) {
    if (outs.size() != layer_num) return false;
    for (uint32_t k = 0; k < layer_num; k++) {
        const cv::Mat &o = outs[k];
        // Checked layer by layer, so a false here can leave earlier layers already written.
        if (o.depth() != CV_32F || !o.isContinuous()) return false;
        const size_t n = std::min<size_t>(o.total() * o.channels(), layers[k].count);
        std::copy(o.ptr<float>(), o.ptr<float>() + n, layers[k].data);
    }
    return true;
}

}  // namespace refk
