// Settings of a packed ONNX network (own_config.h), as JSON through json-c.
#include "own_config.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <set>

#include <json-c/json.h>

#include "vendor_ai.h"

namespace refk {
namespace {

// Converts the settings of a packed network to JSON text and back, and decides whether they are
// consistent. own_config_read parses the text and takes its members through Reader, which checks
// the type and range of one key at a time. It then hands the result to own_config_check for the
// rules that tie members together, such as a layer's grid following from the input size. The first
// failure ends the work with false and a reason in `why`. own_config_write checks nothing itself,
// so settings built in code need own_config_check before they are written.
bool fail(std::string &why, const std::string &text) {
    why = text;
    return false;
}

// load_packed appends this name to the settings' directory, so a slash or ".." would lead
// elsewhere, and a zero byte would cut the path short once it is used as a C string.
bool plain_file_name(const std::string &s) {
    return !s.empty() && s.size() <= 255 && s != "." && s != ".." &&
           s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

const char *order_name(OwnOrder o) { return o == OwnOrder::kCell ? "cell" : "value"; }
// Anything but int8 is written as int16; own_config_check admits just these two kinds.
const char *kind_name(uint32_t k) { return k == VENDOR_AI_ELEM_INT8 ? "int8" : "int16"; }

// Drops the one reference held on the root, which frees the whole tree. Members fetched from it
// are borrowed and must not be released on their own.
struct JsonFree {
    void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonFree>;

// Typed members of a JSON object; each fails, naming the key, when the
// member is missing or of another type or range.
class Reader {
public:
    explicit Reader(std::string &why) : why_(why) {}

    // The result is borrowed from `o` and is valid while the root lives. A null object is reported
    // like a missing key.
    json_object *member(json_object *o, const char *key, json_type type) {
        json_object *m = nullptr;
        if (!o || !json_object_object_get_ex(o, key, &m) || !json_object_is_type(m, type)) {
            why_ = std::string("\"") + key + "\" missing or not " + type_name(type);
            return nullptr;
        }
        return m;
    }
    bool u32(json_object *o, const char *key, uint32_t &v, uint32_t lo, uint32_t hi) {
        json_object *m = member(o, key, json_type_int);
        if (!m) return false;
        const int64_t x = json_object_get_int64(m);
        // Compared in 64 bits before narrowing, so -1 is refused and does not turn into
        // 4294967295.
        if (x < (int64_t)lo || x > (int64_t)hi)
            return fail(why_, std::string("\"") + key + "\" out of range");
        v = (uint32_t)x;
        return true;
    }
    bool i32(json_object *o, const char *key, int32_t &v, int32_t lo, int32_t hi) {
        json_object *m = member(o, key, json_type_int);
        if (!m) return false;
        const int64_t x = json_object_get_int64(m);
        if (x < lo || x > hi) return fail(why_, std::string("\"") + key + "\" out of range");
        v = (int32_t)x;
        return true;
    }
    bool boolean(json_object *o, const char *key, bool &v) {
        json_object *m = member(o, key, json_type_boolean);
        if (!m) return false;
        v = json_object_get_boolean(m) != 0;
        return true;
    }
    bool text(json_object *o, const char *key, std::string &v) {
        json_object *m = member(o, key, json_type_string);
        if (!m) return false;
        v.assign(json_object_get_string(m), (size_t)json_object_get_string_len(m));
        return true;
    }
    // One of `names`; its index.
    bool choice(json_object *o, const char *key, const std::vector<const char *> &names, int &v) {
        std::string s;
        if (!text(o, key, s)) return false;
        for (size_t k = 0; k < names.size(); k++)
            if (s == names[k]) {
                // The index is the result, and callers cast it to an enum or compare it with 1, so
                // the order of `names` carries meaning.
                v = (int)k;
                return true;
            }
        return fail(why_, std::string("\"") + key + "\" has an unknown value");
    }
    // An array of exactly `n` numbers.
    bool numbers(json_object *o, const char *key, float *v, size_t n) {
        json_object *a = member(o, key, json_type_array);
        if (!a) return false;
        // Checked before anything is stored, because `v` points at a fixed array of `n` floats.
        if (json_object_array_length(a) != n)
            return fail(why_,
                        std::string("\"") + key + "\" must have " + std::to_string(n) + " numbers");
        for (size_t k = 0; k < n; k++) {
            json_object *e = json_object_array_get_idx(a, k);
            // JSON writes whole numbers without a point, so 0 and 255 arrive as integers and are
            // accepted beside doubles. A null element is neither and fails.
            if (!json_object_is_type(e, json_type_double) && !json_object_is_type(e, json_type_int))
                return fail(why_, std::string("\"") + key + "\" must hold numbers");
            v[k] = (float)json_object_get_double(e);
        }
        return true;
    }

private:
    static const char *type_name(json_type t) {
        switch (t) {
        case json_type_int: return "an integer";
        case json_type_boolean: return "true or false";
        case json_type_string: return "a string";
        case json_type_array: return "an array";
        case json_type_object: return "an object";
        default: return "of the right type";
        }
    }
    // Refers to the caller's string, which must outlive the reader.
    std::string &why_;
};

json_object *number_array(const float *v, size_t n) {
    json_object *a = json_object_new_array();
    // A float widens to double without loss, so reading the number back yields the same float.
    for (size_t k = 0; k < n; k++) json_object_array_add(a, json_object_new_double((double)v[k]));
    return a;
}

}  // namespace

// The number of floats own_run demands from output k. For YOLOV5 at stride 8 on a 640x640 input
// with all 85 values in one output, that is 3 * 6400 * 85 = 1632000. In checked settings the
// product stays within the 2^26 limit on a layer, since `values` is at most the record size.
uint32_t OwnConfig::source_count(size_t k) const {
    const OwnSource &s = sources[k];
    if (family == OwnFamily::kPlain) return s.values;
    const OwnLayer &l = layers[s.layer];
    return l.anchors * l.cells * s.values;
}

// These strings go into the file, and own_config_read lists the same ones in enum order; a new
// family has to be added in both places.
const char *own_family_name(OwnFamily f) {
    switch (f) {
    case OwnFamily::kYoloV5: return "yolov5";
    case OwnFamily::kYoloV6: return "yolov6";
    default: return "plain";
    }
}

bool own_config_check(const OwnConfig &c, std::string &why) {
    if (c.net > 43) return fail(why, "network id above 43");
    if (!plain_file_name(c.onnx))
        return fail(why, "\"onnx\" must be a file name without a directory");
    const OwnInput &in = c.input;
    // The OR has its lowest bit set if either size is odd, so one test covers both. Even sizes are
    // needed because NV12 halves the chroma both ways.
    if (in.width < 2 || in.width > 8192 || in.height < 2 || in.height > 8192 ||
        (in.width | in.height) & 1u)
        return fail(why, "the input must be an even size of 2 to 8192 pixels each way");
    for (int k = 0; k < 3; k++)
        if (!std::isfinite(in.mean[k]) || !std::isfinite(in.scale[k]))
            return fail(why, "the input normalisation must be finite");
    const bool yolo = c.family != OwnFamily::kPlain, v5 = c.family == OwnFamily::kYoloV5;
    if (yolo) {
        if (c.classes < 1 || c.classes > kOwnMaxClasses)
            return fail(why, "a detector has 1 to 1024 classes");
        if (c.layers.empty() || c.layers.size() > 3)
            return fail(why, "a detector has 1 to 3 layers");
    } else {
        // own_arrange copies plain outputs unchanged, so a sigmoid flag here would have no effect.
        if (c.classes != 0 || c.sigmoid)
            return fail(why, "a plain network has no classes and no sigmoid");
        if (c.layers.size() != 1) return fail(why, "a plain network has one layer");
    }
    for (size_t i = 0; i < c.layers.size(); i++) {
        const OwnLayer &l = c.layers[i];
        if (l.kind != VENDOR_AI_ELEM_INT8 && l.kind != VENDOR_AI_ELEM_INT16)
            return fail(why, "a layer's kind must be int8 or int16");
        if (l.shift < -31 || l.shift > 31) return fail(why, "a layer's shift must be -31..31");
        // Widened before multiplying: a record of 2^20 values and 2^22 cells both pass
        // own_config_read, and their product would wrap to 0 in 32 bits.
        if ((uint64_t)l.record * l.cells * l.anchors > (1u << 26))
            return fail(why, "a layer holds at most 2^26 values");
        if (yolo) {
            // Strides are 8, 16 and 32 by position. A 640x640 input gives grids of 80 * 80 = 6400,
            // 40 * 40 = 1600 and 20 * 20 = 400 cells. An input smaller than the stride divides to
            // 0 cells and is refused.
            const uint32_t s = 8u << i;
            if (l.stride != s || l.cells != (in.width / s) * (in.height / s) || l.cells == 0)
                return fail(why, "detector layer " + std::to_string(i) + " must have stride " +
                                     std::to_string(s) + " and the input's grid at that stride");
            // With 80 classes a YOLOV5 record has 4 + 1 + 80 = 85 values, a YOLOV6 record 4 + 80 =
            // 84, as it has no objectness.
            if (l.anchors != (v5 ? 3u : 1u) || l.record != c.classes + (v5 ? 5u : 4u))
                return fail(why,
                            "detector layer " + std::to_string(i) + " has the wrong record size");
        } else if (l.stride != 0 || l.cells != 1 || l.anchors != 1 || l.record < 1 ||
                   l.record > kOwnMaxPlain) {
            return fail(why, "a plain layer is one run of 1 to 1048576 values");
        }
        // All three gain pairs are checked whatever the number of anchors, so unused ones must
        // hold valid values too, normally 1.
        for (int a = 0; a < 3; a++)
            for (int d = 0; d < 2; d++)
                if (!std::isfinite(l.gain[a][d]) || l.gain[a][d] <= 0 || l.gain[a][d] > 1e3f ||
                    (!v5 && l.gain[a][d] != 1.0f))
                    return fail(why, "anchor gains must be positive (and 1 but for YOLOV5)");
    }
    if (c.sources.empty()) return fail(why, "no model output is read");
    std::set<std::string> names;
    // Record positions each layer's sources fill: [first, first + values).
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> spans(c.layers.size());
    for (const OwnSource &s : c.sources) {
        if (s.output.empty() || s.output.size() > 4096)
            return fail(why, "a source needs an output name");
        if (!names.insert(s.output).second)
            return fail(why, "output \"" + s.output + "\" is read twice");
        // Must come before the next test, which indexes `layers` with this number.
        if (s.layer >= c.layers.size())
            return fail(why, "output \"" + s.output + "\" goes to no layer");
        // Added in 64 bits so that a huge `first` cannot wrap past the test. Once it passes, the
        // 32-bit sum stored below is exact.
        if (s.values < 1 || (uint64_t)s.first + s.values > c.layers[s.layer].record)
            return fail(why, "output \"" + s.output + "\" does not fit its layer's record");
        spans[s.layer].push_back({s.first, s.first + s.values});
    }
    for (size_t i = 0; i < spans.size(); i++) {
        std::vector<std::pair<uint32_t, uint32_t>> &sp = spans[i];
        // Sorted by start, so comparing each span with the end of the one before finds any overlap
        // or gap. For a record of 85, the spans [0,4), [4,5), [5,85) move `end` to 4, 5 and 85 and
        // pass; without the middle one, 5 differs from 4 and the check fails.
        std::sort(sp.begin(), sp.end());
        uint32_t end = 0;
        for (size_t k = 0; k < sp.size(); k++) {
            // Tested before the gap rule, which would also refuse an overlap in a detector layer
            // but with a less fitting reason.
            if (k && sp[k].first < end)
                return fail(why, "two outputs fill the same values of a layer");
            if (yolo && sp[k].first != end)
                return fail(why, "a detector layer's records must be filled entirely");
            end = sp[k].second;
        }
        // Catches a record whose tail is missing, and a layer with no source at all, where `end`
        // is still 0.
        if (yolo && end != c.layers[i].record)
            return fail(why, "a detector layer's records must be filled entirely");
        // Gaps are allowed in a plain layer: the positions keep the zeros the layer had on entry.
        // At least one output must go to it, though.
        if (!yolo && sp.empty()) return fail(why, "no output fills the layer");
    }
    return true;
}

std::string own_config_write(const OwnConfig &c) {
    // Adding a child to an object or array hands over its reference, so the children are not
    // released here; releasing the root at the end frees them all.
    json_object *root = json_object_new_object();
    // own_config_read accepts 1 and nothing else, so a change of layout that raises this number
    // must change the reader as well.
    json_object_object_add(root, "format", json_object_new_int(1));
    json_object_object_add(root, "net", json_object_new_int((int)c.net));
    json_object_object_add(root, "onnx", json_object_new_string(c.onnx.c_str()));
    json_object *in = json_object_new_object();
    json_object_object_add(in, "width", json_object_new_int((int)c.input.width));
    json_object_object_add(in, "height", json_object_new_int((int)c.input.height));
    json_object_object_add(in, "layout", json_object_new_string(c.input.nhwc ? "nhwc" : "nchw"));
    json_object_object_add(in, "colour", json_object_new_string(c.input.rgb ? "rgb" : "bgr"));
    json_object_object_add(in, "mean", number_array(c.input.mean, 3));
    json_object_object_add(in, "scale", number_array(c.input.scale, 3));
    json_object_object_add(root, "input", in);
    json_object_object_add(root, "family", json_object_new_string(own_family_name(c.family)));
    json_object_object_add(root, "classes", json_object_new_int((int)c.classes));
    json_object_object_add(root, "sigmoid", json_object_new_boolean(c.sigmoid));
    json_object *layers = json_object_new_array();
    for (const OwnLayer &l : c.layers) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "record", json_object_new_int((int)l.record));
        json_object_object_add(o, "cells", json_object_new_int((int)l.cells));
        json_object_object_add(o, "anchors", json_object_new_int((int)l.anchors));
        json_object_object_add(o, "stride", json_object_new_int((int)l.stride));
        json_object_object_add(o, "kind", json_object_new_string(kind_name(l.kind)));
        json_object_object_add(o, "shift", json_object_new_int(l.shift));
        // The three pairs are written as one flat run of six, anchor by anchor, and read back into
        // the same memory order.
        json_object_object_add(o, "gain", number_array(&l.gain[0][0], 6));
        json_object_array_add(layers, o);
    }
    json_object_object_add(root, "layers", layers);
    json_object *sources = json_object_new_array();
    for (const OwnSource &s : c.sources) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "output", json_object_new_string(s.output.c_str()));
        json_object_object_add(o, "layer", json_object_new_int((int)s.layer));
        json_object_object_add(o, "values", json_object_new_int((int)s.values));
        json_object_object_add(o, "first", json_object_new_int((int)s.first));
        json_object_object_add(o, "order", json_object_new_string(order_name(s.order)));
        json_object_array_add(sources, o);
    }
    json_object_object_add(root, "sources", sources);
    // The text belongs to `root`, so it is copied into a string before the root is released.
    std::string text = json_object_to_json_string_ext(
        root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return text + "\n";
}

