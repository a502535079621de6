// Test models for the accelerator stand-in whose compute kernels write the
// outputs a test chose and keep the frames they were given, so that a test
// proves which pixels reached a network and what it answered.
//
//   TestDetector det("od_kernel", 640, 384);      // registers the kernel
//   det.install(kora::net::model_path(kora::net::kObjDetection));  // model + descriptor
//   det.set_detections({{{0.1f, 0.2f, 0.3f, 0.4f}, 0.875f, 2}});
//   ... run a task ...
//   det.runs(), det.last_frame()                   // what the network saw
//
// TestDetector is a YOLOV5 detector (three int16 output layers, strides 8,
// 16 and 32, the decoder's anchors): each detection is written into the
// record of the anchor that fits it best in the grid cell of its centre, so
// the decoder gives back the box (within DetectorTolerance) with objectness
// 1 and the score as the class score.  TestClassifier is a plain model whose
// one output layer holds the scores of each run.  Both kernels run on the
// worker thread; the setters and readers may be called from the test's.
// Models are written below KORA_MODEL_ROOT (ModelRoot sets it) unless a
// root is given.
#ifndef TESTS_SUPPORT_DETECTOR_MODEL_H
#define TESTS_SUPPORT_DETECTOR_MODEL_H

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kora/core/records.h"
#include "npusim.h"

// Normalised coordinates come back from the decoder within this distance of
// what was asked (int16 tensors with 12 fractional bits).
constexpr float DetectorTolerance = 2e-3f;

// One detection: box normalised to the network input, score, model class.
struct TestDetection {
    KORA_BOX box;
    float score;
    int cls;
};

// What a network was given on one run: NV12, rows line_ofs bytes apart.
struct TestFrame {
    std::vector<uint8_t> bytes;
    uint32_t width = 0, height = 0, line_ofs = 0;
    uint8_t luma(uint32_t x, uint32_t y) const { return bytes[(size_t)y * line_ofs + x]; }
};

// Descriptor settings of a test detector.
struct DetectorDesc {
    std::vector<int> labels, ids;  // class map; empty: none
    double nms = 0.45;             // "nms_threshold"
    double conf = 0.1;             // "confindence_threshold"
    // The input geometry the descriptor states; 0: the model's.  A board's
    // descriptor may state a geometry that the stand-in's model files
    // cannot have (an odd side).
    uint32_t input_width = 0, input_height = 0;
};

class TestModelBase {
public:
    unsigned runs() const {
        std::lock_guard<std::mutex> g(lock_);
        return runs_;
    }
    TestFrame last_frame() const {
        std::lock_guard<std::mutex> g(lock_);
        return last_;
    }
    // After `after` more runs that work, `n` runs fail (the kernel reports
    // an error).
    void fail_runs(unsigned n, unsigned after = 0) {
        std::lock_guard<std::mutex> g(lock_);
        fail_ = n;
        fail_after_ = after;
    }

protected:
    TestModelBase(const char *kernel, uint32_t w, uint32_t h) : name_(kernel), w_(w), h_(h) {}
    ~TestModelBase() { npusim_register_kernel(name_.c_str(), nullptr, nullptr); }
    // Records the frame; false when this run is to fail.
    bool begin_run(const NPUSIM_FRAME *in) {
        runs_++;
        last_.bytes.assign(in->data, in->data + in->size);
        last_.width = in->width;
        last_.height = in->height;
        last_.line_ofs = in->line_ofs;
        if (fail_ == 0) return true;
        if (fail_after_ > 0) {
            fail_after_--;
            return true;
        }
        fail_--;
        return false;
    }
    void install_files(const char *root, const char *device_path, const NPUSIM_MODEL_SPEC &m,
                       const NPUSIM_DESC_SPEC *d) {
        ASSERT_EQ(npusim_model_install(root, device_path, &m, d), 0) << device_path;
    }
    // This model with one output layer and a plain ("MOVENET") descriptor.
    void install_plain(const char *root, const char *device_path, const NPUSIM_LAYER_SPEC *layer) {
        NPUSIM_DESC_SPEC d = {};
        d.input_width = (int)w_;
        d.input_height = (int)h_;
        d.version = 1.0;
        d.quant = 1;
        d.type = "MOVENET";
        d.framework = "CAFFE";
        NPUSIM_MODEL_SPEC m = {w_, h_, name_.c_str(), 1, layer, 0};
        install_files(root, device_path, m, &d);
    }

    mutable std::mutex lock_;
    std::string name_;
    uint32_t w_, h_;
    unsigned runs_ = 0, fail_ = 0, fail_after_ = 0;
    TestFrame last_;
};

class TestDetector : public TestModelBase {
public:
    static constexpr int kStrides[3] = {8, 16, 32};

    TestDetector(const char *kernel, uint32_t w, uint32_t h, int classes = 12)
        : TestModelBase(kernel, w, h), classes_(classes) {
        EXPECT_EQ(npusim_register_kernel(kernel, &TestDetector::kernel, this), 0);
        for (int s : kStrides)
            layers_.push_back(NPUSIM_LAYER_SPEC{(uint32_t)rec(), (w / s) * (h / s), 3, 1,
                                                VENDOR_AI_ELEM_INT16, 12, nullptr});
    }
    TestDetector(const TestDetector &) = delete;
    TestDetector &operator=(const TestDetector &) = delete;

