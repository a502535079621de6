// Packing a user's ONNX model as a network (own_pack.h).
#include "own_pack.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "dnn_runner.h"
#include "npusim.h"
#include "onnx_graph.h"
#include "onnx_kernel.h"
#include "own_config.h"
#include "own_nets.h"
#include "refkernels.h"

namespace refk {
namespace {

// ---- Options ----------------------------------------------------------------

// A number, or a fraction a/b ("1/255").
bool parse_number(const std::string &s, double &v) {
    // Splitting at the first slash and parsing both halves with this same function means each half
    // must be a complete number, so "1/" and "/255" fail on the empty half. A zero divisor is
    // refused before the division.
    const size_t slash = s.find('/');
    if (slash != std::string::npos) {
        double a, b;
        if (!parse_number(s.substr(0, slash), a) || !parse_number(s.substr(slash + 1), b) || b == 0)
            return false;
        v = a / b;
        // Two finite numbers can still give an infinite quotient, for example 1e300/1e-300, so the
        // result is tested again.
        return std::isfinite(v);
    }
    // strtod skips leading white space by itself; testing the first character here refuses " 1"
    // and the empty string before it gets the chance.
    if (s.empty() || isspace((unsigned char)s[0])) return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so a value left over
    // from an earlier call would refuse a good number without this line.
    errno = 0;
    v = strtod(s.c_str(), &end);
    // The end pointer must stand at the terminating zero, which refuses trailing text such as
    // "0.5x". The errno test catches out-of-range input such as 1e999, and isfinite catches the
    // words "inf" and "nan", which strtod accepts.
    return end && *end == '\0' && errno == 0 && std::isfinite(v);
}

// Takes plain decimal digits up to `max`, with no sign, space or prefix. Callers that allow a
// minus sign strip it themselves first, as --format does for its shift.
bool parse_uint(const std::string &s, uint64_t max, uint64_t &v) {
    // With at most 12 digits the value stays below 10^12, so the multiplication in the loop cannot
    // wrap 64 bits and the comparison with `max` at the end sees the true number.
    if (s.empty() || s.size() > 12) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    return v <= max;
}

// Gives one part more than there are separators, so the result has at least one part, even for an
// empty string. Empty parts are kept: "1,,3" gives "1", "" and "3", and the number parsers then
// refuse the empty one instead of shifting the later values forward.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t next = s.find(sep, at);
        parts.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return parts;
        at = next + 1;
    }
}

// One value for all three channels, or three.
bool parse_triple(const std::string &s, float out[3]) {
    const std::vector<std::string> p = split(s, ',');
    if (p.size() != 1 && p.size() != 3) return false;
    // A single number is parsed three times through index 0, so "0.5" fills the three channels
    // alike. `out` is written as the loop goes: when the second number is bad the first channel
    // has already changed, so a caller must drop the options on failure.
    for (size_t k = 0; k < 3; k++) {
        double v;
        if (!parse_number(p[p.size() == 1 ? 0 : k], v)) return false;
        out[k] = (float)v;
    }
    return true;
}

// The ids of the networks a model may be packed as that `take` picks, in
// the table's order, runs of three and more as a range: "0, 2, 3, 7-10".
template <typename Take>
std::string id_list(Take take) {
    std::vector<unsigned> ids;
    for (const OwnNet &n : kOwnNets)
        if (n.path && take(n)) ids.push_back(n.id);
    std::string s;
    // Each pass takes one run of consecutive ids, i to j inclusive, and continues behind it. It
    // relies on the table listing neighbouring ids next to each other in rising order; ids that
    // are not adjacent in the list are printed apart.
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) j++;
        if (!s.empty()) s += ", ";
        s += std::to_string(ids[i]);
        // A range needs three ids or more. Of the ids 0, 2, 3, 7, 8, 9, 10 the run 2, 3 has j = i
        // + 1 and is written out, while 7 to 10 has j = i + 3 and becomes "7-10".
        if (j >= i + 2) {
            s += "-" + std::to_string(ids[j]);
        } else {
            for (size_t k = i + 1; k <= j; k++) s += ", " + std::to_string(ids[k]);
        }
        i = j + 1;
    }
    return s;
}

// What a network is, by its kind for the detectors.
const char *kind_name(const OwnNet &n) {
    // The detectors are named by their kind, not by `what`, so that packable_list can gather
    // networks with different `what` texts (turned a quarter, turned a half) under one name.
    switch (n.kind) {
    case OwnKind::kDetector: return "a detector";
    case OwnKind::kFaceDetector: return "a face detector with landmarks";
    default: return n.what;
    }
}

// "a detector (0, 2, 3, 7-10), ..., or the vehicle attribute classifier (35)".
std::string packable_list() {
    // First the distinct names in table order, then for each name the ids of the networks that
    // share it. The names double as the grouping key, so two kinds with the same text would be
    // merged into one entry.
    std::vector<std::string> names;
    for (const OwnNet &n : kOwnNets)
        if (n.path && std::find(names.begin(), names.end(), kind_name(n)) == names.end())
            names.push_back(kind_name(n));
    std::string s;
    for (size_t k = 0; k < names.size(); k++) {
        // The last name is joined with " or " and the earlier ones with commas. A list of one name
        // gets neither, because k is 0 there.
        if (k) s += k + 1 == names.size() ? " or " : ", ";
        s += names[k] + " (" + id_list([&](const OwnNet &n) { return names[k] == kind_name(n); }) +
             ")";
    }
    return s;
}

const std::string kMaxNet = std::to_string(kora::net::kCount - 1);

// The fields %DETECTORS% and %LENGTH% are filled in by own_pack_usage from the network table. That
// function replaces the first place where it finds each field, so a field has to occur here
// exactly once; std::string::replace throws when the search finds nothing.
const char *const kUsage =
    "usage: kora_model_pack --onnx MODEL.onnx --net ID [options] [DIR]\n"
    "Installs a user's ONNX model as network ID below the model root DIR (default:\n"
    "KORA_MODEL_ROOT), with a descriptor, so that libkora loads and decodes it as a\n"
    "camera model (docs/own_model.md).  Defaults come from the ONNX file where it\n"
    "tells; anything it leaves open is refused with the option to give.\n"
    "Input:\n"
    "  --input WxH          the model's input size (default: its declared input)\n"
    "  --layout nchw|nhwc   its layout (default: from its declared input)\n"
    "  --colour rgb|bgr     channel order (default rgb)\n"
    "  --mean V[,V,V]       value = (pixel - mean) x scale, per channel in the\n"
    "  --scale V[,V,V]      model's order (default mean 0, scale 1/255)\n"
    "Detectors (networks %DETECTORS%):\n"
    "  --yolo 5|6           head layout (default: from the output shapes)\n"
    "  --classes L:C,...    model class L reported as class code C (1 to 13 pairs),\n"
    "                       or 'builtin' for libkora's built-in table (required)\n"
    "  --anchors W,H,...    the model's anchors in input pixels, 6 numbers per\n"
    "                       head (YOLOV5; default: libkora's fixed anchors)\n"
    "  --conf T, --nms T    decoder thresholds (default 0.25, 0.45)\n"
    "  --sigmoid model|kernel  the heads end in a sigmoid, or give logits and\n"
    "                       the kernel applies it (default: from the graph)\n"
    "All networks:\n"
    "  --format int8|int16[:SHIFT]  output layers' fixed-point format (default:\n"
    "                       int16, the shift chosen to hold the outputs)\n"
    "  --output NAME[@N]    a model output to read, in order (repeatable; plain\n"
    "                       networks: written from the layer's float N on)\n"
    "  --length N           floats the network writes (networks %LENGTH%)\n"
    "  --version V          descriptor version (default 1)\n"
    "  --calibrate PICTURE  also check the outputs' range on this picture\n"
    "Exit status 0, 1 when the model is refused or a file cannot be read or\n"
    "written, 2 for bad arguments or no model root.\n";

// ---- The model --------------------------------------------------------------

constexpr uint32_t kStrides[3] = {8, 16, 32};
// The library's fixed YOLOV5 anchors (width, height in input pixels) of
// layers 0, 1, 2.
constexpr float kLibAnchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                        {{30, 61}, {62, 45}, {59, 119}},
                                        {{116, 90}, {156, 198}, {373, 326}}};

std::string quoted(const std::string &s) { return "'" + s + "'"; }

std::string dims_text(const std::vector<int> &d) {
    std::string s = "[";
    for (size_t k = 0; k < d.size(); k++) s += (k ? ", " : "") + std::to_string(d[k]);
    return s + "]";
}

// One model output as OpenCV computes it.
struct Out {
    std::string name;
    std::vector<int> dims;
    // The number of values over the whole output, channels included. It stays valid when `dims` is
    // replaced by the declared shape, since that happens only when both hold equally many values.
    size_t count = 0;
};

