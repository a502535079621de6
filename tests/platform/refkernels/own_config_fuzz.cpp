// A packed network's settings file is outside input once written: reading
// it must refuse, never crash on, any text, and whatever it accepts must
// keep every rule (written out and read again, it is the same).  The input
// edits a valid settings text: byte pairs (position, value) replace
// characters, so that mutations reach the checks behind the JSON syntax.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "own_config.h"
#include "vendor_ai.h"

namespace {

std::string valid_text() {
    refk::OwnConfig c;
    c.net = 0;
    c.onnx = "net0.onnx";
    c.input.width = 64;
    c.input.height = 32;
    c.family = refk::OwnFamily::kYoloV5;
    c.classes = 2;
    c.sigmoid = true;
    for (uint32_t i = 0; i < 2; i++) {
        refk::OwnLayer l;
        l.stride = 8u << i;
        l.cells = (64 / l.stride) * (32 / l.stride);
        l.anchors = 3;
        l.record = 7;
        l.kind = VENDOR_AI_ELEM_INT16;
        l.shift = 14;
        c.layers.push_back(l);
        refk::OwnSource s;
        s.output = "out" + std::to_string(i);
        s.layer = i;
        s.values = 7;
        s.order = i ? refk::OwnOrder::kValue : refk::OwnOrder::kCell;
        c.sources.push_back(s);
    }
    return refk::own_config_write(c);
}

const std::string g_valid = valid_text();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string t = g_valid;
    if (size & 1) {
        t.assign((const char *)data, size);  // text of its own
    } else {
        for (size_t k = 0; k + 1 < size; k += 2) t[data[k] % t.size()] = (char)data[k + 1];
    }
    refk::OwnConfig c, again;
    std::string why;
    if (!refk::own_config_read(t.data(), t.size(), c, why)) {
        if (why.empty()) __builtin_trap();  // a refusal always says why
        return 0;
    }
    if (!refk::own_config_check(c, why)) __builtin_trap();
    const std::string out = refk::own_config_write(c);
    if (!refk::own_config_read(out.data(), out.size(), again, why) ||
        refk::own_config_write(again) != out)
        __builtin_trap();
    return 0;
}
