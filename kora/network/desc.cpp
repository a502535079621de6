// Model descriptors: the JSON file beside each model, read into the
// network's entry of the description table.  Worker thread only.
#include "kora/network/desc.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "kora/core/log.h"
#include "kora/network/model_root.h"
#include "kora/network/net_table.h"

namespace kora {

namespace {

// Turns one descriptor into a KORA_NET_DESC entry. load_desc clears the entry, derives the
// descriptor path from the model path, reads the scalar fields, then the class map, then the
// parameters particular to YOLOV5 and YOLOV6. The type must be stored before
// hw_network_init_spec_desc runs, because it selects the section to read. The entry owns two
// things, the class map and the spec block; a failure after parsing goes through free_desc, which
// returns both.
constexpr unsigned kMaxClassPairs = 13;
constexpr unsigned kMaxClassId = 12;

// The position plus one is the number stored in the entry, so the order is part of the interface:
// YOLOV5 at index 2 gives 3. Reordering or inserting a name changes the numbers that are compared
// with the KORA_NET_ constants.
constexpr const char *kTypeNames[] = {"SSD",        "YOLOV2",  "YOLOV5",        "YOLOV6",
                                      "RETINAFACE", "MOVENET", "DARKNET_YOLOV2"};

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The first type (in table order) whose name begins the value; 0 for none.
int net_type_of(const char *value) {
    // The match is by prefix, so a value such as YOLOV5_S still gives 3. A new name that begins
    // with an existing one would have to stand before it.
    for (size_t k = 0; k < sizeof kTypeNames / sizeof kTypeNames[0]; k++)
        if (starts_with(value, kTypeNames[k])) return (int)k + 1;
    return KORA_NET_UNKNOWN;
}

// Pointers are overwritten, not freed, so whatever the entry owns must be released before this is
// called, as free_desc does.
void clear_entry(KORA_NET_DESC *e) { memset(e, 0, sizeof *e); }

// Null stands both for a path that cannot be mapped and for a file that cannot be read or parsed.
// The caller owns the returned root.
json_object *parse_descriptor(const char *dsc) {
    char host[PATH_MAX];
    if (!kora_host_path(dsc, host, sizeof host)) return nullptr;
    return json_object_from_file(host);
}

// Reads the class map; 0 also when the descriptor has none.
int load_class_map(json_object *root, const char *dsc, KORA_NET_DESC *e, const char *tag) {
    json_object *labels = jso_obj_get(root, "class_labels");
    json_object *ids = jso_obj_get(root, "class_ids");
    // The map is optional: without two arrays the load goes on with cls_num 0 and a null cls_map,
    // as clear_entry left them.
    if (!labels || !ids || !jso_is_array(labels) || !jso_is_array(ids)) {
        KORA_LOGI_TAG(tag, "No class label-id map in desc %p.", (const void *)dsc);
        return 0;
    }
    int n = jso_array_length(labels);
    // Unlike an absent map, a present one must be usable: 1 to 13 pairs and as many ids as labels.
    // Two empty arrays therefore fail the load.
    if (n < 1 || n > (int)kMaxClassPairs || jso_array_length(ids) != n) {
        KORA_LOGE_TAG(tag, "Label and id num not match in desc %p.", (const void *)dsc);
        return -1;
    }
    e->cls_num = (uint32_t)n;
    // Two bytes per pair, the label at 2k and its id at 2k + 1; 13 pairs take 26 bytes.
    e->cls_map = (uint8_t *)malloc((size_t)n * 2);
    if (!e->cls_map) {
        KORA_LOGE_TAG(tag, "Malloc cls_map of size(%d, 2) failed.", n);
        return -1;
    }
    for (int k = 0; k < n; k++) {
        // Reset for each pair, so that no value of the pair before carries over.
        int label = 0, id = 0;
        jso_get_int(jso_array_get_idx(labels, k), &label);
        jso_get_int(jso_array_get_idx(ids, k), &id);
        // The unsigned comparison also refuses negative ids: -1 becomes 4294967295, far above 12.
        if ((unsigned)id > kMaxClassId) {
            KORA_LOGE_TAG(tag, "Invalid id %d in desc class_ids.", id);
            // The map already belongs to the entry here, so load_desc releases it through
            // free_desc.
            return -1;
        }
        e->cls_map[2 * k] = (uint8_t)label;
        e->cls_map[2 * k + 1] = (uint8_t)id;
    }
    return 0;
}

// Fills entry `id` from its descriptor; on failure the entry is cleared
// and false returned.
}  // namespace

// The two early returns come before anything is allocated and leave the entry cleared. Once the
// JSON is parsed, success and failure both leave through the code after the loop.
bool load_desc(unsigned id, KORA_NET_DESC *e) {
    static const char tag[] = "network_load_desc";
    KORA_LOGI_TAG(tag, "start load desc of network %d", (int)id);
    // Nulls cls_map and spec, so that a later free_desc sees only what this call allocated and
    // hw_network_init_spec_desc does not take the spec for one already loaded.
    clear_entry(e);
    const char *model = net::model_path(id);
    if (!model) {
        KORA_LOGE_TAG(tag, "Get network %d path failed.", (int)id);
        return false;
    }
    char dsc[KORA_NET_DESC_PATH_MAX + 1];
    int len = snprintf(dsc, sizeof dsc, "%s.dsc", model);
    // snprintf returns the length the whole path needs, so a length above the maximum means it was
    // cut short; such a path is refused instead of opening a file of another name.
    json_object *root = len > 0 && len <= KORA_NET_DESC_PATH_MAX ? parse_descriptor(dsc) : nullptr;
    if (!root) {
        KORA_LOGE_TAG(tag, "Load desc json from file %s failed.%s", dsc, KoraHostNote(dsc).c_str());
        return false;
    }
    const KoraHostNote at(dsc);
    bool ok = false;
    // Runs once; break serves as the jump to the shared clean-up below, with ok still false.
    do {
        int v = 0;
        double d = 0;
        if (jso_obj_get_int(root, "input_width", &v) != 0) {
            KORA_LOGE_TAG(tag, "No input width in desc %s.%s", dsc, at.c_str());
            break;
        }
        e->input_width = (uint16_t)v;
        if (jso_obj_get_int(root, "input_height", &v) != 0) {
            KORA_LOGE_TAG(tag, "No input height in desc %s.%s", dsc, at.c_str());
            break;
        }
        e->input_height = (uint16_t)v;
        // Width and height are required, but version and quant have defaults, 0 and 1, and their
        // absence only logs a warning.
        if (jso_obj_get_double(root, "version", &d) != 0) {
            KORA_LOGW_TAG(tag, "No version in desc %s.%s", dsc, at.c_str());
            d = 0;
        }
        // Kept in tenths with the rest cut off: 1.5 is stored as 15, and 1.25 as 12.
        e->version = (uint8_t)(int)(d * 10);
        if (jso_obj_get_int(root, "quant", &v) != 0) {
            KORA_LOGW_TAG(tag, "No quant in desc %s.%s", dsc, at.c_str());
            v = 1;
        }
        e->quant = (uint8_t)v;
        const char *type = jso_obj_get_string_origin(root, "type");
        // Neither a missing nor an unknown type fails the load; such a network just gets no YOLO
        // parameters.
        if (!type) {
            KORA_LOGI_TAG(tag, "No type in desc %s.%s", dsc, at.c_str());
        } else {
            e->type = net_type_of(type);
            if (e->type == KORA_NET_UNKNOWN) KORA_LOGI_TAG(tag, "Unknown network type %s.", type);
        }
        const char *fw = jso_obj_get_string_origin(root, "framework");
        if (!fw) KORA_LOGI_TAG(tag, "No framework in desc %s.%s", dsc, at.c_str());
        // A missing framework counts as 1, like a name that does not begin with TENSORFLOW.
        e->framework = fw && starts_with(fw, "TENSORFLOW") ? 2 : 1;
        // Filling the bytes with 0xFF makes every order -1, which stays in the positions the
        // descriptor does not give. The elements are single bytes, so sizeof also serves as their
        // count below.
        memset(e->parse_output_orders, -1, sizeof e->parse_output_orders);
        json_object *orders = jso_obj_get(root, "parse_output_orders");
        if (orders && jso_is_array(orders)) {
            int n = jso_array_length(orders);
            // Orders beyond the table are ignored, not treated as an error.
            if (n > (int)sizeof e->parse_output_orders) n = sizeof e->parse_output_orders;
            for (int k = 0; k < n; k++) {
                int o = -1;
                jso_get_int(jso_array_get_idx(orders, k), &o);
                e->parse_output_orders[k] = (int8_t)o;
            }
        }
        if (load_class_map(root, dsc, e, tag) != 0) break;
        KORA_LOGI_TAG(tag, "Desc %s load success.%s", dsc, at.c_str());
        KORA_LOGI_TAG(tag, "Width: %d.", e->input_width);
        KORA_LOGI_TAG(tag, "Height: %d.", e->input_height);
        KORA_LOGI_TAG(tag, "version %d.", e->version);
        KORA_LOGI_TAG(tag, "quant %d.", e->quant);
        KORA_LOGI_TAG(tag, "Type: %d.", e->type);
        KORA_LOGI_TAG(tag, "Framework: %d.", e->framework);
        KORA_LOGI_TAG(tag, "Cls_num: %d.", (int)e->cls_num);
        for (uint32_t k = 0; k < e->cls_num; k++)
            KORA_LOGI_TAG(tag, "(%d, %d)", e->cls_map[2 * k], e->cls_map[2 * k + 1]);
        // Comes last because it depends on e->type. When it fails it has attached nothing, and the
        // class map is released by free_desc.
        if (hw_network_init_spec_desc(root, e) != 0) {
            KORA_LOGE_TAG(tag, "load platform specific desc failed.");
            break;
        }
        ok = true;
    } while (false);
    // Freed on success too, so the entry must not keep pointers into the JSON; type and framework
    // are stored as numbers for that reason.
    jso_free_obj(root);
    if (!ok) free_desc(e);
    return ok;
}

// The spec must go before the final clear, since hw_network_deinit_spec_desc looks at the entry's
// type and spec. An already cleared entry passes through unharmed.
void free_desc(KORA_NET_DESC *e) {
    free(e->cls_map);
    e->cls_map = nullptr;
    if (e->spec) hw_network_deinit_spec_desc(e);
    clear_entry(e);
}

}  // namespace kora

