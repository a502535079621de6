// What a packing step needs to know of an ONNX model before it is run: its
// graph inputs and outputs with their declared shapes, and which operator
// writes each tensor.  Read straight from the file's protobuf encoding by
// one bounds-checked reader (the file is outside input), without the
// weights and without a protobuf library; OpenCV's DNN module still reads
// and runs the model itself.
#ifndef PLATFORM_REFKERNELS_ONNX_GRAPH_H
#define PLATFORM_REFKERNELS_ONNX_GRAPH_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace refk {

// One dimension of a declared shape: a number, or a name (a dynamic axis)
// or nothing at all, both "unknown".
struct OnnxDim {
    int64_t value;  // -1 when unknown
    bool known() const { return value >= 0; }
};

struct OnnxValue {
    std::string name;
    int32_t elem_type = 0;   // TensorProto.DataType: 1 float; 0 not declared
    bool has_shape = false;  // false: the rank itself is not declared
    std::vector<OnnxDim> dims;
};

struct OnnxNode {
    std::string op_type;
    std::vector<std::string> inputs, outputs;
};

struct OnnxGraph {
    std::vector<OnnxValue> inputs;  // inputs a caller feeds (initializers left out)
    std::vector<OnnxValue> outputs;
    std::vector<OnnxNode> nodes;
    // The node that writes `tensor`, or null (a graph input, an initializer).
    const OnnxNode *producer(const std::string &tensor) const;
    // The node that computes `tensor`'s values, followed back through the
    // operators that only lay them out (Reshape, Transpose, Flatten,
    // Squeeze, Unsqueeze, Identity, Dropout); null when there is none.
    const OnnxNode *computed_by(const std::string &tensor) const;

    std::map<std::string, size_t> written_by;  // tensor name -> index in `nodes`
};

// Parses an ONNX model (a serialised ModelProto).  False with the reason in
// `why` for anything that is not one: bytes beyond the buffer, a malformed
// field, no graph.
bool onnx_parse(const uint8_t *data, size_t size, OnnxGraph &graph, std::string &why);

// The same for a file; `why` names the file and what went wrong.
bool onnx_read_file(const std::string &path, OnnxGraph &graph, std::string &why);

// "[1, 3, 640, 640]", with "?" for unknown dimensions.
std::string onnx_shape_text(const OnnxValue &v);

}  // namespace refk

#endif
