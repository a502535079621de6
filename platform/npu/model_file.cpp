// Writing model files and their JSON descriptors (the model tool's API),
// and placing them below a model root that stands in for "/".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <json-c/json.h>

#include "model.h"

namespace {

// Builds model and descriptor files in memory and puts them on disk through a temporary file that
// is renamed over the target, so a failed write leaves the old file as it was.
// npusim_model_install ties the parts together: it maps the device path below the root, creates
// the parent directories, then writes the model and, if given, its descriptor. Paths are checked
// before they are joined to the root. Results are NPUSIM codes, and the only state read from
// outside is the KORA_MODEL_ROOT variable.
int write_file(const char *file, const void *data, size_t size) {
    std::string tmp = std::string(file) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) return NPUSIM_ERR_IO;
    bool ok = fwrite(data, 1, size, f) == size;
    // fclose comes first in the expression so the stream is closed even after a short write; it
    // also reports errors of data that was still buffered.
    ok = (fclose(f) == 0) && ok;
    // A reader never sees half a file.
    if (!ok || rename(tmp.c_str(), file) != 0) {
        remove(tmp.c_str());
        return NPUSIM_ERR_IO;
    }
    return NPUSIM_OK;
}

bool device_path_ok(const char *p) {
    if (!p || p[0] != '/') return false;
    // No "." or ".." parts, so the path stays below the root.
    for (const char *s = p; *s;) {
        while (*s == '/') ++s;
        const char *e = strchr(s, '/');
        size_t n = e ? static_cast<size_t>(e - s) : strlen(s);
        if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) return false;
        s += n;
    }
    // A trailing slash would name a directory. The bare "/" passes the loop with an empty part and
    // is refused here.
    return p[strlen(p) - 1] != '/';
}

// Creates the directories above the file, outermost first: "/r/a/m.bin" makes "/r" and "/r/a". The
// search starts at 1 to skip the leading slash, and the last part is left alone because no slash
// follows it.
int make_parents(const std::string &file) {
    for (size_t pos = 1; (pos = file.find('/', pos)) != std::string::npos; ++pos) {
        std::string dir = file.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return NPUSIM_ERR_IO;
    }
    return NPUSIM_OK;
}