// What each head of a detector is.
struct HeadUse {
    size_t out;      // index into the outputs
    uint32_t layer;  // stride index
    // Values per record: 5 + classes for a YOLOV5 head; for YOLOV6 it is 4 for a box output, the
    // class count for a class output, and 4 + classes for a joint one.
    uint32_t values;
    OwnOrder order;
    // Left at 0 for YOLOV5 heads, where own_pack does not let it decide anything. For YOLOV6 it
    // sets where the values land in the record (classes from position 4) and which outputs are
    // searched for a sigmoid.
    int role;  // YOLOV6: 0 box, 1 classes, 2 both
};

// The stride index whose grid is h x w (or has `cells` cells), or -1.
int stride_of_grid(uint32_t W, uint32_t H, int h, int w) {
    // Height is compared with height and width with width, so a transposed grid does not match.
    // For a 640x384 input the grids are 48x80, 24x40 and 12x20. The tests for h > 0 and w > 0 keep
    // an input smaller than a stride, whose grid is 0, from matching an empty dimension.
    for (int i = 0; i < 3; i++)
        if ((uint32_t)h == H / kStrides[i] && (uint32_t)w == W / kStrides[i] && h > 0 && w > 0)
            return i;
    return -1;
}
int stride_of_cells(uint32_t W, uint32_t H, long cells) {
    // A cell count picks at most one stride, because halving both sides of a grid leaves at most a
    // quarter of the cells: 640x384 gives 3840, 960 and 240. The product is taken in 64 bits, and
    // a count of zero or less matches nothing.
    for (int i = 0; i < 3; i++)
        if (cells > 0 && (uint64_t)cells == (uint64_t)(W / kStrides[i]) * (H / kStrides[i]))
            return i;
    return -1;
}

std::string grids_text(uint32_t W, uint32_t H) {
    std::string s;
    for (int i = 0; i < 3; i++)
        s += (i ? ", " : "") + std::to_string(H / kStrides[i]) + "x" +
             std::to_string(W / kStrides[i]) + " (stride " + std::to_string(kStrides[i]) + ")";
    return s;
}

// The outputs read as YOLOV5 heads: [1, 3, h, w, 5+C] (the export at the
// head cut in training mode), [1, 3(5+C), h, w] (the detection layer's
// convolutions) or [1, 3hw, 5+C].
bool heads_v5(const std::vector<Out> &outs, uint32_t W, uint32_t H, std::vector<HeadUse> &use,
              uint32_t &classes, std::string &why) {
    // Both results are reset so that a caller sees nothing from an earlier attempt. After a false
    // return they may hold the heads read so far, and must not be used.
    use.clear();
    classes = 0;
    for (size_t k = 0; k < outs.size(); k++) {
        const std::vector<int> &d = outs[k].dims;
        // The cell-major order set here fits the 5-dimensional and 3-dimensional forms, where a
        // record's values lie together on the last axis. The convolution form changes it below.
        HeadUse u{k, 0, 0, OwnOrder::kCell, 0};
        int layer = -1;
        if (d.size() == 5 && d[0] == 1 && d[1] == 3) {
            layer = stride_of_grid(W, H, d[2], d[3]);
            u.values = (uint32_t)d[4];
        } else if (d.size() == 4 && d[0] == 1 && d[1] % 3 == 0) {
            layer = stride_of_grid(W, H, d[2], d[3]);
            // The three anchors share the channel axis: 255 channels give 85 values per record,
            // which is 80 classes. The channels come before the grid axes, so the order becomes
            // value-major.
            u.values = (uint32_t)(d[1] / 3);
            u.order = OwnOrder::kValue;
        } else if (d.size() == 3 && d[0] == 1 && d[1] % 3 == 0) {
            layer = stride_of_cells(W, H, d[1] / 3);
            u.values = (uint32_t)d[2];
        }
        // `layer` stays -1 for a shape none of the branches knows as well as for a grid that fits
        // no stride, so one message serves both. The smallest record is 6 values: four for the
        // box, the objectness and one class.
        if (layer < 0 || u.values < 6) {
            why = "output " + quoted(outs[k].name) + " " + dims_text(d) +
                  " is not a YOLOV5 head of 3 anchors x (5 + classes) values on one of the grids " +
                  grids_text(W, H);
            return false;
        }
        u.layer = (uint32_t)layer;
        // A class count of 0 means that no head has been read yet. That works as a mark because
        // the test above leaves at least one class in each accepted head.
        if (classes && u.values - 5 != classes) {
            why = "the YOLOV5 heads disagree on the number of classes (" + std::to_string(classes) +
                  " and " + std::to_string(u.values - 5) + ")";
            return false;
        }
        classes = u.values - 5;
        // Two heads for the same stride would write to the same layer, so the second one is
        // refused here. Gaps between the strides are not looked for in this function; own_pack
        // does that for both families.
        for (const HeadUse &o : use)
            if (o.layer == u.layer) {
                why = "outputs " + quoted(outs[o.out].name) + " and " + quoted(outs[k].name) +
                      " are both heads of stride " + std::to_string(kStrides[layer]);
                return false;
            }
        use.push_back(u);
    }
    return true;
}

// The outputs read as YOLOV6 heads: per stride either one output of 4 + C
// values per cell (box first) or a box output of 4 and a class output of C,
// as [1, K, h, w], [1, h, w, K], [1, K, hw] or [1, hw, K].  `ordered`: the
// outputs were named by --output, so that of two 4-value outputs of one
// stride the first is the box.
bool heads_v6(const std::vector<Out> &outs, uint32_t W, uint32_t H, bool ordered,
              std::vector<HeadUse> &use, uint32_t &classes, std::string &why) {
    // Works in two passes. The first finds the stride, the value count and the memory order of
    // each output from its shape alone; the second groups the outputs by stride and decides which
    // of them holds boxes and which holds classes.
    use.clear();
    classes = 0;
    for (size_t k = 0; k < outs.size(); k++) {
        const std::vector<int> &d = outs[k].dims;
        HeadUse u{k, 0, 0, OwnOrder::kValue, 0};
        int layer = -1;
        if (d.size() == 4 && d[0] == 1) {
            // The channels-first reading is tried before the channels-last one, so it wins where
            // both would match: at 640x640 an output [1, 80, 80, 80] is read as 80 values on an
            // 80x80 grid in value-major order.
            if ((layer = stride_of_grid(W, H, d[2], d[3])) >= 0) {
                u.values = (uint32_t)d[1];
            } else if ((layer = stride_of_grid(W, H, d[1], d[2])) >= 0) {
                u.values = (uint32_t)d[3];
                u.order = OwnOrder::kCell;
            }
        } else if (d.size() == 3 && d[0] == 1) {
            // The same preference for three dimensions: the last axis is tried as the cell count
            // first. At 640x640, [1, 84, 6400] is value-major with 84 values, and [1, 6400, 84]
            // falls through to the cell-major branch.
            if ((layer = stride_of_cells(W, H, d[2])) >= 0) {
                u.values = (uint32_t)d[1];
            } else if ((layer = stride_of_cells(W, H, d[1])) >= 0) {
                u.values = (uint32_t)d[2];
                u.order = OwnOrder::kCell;
            }
        }
        if (layer < 0 || u.values < 1) {
            why = "output " + quoted(outs[k].name) + " " + dims_text(d) +
                  " is not a YOLOV6 head (box distances and class scores per cell) on one of the "
                  "grids " +
                  grids_text(W, H);
            return false;
        }
        u.layer = (uint32_t)layer;
        use.push_back(u);
    }
    // Roles, stride by stride.
    for (uint32_t layer = 0; layer < 3; layer++) {
        // These pointers go into `use`, and the roles are written through them, so `use` must not
        // grow from here on. They keep the order of the outputs, which the box-first rule below
        // depends on.
        std::vector<HeadUse *> at;
        for (HeadUse &u : use)
            if (u.layer == layer) at.push_back(&u);
        // A stride without heads is no error here; own_pack refuses it later if a higher stride
        // does have one.
        if (at.empty()) continue;
        uint32_t c = 0;
        if (at.size() == 1) {
            // Four box distances and at least one class score make 5 the least a single head can
            // have. The test also keeps the subtraction of 4 below from wrapping.
            if (at[0]->values < 5) {
                why = "output " + quoted(outs[at[0]->out].name) + " has " +
                      std::to_string(at[0]->values) +
                      " values per cell: a YOLOV6 head alone holds 4 box distances and at least "
                      "one class score";
                return false;
            }
            at[0]->role = 2;
            c = at[0]->values - 4;
        } else if (at.size() == 2) {
            // A box output is known by its 4 values, which a model of exactly 4 classes has in its
            // class output too. In that case only the order given with --output can tell the two
            // apart.
            const bool a4 = at[0]->values == 4, b4 = at[1]->values == 4;
            if (a4 && b4 && !ordered) {
                why = "outputs " + quoted(outs[at[0]->out].name) + " and " +
                      quoted(outs[at[1]->out].name) + " both have 4 values per cell at stride " +
                      std::to_string(kStrides[layer]) + ": name the box output first with --output";
                return false;
            }
            if (!a4 && !b4) {
                why = "of outputs " + quoted(outs[at[0]->out].name) + " and " +
                      quoted(outs[at[1]->out].name) + " at stride " +
                      std::to_string(kStrides[layer]) + " neither has the 4 box distances per cell";
                return false;
            }
            // When both outputs have 4 values, `a4` decides and the first one named becomes the
            // box. When just one has 4, the order does not matter.
            HeadUse *box = a4 ? at[0] : at[1], *cls = a4 ? at[1] : at[0];
            box->role = 0;
            cls->role = 1;
            c = cls->values;
        } else {
            why = std::to_string(at.size()) + " outputs are heads of stride " +
                  std::to_string(kStrides[layer]) +
                  "; a YOLOV6 head is one output or a box and a class output";
            return false;
        }
        // Joint heads and split heads may be mixed between strides, as long as the class count
        // agrees: 84 values alone at one stride and 4 with 80 at another both give 80.
        if (classes && c != classes) {
            why = "the YOLOV6 heads disagree on the number of classes (" + std::to_string(classes) +
                  " and " + std::to_string(c) + ")";
            return false;
        }
        classes = c;
    }
    return true;
}

