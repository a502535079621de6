// Test models: a temporary directory that stands in for the device's "/"
// (KORA_MODEL_ROOT), and helpers that write model files and descriptors
// into it with the accelerator stand-in's model writer.
#ifndef TESTS_KORA_NETWORK_MODEL_FIXTURE_H
#define TESTS_KORA_NETWORK_MODEL_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "npusim.h"
#include "support/temp_dir.h"

class ModelRoot {
public:
    ModelRoot() : tmp_("kora_models"), dir_(tmp_.path()) {
        setenv("KORA_MODEL_ROOT", dir_.c_str(), 1);
    }
    ~ModelRoot() { unsetenv("KORA_MODEL_ROOT"); }
    ModelRoot(const ModelRoot &) = delete;
    ModelRoot &operator=(const ModelRoot &) = delete;

    const std::string &dir() const { return dir_; }
    std::string host(const std::string &device_path) const { return dir_ + device_path; }

    // Writes the model (and the descriptor, when given) at a device path.
    void install(const char *device_path, const NPUSIM_MODEL_SPEC &model,
                 const NPUSIM_DESC_SPEC *desc) const {
        ASSERT_EQ(npusim_model_install(dir_.c_str(), device_path, &model, desc), 0) << device_path;
    }
    // Writes a descriptor text of our own beside a model.
    void write_desc(const char *device_path, const std::string &json) const {
        std::ofstream f(host(device_path) + ".dsc", std::ios::binary | std::ios::trunc);
        f << json;
        ASSERT_TRUE(f.good());
    }

private:
    test_support::TempDir tmp_;
    std::string dir_;
};

// A model with constant int8 outputs: one layer of w x h x c values.
struct ConstModel {
    std::vector<int8_t> data;
    NPUSIM_LAYER_SPEC layer;
    NPUSIM_MODEL_SPEC spec;
    ConstModel(uint32_t in_w, uint32_t in_h, uint32_t w, uint32_t h, uint32_t c, int shift = 0)
        : data((size_t)w * h * c) {
        for (size_t k = 0; k < data.size(); k++) data[k] = (int8_t)(k % 100);
        layer = NPUSIM_LAYER_SPEC{w, h, c, 1, VENDOR_AI_ELEM_INT8, shift, data.data()};
        spec = NPUSIM_MODEL_SPEC{in_w, in_h, nullptr, 1, &layer, 0};
    }
};

// Descriptor of a plain (non-detector) model.
inline NPUSIM_DESC_SPEC plain_desc(int w, int h) {
    NPUSIM_DESC_SPEC d = {};
    d.input_width = w;
    d.input_height = h;
    d.version = 1.5;
    d.quant = 1;
    d.type = "MOVENET";
    d.framework = "CAFFE";
    return d;
}

inline NPUSIM_MEM_HELD mem_held() {
    NPUSIM_MEM_HELD h = {};
    npusim_mem_held(&h);
    return h;
}

#endif
