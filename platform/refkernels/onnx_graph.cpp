// The ONNX graph reader (onnx_graph.h).  ONNX files are protobuf messages;
// only the few fields below are read, everything else (weights, attributes,
// documentation) is stepped over.  Field numbers are those of onnx.proto:
//   ModelProto          graph 7
//   GraphProto          node 1, initializer 5, input 11, output 12, sparse_initializer 15
//   NodeProto           input 1, output 2, op_type 4
//   ValueInfoProto      name 1, type 2
//   TypeProto           tensor_type 1
//   TypeProto.Tensor    elem_type 1, shape 2
//   TensorShapeProto    dim 1
//   Dimension           dim_value 1, dim_param 2
//   TensorProto         name 8
//   SparseTensorProto   values 1
#include "onnx_graph.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace refk {
namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// A bounds-checked view of protobuf bytes.  Every step says whether it
// worked; a failed step leaves the reader unusable (`bad`), so that the
// callers can stop at the first fault without checking twice.
class Wire {
public:
    Wire(const uint8_t *p, size_t n) : p_(p), end_(p + n) {}
    bool at_end() const { return p_ == end_; }
    bool bad() const { return bad_; }

    bool varint(uint64_t &v) {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) return fail();
            const uint8_t b = *p_++;
            v |= (uint64_t)(b & 0x7F) << shift;
            if (!(b & 0x80)) return true;
        }
        return fail();  // more than ten bytes
    }

    // A field's key: its number and wire type.
    bool key(uint32_t &field, uint32_t &type) {
        uint64_t k;
        if (!varint(k)) return false;
        field = (uint32_t)(k >> 3);
        type = (uint32_t)(k & 7);
        if ((k >> 3) == 0 || (k >> 3) > 0x1FFFFFFF) return fail();
        return true;
    }

    // The payload of a length-delimited field.
    bool bytes(Wire &sub) {
        uint64_t n;
        if (!varint(n)) return false;
        if (n > (uint64_t)(end_ - p_)) return fail();
        sub = Wire(p_, (size_t)n);
        p_ += n;
        return true;
    }

    bool text(std::string &s) {
        Wire sub(nullptr, 0);
        if (!bytes(sub)) return false;
        s.assign((const char *)sub.p_, (size_t)(sub.end_ - sub.p_));
        return true;
    }

    // Steps over a field of wire type `type`; groups (types 3 and 4) are
    // not used by ONNX and count as malformed.
    bool skip(uint32_t type) {
        uint64_t v;
        Wire sub(nullptr, 0);
        switch (type) {
        case kVarint: return varint(v);
        case kFixed64: return advance(8);
        case kBytes: return bytes(sub);
        case kFixed32: return advance(4);
        default: return fail();
        }
    }

private:
    bool advance(size_t n) {
        if (n > (size_t)(end_ - p_)) return fail();
        p_ += n;
        return true;
    }
    bool fail() {
        bad_ = true;
        p_ = end_;
        return false;
    }

    const uint8_t *p_, *end_;
    bool bad_ = false;
};

// Reads the fields of one message: `on(field, type, wire)` consumes a field
// it knows and returns false on a fault; unknown fields are skipped.
template <typename F>
bool fields(Wire &w, F on) {
    while (!w.at_end()) {
        uint32_t field, type;
        if (!w.key(field, type)) return false;
        int r = on(field, type, w);
        if (r < 0) return false;
        if (r == 0 && !w.skip(type)) return false;
    }
    return !w.bad();
}

// The handlers return 1 when they consumed the field, 0 to have it
// skipped, -1 on a fault.  A known field with another wire type than
// onnx.proto gives it is a fault.
int sub_message(uint32_t type, Wire &w, Wire &sub) {
    if (type != kBytes) return -1;
    return w.bytes(sub) ? 1 : -1;
}

