/* Stand-in only: the functions of the accelerator simulator that a board
 * has no counterpart of.  Tests, tools and demos use them to write model
 * files, register compute kernels, capture diagnostics, inject failures and
 * look for memory still held. */
#ifndef PLATFORM_NPUSIM_H
#define PLATFORM_NPUSIM_H

#include <stddef.h>
#include <stdint.h>

#include "hd_common_mem.h"
#include "npu_convert.h"
#include "vendor_ai.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of the stand-in-only functions. */
#define NPUSIM_OK 0
#define NPUSIM_ERR_ARG (-300) /* a null pointer or an invalid description */
#define NPUSIM_ERR_IO (-301)  /* a file could not be written */
#define NPUSIM_ERR_NOMEM (-302)
#define NPUSIM_ERR_ROOT (-303) /* no model root given and KORA_MODEL_ROOT unset */

/* ---- Diagnostics ------------------------------------------------------ */

/* Each failing call of the interfaces writes one line "npusim: function:
 * text (code)" to standard error, or hands it to this sink (null restores
 * standard error).  `code` is the call's result code, `line` the whole line
 * without a line feed; both are valid during the call only.  The sink is
 * called with the simulator's lock held and must not call back into it. */
typedef void (*npusim_log_sink)(int code, const char *function, const char *line, void *user);
void npusim_set_log_sink(npusim_log_sink sink, void *user);

/* The code of the last failing call of this thread (also of the calls that
 * return a handle, an address or a pointer); 0 before any failure. */
int npusim_last_error(void);

/* ---- Memory ----------------------------------------------------------- */

/* Default size of the accelerator memory arena; the setting NPUSIM_ARENA_MB
 * (read when the arena is first used) changes it. */
#define NPUSIM_ARENA_DEFAULT (64u << 20)
/* First physical address of the arena. */
#define NPUSIM_PA_BASE 0x10000000u

typedef struct NPUSIM_MEM_HELD {
    uint32_t blocks; /* pool blocks not released */
    uint32_t mapped; /* CPU mappings of blocks not removed */
    uint32_t allocs; /* named allocations not freed */
    uint32_t bytes;  /* bytes of the blocks and allocations */
} NPUSIM_MEM_HELD;

/* What is held now. */
void npusim_mem_held(NPUSIM_MEM_HELD *held);

/* Writes one diagnostic line per block, mapping and named allocation still
 * held (name or pool, physical address, size) and returns their number.
 * The report is also written to standard error when the process exits with
 * anything held. */
unsigned npusim_leak_report(void);

/* Arena geometry: CPU address, physical address and size. */
void npusim_mem_arena(void **va, uint32_t *pa, uint32_t *size);

/* ---- Compute kernels -------------------------------------------------- */

/* The input frame as the network was given it: NV12 of `width` x `height`
 * pixels, rows `line_ofs` bytes apart, `size` bytes (as the accelerator
 * read them: flushed by the CPU). */
typedef struct NPUSIM_FRAME {
    const uint8_t *data;
    uint32_t size;
    uint32_t width;
    uint32_t height;
    uint32_t line_ofs;
    uint32_t fmt;
} NPUSIM_FRAME;

/* One output layer to fill with real values: `count` = width x height x
 * channels x batch floats, zero on entry, laid out batch by batch, channel
 * by channel, row by row.  The simulator quantises them to the layer's
 * fixed-point format, rounding to nearest and saturating. */
typedef struct NPUSIM_TENSOR {
    float *data;
    uint32_t count;
    uint32_t width;
    uint32_t height;
    uint32_t channels;
    uint32_t batch;
} NPUSIM_TENSOR;

/* Computes the outputs of one run; 0 for success, anything else fails the
 * run with VENDOR_AI_ERR_KERNEL.  Called on the thread of vendor_ai_net_proc
 * with the simulator's lock held: it must not call back into the stand-in. */
typedef int (*npusim_kernel_fn)(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num,
                                void *user);

/* Registers `fn` under `name` (at most 31 characters), replacing a kernel of
 * that name; a null `fn` removes it.  Networks find their kernel when they
 * are opened.  0 or NPUSIM_ERR_ARG. */
int npusim_register_kernel(const char *name, npusim_kernel_fn fn, void *user);

/* ---- Failure injection ------------------------------------------------ */

typedef enum NPUSIM_CALL {
    NPUSIM_CALL_AI_INIT,
    NPUSIM_CALL_AI_UNINIT,
    NPUSIM_CALL_AI_CFG_SET,
    NPUSIM_CALL_NET_SET,
    NPUSIM_CALL_NET_GET,
    NPUSIM_CALL_NET_OPEN,
    NPUSIM_CALL_NET_START,
    NPUSIM_CALL_NET_PROC,
    NPUSIM_CALL_NET_STOP,
    NPUSIM_CALL_NET_CLOSE,
    NPUSIM_CALL_MEM_ALLOC,
    NPUSIM_CALL_MEM_FREE,
    NPUSIM_CALL_MEM_GET_BLOCK,
    NPUSIM_CALL_MEM_BLK2PA,
    NPUSIM_CALL_MEM_MMAP,
    NPUSIM_CALL_MEM_MUNMAP,
    NPUSIM_CALL_MEM_RELEASE_BLOCK,
    NPUSIM_CALL_MEM_FLUSH_CACHE,
    NPUSIM_CALL_COUNT
} NPUSIM_CALL;

