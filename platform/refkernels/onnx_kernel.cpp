// The kernel of packed ONNX networks (onnx_kernel.h).
#include "onnx_kernel.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "dnn_runner.h"
#include "own_nets.h"

namespace refk {

// Runs a packed model on a simulator frame, lays its float outputs into the network's layers and
// counts the values their fixed-point formats cannot hold. own_models_init finds the packed
// networks, tries each one out and registers packed_kernel with a pointer to its Packed record. A
// kernel call then goes through own_run and own_arrange to count_layer, and its counts are added
// to the record under the record's lock. The registry, under a lock of its own, keeps the records
// and the registered names for own_models_stats. Shutdown frees the records, so networks that use
// them must be closed first.
void OwnCounts::add(const OwnCounts &o) {
    values += o.values;
    out_of_range += o.out_of_range;
    largest = std::max(largest, o.largest);
}

double own_format_max(uint32_t kind, int32_t shift) {
    const double top = kind == VENDOR_AI_ELEM_INT8 ? 127.0 : 32767.0;
    // A negative shift widens the range and coarsens the step: int8 with shift -1 reaches 127 * 2
    // = 254.
    return ldexp(top, -shift);
}

bool own_fits(float v, uint32_t kind, int32_t shift) {
    if (std::isnan(v)) return false;
    const double top = kind == VENDOR_AI_ELEM_INT8 ? 127.0 : 32767.0;
    // With int8 and shift 4, 7.95 becomes 127.2, rounds to 127 and fits; 7.97 becomes 127.52,
    // rounds to 128 and does not. An infinity stays infinite here and fails the comparison below.
    const double q = round(ldexp((double)v, shift));  // halves away from zero, as the accelerator
    return q <= top && q >= -top - 1;
}

std::string own_format_text(uint32_t kind, int32_t shift) {
    char s[96];
    const double top = own_format_max(kind, shift);
    // The lower bound lies one step beyond -top, because two's complement has one more negative
    // value: int8 with shift 0 prints -128 .. 127.
    snprintf(s, sizeof s, "%s shift %d (%.4g .. %.4g, step %.2g)",
             kind == VENDOR_AI_ELEM_INT8 ? "int8" : "int16", shift, -top - ldexp(1.0, -shift), top,
             ldexp(1.0, -shift));
    return s;
}

namespace {

float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

// Adds to `c` without clearing it, so the caller passes zeroed counts. Elements that no output
// filled are counted as well, as the zeros they hold.
void count_layer(const OwnLayer &l, const NPUSIM_TENSOR &t, OwnCounts &c) {
    for (uint32_t k = 0; k < t.count; k++) {
        const float v = t.data[k];
        c.values++;
        if (!own_fits(v, l.kind, l.shift)) c.out_of_range++;
        // NaN is kept out so that `largest` stays a number; an infinity does get in.
        if (!std::isnan(v)) c.largest = std::max(c.largest, fabsf(v));
    }
}

}  // namespace

void own_arrange(const OwnConfig &c, const float *const *outs, NPUSIM_TENSOR *layers,
                 OwnCounts *per_layer) {
    const bool v5 = c.family == OwnFamily::kYoloV5;
    for (size_t k = 0; k < c.sources.size(); k++) {
        const OwnSource &s = c.sources[k];
        const OwnLayer &l = c.layers[s.layer];
        float *dst = layers[s.layer].data;
        const float *src = outs[k];
        if (c.family == OwnFamily::kPlain) {
            std::copy(src, src + s.values, dst + s.first);
            continue;
        }
        // Record r of anchor a at cell p sits at (a * cells + p) * record + r
        // in the layer: anchor, row, column, then the record's values.
        const uint32_t cells = l.cells, rec = l.record, vals = s.values;
        for (uint32_t a = 0; a < l.anchors; a++)
            for (uint32_t p = 0; p < cells; p++) {
                // With 6400 cells and records of 85 values, anchor 1 at cell 2 starts at (6400 +
                // 2) * 85 = 544170. `first` then moves to the part of the record this output
                // fills, since box, objectness and classes may come from separate outputs.
                float *r = dst + ((size_t)a * cells + p) * rec + s.first;
                if (s.order == OwnOrder::kCell) {
                    const float *in = src + ((size_t)a * cells + p) * vals;
                    std::copy(in, in + vals, r);
                } else {
                    // Here the model keeps all cells of one value together, so the values are
                    // gathered with a step of `cells`. For anchor 1, value 4, cell 2 with 85
                    // values and 6400 cells, the source index is (85 + 4) * 6400 + 2 = 569602.
                    for (uint32_t v = 0; v < vals; v++)
                        r[v] = src[((size_t)a * vals + v) * cells + p];
                }
            }
    }
    // A second pass over the finished records: positions such as first_act count from the start of
    // the record, not from the start of one output.
    if (c.family != OwnFamily::kPlain) {
        // YOLOV5: every value is a logit (p0..p3, objectness, classes);
        // YOLOV6: the class scores are, the distances are not.
        const uint32_t first_act = v5 ? 0 : 4;
        for (size_t i = 0; i < c.layers.size(); i++) {
            const OwnLayer &l = c.layers[i];
            for (uint32_t a = 0; a < l.anchors; a++)
                for (uint32_t p = 0; p < l.cells; p++) {
                    float *r = layers[i].data + ((size_t)a * l.cells + p) * l.record;
                    if (c.sigmoid)
                        for (uint32_t v = first_act; v < l.record; v++) r[v] = sigmoid(r[v]);
                    if (v5) {
                        // The gain scales the activated size, so it must follow the sigmoid: a
                        // logit of 0 with gain 2 gives 0.5 * 2 = 1. It applies as well when the
                        // model has already done the sigmoid.
                        r[2] *= l.gain[a][0];
                        r[3] *= l.gain[a][1];
                    }
                }
        }
    }
    // Counted last, so that the range check sees the values as the layer finally holds them, gains
    // included.
    for (size_t i = 0; i < c.layers.size(); i++) count_layer(c.layers[i], layers[i], per_layer[i]);
}

std::vector<uint8_t> own_nv12_of(const cv::Mat &bgr) {
    const int w = bgr.cols, h = bgr.rows;
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    std::vector<uint8_t> nv12((size_t)w * h * 3 / 2);
    // I420 stores whole planes: for 640x480, Y takes 307200 bytes, U starts there and V starts
    // 76800 bytes later. The quarter-size chroma planes are why both dimensions must be even.
    const uint8_t *y = i420.ptr<uint8_t>(), *u = y + (size_t)w * h, *v = u + (size_t)w * h / 4;
    std::copy(y, y + (size_t)w * h, nv12.data());
    uint8_t *uv = nv12.data() + (size_t)w * h;
    for (size_t k = 0; k < (size_t)w * h / 4; k++) {
        uv[2 * k] = u[k];
        uv[2 * k + 1] = v[k];
    }
    return nv12;
}

OnnxInput own_onnx_input(const OwnInput &in) {
    OnnxInput s;
    s.width = (int)in.width;
    s.height = (int)in.height;
    s.nhwc = in.nhwc;
    s.rgb = in.rgb;
    for (int k = 0; k < 3; k++) {
        s.mean[k] = in.mean[k];
        s.scale[k] = in.scale[k];
    }
    return s;
}

bool own_run(OnnxNet &net, const OwnConfig &c, const NPUSIM_FRAME *in, NPUSIM_TENSOR *layers,
             OwnCounts *per_layer) {
    std::vector<std::string> names;
    // Names are requested in source order, so outs[k] belongs to sources[k] in the checks below
    // and in own_arrange.
    for (const OwnSource &s : c.sources) names.push_back(s.output);
    std::vector<cv::Mat> outs;
    if (!net.run(input_blob(frame_bgr(in), own_onnx_input(c.input)), outs, names) ||
        outs.size() != names.size())
        return false;
    std::vector<const float *> ptrs;
    for (size_t k = 0; k < outs.size(); k++) {
        // own_arrange reads through bare pointers with no bounds checks, so type, contiguity and
        // element count are settled here, before any layer is written. The pointers lead into
        // `outs`, which has to live until own_arrange returns.
        if (outs[k].depth() != CV_32F || !outs[k].isContinuous() ||
            outs[k].total() * outs[k].channels() != c.source_count(k))
            return false;
        ptrs.push_back(outs[k].ptr<float>());
    }
    own_arrange(c, ptrs.data(), layers, per_layer);
    return true;
}

// ---- Packed networks ------------------------------------------------------

namespace {

// Held through unique_ptr so that its address stays put while the vectors holding it grow or are
// moved; that address is the user pointer packed_kernel receives.
struct Packed {
    OwnConfig config;
    OnnxNet net;
    std::string kernel, onnx_path;
    std::mutex lock;  // guards the statistics
    uint64_t runs = 0;
    OwnCounts counts;
};

struct Registry {
    std::mutex lock;
    // Never freed before own_models_shutdown: an open network keeps the
    // kernel and the pointer it was registered with.
    std::vector<std::unique_ptr<Packed>> nets;
    std::vector<std::string> registered;  // kernel names
};

Registry &registry() {
    static Registry *r = new Registry();  // lives to the end of the process
    return *r;
}

int packed_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *user) {
    Packed &p = *static_cast<Packed *>(user);
    if (out_num != p.config.layers.size()) return -1;
    // own_arrange writes as many values as the settings say, so a layer of another size must be
    // refused before the run.
    for (uint32_t i = 0; i < out_num; i++)
        if (out[i].count != p.config.layers[i].count()) return -1;
    std::vector<OwnCounts> c(out_num);
    if (!own_run(p.net, p.config, in, out, c.data())) return -2;
    // Taken after the run, so reading the statistics does not wait for inference. A failed run has
    // returned already and leaves the statistics as they were.
    std::lock_guard<std::mutex> g(p.lock);
    p.runs++;
    for (const OwnCounts &l : c) p.counts.add(l);
    return 0;
}

bool read_text(const std::string &path, std::string &text, std::string &why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << f.rdbuf();
    text = s.str();
    return true;
}

// The kernel named by the model file at `host_path`, or "".
std::string kernel_of(const std::string &host_path) {
    FILE *f = fopen(host_path.c_str(), "rb");
    if (!f) return "";
    char head[96] = {};
    const bool ok = fread(head, 1, sizeof head, f) == sizeof head;
    fclose(f);
    // Eight bytes are compared, so the terminating zero after the seven letters must match too.
    if (!ok || memcmp(head, "NPUSMDL", 8) != 0) return "";
    // One byte more than the field, so a name that fills all 32 bytes is still terminated.
    char name[33] = {};
    memcpy(name, head + 56, 32);  // the container's kernel name (docs/platform.md)
    return name;
}

// The network id in a packed network's kernel name, or -1.
int packed_id(const std::string &kernel) {
    const size_t n = strlen(REFK_OWN_KERNEL_PREFIX);
    // One or two digits must follow the prefix: "7" gives 7 and "12" gives 1 * 10 + 2 = 12, while
    // "123" and "1x" are refused.
    if (kernel.compare(0, n, REFK_OWN_KERNEL_PREFIX) != 0 || kernel.size() == n ||
        kernel.size() > n + 2)
        return -1;
    int id = 0;
    for (size_t k = n; k < kernel.size(); k++) {
        if (kernel[k] < '0' || kernel[k] > '9') return -1;
        id = id * 10 + (kernel[k] - '0');
    }
    return id <= 43 && own_net((unsigned)id) ? id : -1;
}

// Reads a packed network's settings and model, and checks that the model
// still has the input and outputs they describe.
std::unique_ptr<Packed> load_packed(const std::string &root, int id, std::string &why) {
    std::unique_ptr<Packed> p(new Packed());
    const std::string dir = root + REFK_OWN_DIR,
                      settings = dir + "/net" + std::to_string(id) + ".json";
    std::string text, reason;
    if (!read_text(settings, text, why)) return nullptr;
    if (!own_config_read(text.data(), text.size(), p->config, reason)) {
        why = settings + ": " + reason;
        return nullptr;
    }
    if (p->config.net != (uint32_t)id) {
        why = settings + ": the settings are those of network " + std::to_string(p->config.net);
        return nullptr;
    }
    p->onnx_path = dir + "/" + p->config.onnx;
    if (!p->net.load(p->onnx_path, why)) return nullptr;
    // One run on a grey frame: outputs of the sizes the settings expect.
    const cv::Mat grey((int)p->config.input.height, (int)p->config.input.width, CV_8UC3,
                       cv::Scalar(128, 128, 128));
    const std::vector<uint8_t> nv12 = own_nv12_of(grey);
    const NPUSIM_FRAME f = {nv12.data(),           (uint32_t)nv12.size(),
                            p->config.input.width, p->config.input.height,
                            p->config.input.width, 0};
    std::vector<std::vector<float>> data(p->config.layers.size());
    std::vector<NPUSIM_TENSOR> t(p->config.layers.size());
    for (size_t i = 0; i < t.size(); i++) {
        // own_arrange expects zeroed layers; a plain layer may have positions that no output
        // fills.
        data[i].assign(p->config.layers[i].count(), 0.0f);
        t[i] = {data[i].data(), (uint32_t)data[i].size(), 0, 0, 0, 0};
    }
    std::vector<OwnCounts> c(t.size());
    // The counts of this trial run are dropped with `c`, so the network's statistics start at
    // zero.
    if (!own_run(p->net, p->config, &f, t.data(), c.data())) {
        why = p->onnx_path + ": the model's outputs no longer match its settings (" + settings +
              "); pack it again with kora_model_pack";
        return nullptr;
    }
    p->kernel = REFK_OWN_KERNEL_PREFIX + std::to_string(id);
    return p;
}

}  // namespace