// The caller owns the returned array until json_object_object_add hands it to the parent object.
json_object *int_array(const int *v, unsigned n) {
    json_object *a = json_object_new_array();
    for (unsigned i = 0; i < n; ++i) json_object_array_add(a, json_object_new_int(v[i]));
    return a;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int npusim_model_write(const char *file, const NPUSIM_MODEL_SPEC *spec) {
    if (!file) return NPUSIM_ERR_ARG;
    std::vector<uint8_t> bytes;
    std::string why;
    // The whole image is built before the disk is touched, so a rejected spec creates no file.
    int r = npusim::model_build(spec, &bytes, &why);
    if (r != NPUSIM_OK) {
        fprintf(stderr, "npusim: npusim_model_write: %s: %s\n", file, why.c_str());
        return r;
    }
    return write_file(file, bytes.data(), bytes.size());
}

int npusim_model_seal(void *model, size_t size) {
    auto *p = static_cast<uint8_t *>(model);
    if (!p || size < npusim::kModelHeaderSize) return NPUSIM_ERR_ARG;
    // The file's own length, little-endian at offset 16: bytes 00 10 00 00 give 4096. Only that
    // many bytes are sealed, so the buffer may be larger than the model but not smaller.
    uint32_t file_size =
        uint32_t(p[16]) | uint32_t(p[17]) << 8 | uint32_t(p[18]) << 16 | uint32_t(p[19]) << 24;
    if (file_size < npusim::kModelHeaderSize || file_size > size) return NPUSIM_ERR_ARG;
    npusim::model_seal(p, file_size);
    return NPUSIM_OK;
}

int npusim_desc_write(const char *file, const NPUSIM_DESC_SPEC *d) {
    if (!file || !d) return NPUSIM_ERR_ARG;
    if ((d->order_num && !d->orders) || (d->class_label_num && !d->class_labels) ||
        (d->class_id_num && !d->class_ids))
        return NPUSIM_ERR_ARG;
    json_object *o = json_object_new_object();
    // Numbers have no value that means "absent", so omit bits leave their keys out; strings are
    // left out when null and arrays when their count is 0.
    if (!(d->omit & NPUSIM_DESC_OMIT_INPUT_WIDTH))
        json_object_object_add(o, "input_width", json_object_new_int(d->input_width));
    if (!(d->omit & NPUSIM_DESC_OMIT_INPUT_HEIGHT))
        json_object_object_add(o, "input_height", json_object_new_int(d->input_height));
    if (!(d->omit & NPUSIM_DESC_OMIT_VERSION))
        json_object_object_add(o, "version", json_object_new_double(d->version));
    if (!(d->omit & NPUSIM_DESC_OMIT_QUANT))
        json_object_object_add(o, "quant", json_object_new_int(d->quant));
    if (d->type) json_object_object_add(o, "type", json_object_new_string(d->type));
    if (d->framework) json_object_object_add(o, "framework", json_object_new_string(d->framework));
    if (d->order_num)
        json_object_object_add(o, "parse_output_orders", int_array(d->orders, d->order_num));
    if (d->class_label_num)
        json_object_object_add(o, "class_labels", int_array(d->class_labels, d->class_label_num));
    if (d->class_id_num)
        json_object_object_add(o, "class_ids", int_array(d->class_ids, d->class_id_num));
    if (d->yolo_key) {
        json_object *y = json_object_new_object();
        json_object_object_add(y, "bottom_num", json_object_new_int(d->bottom_num));
        json_object_object_add(y, "class_num", json_object_new_int(d->class_num));
        json_object_object_add(y, "nms_threshold", json_object_new_double(d->nms_threshold));
        json_object_object_add(y, "confindence_threshold",
                               json_object_new_double(d->confindence_threshold));
        json_object_object_add(o, d->yolo_key, y);
    }
    // The text belongs to the JSON object, so it has to be written out before json_object_put
    // frees both.
    const char *text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PRETTY);
    int r = text ? write_file(file, text, strlen(text)) : NPUSIM_ERR_NOMEM;
    json_object_put(o);
    return r;
}

int npusim_model_path(const char *root, const char *device_path, char *out, size_t cap) {
    if (!out || cap == 0 || !device_path_ok(device_path)) return NPUSIM_ERR_ARG;
    if (!root) root = getenv("KORA_MODEL_ROOT");
    // Trailing slashes go because device_path brings its own: "/tmp/r/" and "/mnt/m.bin" give
    // "/tmp/r/mnt/m.bin". An empty root, or "/", leaves the device path unchanged.
    std::string p = root && root[0] ? std::string(root) : std::string();
    while (!p.empty() && p.back() == '/') p.pop_back();
    p += device_path;
    if (p.size() >= cap) return NPUSIM_ERR_ARG;
    memcpy(out, p.c_str(), p.size() + 1);
    return NPUSIM_OK;
}

int npusim_model_install(const char *root, const char *device_path, const NPUSIM_MODEL_SPEC *model,
                         const NPUSIM_DESC_SPEC *desc) {
    if (!root) root = getenv("KORA_MODEL_ROOT");
    // Stricter than npusim_model_path: installing without a root is an error instead of falling
    // back to the plain device path.
    if (!root || !root[0]) return NPUSIM_ERR_ROOT;
    if (!model) return NPUSIM_ERR_ARG;
    char path[4096];
    // Holding back 4 bytes leaves room for the ".dsc" appended below: at most 4091 characters,
    // plus 4, plus the terminator, fill the 4096.
    int r = npusim_model_path(root, device_path, path, sizeof path - 4);
    if (r != NPUSIM_OK) return r;
    if ((r = make_parents(path)) != NPUSIM_OK) return r;
    if ((r = npusim_model_write(path, model)) != NPUSIM_OK) return r;
    if (!desc) return NPUSIM_OK;
    strcat(path, ".dsc");
    return npusim_desc_write(path, desc);
}

}  // extern "C"
#pragma GCC visibility pop