    NPUSIM_MODEL_SPEC model() const {
        return NPUSIM_MODEL_SPEC{w_, h_, name_.c_str(), 3, layers_.data(), 0};
    }
    // Model and descriptor ("YOLOV5", three layers, `classes` classes) at a
    // device path.
    void install(const char *device_path, const DetectorDesc &opt = DetectorDesc(),
                 const char *root = nullptr) {
        NPUSIM_DESC_SPEC d = {};
        d.input_width = (int)(opt.input_width ? opt.input_width : w_);
        d.input_height = (int)(opt.input_height ? opt.input_height : h_);
        d.version = 1.0;
        d.quant = 1;
        d.type = "YOLOV5";
        d.framework = "CAFFE";
        d.class_labels = opt.labels.data();
        d.class_label_num = (unsigned)opt.labels.size();
        d.class_ids = opt.ids.data();
        d.class_id_num = (unsigned)opt.ids.size();
        d.yolo_key = "yolov5";
        d.bottom_num = 3;
        d.class_num = classes_;
        d.nms_threshold = opt.nms;
        d.confindence_threshold = opt.conf;
        NPUSIM_MODEL_SPEC m = model();
        install_files(root, device_path, m, &d);
    }
    // What every later run answers.
    void set_detections(std::vector<TestDetection> dets) {
        std::lock_guard<std::mutex> g(lock_);
        dets_ = std::move(dets);
    }

private:
    static constexpr float kAnchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                                {{30, 61}, {62, 45}, {59, 119}},
                                                {{116, 90}, {156, 198}, {373, 326}}};
    static constexpr float kLimit = 7.9f;  // int16 with 12 fractional bits

    int rec() const { return classes_ + 5; }

    // Writes one detection into a free record; false when none fits.
    bool place(const TestDetection &d, NPUSIM_TENSOR *out) const {
        const float x0 = d.box.xmin * w_, x1 = d.box.xmax * w_;
        const float y0 = d.box.ymin * h_, y1 = d.box.ymax * h_;
        const float bw = x1 - x0, bh = y1 - y0, cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        if (!(bw > 0 && bh > 0) || d.cls < 0 || d.cls >= classes_) return false;
        struct Choice {
            float misfit;
            int layer, anchor;
        };
        std::vector<Choice> order;
        for (int l = 0; l < 3; l++)
            for (int a = 0; a < 3; a++)
                order.push_back(
                    {fabsf(logf(bw / kAnchors[l][a][0])) + fabsf(logf(bh / kAnchors[l][a][1])), l,
                     a});
        std::stable_sort(order.begin(), order.end(),
                         [](const Choice &p, const Choice &q) { return p.misfit < q.misfit; });
        for (const Choice &c : order) {
            const int s = kStrides[c.layer], gw = (int)w_ / s, gh = (int)h_ / s;
            const int gx = std::min(std::max((int)floorf(cx / s), 0), gw - 1);
            const int gy = std::min(std::max((int)floorf(cy / s), 0), gh - 1);
            float *r = out[c.layer].data + ((size_t)(c.anchor * gh + gy) * gw + gx) * rec();
            if (r[4] != 0) continue;  // taken by another detection
            // Inverse of the decoder: centre (2 p - 0.5 + cell) s, size 4 p^2 anchor.
            const float p[4] = {(cx / s - gx + 0.5f) / 2, (cy / s - gy + 0.5f) / 2,
                                sqrtf(bw / (4 * kAnchors[c.layer][c.anchor][0])),
                                sqrtf(bh / (4 * kAnchors[c.layer][c.anchor][1]))};
            if (std::any_of(p, p + 4, [](float v) { return fabsf(v) > kLimit; })) continue;
            std::copy(p, p + 4, r);
            r[4] = 1.0f;
            r[5 + d.cls] = d.score;
            return true;
        }
        return false;
    }

    static int kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *user) {
        auto *self = static_cast<TestDetector *>(user);
        std::lock_guard<std::mutex> g(self->lock_);
        if (!self->begin_run(in) || out_num != 3) return -1;
        for (const TestDetection &d : self->dets_)
            if (!self->place(d, out)) return -2;
        return 0;
    }

    int classes_;
    std::vector<NPUSIM_LAYER_SPEC> layers_;
    std::vector<TestDetection> dets_;
};

class TestClassifier : public TestModelBase {
public:
    TestClassifier(const char *kernel, uint32_t w, uint32_t h, uint32_t outputs = 4)
        : TestModelBase(kernel, w, h), layer_{outputs, 1, 1, 1, VENDOR_AI_ELEM_INT16, 12, nullptr} {
        EXPECT_EQ(npusim_register_kernel(kernel, &TestClassifier::kernel, this), 0);
    }
    TestClassifier(const TestClassifier &) = delete;
    TestClassifier &operator=(const TestClassifier &) = delete;

    // Model and a plain descriptor at a device path.
    void install(const char *device_path, const char *root = nullptr) {
        install_plain(root, device_path, &layer_);
    }
    // The scores of the next runs, one vector per run; a run with none left
    // answers zeros.  Values within +-7.9, 12 fractional bits.
    void queue_scores(std::vector<std::vector<float>> runs) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto &r : runs) scores_.push_back(std::move(r));
    }
    // Every frame each run was given, in order.
    std::vector<TestFrame> frames() const {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }

private:
    static int kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *user) {
        auto *self = static_cast<TestClassifier *>(user);
        std::lock_guard<std::mutex> g(self->lock_);
        const bool ok = self->begin_run(in);
        self->frames_.push_back(self->last_);
        if (!ok || out_num != 1) return -1;
        if (self->scores_.empty()) return 0;
        const std::vector<float> &s = self->scores_.front();
        std::copy(s.begin(), s.begin() + std::min<size_t>(s.size(), out[0].count), out[0].data);
        self->scores_.pop_front();
        return 0;
    }

    NPUSIM_LAYER_SPEC layer_;
    std::deque<std::vector<float>> scores_;
    std::vector<TestFrame> frames_;
};

#endif
