// Descriptor files are outside input: any bytes at a model's descriptor
// path must be read, refused or defaulted without a fault or a leak.  Half
// of the inputs are used as the file's text; the other half build a
// descriptor whose keys, types, lengths and values come from the bytes, so
// that the deeper paths (class maps, orders, detector parameters) are
// reached without a corpus.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "npusim.h"
#include "support/temp_dir.h"
#include "tessa.h"

namespace {

std::string g_dsc;  // host path of /etc/plugins/fas.bin.dsc

void quiet(int, const char *, int, const char *, void *) {}

struct Bytes {
    const uint8_t *p;
    size_t n;
    uint8_t next() { return n ? (n--, *p++) : 0; }
    int number() { return (int8_t)next() * ((next() & 3) == 0 ? 1000 : 1); }
};

std::string int_array(Bytes &b, int len) {
    std::string s = "[";
    for (int k = 0; k < len; k++) s += (k ? "," : "") + std::to_string(b.number());
    return s + "]";
}

std::string build(Bytes &b) {
    static const char *const types[] = {"YOLOV5",  "YOLOV6",     "SSD", "yolov5",
                                        "YOLOV5x", "RETINAFACE", "",    "YOLOV2"};
    std::string j = "{";
    uint8_t keys = b.next();
    auto key = [&](const char *k, const std::string &v) {
        j += (j.size() > 1 ? "," : "") + std::string("\"") + k + "\":" + v;
    };
    if (keys & 1) key("input_width", std::to_string(b.number()));
    if (keys & 2) key("input_height", std::to_string(b.number()));
    if (keys & 4) key("version", std::to_string(b.next() / 10.0));
    if (keys & 8) key("quant", std::to_string(b.number()));
    int type = b.next() % 8;
    if (keys & 16) key("type", std::string("\"") + types[type] + "\"");
    if (keys & 32) key("parse_output_orders", int_array(b, b.next() % 48));
    if (keys & 64) {
        int n = b.next() % 16;
        key("class_labels", int_array(b, n));
        key("class_ids", int_array(b, (b.next() & 7) ? n : n + 1));
    }
    if (keys & 128) {
        std::string y = "{";
        uint8_t yk = b.next();
        auto add = [&](const char *k, const std::string &v) {
            y += (y.size() > 1 ? "," : "") + std::string("\"") + k + "\":" + v;
        };
        if (yk & 1) add("bottom_num", std::to_string(b.number()));
        if (yk & 2) add("class_num", std::to_string(b.number()));
        if (yk & 4) add("nms_threshold", std::to_string(b.next() / 255.0));
        if (yk & 8) add("confindence_threshold", "\"x\"");
        if (yk & 16) add("confindence_threshold", std::to_string(b.next() / 255.0));
        key(yk & 32 ? "yolov6" : "yolov5", y + "}");
    }
    return j + "}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tessa_set_msg_sink(quiet, nullptr);
    // The model root lives as long as the process and goes with it.
    static test_support::TempDir root("kora_desc_fuzz");
    if (!root.ok()) abort();
    setenv("KORA_MODEL_ROOT", root.path().c_str(), 1);
    // The descriptor is read whether or not the model file exists; without
    // one the load itself fails at once, which keeps each run short.
    if (mkdir(root.file("etc").c_str(), 0700) != 0 ||
        mkdir(root.file("etc/plugins").c_str(), 0700) != 0)
        abort();
    g_dsc = root.file(std::string(kora::net::model_path(kora::net::kAntiSpoof) + 1) + ".dsc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b{data, size};
    std::string text =
        size && (data[0] & 1) ? build((b.next(), b)) : std::string((const char *)data, size);
    FILE *f = fopen(g_dsc.c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    if (network_ctx_init() != 0) abort();
    network_load(kora::net::kAntiSpoof);
    network_ctx_deinit();
    return 0;
}
