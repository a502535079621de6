// ONNX files are outside input: the graph reader must refuse, never crash
// on or read past, any bytes.  The input is XOR-ed onto a small valid model
// (a node, an initializer, an input and an output with shapes) so that
// mutations reach the nested messages, not only the first key.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "onnx_graph.h"

namespace {

using Bytes = std::vector<uint8_t>;

void varint(Bytes &b, uint64_t v) {
    do {
        b.push_back((uint8_t)((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
        v >>= 7;
    } while (v);
}
void field(Bytes &b, uint32_t f, const Bytes &payload) {
    varint(b, (uint64_t)f << 3 | 2);
    varint(b, payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
}
void text(Bytes &b, uint32_t f, const std::string &s) { field(b, f, Bytes(s.begin(), s.end())); }
void number(Bytes &b, uint32_t f, uint64_t v) {
    varint(b, (uint64_t)f << 3);
    varint(b, v);
}

Bytes value_info(const std::string &name, const std::vector<int64_t> &dims) {
    Bytes shape, tensor, type, vi;
    for (int64_t d : dims) {
        Bytes dim;
        if (d >= 0)
            number(dim, 1, (uint64_t)d);
        else
            text(dim, 2, "n");
        field(shape, 1, dim);
    }
    number(tensor, 1, 1);
    field(tensor, 2, shape);
    field(type, 1, tensor);
    text(vi, 1, name);
    field(vi, 2, type);
    return vi;
}

Bytes valid_model() {
    Bytes node, init, graph, model;
    text(node, 1, "x");
    text(node, 1, "w");
    text(node, 2, "y");
    text(node, 4, "Conv");
    Bytes t;
    text(t, 8, "w");
    number(init, 1, 4);
    field(graph, 1, node);
    Bytes reshape;
    text(reshape, 1, "y");
    text(reshape, 2, "z");
    text(reshape, 4, "Reshape");
    field(graph, 1, reshape);
    field(graph, 5, t);
    field(graph, 11, value_info("x", {1, 3, 8, -1}));
    field(graph, 11, value_info("w", {2, 3, 1, 1}));
    field(graph, 12, value_info("z", {1, 2, 8, 8}));
    number(model, 1, 7);
    field(model, 7, graph);
    return model;
}

const Bytes g_valid = valid_model();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b = g_valid;
    if (size > b.size()) b.resize(size, 0);
    for (size_t k = 0; k < size; k++) b[k] ^= data[k];
    refk::OnnxGraph g;
    std::string why;
    if (refk::onnx_parse(b.data(), b.size(), g, why)) {
        for (const refk::OnnxValue &v : g.outputs) {
            (void)refk::onnx_shape_text(v);
            const refk::OnnxNode *n = g.computed_by(v.name);
            if (n && n->op_type.empty() && n->outputs.empty())
                __builtin_trap();  // found through an output
        }
    } else if (why.empty()) {
        __builtin_trap();  // a refusal always says why
    }
    return 0;
}
