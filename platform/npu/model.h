// The model container of the accelerator simulator (documented in
// docs/platform.md): parsing, with every field checked, and building.
#ifndef PLATFORM_NPU_MODEL_H
#define PLATFORM_NPU_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "npusim.h"

namespace npusim {

constexpr char kModelMagic[8] = {'N', 'P', 'U', 'S', 'M', 'D', 'L', '\0'};
constexpr uint32_t kModelVersion = 1;
constexpr uint32_t kModelHeaderSize = 96;
constexpr uint32_t kModelLayerSize = 48;
constexpr uint32_t kModelFlagKernel = 0x1;
constexpr uint32_t kModelMaxSide = 8192;
constexpr uint32_t kModelMaxShift = 31;
constexpr uint32_t kModelMaxWork = 256u << 20;
constexpr uint32_t kModelMaxElements = 1u << 26;
constexpr uint32_t kWorkAlign = 64;

struct ModelLayer {
    uint32_t width, height, channels, batch;
    uint32_t kind;
    int32_t shift;
    uint32_t work_offset;  // in the work buffer
    uint32_t size;         // bytes
    uint32_t data_offset;  // of the constant tensor in the file; 0 for kernels
    uint32_t count() const { return width * height * channels * batch; }
    uint32_t elem_size() const { return kind == VENDOR_AI_ELEM_INT8 ? 1 : 2; }
};

struct Model {
    uint32_t file_size = 0;
    uint32_t input_width = 0, input_height = 0;
    uint32_t work_size = 0;
    std::string kernel;  // empty: constant outputs
    std::vector<ModelLayer> layers;
    std::vector<uint8_t> bytes;  // the whole file, for the constants
    uint32_t input_bytes() const { return input_width * input_height * 3 / 2; }
};

// Path id of output layer i: the low 16 bits address the layer; the high
// bits carry a node number, as the platform's ids do.
inline uint32_t path_id_of(uint32_t i) { return ((i + 1) << 16) | i; }

// Parses and checks `size` bytes of a model file.  true, or false with the
// reason in `why`.
bool model_parse(const uint8_t *data, size_t size, Model *out, std::string *why);

// Writes the checksum of the first `size` bytes of a model file into it.
void model_seal(uint8_t *data, size_t size);

// Lays out a model file; checks the result with model_parse.  NPUSIM_OK or
// NPUSIM_ERR_ARG with the reason in `why`.
int model_build(const NPUSIM_MODEL_SPEC *spec, std::vector<uint8_t> *out, std::string *why);

}  // namespace npusim

#endif
