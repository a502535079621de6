/* Network registry, model descriptors and execution on the accelerator.
 *
 * Models are known by a network id 0..43.  Each id names a model file at a
 * fixed device path with a JSON descriptor beside it (the path followed by
 * ".dsc").  Loading reads the descriptor into the description table, then
 * opens the model on the accelerator; a forward pass runs it on one input
 * and decodes its outputs.  Everything here runs on the engine's worker
 * thread, without locks.
 *
 * When the environment variable KORA_MODEL_ROOT names a directory, model
 * and descriptor files are opened below it instead of below "/". */
#ifndef KORA_NETWORK_NETWORK_H
#define KORA_NETWORK_NETWORK_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* Number of network ids; ids above KORA_NET_NUM - 1 are refused. */
#define KORA_NET_NUM 44
/* Networks open on the accelerator at the same time. */
#define KORA_NET_PROC_MAX 32
/* Output layers a network slot can describe. */
#define KORA_NET_OUT_MAX 32
/* Longest descriptor path (the model path followed by ".dsc"). */
#define KORA_NET_DESC_PATH_MAX 127

/* Model family, from the beginning of the descriptor's "type". */
typedef enum KORA_NET_TYPE {
    KORA_NET_UNKNOWN = 0,
    KORA_NET_SSD = 1,
    KORA_NET_YOLOV2 = 2,
    KORA_NET_YOLOV5 = 3,
    KORA_NET_YOLOV6 = 4,
    KORA_NET_RETINAFACE = 5,
    KORA_NET_MOVENET = 6,
    KORA_NET_DARKNET_YOLOV2 = 7
} KORA_NET_TYPE;

/* Detector parameters of a YOLOV5 / YOLOV6 descriptor. */
typedef struct YOLO_DESC {
    int32_t bottom_num; /* output layers decoded, 0..3 */
    int32_t class_num;  /* classes per anchor */
    float nms_threshold;
    float confindence_threshold;
} YOLO_DESC;

typedef struct YOLO_DESC_PARAM {
    int32_t *outlayer_path_list; /* bottom_num path ids, filled at load */
    YOLO_DESC *yolo;
} YOLO_DESC_PARAM;

/* One entry of the description table; all zero while the network has no
 * description.  `input_width` non-zero means the description is loaded. */
typedef struct KORA_NET_DESC {
    uint16_t input_width;
    uint16_t input_height;
    uint8_t version; /* descriptor "version" x 10, truncated */
    uint8_t quant;
    int32_t type;      /* KORA_NET_TYPE */
    int32_t framework; /* 1 CAFFE, 2 TENSORFLOW */
    uint8_t *cls_map;  /* cls_num pairs (label, id), or null */
    uint32_t cls_num;
    int8_t parse_output_orders[32]; /* -1 beyond the descriptor's list */
    YOLO_DESC_PARAM *spec;          /* types 3 and 4 only, else null */
} KORA_NET_DESC;

/* A block of accelerator-visible memory.  `blk` is the platform block
 * handle, -1 when the block was not taken from a pool.  A released record
 * reads {0, null, 0, -1}. */
typedef struct KORA_NET_MEM {
    uint32_t pa;
    uint8_t *va;
    uint32_t size;
    int32_t blk;
} KORA_NET_MEM;

/* The platform's 84-byte buffer record, for the input and for each output
 * layer.  Addresses are 32-bit: accelerator memory lies below 4 GiB. */
typedef struct KORA_AI_BUF {
    uint32_t sign; /* 0x46554241 "ABUF" */
    uint32_t rsv0[2];
    uint32_t pa;
    uint32_t va;
    uint32_t size;
    uint32_t fmt; /* element kind in bits 16..24, signed shift in bits 0..7 */
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint32_t batch;
    uint32_t rsv1[2];
    uint32_t line_ofs;
    uint32_t rsv2[7];
} KORA_AI_BUF;

/* One network slot per network id. */
typedef struct KORA_HW_NET {
    char path[256];
    int32_t binsize;
    int32_t job_method;
    int32_t job_wait_ms;
    int32_t buf_method;
    KORA_NET_MEM model_mem;
    uint32_t proc_id;
    KORA_NET_MEM io_mem;
    KORA_AI_BUF *layer_buffer;    /* out_num output-layer records */
    float **conf_loc_layer_float; /* out_num float layers (types 3, 4) */
    int32_t outlayer_path_list[KORA_NET_OUT_MAX];
    KORA_AI_BUF in_ai_buf;
    KORA_IMG_SIZE in_size; /* stride = width */
    uint32_t in_len;       /* width * height * 3 / 2 */
    int32_t load_status;
    int32_t out_num;
    uint8_t *net_spec; /* 14000-byte candidate area (types 3, 4) */
} KORA_HW_NET;

struct json_object;

/* --- Registry and descriptors --- */

