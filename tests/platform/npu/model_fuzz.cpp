// Model files are outside input: the accelerator must refuse, never crash
// on, any bytes handed to it as a model.  The input is XOR-ed onto a valid
// model (so that mutations reach past the header) and, for inputs whose
// first byte is even, the checksum is made right again so that the checks
// behind it are reached too.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "npusim.h"
#include "support/temp_dir.h"

namespace {

std::vector<uint8_t> g_valid;

void quiet(int, const char *, const char *, void *) {}

std::vector<uint8_t> valid_model() {
    test_support::TempDir dir("npusim_fuzz");
    const std::string file = dir.file("model.bin");
    const char *path = file.c_str();
    int8_t a[6] = {1, -2, 3, -4, 5, -6};
    int16_t b[4] = {100, -200, 300, -400};
    NPUSIM_LAYER_SPEC layers[] = {{3, 2, 1, 1, VENDOR_AI_ELEM_INT8, 2, a},
                                  {2, 1, 2, 1, VENDOR_AI_ELEM_INT16, -3, b}};
    NPUSIM_MODEL_SPEC spec{8, 4, nullptr, 2, layers, 0};
    if (npusim_model_write(path, &spec) != 0) abort();
    FILE *f = fopen(path, "rb");
    std::vector<uint8_t> bytes(4096);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_valid.empty()) {
        npusim_set_log_sink(quiet, nullptr);
        g_valid = valid_model();
        vendor_ai_cfg_set(VENDOR_AI_CFG_ENGINE, vendor_ai_cpu1_get_engine());
        if (vendor_ai_init() != 0) abort();
    }
    if (size > 65536) return 0;
    std::vector<uint8_t> model = g_valid;
    if (size > model.size()) model.resize(size);
    for (size_t i = 0; i < size; ++i) model[i] ^= data[i];
    if (size > 0 && (data[0] & 1) == 0) npusim_model_seal(model.data(), model.size());
    uint32_t pa;
    void *va;
    if (hd_common_mem_alloc("fuzz_model", &pa, &va, static_cast<uint32_t>(model.size()), 0) != 0)
        abort();
    memcpy(va, model.data(), model.size());
    VENDOR_AI_MEM mem{pa, reinterpret_cast<uintptr_t>(va), static_cast<uint32_t>(model.size())};
    int r = vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_CFG_MODEL, &mem);
    if (r != 0 && r != VENDOR_AI_ERR_MODEL) abort();
    if (r == 0) {
        // A model that passed is one the accelerator can run.
        VENDOR_AI_NET_INFO info;
        if (vendor_ai_net_get(0, VENDOR_AI_NET_PARAM_INFO, &info) != 0) abort();
        if (info.out_layer_num < 1 || info.out_layer_num > VENDOR_AI_MAX_OUT_LAYERS) abort();
        if (vendor_ai_net_close(0) != 0) abort();
    }
    if (hd_common_mem_free(pa, va) != 0) abort();
    return 0;
}