// Whether the values of `tensor` leave the graph through an activation
// into 0..1 (Sigmoid, HardSigmoid, Softmax): 1 yes, 0 no, -1 mixed (a
// concatenation of both).
int ends_in_sigmoid(const OnnxGraph &g, const std::string &tensor, int depth = 0) {
    // A tensor no node computes counts as having no activation.
    const OnnxNode *n = g.computed_by(tensor);
    if (!n) return 0;
    if (n->op_type == "Sigmoid" || n->op_type == "HardSigmoid" || n->op_type == "Softmax") return 1;
    // An operator other than Concat ends the search with 0. The depth limit bounds the recursion,
    // so a longer chain of concatenations also counts as having no activation.
    if (n->op_type != "Concat" || depth > 8 || n->inputs.empty()) return 0;
    // The first input sets the state and any input that differs turns it to -1. Once it is -1 it
    // stays so, because a later input either differs, which sets -1 again, or is itself mixed.
    int state = ends_in_sigmoid(g, n->inputs[0], depth + 1);
    for (size_t k = 1; k < n->inputs.size(); k++)
        if (ends_in_sigmoid(g, n->inputs[k], depth + 1) != state) state = -1;
    return state;
}

// The operator a tensor's values come from, for messages.
std::string last_op(const OnnxGraph &g, const std::string &tensor) {
    const OnnxNode *n = g.computed_by(tensor);
    return n ? n->op_type : "no operator";
}

// The bound of a plain output's values from its last operator: 1 for
// activations into 0..1 or -1..1 and for a normalisation to unit length,
// 0 when the graph does not bound them.
double plain_bound(const OnnxGraph &g, const std::string &tensor) {
    const OnnxNode *n = g.computed_by(tensor);
    if (!n) return 0;
    static const char *const bounded[] = {"Sigmoid", "HardSigmoid", "Softmax", "Tanh",
                                          "LpNormalization"};
    for (const char *b : bounded)
        if (n->op_type == b) return 1;
    return 0;
}

// The largest shift whose format holds `bound`.
int32_t shift_for(uint32_t kind, double bound) {
    // `bound` must be above 0, since it is divided by. For INT16 and bound 1, log2(32767) is just
    // under 15, so the shift is 14 and 1.0 is stored as 16384. A bound of 80 gives 8, and 80 x 256
    // = 20480 fits; INT8 with bound 1 gives 6.
    const double top = kind == VENDOR_AI_ELEM_INT8 ? 127.0 : 32767.0;
    int32_t s = (int32_t)floor(log2(top / bound));
    // Shifts are kept to -31..31, the same range --format accepts. Rounding down above is what
    // keeps `bound` itself within the format; rounding to nearest could go one step too far.
    return std::min(std::max(s, -31), 31);
}

// ---- Writing ----------------------------------------------------------------

