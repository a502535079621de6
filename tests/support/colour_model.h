// A plain test network that reports the mean colour of the picture it was
// given, so that a test tells which person (or vehicle) reached each run.
//
//   TestColourNet net("colour", 128, 256, 1568);   // registers the kernel
//   net.install(kora::net::model_path(kora::net::kPersonReid));
//   net.set_base(values);                 // outputs 3.. of every run
//   net.plan({{}, {true}, {false, {{37, 0.31f}}}});   // per-run script
//
// One int16 output layer of `outputs` values with 12 fractional bits
// (steps of 1/4096, range +-7.99).  Each run writes, in this order:
// outputs 3.. from the base values, then outputs 0, 1 and 2 = mean luma,
// mean first and mean second chroma byte of the input, each / 255, then
// the overrides of the run's plan.  A run whose plan says `fail` fails
// (the kernel reports an error); runs beyond the plan follow the base.
// The kernel runs on the worker thread; the setters and readers may be
// called from the test's.
#ifndef TESTS_SUPPORT_COLOUR_MODEL_H
#define TESTS_SUPPORT_COLOUR_MODEL_H

#include <deque>
#include <utility>
#include <vector>

#include <string.h>

#include "kora/network/network.h"
#include "support/detector_model.h"

// The mean colour of a picture, each channel / 255.
struct MeanColour {
    float y = 0, u = 0, v = 0;
};

// Values as the int16 layer with 12 fractional bits carries them.
inline float colour_q12(float v) { return roundf(v * 4096.f) / 4096.f; }

// An NV12 frame, grey (128, 128, 128) unless painted, in ordinary memory or
// (accel) in accelerator memory; luma rows `stride` apart, chroma plane at
// stride x even_up(height).
struct ColourFrame {
    KORA_IMG_SIZE size;
    std::vector<uint8_t> mem;
    KORA_BUFFER accel{nullptr, 0, 0};

    ColourFrame(uint32_t w, uint32_t h, uint32_t stride = 0, bool in_accel = false)
        : size{stride ? stride : w, w, h} {
        const size_t n = (size_t)even_up(size.stride) * even_up(h) * 3 / 2;
        if (in_accel) {
            accel.size = (uint32_t)n;
            EXPECT_EQ(kora_alloc_buffer(&accel), 0);
        } else {
            mem.resize(n);
        }
        if (data()) memset(data(), 128, n);
    }
    ~ColourFrame() {
        if (accel.va) kora_free_buffer(&accel);
    }
    ColourFrame(const ColourFrame &) = delete;
    ColourFrame &operator=(const ColourFrame &) = delete;

    uint8_t *data() { return accel.va ? accel.va : mem.data(); }
    uint32_t bytes() const { return accel.va ? accel.size : (uint32_t)mem.size(); }
    KORA_BUFFER buffer() { return accel.va ? accel : KORA_BUFFER{mem.data(), 0, bytes()}; }
    uint8_t *uv_plane() { return data() + (size_t)size.stride * even_up(size.height); }

    // A rectangle of pixels (x0, y0 and w, h even) of one colour.
    void paint(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
        for (uint32_t r = y0; r < y0 + h; r++) memset(data() + (size_t)r * size.stride + x0, y, w);
        for (uint32_t r = y0 / 2; r < (y0 + h) / 2; r++)
            for (uint32_t c = x0; c < x0 + w; c += 2) {
                uv_plane()[(size_t)r * size.stride + c] = u;
                uv_plane()[(size_t)r * size.stride + c + 1] = v;
            }
    }
    // The box of pixel rectangle (x0, y0, w, h), normalised.
    KORA_BOX box(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) const {
        return KORA_BOX{(float)x0 / size.width, (float)y0 / size.height,
                        (float)(x0 + w) / size.width, (float)(y0 + h) / size.height};
    }
};

struct RunPlan {
    bool fail = false;
    std::vector<std::pair<uint32_t, float>> set;  // (output index, value)
};
// A run that fails, and one that succeeds with these outputs set.
inline RunPlan failing_run() { return RunPlan{true, {}}; }
inline RunPlan run_setting(std::vector<std::pair<uint32_t, float>> set) {
    return RunPlan{false, std::move(set)};
}

class TestColourNet : public TestModelBase {
public:
    TestColourNet(const char *kernel, uint32_t w, uint32_t h, uint32_t outputs)
        : TestModelBase(kernel, w, h),
          outputs_(outputs),
          layer_{outputs, 1, 1, 1, VENDOR_AI_ELEM_INT16, 12, nullptr} {
        EXPECT_EQ(npusim_register_kernel(kernel, &TestColourNet::kernel, this), 0);
    }
    TestColourNet(const TestColourNet &) = delete;
    TestColourNet &operator=(const TestColourNet &) = delete;

    // Model and a plain descriptor at a device path.
    void install(const char *device_path, const char *root = nullptr) {
        install_plain(root, device_path, &layer_);
    }
    // Outputs 3.. of every run (index k of `values` is output k; 0..2 are
    // overwritten by the colour).
    void set_base(std::vector<float> values) {
        std::lock_guard<std::mutex> g(lock_);
        base_ = std::move(values);
    }
    // The script of the next runs, one entry per run.
    void plan(std::vector<RunPlan> runs) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto &r : runs) plan_.push_back(std::move(r));
    }
    // The mean colour of every run's input, in order (failed runs too).
    std::vector<MeanColour> seen() const {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

    static MeanColour mean(const NPUSIM_FRAME *in) {
        double y = 0, u = 0, v = 0;
        for (uint32_t r = 0; r < in->height; r++)
            for (uint32_t c = 0; c < in->width; c++) y += in->data[(size_t)r * in->line_ofs + c];
        const uint8_t *uv = in->data + (size_t)in->line_ofs * in->height;
        const uint32_t pairs = in->width / 2, rows = in->height / 2;
        for (uint32_t r = 0; r < rows; r++)
            for (uint32_t c = 0; c < pairs; c++) {
                u += uv[(size_t)r * in->line_ofs + 2 * c];
                v += uv[(size_t)r * in->line_ofs + 2 * c + 1];
            }
        MeanColour m;
        m.y = float(y / (double(in->width) * in->height) / 255.0);
        m.u = float(u / (double(pairs) * rows) / 255.0);
        m.v = float(v / (double(pairs) * rows) / 255.0);
        return m;
    }

private:
    static int kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *user) {
        auto *self = static_cast<TestColourNet *>(user);
        std::lock_guard<std::mutex> g(self->lock_);
        bool ok = self->begin_run(in) && out_num == 1 && out[0].count == self->outputs_;
        RunPlan p;
        if (!self->plan_.empty()) {
            p = std::move(self->plan_.front());
            self->plan_.pop_front();
        }
        const MeanColour m = mean(in);
        self->seen_.push_back(m);
        if (!ok || p.fail) return -1;
        float *o = out[0].data;
        for (size_t k = 3; k < self->base_.size() && k < out[0].count; k++) o[k] = self->base_[k];
        if (out[0].count >= 3) {
            o[0] = m.y;
            o[1] = m.u;
            o[2] = m.v;
        }
        for (const auto &s : p.set)
            if (s.first < out[0].count) o[s.first] = s.second;
        return 0;
    }

    uint32_t outputs_;
    NPUSIM_LAYER_SPEC layer_;
    std::vector<float> base_;
    std::deque<RunPlan> plan_;
    std::vector<MeanColour> seen_;
};

#endif