bool parse_dim(Wire &w, OnnxDim &d) {
    d.value = -1;
    return fields(w, [&](uint32_t f, uint32_t t, Wire &in) -> int {
        if (f != 1) return 0;  // dim_param (a name) and denotation: unknown
        if (t != kVarint) return -1;
        uint64_t v;
        if (!in.varint(v)) return -1;
        d.value = (int64_t)v;  // negative values stay "unknown"
        return 1;
    });
}

bool parse_shape(Wire &w, OnnxValue &v) {
    v.has_shape = true;
    return fields(w, [&](uint32_t f, uint32_t t, Wire &in) -> int {
        if (f != 1) return 0;
        Wire sub(nullptr, 0);
        if (sub_message(t, in, sub) < 0) return -1;
        OnnxDim d;
        if (!parse_dim(sub, d)) return -1;
        v.dims.push_back(d);
        return 1;
    });
}

bool parse_tensor_type(Wire &w, OnnxValue &v) {
    return fields(w, [&](uint32_t f, uint32_t t, Wire &in) -> int {
        if (f == 1) {
            if (t != kVarint) return -1;
            uint64_t e;
            if (!in.varint(e)) return -1;
            v.elem_type = (int32_t)e;
            return 1;
        }
        if (f == 2) {
            Wire sub(nullptr, 0);
            if (sub_message(t, in, sub) < 0) return -1;
            v.dims.clear();
            return parse_shape(sub, v) ? 1 : -1;
        }
        return 0;
    });
}

bool parse_value_info(Wire &w, OnnxValue &v) {
    return fields(w, [&](uint32_t f, uint32_t t, Wire &in) -> int {
        if (f == 1) {
            if (t != kBytes) return -1;
            return in.text(v.name) ? 1 : -1;
        }
        if (f == 2) {
            Wire type_proto(nullptr, 0);
            if (sub_message(t, in, type_proto) < 0) return -1;
            // TypeProto: only tensor types have a shape worth knowing.
            return fields(type_proto,
                          [&](uint32_t f2, uint32_t t2, Wire &in2) -> int {
                              if (f2 != 1) return 0;
                              Wire tensor(nullptr, 0);
                              if (sub_message(t2, in2, tensor) < 0) return -1;
                              return parse_tensor_type(tensor, v) ? 1 : -1;
                          })
                       ? 1
                       : -1;
        }
        return 0;
    });
}

bool parse_node(Wire &w, OnnxNode &n) {
    return fields(w, [&](uint32_t f, uint32_t t, Wire &in) -> int {
        if (f != 1 && f != 2 && f != 4) return 0;
        if (t != kBytes) return -1;
        std::string s;
        if (!in.text(s)) return -1;
        if (f == 1)
            n.inputs.push_back(s);
        else if (f == 2)
            n.outputs.push_back(s);
        else
            n.op_type = s;
        return 1;
    });
}

// TensorProto's name (field 8).
bool parse_initializer_name(Wire &w, std::string &name) {
    return fields(w, [&](uint32_t f, uint32_t t, Wire &in) -> int {
        if (f != 8) return 0;
        if (t != kBytes) return -1;
        return in.text(name) ? 1 : -1;
    });
}

struct GraphParts {
    std::vector<OnnxValue> inputs;
    std::set<std::string> initializers;
};