// The root itself, with its parents, as `mkdir -p` makes it: the user
// named it.
bool make_root(const std::string &root, std::string &why) {
    // Starts at index 1 so that the leading slash of an absolute path is not taken as a part of
    // its own. For "/a/b" it makes "/a" at the second slash and "/a/b" at the end of the string.
    for (size_t at = 1; at <= root.size(); at++) {
        if (at < root.size() && root[at] != '/') continue;
        const std::string p = root.substr(0, at);
        // A part that exists already is accepted without asking what it is, symbolic links
        // included. The stricter tests are for the parts below the root, in make_dirs_below.
        if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
            why = "cannot make " + p + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// Makes root + rel (an absolute path below the root) a directory, making
// its parts where missing; refuses a part that is a symbolic link, so that
// nothing is written outside the root through one.
bool make_dirs_below(const std::string &root, const std::string &rel, std::string &why) {
    for (size_t at = 1; at <= rel.size(); at++) {
        if (at < rel.size() && rel[at] != '/') continue;
        const std::string p = root + rel.substr(0, at);
        struct stat st;
        // lstat looks at the entry itself, where stat would follow a link and report the directory
        // behind it, so that the link test below could not succeed.
        if (lstat(p.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                why = p + " is a symbolic link: kora_model_pack writes only inside the model root";
                return false;
            }
            if (!S_ISDIR(st.st_mode)) {
                why = "cannot write below " + p + ": not a directory";
                return false;
            }
        } else if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
            why = "cannot make " + p + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// Writes `to` through a temporary file and a rename, so that a reader
// never sees half a file and a link at `to` is replaced, not followed.
// `fill(fd)` writes the contents; false on a failed write.
template <typename F>
bool write_atomically(const std::string &to, F fill, std::string &why) {
    const std::string tmp = to + ".part";
    // Removes what an interrupted run may have left under the temporary name. Without this the
    // O_EXCL below would make each later run fail with "file exists".
    unlink(tmp.c_str());
    // O_EXCL insists on creating the file, so an entry that is still at the temporary name makes
    // the open fail instead of being written through. The temporary file lies in the target's own
    // directory, because rename works only within one file system.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot write " + to + ": " + strerror(errno);
        return false;
    }
    bool ok = fill(fd);
    // errno is kept before close and unlink can overwrite it, so that a failed write is reported
    // with the reason of the write.
    const int err = errno;
    if (close(fd) != 0) ok = false;
    // `to` changes only by the rename, and that is not tried after a failed write or close. On
    // failure the temporary file is removed and an earlier file at `to` keeps its contents.
    if (!ok || rename(tmp.c_str(), to.c_str()) != 0) {
        why = "cannot write " + to + ": " + strerror(ok ? errno : err);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool write_all(int fd, const char *p, size_t n) {
    // write may take fewer bytes than asked for, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and a result of 0 counts as failure, since repeating it might
    // never end.
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool copy_into(const std::string &from, const std::string &to, std::string &why) {
    // The source is opened before anything is written. The open descriptor keeps the old contents
    // readable even when `from` and `to` are the same file and the rename replaces its name.
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        why = "cannot read " + from + ": " + strerror(errno);
        return false;
    }
    const bool ok = write_atomically(
        to,
        [&](int fd) {
            // The model is copied in pieces of 64 KiB, so its size does not matter for memory. A
            // read error returns false, and write_atomically then drops the partial copy.
            char buf[1 << 16];
            for (;;) {
                const ssize_t n = read(in, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return false;
                if (n == 0) return true;
                if (!write_all(fd, buf, (size_t)n)) return false;
            }
        },
        why);
    close(in);
    return ok;
}

// ---- Test inputs ------------------------------------------------------------

struct TestFrame {
    std::string what;
    std::vector<uint8_t> nv12;
};

// Frames of the model's input size the outputs are measured on: mid grey,
// a fixed pattern of noise, and the user's pictures (scaled to the input,
// as the tasks scale a frame to a network's input).
int test_frames(const OwnPackOptions &o, uint32_t W, uint32_t H, std::vector<TestFrame> &frames,
                std::string &why) {
    frames.push_back(
        {"mid grey", own_nv12_of(cv::Mat((int)H, (int)W, CV_8UC3, cv::Scalar(128, 128, 128)))});
    cv::Mat noise((int)H, (int)W, CV_8UC3);
    // The generator starts from a fixed number, so the noise frame is the same on each run with
    // the same input size and so are the measured ranges that depend on it.
    uint32_t x = 20270103u;
    for (uint8_t *p = noise.data; p < noise.data + noise.total() * 3; p++) {
        // Arithmetic on uint32_t wraps at 2^32, which the generator relies on. The pixel takes the
        // top byte, because the low bits of such a generator repeat after short periods; the
        // lowest one just alternates.
        x = x * 1664525u + 1013904223u;
        *p = (uint8_t)(x >> 24);
    }
    frames.push_back({"noise", own_nv12_of(noise)});
    for (const std::string &f : o.calibrate) {
        cv::Mat pic;
        std::string err;
        // A reader supplied in the options takes the place of OpenCV's imread. When it fails the
        // picture is released, so that one test for an empty picture covers both ways and the
        // reader's own text is added to the message.
        if (o.read_picture) {
            if (!o.read_picture(f, pic, err)) pic.release();
        } else {
            pic = cv::imread(f, cv::IMREAD_COLOR);
        }
        if (pic.empty()) {
            why = "cannot read the picture " + f + (err.empty() ? "" : " (" + err + ")");
            return REFK_ERR_MODELS;
        }
        cv::Mat sized;
        // Width and height are scaled separately, so a picture with other proportions than the
        // input is stretched, with no border added.
        cv::resize(pic, sized, cv::Size((int)W, (int)H), 0, 0, cv::INTER_LINEAR);
        frames.push_back({f, own_nv12_of(sized)});
    }
    return REFK_OK;
}

const char *class_code_name(int code) {
    switch (code) {
    case 0: return " (pedestrian)";
    case 1: return " (vehicle)";
    case 2: return " (face)";
    default: return "";
    }
}

std::string fmt(const char *f, double v) {
    char s[64];
    snprintf(s, sizeof s, f, v);
    return s;
}

}  // namespace

const char *own_pack_usage() {
    // Built once, on the first call, and kept for the rest of the program, so the returned pointer
    // stays valid and must not be freed.
    static const std::string usage = [] {
        std::string u = kUsage;
        const auto put = [&u](const char *field, const std::string &text) {
            u.replace(u.find(field), strlen(field), text);
        };
        put("%DETECTORS%", id_list([](const OwnNet &n) { return n.kind == OwnKind::kDetector; }));
        put("%LENGTH%", id_list([](const OwnNet &n) {
                return n.kind == OwnKind::kFaceDetector || n.kind == OwnKind::kLandmarks;
            }));
        return u;
    }();
    return usage.c_str();
}

bool own_parse_options(const std::vector<std::string> &args, OwnPackOptions &o, std::string &why) {
    // Starts from fresh defaults, so nothing from an earlier parse is carried over. Where an
    // option that holds one setting is repeated, the last one counts; --output and --calibrate
    // collect their values instead.
    o = OwnPackOptions();
    bool has_onnx = false, has_net = false, has_root = false;
    for (size_t i = 0; i < args.size(); i++) {
        std::string a = args[i], v;
        // An argument that does not start with "--" and have a letter after it is the model root,
        // unless it begins with a single dash. The root may stand anywhere between the options.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            if (!a.empty() && a[0] == '-') {
                why = "unknown option " + a;
                return false;
            }
            if (has_root) {
                why = "one model root only (" + o.root + ", " + a + ")";
                return false;
            }
            o.root = a;
            has_root = true;
            continue;
        }
        // Both "--mean=0.5" and "--mean 0.5" are taken. The second form uses the next argument
        // whatever it looks like, which lets negative numbers through, as in "--mean -1". The cut
        // is at the first equals sign, so a value may contain further ones.
        const size_t eq = a.find('=');
        if (eq != std::string::npos) {
            v = a.substr(eq + 1);
            a = a.substr(0, eq);
        } else if (i + 1 < args.size()) {
            v = args[++i];
        } else {
            why = a + " needs a value";
            return false;
        }
        // Returns false so that a failing branch can be written as `return bad(...)`. It holds `a`
        // and `v` by reference and so quotes the option and its value as they stand at the time of
        // the call.
        const auto bad = [&](const std::string &what) {
            why = a + " " + v + ": " + what;
            return false;
        };
        uint64_t u;
        double d;
        if (a == "--onnx") {
            if (v.empty()) return bad("no file");
            o.onnx = v;
            has_onnx = true;
        } else if (a == "--net") {
            if (!parse_uint(v, kora::net::kCount - 1, u))
                return bad("a network id is 0 to " + kMaxNet);
            o.net = (int)u;
            has_net = true;
        } else if (a == "--input") {
            // Zero is refused here because own_pack takes a width of 0 to mean that no size was
            // given. Whether the sizes are even is tested there too, together with sizes that come
            // from the model.
            const std::vector<std::string> p = split(v, 'x');
            uint64_t w, h;
            if (p.size() != 2 || !parse_uint(p[0], 8192, w) || !parse_uint(p[1], 8192, h) || !w ||
                !h)
                return bad("give WIDTHxHEIGHT in pixels");
            o.width = (uint32_t)w;
            o.height = (uint32_t)h;
        } else if (a == "--layout") {
            if (v != "nchw" && v != "nhwc") return bad("nchw or nhwc");
            // Stored as 1 for nhwc and 0 for nchw; own_pack reads a negative value as not given
            // and then looks at the declared shape.
            o.layout = v == "nhwc";
        } else if (a == "--colour" || a == "--color") {
            if (v != "rgb" && v != "bgr") return bad("rgb or bgr");
            o.bgr = v == "bgr";
        } else if (a == "--mean") {
            if (!parse_triple(v, o.mean)) return bad("one number or three, comma-separated");
            o.has_mean = true;
        } else if (a == "--scale") {
            if (!parse_triple(v, o.scale))
                return bad("one number or three, comma-separated (1/255 is allowed)");
            o.has_scale = true;
        } else if (a == "--yolo") {
            if (v != "5" && v != "6" && v != "v5" && v != "v6") return bad("5 or 6");
            o.yolo = v.back() - '0';
        } else if (a == "--anchors") {
            o.anchors.clear();
            for (const std::string &p : split(v, ',')) {
                if (!parse_number(p, d) || d <= 0) return bad("positive numbers, comma-separated");
                o.anchors.push_back((float)d);
            }
            // An empty list cannot get this far: split gives one empty part, and parse_number
            // refuses it. The match with the number of heads is tested in own_pack, once the heads
            // are known.
            if (o.anchors.size() % 6) return bad("6 numbers (3 anchors of width, height) per head");
        } else if (a == "--classes") {
            o.has_classes = true;
            // Each --classes starts the map again, so the last one given replaces the earlier
            // ones. With "builtin" the pairs stay empty, which later leaves the class map out of
            // the descriptor.
            o.classes.clear();
            if (v == "builtin") {
                o.builtin_classes = true;
                continue;
            }
            o.builtin_classes = false;
            for (const std::string &p : split(v, ',')) {
                const std::vector<std::string> lc = split(p, ':');
                uint64_t l, c;
                if (lc.size() != 2 || !parse_uint(lc[0], 255, l) || !parse_uint(lc[1], 12, c))
                    return bad(
                        "pairs MODEL_CLASS:CODE, model classes 0..255, codes 0..12, or builtin");
                o.classes.push_back({(int)l, (int)c});
            }
        } else if (a == "--conf" || a == "--nms") {
            if (!parse_number(v, d) || d < 0 || d > 1) return bad("a number from 0 to 1");
            (a == "--conf" ? o.conf : o.nms) = d;
            (a == "--conf" ? o.has_conf : o.has_nms) = true;
        } else if (a == "--sigmoid") {
            if (v != "model" && v != "kernel")
                return bad("model (the heads end in one) or kernel (they give logits)");
            // Three states: 1 for the model, 0 for the kernel, and negative, as own_pack reads it,
            // for "look at the graph".
            o.sigmoid = v == "model";
        } else if (a == "--format") {
            const std::vector<std::string> p = split(v, ':');
            if (p.size() > 2 || (p[0] != "int8" && p[0] != "int16"))
                return bad("int8 or int16, optionally :SHIFT");
            o.format_kind = p[0] == "int8" ? VENDOR_AI_ELEM_INT8 : VENDOR_AI_ELEM_INT16;
            // Set on each --format, so a later one without a shift withdraws an earlier shift. The
            // text "int16:" splits into two parts and is then refused for its empty number.
            o.has_shift = p.size() == 2;
            if (o.has_shift) {
                // The minus sign is taken off before parse_uint, which accepts digits alone:
                // "int16:-3" parses 3 and stores -3.
                const bool neg = !p[1].empty() && p[1][0] == '-';
                if (!parse_uint(neg ? p[1].substr(1) : p[1], 31, u))
                    return bad("a shift is -31 to 31");
                o.format_shift = neg ? -(int32_t)u : (int32_t)u;
            }
        } else if (a == "--output") {
            if (v.empty()) return bad("an output name");
            int64_t first = -1;
            // Only a last "@" followed by digits up to kOwnMaxPlain is a position; anything else
            // stays part of the name. So "feat@39" is output "feat" at float 39, while "a@b" is an
            // output of that name. A first of -1 means that no position was given.
            const size_t at = v.rfind('@');
            if (at != std::string::npos && at + 1 < v.size() &&
                parse_uint(v.substr(at + 1), kOwnMaxPlain, u)) {
                first = (int64_t)u;
                v = v.substr(0, at);
            }
            o.outputs.push_back({v, first});
        } else if (a == "--length") {
            // Zero is refused because own_pack takes a length of 0 as not given.
            if (!parse_uint(v, kOwnMaxPlain, u) || !u) return bad("a number of floats");
            o.length = (uint32_t)u;
        } else if (a == "--version") {
            if (!parse_number(v, d) || d < 0 || d > 25.5) return bad("a number from 0 to 25.5");
            o.version = d;
        } else if (a == "--calibrate") {
            o.calibrate.push_back(v);
        } else {
            why = "unknown option " + a;
            return false;
        }
    }
    if (!has_onnx || !has_net) {
        why = "--onnx MODEL.onnx and --net ID are required";
        return false;
    }
    return true;
}

int own_pack(const OwnPackOptions &o, std::vector<std::string> &report, std::string &why) {
    report.clear();
    const auto refuse = [&](const std::string &text) {
        why = text;
        return REFK_ERR_REFUSED;
    };
    // The command line wins over the environment. Paths are later formed by putting an absolute
    // path behind the root, as in root + REFK_OWN_DIR, so the root needs no closing slash.
    std::string root = o.root;
    if (root.empty() && getenv("KORA_MODEL_ROOT")) root = getenv("KORA_MODEL_ROOT");
    if (root.empty()) {
        why = "no model root (give DIR or set KORA_MODEL_ROOT)";
        return REFK_ERR_ARG;
    }
    // Tested again although the option parser bounds the id, because own_pack can also be called
    // with options that were filled in directly.
    if (o.net < 0 || o.net >= (int)kora::net::kCount)
        return refuse("network ids are 0 to " + kMaxNet);
    const OwnNet *net = own_net((unsigned)o.net);
    const std::string id = std::to_string(o.net), netname = "network " + id;
    if (!net)
        return refuse(
            netname +
            " has no model file in libkora's registry and cannot be loaded; a model can be "
            "packed as " +
            packable_list());
    const bool detector = net->kind == OwnKind::kDetector;
    const std::string is = netname + " is " + net->what;
    if (!detector) {
        // Finds the first detector option that was given, so that the message can name it. The
        // numeric settings show by their value whether they were given (yolo not 0, sigmoid not
        // negative); the others have flags or lists.
        const char *opt = o.yolo               ? "--yolo"
                          : !o.anchors.empty() ? "--anchors"
                          : o.has_classes      ? "--classes"
                          : o.has_conf         ? "--conf"
                          : o.has_nms          ? "--nms"
                          : o.sigmoid >= 0     ? "--sigmoid"
                                               : nullptr;
        if (opt)
            return refuse(is + ", not a detector (detectors are 0, 2, 3, 7, 8, 9 and 10): " + opt +
                          " is for detectors");
    } else if (o.length) {
        return refuse(is + ": --length is for plain outputs");
    }
    // Equal least and greatest lengths mean that the network's size is fixed, so even a --length
    // of that very number is refused.
    if (o.length && net->min_length == net->max_length)
        return refuse(is + " and always writes " + std::to_string(net->length) +
                      " values: --length is for " + "networks 11-14 and 23");

    // ---- What the file tells --------------------------------------------
    OnnxGraph g;
    // The graph is read here for its names, declared shapes and operators. OpenCV loads the same
    // file separately further down to compute with it.
    if (!onnx_read_file(o.onnx, g, why)) return REFK_ERR_MODELS;
    const std::string file = o.onnx;
    if (g.inputs.size() != 1) {
        std::string names;
        for (const OnnxValue &v : g.inputs) names += (names.empty() ? "" : ", ") + quoted(v.name);
        return refuse(file + " has " + std::to_string(g.inputs.size()) + " inputs" +
                      (names.empty() ? "" : " (" + names + ")") + "; a network takes one picture");
    }
    const OnnxValue &input = g.inputs[0];
    const std::string in_name = "input " + quoted(input.name) + " " + onnx_shape_text(input),
                      in_text = in_name + " of " + file;
    // In ONNX element type 1 is float and 0 is undefined. The undefined one is let through, since
    // it says nothing against float.
    if (input.elem_type != 0 && input.elem_type != 1)
        return refuse(in_text + " is not of float elements; the kernel feeds float pictures");
    if (input.has_shape && input.dims.size() != 4)
        return refuse(in_text + " is not a 4-dimensional picture (batch, channels, height, width)");
    // Gives -1 when the input declares no shape, and the tests below treat a negative size as
    // unknown. The test above guarantees four dimensions when there is a shape, so k from 0 to 3
    // is within range.
    const auto dim = [&](size_t k) { return input.has_shape ? input.dims[k].value : -1; };
    if (dim(0) > 1)
        return refuse(in_text + " has a batch of " + std::to_string(dim(0)) +
                      "; a network runs one picture");
    int layout = o.layout;
    if (layout < 0) {
        const bool nchw = dim(1) == 3, nhwc = dim(3) == 3;
        // Equality covers both unclear cases: neither axis is 3, or both are, as in [1, 3, 224,
        // 3]. Exactly one match settles the layout.
        if (nchw == nhwc)
            return refuse(nchw ? in_text +
                                     " could be NCHW or NHWC: give --layout nchw or --layout nhwc"
                               : in_text +
                                     " does not say where its 3 colour channels are: give --layout "
                                     "nchw or --layout nhwc (and --input WxH)");
        layout = nhwc;
    }
    const size_t ch_at = layout ? 3 : 1;
    // Matters mostly for a --layout from the command line, which skipped the detection above. An
    // unknown channel size passes.
    if (dim(ch_at) >= 0 && dim(ch_at) != 3)
        return refuse(in_text + " has " + std::to_string(dim(ch_at)) + " channels where --layout " +
                      (layout ? "nhwc" : "nchw") + " puts them; the kernel feeds 3 (RGB or BGR)");
    const int64_t mh = dim(layout ? 1 : 2), mw = dim(layout ? 2 : 3);
    uint32_t W = o.width, H = o.height;
    // A size on the command line fills in what the model leaves open but may not contradict it:
    // dimensions the model declares have to agree, and those it leaves open are taken from the
    // option.
    if (W) {
        if ((mw >= 0 && mw != W) || (mh >= 0 && mh != H))
            return refuse("--input " + std::to_string(W) + "x" + std::to_string(H) +
                          " does not match the " + in_text);
    } else {
        if (mw < 0 || mh < 0)
            return refuse("the input size of " + file + " is not fixed (" + in_name +
                          "): give --input WxH");
        W = (uint32_t)mw;
        H = (uint32_t)mh;
    }
    // Covers sizes from either source. NV12 stores one pair of colour values for each 2x2 block of
    // pixels, hence the even sizes; OR-ing the two numbers lets a single test of the lowest bit
    // catch an odd one in either.
    if (W < 2 || H < 2 || W > 8192 || H > 8192 || (W | H) & 1u)
        return refuse(
            "network input " + std::to_string(W) + "x" + std::to_string(H) +
            ": the accelerator takes NV12 pictures of even sizes, 2 to 8192 pixels each way");

    OwnConfig c;
    c.net = (uint32_t)o.net;
    c.onnx = "net" + id + ".onnx";
    c.input.width = W;
    c.input.height = H;
    c.input.nhwc = layout == 1;
    c.input.rgb = !o.bgr;
    std::copy(o.mean, o.mean + 3, c.input.mean);
    std::copy(o.scale, o.scale + 3, c.input.scale);

    // ---- What OpenCV computes -------------------------------------------
    OnnxNet model;
    if (!model.load(o.onnx, why)) return REFK_ERR_MODELS;
    std::vector<std::string> names;
    // `names` fixes the order of everything that follows: `outs` has the same order, and with
    // --output the entry k of both belongs to o.outputs[k], which the placing of plain outputs
    // relies on.
    if (o.outputs.empty()) {
        for (const OnnxValue &v : g.outputs) names.push_back(v.name);
    } else {
        for (const auto &p : o.outputs) {
            bool known = false;
            for (const OnnxValue &v : g.outputs) known |= v.name == p.first;
            if (!known) {
                std::string list;
                for (const OnnxValue &v : g.outputs)
                    list += (list.empty() ? "" : ", ") + quoted(v.name);
                return refuse("--output " + p.first + ": " + file +
                              " has no such output (its outputs: " + list + ")");
            }
            if (std::count(names.begin(), names.end(), p.first))
                return refuse("--output " + p.first + " given twice");
            names.push_back(p.first);
        }
    }
    if (names.empty()) return refuse(file + " declares no outputs");
    std::vector<Out> outs;
    {
        // One run on a grey frame shows the real shapes of the outputs at this input size, which
        // the declared shapes may leave open. It goes through frame_bgr and input_blob with the
        // input settings just built, so a wrong size or layout shows up here.
        const std::vector<uint8_t> grey =
            own_nv12_of(cv::Mat((int)H, (int)W, CV_8UC3, cv::Scalar(128, 128, 128)));
        const NPUSIM_FRAME f = {grey.data(), (uint32_t)grey.size(), W, H, W, 0};
        std::vector<cv::Mat> m;
        if (!model.run(input_blob(frame_bgr(&f), own_onnx_input(c.input)), m, names) ||
            m.size() != names.size())
            return refuse("OpenCV cannot run " + file + " on a " + std::to_string(W) + "x" +
                          std::to_string(H) + " " + (c.input.nhwc ? "NHWC" : "NCHW") +
                          " input: check --input and --layout");
        for (size_t k = 0; k < m.size(); k++) {
            if (m[k].depth() != CV_32F)
                return refuse("output " + quoted(names[k]) + " of " + file +
                              " is not of float elements");
            Out out;
            out.name = names[k];
            for (int d = 0; d < m[k].dims; d++) out.dims.push_back(m[k].size[d]);
            // OpenCV keeps channels apart from the dimensions. They are added as the innermost
            // axis, which matches their place in memory, and `count` includes them.
            if (m[k].channels() > 1) out.dims.push_back(m[k].channels());
            out.count = m[k].total() * (size_t)m[k].channels();
            // The declared shape, where it is fully known and holds as many
            // values, names the axes (OpenCV may drop a leading 1).
            for (const OnnxValue &v : g.outputs) {
                if (v.name != out.name || !v.has_shape) continue;
                size_t n = 1;
                bool known = true;
                for (const OnnxDim &dd : v.dims) {
                    known &= dd.known();
                    // `known` turns false at the first open dimension and stays so, which keeps
                    // unknown sizes out of the product.
                    n *= known ? (size_t)dd.value : 1;
                }
                // With equal counts the declared axes can be put back: for a declared [1, 3, 80,
                // 80, 85] computed as [3, 80, 80, 85], both hold 1632000 values, and the head
                // readers need to see the leading 1. With different counts the computed shape
                // stays.
                if (known && n == out.count) {
                    out.dims.clear();
                    for (const OnnxDim &dd : v.dims) out.dims.push_back((int)dd.value);
                }
            }
            outs.push_back(out);
        }
    }

    // ---- Layers ---------------------------------------------------------
    std::vector<std::string> notes;
    // Kept parallel to c.layers: one entry is pushed with each layer, and the shift of layer i is
    // taken from entry i.
    std::vector<double> bounds;  // per layer: what the format must hold (0: measure)
    NPUSIM_DESC_SPEC desc = {};
    desc.input_width = (int)W;
    desc.input_height = (int)H;
    desc.version = o.version;
    desc.quant = 1;
    // Declared outside the detector branch because the descriptor keeps pointers to their
    // elements. They have to live, unchanged, until npusim_model_install has been called at the
    // end.
    std::vector<int> labels, codes;
    if (detector) {
        std::vector<HeadUse> use;
        uint32_t classes = 0;
        std::string why5, why6;
        // Without --yolo both readings are tried, and just one may succeed. With --yolo the other
        // family is skipped and its reason stays empty, so the messages below can tell the cases
        // apart.
        const bool ok5 = o.yolo != 6 && heads_v5(outs, W, H, use, classes, why5);
        std::vector<HeadUse> use6;
        uint32_t classes6 = 0;
        const bool ok6 =
            o.yolo != 5 && heads_v6(outs, W, H, !o.outputs.empty(), use6, classes6, why6);
        if (!ok5 && !ok6) {
            if (o.yolo == 0 && why5 != why6)
                return refuse(is + ": its outputs are neither YOLOV5 nor YOLOV6 heads: " + why5 +
                              "; " + why6);
            return refuse(
                is + ": " + (o.yolo == 6 ? why6 : why5) +
                (o.outputs.empty() && outs.size() > 1 ? " (name the heads with --output)" : ""));
        }
        // Convolution heads usually fit both families: [1, 18, h, w] is YOLOV5 with 18 / 3 - 5 = 1
        // class or YOLOV6 with 18 - 4 = 14 classes. The shapes alone cannot decide that, so the
        // user has to.
        if (ok5 && ok6) {
            std::string shapes;
            for (const Out &out : outs)
                shapes += (shapes.empty() ? "" : ", ") + dims_text(out.dims);
            return refuse("the heads " + shapes + " of " + file +
                          " could be YOLOV5 or YOLOV6 heads: give --yolo 5 or --yolo 6");
        }
        const bool v5 = ok5;
        for (const auto &p : o.outputs)
            if (p.second >= 0)
                return refuse("--output " + p.first + "@" + std::to_string(p.second) + ": " + is +
                              "; a place in the layer is for plain outputs");
        if (!v5) {
            use = use6;
            classes = classes6;
        }
        c.family = v5 ? OwnFamily::kYoloV5 : OwnFamily::kYoloV6;
        c.classes = classes;
        // The library's layer i has stride 8 << i and it decodes the first
        // bottom_num layers: the heads must be strides 8, 16, 32 from the first.
        uint32_t layers = 0;
        // The layer count follows from the highest stride present, and the loop below then looks
        // for holes. Heads at strides 8 and 32 give 3 layers, and the missing stride 16 is
        // reported.
        for (const HeadUse &u : use) layers = std::max(layers, u.layer + 1);
        for (uint32_t i = 0; i < layers; i++)
            if (std::none_of(use.begin(), use.end(),
                             [&](const HeadUse &u) { return u.layer == i; }))
                return refuse(file + " has no head of stride " + std::to_string(kStrides[i]) +
                              "; libkora decodes layer i at stride 8 x 2^i, so the heads must be "
                              "the strides 8, 16, 32 from the first on");
        if (o.has_classes && !o.builtin_classes) {
            std::set<int> seen;
            for (const auto &p : o.classes) {
                // A class number the model does not have could not be reported by any head, so the
                // pair is refused. Two model classes may share a code, but the set below lets each
                // model class appear only once.
                if ((uint32_t)p.first >= classes)
                    return refuse("--classes " + std::to_string(p.first) + ":" +
                                  std::to_string(p.second) + ": " + file +
                                  " has model classes 0.." + std::to_string(classes - 1));
                if (!seen.insert(p.first).second)
                    return refuse("--classes: model class " + std::to_string(p.first) +
                                  " is mapped twice");
            }
            if (o.classes.size() > 13)
                return refuse("--classes: libkora's class map holds 1 to 13 pairs");
        } else if (!o.has_classes) {
            return refuse(is + " with " + std::to_string(classes) +
                          " model classes: give the class map with " +
                          "--classes MODEL_CLASS:CODE,... (codes: 0 pedestrian, 1 vehicle, 2 face, "
                          "up to 12; for example --classes 0:0 reports model class 0 as "
                          "pedestrians), or --classes builtin for "
                          "libkora's built-in table of network " +
                          id);
        }
        // The list is taken in layer order, six numbers per layer, so it has to cover exactly the
        // layers found: three heads need 18 numbers.
        if (v5 && !o.anchors.empty() && o.anchors.size() != 6 * layers)
            return refuse("--anchors gives " + std::to_string(o.anchors.size() / 6) +
                          " heads' anchors; " + file + " has " + std::to_string(layers) + " heads");
        if (!v5 && !o.anchors.empty())
            return refuse("--anchors is for YOLOV5: YOLOV6 heads have no anchors");
        bool gained = false;
        for (uint32_t i = 0; i < layers; i++) {
            // The layer is described from the input size and the family, not from the outputs.
            // These agree because the head readers accepted only grids of W / stride by H /
            // stride.
            OwnLayer l;
            l.stride = kStrides[i];
            l.cells = (W / l.stride) * (H / l.stride);
            l.anchors = v5 ? 3 : 1;
            l.record = classes + (v5 ? 5 : 4);
            // Values after the sigmoid lie within 0..1, so 1 is the least the format must hold.
            // For YOLOV5 the gains can raise it. For YOLOV6 it is the longer side in cells: 640
            // pixels at stride 8 give 80.
            double bound = 1;
            if (v5)
                for (int a = 0; a < 3; a++)
                    for (int d = 0; d < 2; d++) {
                        // Without --anchors the wanted size is the fixed one and the gain is
                        // exactly 1. Otherwise, a wanted width of 20 against a fixed 10 gives
                        // sqrt(2) = 1.414, and 4 x (1.414 p)^2 x 10 equals 4 p^2 x 20.
                        const float want =
                            o.anchors.empty() ? kLibAnchors[i][a][d] : o.anchors[6 * i + 2 * a + d];
                        // size = 4 p^2 x anchor: p scaled by sqrt(want / fixed).
                        l.gain[a][d] = sqrtf(want / kLibAnchors[i][a][d]);
                        // Anchors that repeat the library's own leave the gains at 1, and the
                        // small tolerance keeps rounding from bringing up the note about the
                        // camera's conversion.
                        gained |= fabsf(l.gain[a][d] - 1) > 1e-6f;
                        bound = std::max(bound, (double)l.gain[a][d]);
                    }
            else
                bound = std::max(
                    1.0, (double)std::max(W, H) / l.stride);  // distances in cells of this stride
            c.layers.push_back(l);
            bounds.push_back(bound);
        }
        for (const HeadUse &u : use) {
            OwnSource s;
            s.output = outs[u.out].name;
            s.layer = u.layer;
            s.values = u.values;
            // Puts a separate class output behind the four box distances of the record. Box
            // outputs, joint outputs and YOLOV5 heads start at position 0.
            s.first = u.role == 1 ? 4 : 0;
            s.order = u.order;
            c.sources.push_back(s);
        }
        // The sigmoid: YOLOV5 over every value, YOLOV6 over the class scores.
        int state = -2;
        std::string ops;
        for (const HeadUse &u : use) {
            // Box distances are no scores, so a separate box output has no say in whether the
            // model ends in a sigmoid.
            if (!v5 && u.role == 0) continue;
            int st;
            const OnnxNode *n = g.computed_by(outs[u.out].name);
            // A joint YOLOV6 head often concatenates plain distances with activated scores, which
            // would count as mixed. The last input holds the classes, so it alone is asked.
            if (!v5 && u.role == 2 && n && n->op_type == "Concat" && !n->inputs.empty())
                st = ends_in_sigmoid(g, n->inputs.back());  // box distances first, then the classes
            else
                st = ends_in_sigmoid(g, outs[u.out].name);
            // -2 stands for no head seen yet. The first head sets the state, and a head that
            // differs turns it to -1, which the code below refuses to guess from.
            state = state == -2 ? st : (state == st ? st : -1);
            const std::string op = last_op(g, outs[u.out].name);
            if (ops.find(op) == std::string::npos) ops += (ops.empty() ? "" : ", ") + op;
        }
        const char *what = v5 ? "heads" : "class scores";
        if (o.sigmoid < 0) {
            if (state == -1)
                return refuse(std::string("cannot tell whether the ") + what + " of " + file +
                              " end in a sigmoid (some do, some not: " + ops +
                              "): give --sigmoid model or --sigmoid kernel");
            c.sigmoid = state == 0;
            notes.push_back(std::string("sigmoid: ") +
                            (c.sigmoid ? "applied by the kernel (the " : "the model's own (the ") +
                            what + " end in " + ops + ")");
        } else {
            c.sigmoid = o.sigmoid == 0;
            std::string n = std::string("sigmoid: ") +
                            (c.sigmoid ? "applied by the kernel" : "the model's own") +
                            " (--sigmoid)";
            // The option wins over the graph; a disagreement is only noted. With --sigmoid kernel
            // and heads that end in a Sigmoid, state is 1 and !c.sigmoid is false, so the note
            // appears. A mixed state of -1 adds none.
            if (state >= 0 && (state == 1) != !c.sigmoid)
                n += std::string("; note: the ") + what + " end in " + ops +
                     (state ? ", a sigmoid" : ", not a sigmoid");
            notes.push_back(n);
        }
        if (gained)
            notes.push_back(
                "anchors: not libkora's fixed ones; the kernel scales p2 and p3 by sqrt(anchor / "
                "fixed anchor) so that the library's decoder gives this model's box sizes: the "
                "camera's model conversion must do the same, or train with libkora's anchors");
        desc.type = v5 ? "YOLOV5" : "YOLOV6";
        desc.yolo_key = v5 ? "yolov5" : "yolov6";
        desc.bottom_num = (int)layers;
        desc.class_num = (int)classes;
        desc.nms_threshold = o.nms;
        desc.confindence_threshold = o.conf;
        for (const auto &p : o.classes) {
            labels.push_back(p.first);
            codes.push_back(p.second);
        }
        // With --classes builtin both lists are empty, and the descriptor's class pointers and
        // counts keep the zeros they started with.
        if (!labels.empty()) {
            desc.class_labels = labels.data();
            desc.class_label_num = (unsigned)labels.size();
            desc.class_ids = codes.data();
            desc.class_id_num = (unsigned)codes.size();
        }
    } else {
        // Plain: the outputs one after another (or where --output puts
        // them), as libkora hands them to the task.
        int64_t next = 0;
        uint32_t extent = 0;
        bool placed = false;
        for (size_t k = 0; k < outs.size(); k++) {
            // An output without a position follows the one before it. With "a@10" of 20 values and
            // then "b", the second starts at float 30.
            int64_t first = o.outputs.empty() ? -1 : o.outputs[k].second;
            placed |= first >= 0;
            if (first < 0) first = next;
            OwnSource s;
            s.output = outs[k].name;
            s.layer = 0;
            // Capped at one above the limit, so that a huge output fits the 32-bit field without
            // wrapping and still shows as too large. `extent` below is capped the same way and is
            // the end of the furthest output, not the sum of the counts.
            s.values = (uint32_t)std::min<size_t>(outs[k].count, kOwnMaxPlain + 1);
            s.first = (uint32_t)first;
            c.sources.push_back(s);
            next = first + (int64_t)s.values;
            extent = (uint32_t)std::min<int64_t>(std::max<int64_t>(extent, next), kOwnMaxPlain + 1);
        }
        // The order in the file does not tell how several outputs belong in the layer, so they
        // have to be named even if their sizes would add up.
        if (outs.size() > 1 && o.outputs.empty()) {
            std::string list;
            for (const Out &out : outs)
                list += (list.empty() ? "" : ", ") + quoted(out.name) + " (" +
                        std::to_string(out.count) + " values)";
            return refuse(is + ", which writes " + std::to_string(net->length) + " values; " +
                          file + " has " + std::to_string(outs.size()) + " outputs, " + list +
                          ": name the ones to write with --output NAME[@FIRST]");
        }
        // The person feature network: a feature alone goes where the task
        // reads it.
        if (!placed && net->need_hi && outs.size() == 1 &&
            outs[0].count == net->need_hi - net->need_lo && net->need_lo > 0) {
            // With the person network's need of floats 39 up to 551, a single output of 512 values
            // without a position moves from 0 to 39, and `extent` becomes 551.
            c.sources[0].first = net->need_lo;
            extent = net->need_hi;
            placed = true;
        }
        // The network's own length; the landmark network's follows the
        // points' values (2 to 4 each), the face detector's holds 50 records.
        uint32_t length = o.length                           ? o.length
                          : net->kind == OwnKind::kLandmarks ? std::max(extent, net->min_length)
                                                             : net->length;
        const std::string values = std::to_string(outs[0].count) + " values";
        // One test for the three rules of the table row. For a face detector the multiple is 15,
        // so --length 45 means three records and 50 is refused.
        if (length < net->min_length || length > net->max_length || length % net->multiple)
            return refuse(
                is + ", which writes " +
                (net->min_length == net->max_length
                     ? std::to_string(net->length)
                     : std::to_string(net->min_length) + " to " + std::to_string(net->max_length)) +
                " values" +
                (net->multiple > 1 ? " in records of " + std::to_string(net->multiple) : "") +
                ", not " + std::to_string(length));
        if (extent > length)
            return refuse(is + ", which writes " + std::to_string(length) + " values; " +
                          (outs.size() == 1
                               ? "output " + quoted(outs[0].name) + " of " + file + " has " + values
                               : "the outputs reach float " + std::to_string(extent)));
        // A row with need_hi 0 asks for the whole layer, so the end of the needed range becomes
        // the length chosen above.
        const uint32_t lo = net->need_lo, hi = net->need_hi ? net->need_hi : length;
        // What the task needs must be filled.
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        for (const OwnSource &s : c.sources) spans.push_back({s.first, s.first + s.values});
        std::sort(spans.begin(), spans.end());
        // Walks the spans by rising start and extends `covered` while they touch or overlap. For a
        // need of 0..195, spans 0-98 and 98-196 reach 196, while 0-98 and 100-196 stop at 98.
        // Later spans start even further on, so the first gap is final.
        uint32_t covered = lo;
        for (const auto &sp : spans)
            if (sp.first <= covered) covered = std::max(covered, sp.second);
        if (covered < hi)
            return refuse(is + ", whose task reads floats " + std::to_string(lo) + ".." +
                          std::to_string(hi - 1) + "; " +
                          (outs.size() == 1
                               ? "output " + quoted(outs[0].name) + " of " + file + " has " + values
                               : "the outputs leave float " + std::to_string(covered) + " empty") +
                          (net->need_lo ? " (a " + std::to_string(hi - lo) +
                                              "-value feature alone is placed there)"
                                        : ""));
        // `extent` may be shorter than the layer, as the rest is zeros, but it must not end inside
        // a record.
        if (net->kind == OwnKind::kFaceDetector && extent % 15)
            return refuse(is + ", which writes face records of 15 floats; " + values +
                          " is no whole number of them");
        // Cells and anchors keep their default of 1, so count() of this layer equals `length`.
        OwnLayer l;
        l.record = length;
        c.layers.push_back(l);
        bounds.push_back(0);
        for (const Out &out : outs) bounds[0] = std::max(bounds[0], plain_bound(g, out.name));
        if (bounds[0] == 0)
            notes.push_back(
                "range: not bounded by the graph's last operators; measured on the test inputs");
        if (extent < length || c.sources[0].first > 0)
            notes.push_back("floats of the layer that no output fills are written as 0");
    }

    // ---- Formats and the quantisation check ------------------------------
    const uint32_t kind = o.format_kind ? o.format_kind : VENDOR_AI_ELEM_INT16;
    for (size_t i = 0; i < c.layers.size(); i++) {
        c.layers[i].kind = kind;
        // A shift from the command line is taken as it is. A layer with a known bound gets the
        // largest shift that holds it, and one without a bound gets 0 for now, to be replaced
        // after the test runs.
        c.layers[i].shift = o.has_shift     ? o.format_shift
                            : bounds[i] > 0 ? shift_for(kind, bounds[i])
                                            : 0;
    }
    std::string reason;
    // The same rules own_config_read applies are tested before anything reaches the disk, so a
    // configuration that breaks one is refused here and not when the kernel reads it.
    if (!own_config_check(c, reason)) return refuse(file + ": " + reason);
    std::vector<TestFrame> frames;
    int rc = test_frames(o, W, H, frames, why);
    if (rc != REFK_OK) return rc;
    // Every test frame's layers, kept for the plain ones (small), whose
    // format may follow from their values.
    std::vector<std::vector<OwnCounts>> counts(frames.size(),
                                               std::vector<OwnCounts>(c.layers.size()));
    std::vector<std::vector<std::vector<float>>> kept(frames.size());
    for (size_t f = 0; f < frames.size(); f++) {
        const NPUSIM_FRAME in = {
            frames[f].nv12.data(), (uint32_t)frames[f].nv12.size(), W, H, W, 0};
        std::vector<std::vector<float>> data(c.layers.size());
        std::vector<NPUSIM_TENSOR> t(c.layers.size());
        for (size_t i = 0; i < t.size(); i++) {
            // The tensors hold bare pointers into `data`, which therefore has to keep its size
            // until own_run returns. Their size is the layer's full count, not just the part the
            // model fills.
            data[i].assign(c.layers[i].count(), 0.0f);
            t[i] = {data[i].data(), (uint32_t)data[i].size(), 0, 0, 0, 0};
        }
        if (!own_run(model, c, &in, t.data(), counts[f].data()))
            return refuse("OpenCV cannot run " + file + " on the test input " + frames[f].what);
        // Detector layers are dropped after each frame because their formats are settled already;
        // the plain layer's values are needed again if its shift is chosen from them.
        if (c.family == OwnFamily::kPlain) kept[f] = std::move(data);
    }
    if (c.family == OwnFamily::kPlain && !o.has_shift && bounds[0] == 0) {
        // Twice the largest value seen, at least 1: real pictures may reach
        // further than the test inputs.
        float largest = 0;
        for (const auto &fc : counts) largest = std::max(largest, fc[0].largest);
        // A largest value of 3.2 asks for 6.4, which gives INT16 a shift of 12, as 6.4 x 4096 =
        // 26214 fits. Values that stay below 0.5 fall back to a bound of 1 and a shift of 14.
        c.layers[0].shift = shift_for(kind, std::max(1.0, 2.0 * largest));
        for (size_t f = 0; f < frames.size(); f++) {
            // The counts from own_run were taken with the provisional shift, so they are made
            // again from the kept values. NaN adds 0 to the largest magnitude, as it would make
            // the comparison meaningless.
            OwnCounts n;
            NPUSIM_TENSOR t = {kept[f][0].data(), (uint32_t)kept[f][0].size(), 0, 0, 0, 0};
            for (uint32_t k = 0; k < t.count; k++) {
                n.values++;
                n.out_of_range += !own_fits(t.data[k], c.layers[0].kind, c.layers[0].shift);
                n.largest = std::max(n.largest, std::isnan(t.data[k]) ? 0.0f : fabsf(t.data[k]));
            }
            counts[f][0] = n;
        }
    }

    // ---- Writing ----------------------------------------------------------
    const std::string dir = root + REFK_OWN_DIR;
    const std::string path = net->path, path_dir = path.substr(0, path.rfind('/'));
    // The root comes first, since the other two calls make directories inside it. Nothing is
    // created on disk before this point, so a refused model leaves the root as it was.
    if (!make_root(root, why) || !make_dirs_below(root, REFK_OWN_DIR, why) ||
        !make_dirs_below(root, path_dir, why))
        return REFK_ERR_PACK;
    const std::string text = own_config_write(c);
    // The copy is written before the settings that name it, and the model file with the kernel's
    // name comes last, so each file refers to something already in place.
    if (!copy_into(o.onnx, dir + "/" + c.onnx, why) ||
        !write_atomically(
            dir + "/net" + id + ".json",
            [&](int fd) { return write_all(fd, text.data(), text.size()); }, why))
        return REFK_ERR_PACK;
    std::vector<NPUSIM_LAYER_SPEC> ls;
    // The specs follow the order of c.layers. `ls`, `kernel` and the class lists are referred to
    // by pointer in the specs, so they must stay as they are until the install call is done.
    for (const OwnLayer &l : c.layers)
        ls.push_back({l.record, l.cells, l.anchors, 1, l.kind, l.shift, nullptr});
    const std::string kernel = REFK_OWN_KERNEL_PREFIX + id;
    const NPUSIM_MODEL_SPEC m = {W, H, kernel.c_str(), (uint32_t)ls.size(), ls.data(), 0};
    rc = npusim_model_install(root.c_str(), net->path, &m, &desc);
    if (rc != NPUSIM_OK) {
        why = "cannot write the model " + root + net->path + " (code " + std::to_string(rc) + ")";
        return REFK_ERR_PACK;
    }

    // ---- Report -----------------------------------------------------------
    const bool v5 = c.family == OwnFamily::kYoloV5;
    report.push_back(netname + " (" + net->what + ") from " + file +
                     (detector ? std::string(", ") + (v5 ? "YOLOV5" : "YOLOV6") + ", " +
                                     std::to_string(c.classes) + " classes"
                               : ""));
    // Three equal channel values are printed as one number. The default scale of 1/255 shows as
    // 0.00392157, since %g gives six significant digits.
    report.push_back("  input " + std::to_string(W) + "x" + std::to_string(H) + ", " +
                     (c.input.nhwc ? "NHWC" : "NCHW") + ", " + (c.input.rgb ? "RGB" : "BGR") +
                     ", value = (pixel - " + fmt("%g", c.input.mean[0]) +
                     (c.input.mean[0] == c.input.mean[1] && c.input.mean[1] == c.input.mean[2]
                          ? ""
                          : "," + fmt("%g", c.input.mean[1]) + "," + fmt("%g", c.input.mean[2])) +
                     ") x " + fmt("%g", c.input.scale[0]) +
                     (c.input.scale[0] == c.input.scale[1] && c.input.scale[1] == c.input.scale[2]
                          ? ""
                          : "," + fmt("%g", c.input.scale[1]) + "," + fmt("%g", c.input.scale[2])));
    for (size_t i = 0; i < c.layers.size(); i++) {
        const OwnLayer &l = c.layers[i];
        std::string from;
        // Joins the outputs that feed this layer, so a YOLOV6 layer with separate heads lists its
        // box and class outputs with "and" between them. Names are unique in `outs`, so each
        // source finds one entry.
        for (const OwnSource &s : c.sources)
            if (s.layer == i)
                for (const Out &out : outs)
                    if (out.name == s.output)
                        from += (from.empty() ? "" : " and ") + quoted(out.name) + " " +
                                dims_text(out.dims) +
                                (detector ? "" : " at float " + std::to_string(s.first));
        report.push_back("  layer " + std::to_string(i) + ": " +
                         (detector ? "stride " + std::to_string(l.stride) + ", " +
                                         std::to_string(H / l.stride) + "x" +
                                         std::to_string(W / l.stride) + " cells x " +
                                         std::to_string(l.anchors) +
                                         (l.anchors == 1 ? " record of " : " anchors x ") +
                                         std::to_string(l.record) + " values"
                                   : std::to_string(l.record) + " floats") +
                         ", " + own_format_text(l.kind, l.shift) + ", from " + from);
    }
    for (const std::string &n : notes) report.push_back("  " + n);
    if (detector) {
        std::string map;
        for (const auto &p : o.classes)
            map += (map.empty() ? "" : ", ") + std::to_string(p.first) + " -> " +
                   std::to_string(p.second) + class_code_name(p.second);
        report.push_back("  class map: " +
                         (o.builtin_classes ? "libkora's built-in table of network " + id : map) +
                         "; thresholds conf " + fmt("%g", o.conf) + ", nms " + fmt("%g", o.nms));
    }
    // Sums the counts over the test frames and layers. Values out of range are reported but do not
    // refuse the model.
    OwnCounts total;
    std::string what;
    for (size_t f = 0; f < frames.size(); f++) {
        for (const OwnCounts &l : counts[f]) total.add(l);
        what += (what.empty() ? "" : ", ") + frames[f].what;
    }
    report.push_back(
        "  quantisation check on " + std::to_string(frames.size()) + " test inputs (" + what +
        "): " + std::to_string(total.out_of_range) + " of " + std::to_string(total.values) +
        " values outside their layer's range (largest magnitude " + fmt("%.4g", total.largest) +
        ")" + (total.out_of_range ? "; they saturate, as on the accelerator" : ""));
    // Networks are compared by the text of their path, not by pointer. The null test has to come
    // first, since rows without a model file are in the table as well and strcmp must not be given
    // null.
    for (const OwnNet &other : kOwnNets)
        if (other.id != net->id && other.path && !strcmp(other.path, net->path))
            report.push_back("  network " + std::to_string(other.id) +
                             " shares the model file: it loads this model too");
    report.push_back("written below " + root + ": " + path + ", " + path + ".dsc, " + REFK_OWN_DIR +
                     "/" + c.onnx + ", " + REFK_OWN_DIR + "/net" + id + ".json");
    return REFK_OK;
}

}  // namespace refk