/* Any parameter or configuration id. */
#define NPUSIM_ANY_PARAM 0xFFFFFFFFu

/* Makes a later call of `call` fail: the matching calls (for set, get and
 * cfg_set only those with `param_id`, unless NPUSIM_ANY_PARAM) are counted,
 * the first `skip` of them work, and the next one does nothing but return
 * `code` (calls that return a handle, an address or a pointer return their
 * "none" value, and npusim_last_error() gives `code`).  One injection per
 * call; a new one replaces the old.  0 or NPUSIM_ERR_ARG. */
int npusim_inject_failure(NPUSIM_CALL call, uint32_t param_id, unsigned skip, int code);
/* Removes every pending injection. */
void npusim_clear_failures(void);

/* Number of processing ids in use (networks open or with a model set). */
unsigned npusim_nets_open(void);

/* ---- Model files and descriptors -------------------------------------- */

/* One output layer of a model. */
typedef struct NPUSIM_LAYER_SPEC {
    uint32_t width, height, channels, batch; /* each at least 1 */
    uint32_t kind;                           /* VENDOR_AI_ELEM_INT8 or VENDOR_AI_ELEM_INT16 */
    int32_t shift;                           /* -31..31: element q stands for q * 2^-shift */
    /* Constant models: the tensor, width x height x channels x batch
     * elements of the kind (native byte order).  Kernel models: null. */
    const void *data;
} NPUSIM_LAYER_SPEC;

typedef struct NPUSIM_MODEL_SPEC {
    uint32_t input_width, input_height; /* NV12 input, 1..8192 each */
    const char *kernel;                 /* null or "": constant outputs */
    uint32_t out_num;                   /* 1..VENDOR_AI_MAX_OUT_LAYERS */
    const NPUSIM_LAYER_SPEC *layers;
    uint32_t work_size; /* work buffer bytes; 0: what the outputs need */
} NPUSIM_MODEL_SPEC;

/* Writes a model file.  0, NPUSIM_ERR_ARG (an invalid spec), NPUSIM_ERR_IO
 * or NPUSIM_ERR_NOMEM. */
int npusim_model_write(const char *file, const NPUSIM_MODEL_SPEC *spec);

/* Recomputes the checksum of a model file held in memory, so that a test
 * may edit fields and have the accelerator check the fields rather than
 * refuse the checksum.  0, or NPUSIM_ERR_ARG when `size` is below a model
 * header or than the file size the header states. */
int npusim_model_seal(void *model, size_t size);

/* Keys of a descriptor that npusim_desc_write leaves out. */
#define NPUSIM_DESC_OMIT_INPUT_WIDTH 0x1u
#define NPUSIM_DESC_OMIT_INPUT_HEIGHT 0x2u
#define NPUSIM_DESC_OMIT_VERSION 0x4u
#define NPUSIM_DESC_OMIT_QUANT 0x8u

/* A model descriptor (JSON).  Null strings and zero counts leave their keys
 * out. */
typedef struct NPUSIM_DESC_SPEC {
    int input_width, input_height; /* "input_width", "input_height" */
    unsigned omit;                 /* NPUSIM_DESC_OMIT_* */
    double version;                /* "version" */
    int quant;                     /* "quant" */
    const char *type;              /* "type", e.g. "YOLOV5" */
    const char *framework;         /* "framework", e.g. "CAFFE" */
    const int *orders;             /* "parse_output_orders" */
    unsigned order_num;
    const int *class_labels; /* "class_labels" */
    unsigned class_label_num;
    const int *class_ids; /* "class_ids" */
    unsigned class_id_num;
    /* Detector parameters, written as the object `yolo_key` ("yolov5" or
     * "yolov6") when it is not null. */
    const char *yolo_key;
    int bottom_num, class_num;
    double nms_threshold, confindence_threshold;
} NPUSIM_DESC_SPEC;

/* Writes a descriptor file.  0, NPUSIM_ERR_ARG, NPUSIM_ERR_IO. */
int npusim_desc_write(const char *file, const NPUSIM_DESC_SPEC *spec);

/* Composes the host path of a device path ("/etc/plugins/x.bin"): `root`
 * (null: the setting KORA_MODEL_ROOT) stands for "/"; no root and no
 * setting: the device path itself.  The device path must be absolute and
 * free of ".." parts.  0, NPUSIM_ERR_ARG (also when `cap` is too small). */
int npusim_model_path(const char *root, const char *device_path, char *out, size_t cap);

/* Writes a model at `device_path` below `root` (null: KORA_MODEL_ROOT) and,
 * when `desc` is not null, its descriptor at the same path followed by
 * ".dsc", making the directories.  Refuses with NPUSIM_ERR_ROOT when no root
 * is known, so that a host run never writes into the real "/etc" or
 * "/config".  0 or a code. */
int npusim_model_install(const char *root, const char *device_path, const NPUSIM_MODEL_SPEC *model,
                         const NPUSIM_DESC_SPEC *desc);

#ifdef __cplusplus
}
#endif

#endif