bool parse_graph(Wire &w, OnnxGraph &g, GraphParts &parts) {
    return fields(w, [&](uint32_t f, uint32_t t, Wire &in) -> int {
        Wire sub(nullptr, 0);
        switch (f) {
        case 1: {
            if (sub_message(t, in, sub) < 0) return -1;
            OnnxNode n;
            if (!parse_node(sub, n)) return -1;
            g.nodes.push_back(std::move(n));
            return 1;
        }
        case 5: {
            if (sub_message(t, in, sub) < 0) return -1;
            std::string name;
            if (!parse_initializer_name(sub, name)) return -1;
            parts.initializers.insert(name);
            return 1;
        }
        case 15: {  // SparseTensorProto: its values tensor carries the name
            if (sub_message(t, in, sub) < 0) return -1;
            std::string name;
            if (!fields(sub, [&](uint32_t f2, uint32_t t2, Wire &in2) -> int {
                    if (f2 != 1) return 0;
                    Wire values(nullptr, 0);
                    if (sub_message(t2, in2, values) < 0) return -1;
                    return parse_initializer_name(values, name) ? 1 : -1;
                }))
                return -1;
            parts.initializers.insert(name);
            return 1;
        }
        case 11:
        case 12: {
            if (sub_message(t, in, sub) < 0) return -1;
            OnnxValue v;
            if (!parse_value_info(sub, v)) return -1;
            (f == 11 ? parts.inputs : g.outputs).push_back(std::move(v));
            return 1;
        }
        default: return 0;
        }
    });
}

const char *const kLayoutOps[] = {"Reshape",   "Transpose", "Flatten", "Squeeze",
                                  "Unsqueeze", "Identity",  "Dropout"};

bool layout_only(const std::string &op) {
    for (const char *k : kLayoutOps)
        if (op == k) return true;
    return false;
}

}  // namespace

const OnnxNode *OnnxGraph::producer(const std::string &tensor) const {
    const auto it = written_by.find(tensor);
    return it == written_by.end() ? nullptr : &nodes[it->second];
}

const OnnxNode *OnnxGraph::computed_by(const std::string &tensor) const {
    const OnnxNode *n = producer(tensor);
    // Bounded by the node count, so that a graph with a cycle (invalid, but
    // outside input) cannot hold the walk.
    for (size_t steps = 0; n && layout_only(n->op_type) && steps <= nodes.size(); steps++) {
        if (n->inputs.empty()) return nullptr;
        n = producer(n->inputs[0]);
    }
    return n && !layout_only(n->op_type) ? n : nullptr;
}

bool onnx_parse(const uint8_t *data, size_t size, OnnxGraph &g, std::string &why) {
    g = OnnxGraph();
    Wire w(data, size);
    GraphParts parts;
    bool has_graph = false;
    const bool ok = fields(w, [&](uint32_t f, uint32_t t, Wire &in) -> int {
        if (f != 7) return 0;
        Wire sub(nullptr, 0);
        if (sub_message(t, in, sub) < 0) return -1;
        has_graph = true;
        return parse_graph(sub, g, parts) ? 1 : -1;
    });
    if (!ok) {
        why = "not an ONNX model (malformed protobuf encoding)";
        return false;
    }
    if (!has_graph) {
        why = "not an ONNX model (no graph)";
        return false;
    }
    for (OnnxValue &v : parts.inputs)
        if (!parts.initializers.count(v.name)) g.inputs.push_back(std::move(v));
    for (size_t k = 0; k < g.nodes.size(); k++)
        for (const std::string &o : g.nodes[k].outputs) g.written_by[o] = k;
    return true;
}

bool onnx_read_file(const std::string &path, OnnxGraph &g, std::string &why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "cannot read " + path + ": not a regular file";
        close(fd);
        return false;
    }
    if (st.st_size == 0) {
        why = path + ": not an ONNX model (the file is empty)";
        close(fd);
        return false;
    }
    void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::string reason;
    const bool ok = onnx_parse((const uint8_t *)m, (size_t)st.st_size, g, reason);
    munmap(m, (size_t)st.st_size);
    if (!ok) why = path + ": " + reason;
    return ok;
}

std::string onnx_shape_text(const OnnxValue &v) {
    if (!v.has_shape) return "[shape not declared]";
    std::string s = "[";
    for (size_t k = 0; k < v.dims.size(); k++) {
        if (k) s += ", ";
        s += v.dims[k].known() ? std::to_string(v.dims[k].value) : "?";
    }
    return s + "]";
}

}  // namespace refk