int own_models_init(const char *root, std::string &why) {
    if (!root) root = getenv("KORA_MODEL_ROOT");
    if (!root || !*root) {
        why = "no model root";
        return -1;
    }
    std::vector<std::unique_ptr<Packed>> found;
    for (const OwnNet &n : kOwnNets) {
        char host[4096];
        // A network without a model file below this root is passed over, as is one whose file
        // names another kernel; neither is an error.
        if (!n.path || npusim_model_path(root, n.path, host, sizeof host) != NPUSIM_OK) continue;
        const int id = packed_id(kernel_of(host));
        if (id < 0) continue;
        bool seen = false;  // two ids share one model file
        for (const auto &p : found) seen |= p->config.net == (uint32_t)id;
        if (seen) continue;
        std::unique_ptr<Packed> p = load_packed(root, id, why);
        // The registry has not been touched yet, so a load failure leaves the kernels of an
        // earlier call registered.
        if (!p) return -1;
        found.push_back(std::move(p));
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (const std::string &k : r.registered) npusim_register_kernel(k.c_str(), nullptr, nullptr);
    r.registered.clear();
    const int n = (int)found.size();
    for (auto &p : found) {
        if (npusim_register_kernel(p->kernel.c_str(), packed_kernel, p.get()) != NPUSIM_OK) {
            why = "the kernel " + p->kernel + " could not be registered";
            return -1;
        }
        // Name and record are stored right after each registration, so if a later one fails, the
        // kernels already registered still have live records.
        r.registered.push_back(p->kernel);
        r.nets.push_back(std::move(p));
    }
    return n;
}

std::vector<OwnStats> own_models_stats() {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    std::vector<OwnStats> out;
    // A kernel registered again by a later call: its newest entry counts.
    std::vector<std::string> seen;
    // Walks from the newest record to the oldest, so the first one met under a kernel name is the
    // current one.
    for (auto it = r.nets.rbegin(); it != r.nets.rend(); ++it) {
        Packed *p = it->get();
        if (std::find(r.registered.begin(), r.registered.end(), p->kernel) == r.registered.end() ||
            std::find(seen.begin(), seen.end(), p->kernel) != seen.end())
            continue;
        seen.push_back(p->kernel);
        OwnStats s;
        s.net = p->config.net;
        s.onnx = p->onnx_path;
        {
            // The record's lock is taken inside the registry's; packed_kernel takes just the
            // record's, so the two cannot wait for each other in a circle.
            std::lock_guard<std::mutex> pg(p->lock);
            s.runs = p->runs;
            s.counts = p->counts;
        }
        for (const OwnLayer &l : p->config.layers)
            s.formats.push_back(own_format_text(l.kind, l.shift));
        out.push_back(s);
    }
    std::sort(out.begin(), out.end(),
              [](const OwnStats &a, const OwnStats &b) { return a.net < b.net; });
    return out;
}

void own_models_shutdown() {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Kernels are unregistered before their records are freed, so that a network loaded later
    // cannot be given a pointer to a freed record.
    for (const std::string &k : r.registered) npusim_register_kernel(k.c_str(), nullptr, nullptr);
    r.registered.clear();
    r.nets.clear();
}

}  // namespace refk