bool own_config_read(const char *text, size_t size, OwnConfig &c, std::string &why) {
    // Layers and sources are appended below, so whatever `c` held must go first. After a failure
    // `c` may be partly filled and is not to be used.
    c = OwnConfig();
    // The size limit also keeps the conversion to int for the parser exact.
    if (!text || size > (1u << 24)) return fail(why, "not a settings file");
    std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok(json_tokener_new(),
                                                                json_tokener_free);
    if (!tok) return fail(why, "out of memory");
    Json root(json_tokener_parse_ex(tok.get(), text, (int)size));
    // Text that breaks off early gives no object and an error state of "continue", so it is
    // refused here as well.
    if (!root || json_tokener_get_error(tok.get()) != json_tokener_success)
        return fail(why, "not valid JSON");
    // The parser stops after the first complete value, so the rest is looked at separately: the
    // final newline from own_config_write passes, a second object does not.
    for (size_t k = json_tokener_get_parse_end(tok.get()); k < size; k++)
        if (!strchr(" \t\r\n", text[k])) return fail(why, "text after the JSON object");
    Reader r(why);
    json_object *o = root.get();
    uint32_t format = 0;
    int v = 0;
    json_object *in = nullptr, *layers = nullptr, *sources = nullptr;
    if (!json_object_is_type(o, json_type_object)) return fail(why, "not a JSON object");
    if (!r.u32(o, "format", format, 1, 1) || !r.u32(o, "net", c.net, 0, 43) ||
        !r.text(o, "onnx", c.onnx))
        return false;
    if (!(in = r.member(o, "input", json_type_object))) return false;
    // The bounds here are looser than the real rule; own_config_check later demands an even size
    // of at least 2.
    if (!r.u32(in, "width", c.input.width, 0, 8192) ||
        !r.u32(in, "height", c.input.height, 0, 8192))
        return false;
    if (!r.choice(in, "layout", {"nchw", "nhwc"}, v)) return false;
    c.input.nhwc = v == 1;
    if (!r.choice(in, "colour", {"bgr", "rgb"}, v)) return false;
    c.input.rgb = v == 1;
    if (!r.numbers(in, "mean", c.input.mean, 3) || !r.numbers(in, "scale", c.input.scale, 3))
        return false;
    if (!r.choice(o, "family", {"yolov5", "yolov6", "plain"}, v)) return false;
    // The position in the list becomes the enum value, so the list must keep the order of
    // OwnFamily's enumerators.
    c.family = (OwnFamily)v;
    if (!r.u32(o, "classes", c.classes, 0, kOwnMaxClasses) || !r.boolean(o, "sigmoid", c.sigmoid))
        return false;
    if (!(layers = r.member(o, "layers", json_type_array)) ||
        !(sources = r.member(o, "sources", json_type_array)))
        return false;
    // Bounds the two loops before any element is read; own_config_check then sets the exact number
    // of layers for the family.
    if (json_object_array_length(layers) > 3 || json_object_array_length(sources) > 64)
        return fail(why, "too many layers or sources");
    for (size_t k = 0; k < json_object_array_length(layers); k++) {
        json_object *e = json_object_array_get_idx(layers, k);
        OwnLayer l;
        if (!json_object_is_type(e, json_type_object)) return fail(why, "a layer is not an object");
        if (!r.u32(e, "record", l.record, 1, kOwnMaxPlain) ||
            !r.u32(e, "cells", l.cells, 1, 1u << 22) || !r.u32(e, "anchors", l.anchors, 1, 3) ||
            !r.u32(e, "stride", l.stride, 0, 32) || !r.choice(e, "kind", {"int8", "int16"}, v) ||
            !r.i32(e, "shift", l.shift, -31, 31) || !r.numbers(e, "gain", &l.gain[0][0], 6))
            return false;
        l.kind = v == 0 ? VENDOR_AI_ELEM_INT8 : VENDOR_AI_ELEM_INT16;
        c.layers.push_back(l);
    }
    for (size_t k = 0; k < json_object_array_length(sources); k++) {
        json_object *e = json_object_array_get_idx(sources, k);
        OwnSource s;
        if (!json_object_is_type(e, json_type_object))
            return fail(why, "a source is not an object");
        // Limits the layer index to 0..2 whatever the file's number of layers; own_config_check
        // compares it with the layers actually read.
        if (!r.text(e, "output", s.output) || !r.u32(e, "layer", s.layer, 0, 2) ||
            !r.u32(e, "values", s.values, 1, kOwnMaxPlain) ||
            !r.u32(e, "first", s.first, 0, kOwnMaxPlain) ||
            !r.choice(e, "order", {"value", "cell"}, v))
            return false;
        // Again a cast from the list position: "value" must stay at 0 and "cell" at 1 to agree
        // with OwnOrder.
        s.order = (OwnOrder)v;
        c.sources.push_back(s);
    }
    // Success therefore means the combined rules hold too. load_packed relies on this when it
    // sizes its buffers from the settings and joins the file name to a path.
    return own_config_check(c, why);
}

}  // namespace refk