extern "C" {

// Builds the whole parameter block in locals and attaches it to the entry only at the end, so a
// failure leaves entry->spec null. Types other than the two YOLO ones succeed without a spec.
int hw_network_init_spec_desc(json_object *desc, KORA_NET_DESC *entry) {
    if (!desc || !entry) {
        KORA_LOGE("Invalid args\n");
        return -1;
    }
    // Overwriting a spec would lose the block it points to.
    if (entry->spec) {
        KORA_LOGE("platform specific info is already loaded.");
        return -1;
    }
    if (entry->type != KORA_NET_YOLOV5 && entry->type != KORA_NET_YOLOV6) return 0;
    json_object *y = jso_obj_get(desc, entry->type == KORA_NET_YOLOV5 ? "yolov5" : "yolov6");
    if (!y) {
        KORA_LOGE("No yolo specific info in network desc.");
        return -1;
    }
    auto *param = (YOLO_DESC_PARAM *)calloc(1, sizeof(YOLO_DESC_PARAM));
    if (!param) {
        KORA_LOGE("malloc YOLO_DESC_PARAM failed.");
        return -1;
    }
    auto *yolo = (YOLO_DESC *)calloc(1, sizeof(YOLO_DESC));
    if (!yolo) {
        KORA_LOGE("malloc yolo desc failed.");
        free(param);
        return -1;
    }
    int bottom = 0, classes = 0;
    double nms = 0, conf = 0;
    // Keeps the message of the first key that is absent; the chain stops there, so one exit can
    // free both blocks. The keys must match the descriptor letter for letter,
    // confindence_threshold included.
    const char *missing = nullptr;
    if (jso_obj_get_int(y, "bottom_num", &bottom) != 0)
        missing = "No bottom_num.";
    else if (jso_obj_get_int(y, "class_num", &classes) != 0)
        missing = "No class_num.";
    else if (jso_obj_get_double(y, "nms_threshold", &nms) != 0)
        missing = "No nms_threshold.";
    else if (jso_obj_get_double(y, "confindence_threshold", &conf) != 0)
        missing = "No confindence_threshold.";
    if (missing) {
        KORA_LOGE("%s", missing);
        free(yolo);
        free(param);
        return -1;
    }
    // Three strides exist, so at most three layers can be decoded; both
    // values size allocations and the decoder's reads.
    if (bottom < 0 || bottom > 3 || classes < 0) {
        KORA_LOGE("Invalid yolo bottom_num %d or class_num %d.", bottom, classes);
        free(yolo);
        free(param);
        return -1;
    }
    yolo->bottom_num = bottom;
    yolo->class_num = classes;
    yolo->nms_threshold = (float)nms;
    yolo->confindence_threshold = (float)conf;
    KORA_LOGI("yolo bottom_num: %d.", yolo->bottom_num);
    KORA_LOGI("yolo class_num: %d.", yolo->class_num);
    KORA_LOGI("yolo nms_threshold: %f.", yolo->nms_threshold);
    KORA_LOGI("yolo confindence_threshold: %f.", yolo->confindence_threshold);
    // One path id per output layer, zero until hw_network_load fills them in. At least one element
    // is requested, so that null can only mean that memory ran out.
    param->outlayer_path_list = (int32_t *)calloc(bottom > 0 ? (size_t)bottom : 1, sizeof(int32_t));
    if (!param->outlayer_path_list) {
        KORA_LOGE("malloc outlayer_path_list failed.");
        free(yolo);
        free(param);
        return -1;
    }
    param->yolo = yolo;
    entry->spec = param;
    return 0;
}

// Frees the inner blocks before the one that points to them. entry->type must still be the type
// the spec was built for.
void hw_network_deinit_spec_desc(KORA_NET_DESC *entry) {
    if (!entry) {
        KORA_LOGE("Invalid args\n");
        return;
    }
    if (!entry->spec) {
        KORA_LOGI("No platform specific info.");
        return;
    }
    if (entry->type != KORA_NET_YOLOV5 && entry->type != KORA_NET_YOLOV6) return;
    free(entry->spec->outlayer_path_list);
    free(entry->spec->yolo);
    free(entry->spec);
    entry->spec = nullptr;
}

}  // extern "C"