/* Clears the description table and brings up the accelerator layer. */
KORA_API int network_ctx_init(void);
/* Frees every description and unloads every network. */
KORA_API void network_ctx_deinit(void);
/* Reads the descriptor (unless already described), then loads the model.
 * A failing descriptor is logged and leaves the entry cleared; the model is
 * loaded all the same.  Returns the accelerator layer's result, 0 or -1. */
KORA_API int network_load(unsigned id);
/* Unloads the model; the description stays. 0 or -1. */
KORA_API int network_unload(unsigned id);
/* The description of a loaded network (cleared when its descriptor
 * failed), or null. */
KORA_API KORA_NET_DESC *network_get_desc(unsigned id);
KORA_API int network_get_load_status(unsigned id);
KORA_API int network_forward(unsigned id, KORA_BUFFER *in, KORA_BUFFER *out);
KORA_API int network_get_input(unsigned id, KORA_BUFFER *out);
KORA_API int network_get_input_desc(unsigned id, KORA_IMG_SIZE *out);
/* The device path of an id's model file, or null. */
KORA_API const char *hw_network_model_path(unsigned id);
/* Creates and frees the detector parameters of a YOLOV5 / YOLOV6 entry. */
KORA_API int hw_network_init_spec_desc(struct json_object *desc, KORA_NET_DESC *entry);
KORA_API void hw_network_deinit_spec_desc(KORA_NET_DESC *entry);

/* --- Accelerator layer --- */

KORA_API int hw_network_ctx_init(void);
KORA_API void hw_network_ctx_deinit(void);
KORA_API int hw_network_load(unsigned id);
/* Stops and closes the network and returns its memory; 0 also for a slot
 * that was not loaded.  The shared input buffer is released with the last
 * network. */
KORA_API int hw_network_unload(unsigned id);
KORA_API int hw_network_get_load_status(unsigned id);
KORA_API int hw_network_get_input_desc(unsigned id, KORA_IMG_SIZE *out);
/* The input buffer shared by all networks, grown to this network's input
 * size; `out->size` is the network's input length. */
KORA_API int hw_network_get_input(unsigned id, KORA_BUFFER *out);
/* Runs the network on `in` and writes its outputs to `out`.  An input with
 * `pa` 0 is first copied into the shared input buffer (the network's input
 * length, which `in->size` must reach); one with a physical address is used
 * in place.  `out->size` is the capacity on entry and the bytes written on
 * return: decoded detections (24 bytes each) for YOLOV5 / YOLOV6 models, the
 * raw layers as floats end to end for others.  Outputs that would not fit
 * fail with -1 before anything is written. */
KORA_API int hw_network_forward(unsigned id, KORA_BUFFER *in, KORA_BUFFER *out);

/* --- Memory helpers --- */

/* Allocates buf->size bytes of accelerator memory ("ai_in_buf").  0, -19
 * when the platform refuses, -1 when it returned no address. */
KORA_API int kora_alloc_buffer(KORA_BUFFER *buf);
KORA_API void kora_free_buffer(KORA_BUFFER *buf);
/* Flushes the CPU cache over a buffer before the accelerator reads it. */
KORA_API int kora_flush_cache(void *va, unsigned size);
KORA_API int hdal_mem_alloc(KORA_NET_MEM *m, const char *name, unsigned size);
KORA_API int hdal_mem_free(KORA_NET_MEM *m);
KORA_API int model_hdal_mem_get(KORA_NET_MEM *m, unsigned size, int region);
KORA_API int model_hdal_mem_release(KORA_NET_MEM *m);
/* Size of a model file (device path), or -1. */
KORA_API int _getsize_model(const char *path);
/* Reads a whole model file (device path) into m->va, which holds m->size
 * bytes; returns the bytes read, or -1. */
KORA_API int load_bin_file_to_mem(const char *path, KORA_NET_MEM *m);

/* --- Network helpers --- */

KORA_API int network_open(KORA_HW_NET *net);
KORA_API int network_close(KORA_HW_NET *net);
KORA_API int network_alloc_io_buf(KORA_HW_NET *net);
KORA_API int network_free_io_buf(KORA_HW_NET *net);
KORA_API int input_open(KORA_HW_NET *net, KORA_BUFFER *in);
KORA_API int input_close(KORA_HW_NET *net);
KORA_API int network_get_ai_inputlayer_info(unsigned proc_id);
/* Reads the output-layer count and at most `*count` path ids (the capacity
 * of `path_list` on entry; the platform's count on return). */
KORA_API int network_get_ai_outlayer_list(unsigned proc_id, int *count, int *path_list);
KORA_API int network_get_ai_outlayer_by_path_id(unsigned proc_id, unsigned path_id,
                                                KORA_AI_BUF *record);
/* The lowest processing id whose bit is clear in `mask`, or 32. */
KORA_API unsigned get_valid_proc_id(uint32_t mask);

KORA_EXTERN_C_END

#endif
