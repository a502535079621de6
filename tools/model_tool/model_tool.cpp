// Writes a model file for the accelerator stand-in and its JSON descriptor
// at a device path below a model root.
#include "model_tool.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "npusim.h"

namespace {

// Goes to stdout for --help, and to stderr with exit code 2 when the command line is rejected. An
// option added to opts in model_tool_run needs its line here too.
const char kUsage[] =
    "usage: model_tool [--root DIR] --path DEVICE_PATH --input WxH\n"
    "                  --layer WxHxCxB:int8|int16:SHIFT[:ramp|:fill=V|:file=F] ...\n"
    "                  [--kernel NAME] [--work BYTES]\n"
    "                  [--no-desc] [--type T] [--framework F] [--version V] [--quant Q]\n"
    "                  [--orders A,B,...] [--classes LABEL:ID,...]\n"
    "                  [--yolo yolov5|yolov6:BOTTOM,CLASSES,NMS,CONF]\n"
    "Writes ROOT/DEVICE_PATH and ROOT/DEVICE_PATH.dsc.  ROOT stands for \"/\" on the\n"
    "camera; without --root the setting KORA_MODEL_ROOT gives it, and without either\n"
    "nothing is written.  Constant layers hold their data (ramp: element k is k,\n"
    "wrapped to the element type; fill: every element V; file: the raw bytes of F);\n"
    "with --kernel the layers are computed by that registered kernel instead.\n";

// spec.data stays null while the arguments are parsed; model_tool_run points it at data just
// before the install, so the Layer has to outlive that call. Empty data marks a layer that a
// kernel computes.
struct Layer {
    NPUSIM_LAYER_SPEC spec{};
    std::vector<uint8_t> data;
};

// The number parsers take the whole text and nothing else: no blanks, no
// sign on an unsigned value, nothing out of range (long is 32 bits on the
// camera, so the range is also checked through errno).
bool parse_uint(const std::string &s, uint32_t *v) {
    // strtoull itself skips blanks and accepts a minus sign, turning "-1" into a huge value, so
    // the first character has to be a digit.
    if (s.empty() || !isdigit(static_cast<unsigned char>(s[0]))) return false;
    char *end = nullptr;
    // A successful conversion leaves errno alone, so an old error would otherwise reject a good
    // number.
    errno = 0;
    unsigned long long n = strtoull(s.c_str(), &end, 10);
    if (*end || errno || n > 0xFFFFFFFFull) return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

bool parse_int(const std::string &s, int *v) {
    // A sign is allowed here. A lone "-" passes this test but converts nothing, which leaves end
    // on the "-" and fails the check below.
    if (s.empty() || isspace(static_cast<unsigned char>(s[0]))) return false;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(s.c_str(), &end, 10);
    if (*end || errno || n < -2147483647LL - 1 || n > 2147483647LL) return false;
    *v = static_cast<int>(n);
    return true;
}

// A finite decimal number, nothing before or after it.
bool parse_double(const std::string &s, double *v) {
    if (s.empty() || isspace(static_cast<unsigned char>(s[0]))) return false;
    char *end = nullptr;
    double d = strtod(s.c_str(), &end);
    // Overflow comes back from strtod as infinity, so the finite test covers it without errno; it
    // also turns away "inf" and "nan", which strtod accepts.
    if (*end || !std::isfinite(d)) return false;
    *v = d;
    return true;
}

// Empty fields are kept: "1,,2" gives three parts, "1," gives two and an empty string gives one.
// Callers rely on this to see a missing field, either through the part count or because the number
// parsers refuse empty text.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = s.find(sep, start)) != std::string::npos; start = pos + 1)
        out.push_back(s.substr(start, pos - start));
    out.push_back(s.substr(start));
    return out;
}

// Needs exactly n numbers: with n = 2, "320x192" fills out with 320 and 192, while "320x192x" has
// three parts and fails. Zero is accepted, and out may be partly written when the result is false.
bool parse_geometry(const std::string &s, char sep, size_t n, uint32_t *out) {
    auto parts = split(s, sep);
    if (parts.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (!parse_uint(parts[i], &out[i])) return false;
    return true;
}

// True means only that the file could be opened, and an empty file gives an empty vector. The
// caller has to compare the size with what it expects.
bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

// "WxHxCxB:kind:shift[:data]".
bool parse_layer(const std::string &arg, bool kernel, Layer *l, std::string *err) {
    auto parts = split(arg, ':');
    uint32_t dims[4];
    int shift;
    if (parts.size() < 3 || parts.size() > 4 || !parse_geometry(parts[0], 'x', 4, dims) ||
        !parse_int(parts[2], &shift)) {
        *err = "bad --layer " + arg;
        return false;
    }
    l->spec.width = dims[0], l->spec.height = dims[1], l->spec.channels = dims[2],
    l->spec.batch = dims[3];
    l->spec.shift = shift;
    if (parts[1] == "int8")
        l->spec.kind = VENDOR_AI_ELEM_INT8;
    else if (parts[1] == "int16")
        l->spec.kind = VENDOR_AI_ELEM_INT16;
    else {
        *err = "element kind must be int8 or int16: " + parts[1];
        return false;
    }
    if (kernel) {
        if (parts.size() == 4) {
            *err = "kernel layers take no data: " + arg;
            return false;
        }
        return true;
    }
    uint64_t count = uint64_t(dims[0]) * dims[1] * dims[2] * dims[3];
    size_t elem = l->spec.kind == VENDOR_AI_ELEM_INT8 ? 1 : 2;
    if (count == 0 || count > (1u << 26)) {
        *err = "layer element count out of range: " + arg;
        return false;
    }
    std::string how = parts.size() == 4 ? parts[3] : "ramp";
    l->data.resize(count * elem);
    if (how == "ramp" || how.rfind("fill=", 0) == 0) {
        int fill = 0;
        bool ramp = how == "ramp";
        if (!ramp && !parse_int(how.substr(5), &fill)) {
            *err = "bad fill value: " + how;
            return false;
        }
        for (uint64_t k = 0; k < count; ++k) {
            long v = ramp ? static_cast<long>(k) : fill;
            if (elem == 1) {
                int8_t e = static_cast<int8_t>(static_cast<uint8_t>(v));
                memcpy(&l->data[k], &e, 1);
            } else {
                int16_t e = static_cast<int16_t>(static_cast<uint16_t>(v));
                memcpy(&l->data[2 * k], &e, 2);
            }
        }
    } else if (how.rfind("file=", 0) == 0) {
        std::vector<uint8_t> bytes;
        if (!read_file(how.substr(5), &bytes) || bytes.size() != l->data.size()) {
            *err = "cannot read " + std::to_string(l->data.size()) + " bytes from " + how.substr(5);
            return false;
        }
        l->data = bytes;
    } else {
        *err = "bad layer data: " + how;
        return false;
    }
    return true;
}

// Values are appended, so a repeated --orders extends the list. On failure the values before the
// bad one stay in out.
bool parse_int_list(const std::string &s, std::vector<int> *out) {
    for (const auto &p : split(s, ',')) {
        int v;
        if (!parse_int(p, &v)) return false;
        out->push_back(v);
    }
    return true;
}

}  // namespace

int model_tool_run(int argc, char **argv) {
    enum {
        kRoot = 1000,
        kPath,
        kInput,
        kLayer,
        kKernel,
        kWork,
        kNoDesc,
        kType,
        kFramework,
        kVersion,
        kQuant,
        kOrders,
        kClasses,
        kYolo,
        kHelp
    };
    static const option opts[] = {{"root", required_argument, nullptr, kRoot},
                                  {"path", required_argument, nullptr, kPath},
                                  {"input", required_argument, nullptr, kInput},
                                  {"layer", required_argument, nullptr, kLayer},
                                  {"kernel", required_argument, nullptr, kKernel},
                                  {"work", required_argument, nullptr, kWork},
                                  {"no-desc", no_argument, nullptr, kNoDesc},
                                  {"type", required_argument, nullptr, kType},
                                  {"framework", required_argument, nullptr, kFramework},
                                  {"version", required_argument, nullptr, kVersion},
                                  {"quant", required_argument, nullptr, kQuant},
                                  {"orders", required_argument, nullptr, kOrders},
                                  {"classes", required_argument, nullptr, kClasses},
                                  {"yolo", required_argument, nullptr, kYolo},
                                  {"help", no_argument, nullptr, kHelp},
                                  {nullptr, 0, nullptr, 0}};
    std::string root, path, kernel, type, framework, yolo_key;
    std::vector<std::string> layer_args;
    uint32_t input[2] = {0, 0}, work = 0;
    bool desc = true, have_input = false;
    double version = 1.0;
    int quant = 8;
    std::vector<int> orders, labels, ids;
    std::vector<std::string> yolo;
    if (const char *env = getenv("KORA_MODEL_ROOT")) root = env;
    optind = 0;  // restart option parsing for every run
    std::string err;
    for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
        std::string a = optarg ? optarg : "";
        switch (c) {
        case kRoot: root = a; break;
        case kPath: path = a; break;
        case kInput:
            if (!(have_input = parse_geometry(a, 'x', 2, input))) err = "bad --input " + a;
            break;
        case kLayer: layer_args.push_back(a); break;
        case kKernel: kernel = a; break;
        case kWork:
            if (!parse_uint(a, &work)) err = "bad --work " + a;
            break;
        case kNoDesc: desc = false; break;
        case kType: type = a; break;
        case kFramework: framework = a; break;
        case kVersion:
            if (!parse_double(a, &version)) err = "bad --version " + a;
            break;
        case kQuant:
            if (!parse_int(a, &quant)) err = "bad --quant " + a;
            break;
        case kOrders:
            if (!parse_int_list(a, &orders)) err = "bad --orders " + a;
            break;
        case kClasses:
            for (const auto &pair : split(a, ',')) {
                auto lv = split(pair, ':');
                int l, i;
                if (lv.size() != 2 || !parse_int(lv[0], &l) || !parse_int(lv[1], &i)) {
                    err = "bad --classes " + a;
                    break;
                }
                labels.push_back(l);
                ids.push_back(i);
            }
            break;
        case kYolo: {
            auto kv = split(a, ':');
            if (kv.size() != 2 || (kv[0] != "yolov5" && kv[0] != "yolov6") ||
                split(kv[1], ',').size() != 4) {
                err = "bad --yolo " + a;
                break;
            }
            yolo_key = kv[0];
            yolo = split(kv[1], ',');
            break;
        }
        case kHelp: fputs(kUsage, stdout); return 0;
        default: fputs(kUsage, stderr); return 2;
        }
        if (!err.empty()) break;
    }
    if (err.empty() && optind < argc) err = std::string("unexpected argument ") + argv[optind];
    if (err.empty() && (path.empty() || !have_input || layer_args.empty()))
        err = "--path, --input and at least one --layer are needed";
    if (err.empty() && root.empty()) err = "no model root: give --root or set KORA_MODEL_ROOT";
    std::vector<Layer> layers(layer_args.size());
    for (size_t i = 0; err.empty() && i < layers.size(); ++i)
        parse_layer(layer_args[i], !kernel.empty(), &layers[i], &err);
    NPUSIM_DESC_SPEC d{};
    if (err.empty() && !yolo.empty()) {
        int b = 0, c = 0;
        double nms = 0, conf = 0;
        if (!parse_int(yolo[0], &b) || !parse_int(yolo[1], &c) || !parse_double(yolo[2], &nms) ||
            !parse_double(yolo[3], &conf))
            err = "bad --yolo numbers " + yolo[0] + "," + yolo[1] + "," + yolo[2] + "," + yolo[3] +
                  ": BOTTOM and CLASSES are integers, NMS and CONF decimal numbers";
        d.bottom_num = b;
        d.class_num = c;
        d.nms_threshold = nms;
        d.confindence_threshold = conf;
        d.yolo_key = yolo_key.c_str();
    }
    if (!err.empty()) {
        fprintf(stderr, "model_tool: %s\n%s", err.c_str(), kUsage);
        return 2;
    }
    std::vector<NPUSIM_LAYER_SPEC> specs;
    for (auto &l : layers) {
        l.spec.data = l.data.empty() ? nullptr : l.data.data();
        specs.push_back(l.spec);
    }
    NPUSIM_MODEL_SPEC m{input[0],
                        input[1],
                        kernel.empty() ? nullptr : kernel.c_str(),
                        static_cast<uint32_t>(specs.size()),
                        specs.data(),
                        work};
    d.input_width = static_cast<int>(input[0]);
    d.input_height = static_cast<int>(input[1]);
    d.version = version;
    d.quant = quant;
    d.type = type.empty() ? nullptr : type.c_str();
    d.framework = framework.empty() ? nullptr : framework.c_str();
    d.orders = orders.data();
    d.order_num = static_cast<unsigned>(orders.size());
    d.class_labels = labels.data();
    d.class_label_num = static_cast<unsigned>(labels.size());
    d.class_ids = ids.data();
    d.class_id_num = static_cast<unsigned>(ids.size());
    int r = npusim_model_install(root.c_str(), path.c_str(), &m, desc ? &d : nullptr);
    if (r != NPUSIM_OK) {
        fprintf(stderr, "model_tool: writing %s below %s failed (%d)\n", path.c_str(), root.c_str(),
                r);
        return 1;
    }
    printf("model_tool: wrote %s%s%s\n", root.c_str(), path.c_str(),
           desc ? " and its descriptor" : "");
    return 0;
}
