/* Accelerator interface of the camera's system-on-chip (stand-in): opens,
 * runs and closes networks (models) on the neural-network accelerator.
 *
 * Sequence for one network on processing id p (0..31, one network each):
 *   vendor_ai_cfg_set(VENDOR_AI_CFG_ENGINE, vendor_ai_cpu1_get_engine());
 *   vendor_ai_cfg_set(VENDOR_AI_CFG_SCHEDULE, &(uint32_t){0});
 *   vendor_ai_init();
 *   set VENDOR_AI_NET_PARAM_CFG_MODEL (the model file in accelerator memory),
 *       VENDOR_AI_NET_PARAM_CFG_BUF_OPT, VENDOR_AI_NET_PARAM_CFG_JOB_OPT;
 *   vendor_ai_net_open(p);
 *   get VENDOR_AI_NET_PARAM_CFG_WORKBUF (the size needed), allocate it in
 *       accelerator memory, set VENDOR_AI_NET_PARAM_CFG_WORKBUF;
 *   vendor_ai_net_start(p);
 *   get VENDOR_AI_NET_PARAM_INFO, VENDOR_AI_NET_PARAM_OUT_PATH_LIST and
 *       VENDOR_AI_NET_PARAM_OUT(path id) for each output layer;
 *   per frame: set VENDOR_AI_NET_PARAM_IN(0) with the input record, then
 *       vendor_ai_net_proc(p); the output layers are then in the work buffer;
 *   vendor_ai_net_stop(p); vendor_ai_net_close(p);
 *   vendor_ai_uninit().
 *
 * All functions are thread-safe and return 0 or one of the codes below; a
 * failing call writes one diagnostic line. */
#ifndef PLATFORM_VENDOR_AI_H
#define PLATFORM_VENDOR_AI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VENDOR_AI_OK 0
/* A null pointer. */
#define VENDOR_AI_ERR_ARG (-200)
/* A call out of order: not initialised, initialised twice, a network not
 * open, not started, already open, ... */
#define VENDOR_AI_ERR_STATE (-201)
/* A processing id of 32 or more: at most 32 networks are open at once. */
#define VENDOR_AI_ERR_PROC_ID (-202)
/* A parameter or configuration id that does not exist, or that cannot be
 * set (or got). */
#define VENDOR_AI_ERR_PARAM_ID (-203)
/* A value that the parameter does not take. */
#define VENDOR_AI_ERR_VALUE (-204)
/* A model that is not a valid model file. */
#define VENDOR_AI_ERR_MODEL (-205)
/* The model's compute kernel is not registered, or it failed. */
#define VENDOR_AI_ERR_KERNEL (-206)
/* A buffer that is not accelerator memory held by the caller, or whose
 * physical address does not match its CPU address. */
#define VENDOR_AI_ERR_MEM (-207)
/* An input that does not match the network: geometry, format, or fewer
 * bytes than the network reads. */
#define VENDOR_AI_ERR_INPUT (-208)
/* A work buffer smaller than the network needs, or none. */
#define VENDOR_AI_ERR_WORKBUF (-209)
/* The stand-in could not allocate host memory. */
#define VENDOR_AI_ERR_NOMEM (-210)
/* The named failure injected by a test (stand-in only). */
#define VENDOR_AI_ERR_INJECTED (-211)

/* Networks open at once: processing ids 0..VENDOR_AI_MAX_NETS-1. */
#define VENDOR_AI_MAX_NETS 32
/* Output layers of one network at most. */
#define VENDOR_AI_MAX_OUT_LAYERS 32

/* Configuration ids of vendor_ai_cfg_set, given before vendor_ai_init. */
/* Value: the engine returned by vendor_ai_cpu1_get_engine (required). */
#define VENDOR_AI_CFG_ENGINE 0u
/* Value: pointer to a uint32_t VENDOR_AI_SCHEDULE_* (default FAIR). */
#define VENDOR_AI_CFG_SCHEDULE 1u

#define VENDOR_AI_SCHEDULE_FAIR 0u
#define VENDOR_AI_SCHEDULE_CAPACITY 1u

/* Parameter ids of vendor_ai_net_set / vendor_ai_net_get. */
/* set: VENDOR_AI_MEM, the model file in accelerator memory (size: the
 * file's bytes).  The network keeps using this memory until it is closed. */
#define VENDOR_AI_NET_PARAM_CFG_MODEL 1u
/* set: VENDOR_AI_NET_CFG_JOB_OPT. */
#define VENDOR_AI_NET_PARAM_CFG_JOB_OPT 4u
/* set: VENDOR_AI_NET_CFG_BUF_OPT. */
#define VENDOR_AI_NET_PARAM_CFG_BUF_OPT 5u
/* get: VENDOR_AI_NET_INFO (after the model is set). */
#define VENDOR_AI_NET_PARAM_INFO 20u
/* get: one int32 path id per output layer (VENDOR_AI_NET_INFO's
 * out_layer_num of them) into the caller's array (after open). */
#define VENDOR_AI_NET_PARAM_OUT_PATH_LIST 22u
/* get: VENDOR_AI_MEM with the work buffer size the network needs (pa and va
 * 0); set: VENDOR_AI_MEM, the allocated work buffer (after open, before
 * start).  The output layers lie in it. */
#define VENDOR_AI_NET_PARAM_CFG_WORKBUF 41u
/* get: VENDOR_AI_BUF describing input layer n as the network expects it
 * (addresses 0); set: VENDOR_AI_BUF with the input for the next
 * vendor_ai_net_proc. */
#define VENDOR_AI_NET_PARAM_IN(n) (0x90000000u + (uint32_t)(n))
/* get: VENDOR_AI_BUF of the output layer with this path id (only its low 16
 * bits count), after start. */
#define VENDOR_AI_NET_PARAM_OUT(path) (0xA0000000u + ((uint32_t)(path)&0xFFFFu))

/* Buffer record signature: "ABUF" as little-endian bytes. */
#define VENDOR_AI_BUF_SIGN 0x46554241u
/* Input format word: NV12 (luma plane, then interleaved chroma pairs). */
#define VENDOR_AI_BUF_FMT_NV12 0x520C0420u
/* Output format words: a fixed-point tensor; the element kind is
 * (fmt >> 16) & 0x1FF and the low 8 bits are a signed shift, an element q
 * standing for q * 2^-shift. */
#define VENDOR_AI_BUF_FMT_CLASS_FIXED 0x20000000u
#define VENDOR_AI_ELEM_INT8 0x108u
#define VENDOR_AI_ELEM_INT16 0x110u
#define VENDOR_AI_BUF_FMT_FIXED(kind, shift) \
    (VENDOR_AI_BUF_FMT_CLASS_FIXED | ((uint32_t)(kind) << 16) | ((uint32_t)(shift)&0xFFu))
#define VENDOR_AI_BUF_FMT_KIND(fmt) (((uint32_t)(fmt) >> 16) & 0x1FFu)
#define VENDOR_AI_BUF_FMT_SHIFT(fmt) ((int)(int8_t)((uint32_t)(fmt)&0xFFu))

/* Job methods and buffer methods that the accelerator takes. */
#define VENDOR_AI_JOB_METHOD_LAYER 0 /* one job per layer */
#define VENDOR_AI_JOB_METHOD_WHOLE 1 /* the whole network in one job */
#define VENDOR_AI_JOB_WAIT_FOREVER (-1)
#define VENDOR_AI_JOB_PRIORITY_DEFAULT 255
#define VENDOR_AI_BUF_METHOD_SHARED 0
#define VENDOR_AI_BUF_METHOD_PRIVATE 1
#define VENDOR_AI_BUF_METHOD_ONE_SHOT 2
#define VENDOR_AI_BUF_METHOD_WORKBUF 3 /* outputs in the caller's work buffer */

/* A block of accelerator memory: its physical address, CPU address and
 * size.  The layout is the start of a {u32, pointer, u32, ...} record, so a
 * caller may pass a record of its own that begins the same way. */
typedef struct VENDOR_AI_MEM {
    uint32_t pa;
    uintptr_t va;
    uint32_t size;
} VENDOR_AI_MEM;

typedef struct VENDOR_AI_NET_CFG_JOB_OPT {
    int32_t method;   /* VENDOR_AI_JOB_METHOD_* */
    int32_t wait_ms;  /* 0: do not wait, VENDOR_AI_JOB_WAIT_FOREVER, or ms */
    int32_t priority; /* 0..255 */
} VENDOR_AI_NET_CFG_JOB_OPT;

typedef struct VENDOR_AI_NET_CFG_BUF_OPT {
    int32_t method; /* VENDOR_AI_BUF_METHOD_* */
    int32_t ddr_id; /* memory region of the network's buffers: 0 */
} VENDOR_AI_NET_CFG_BUF_OPT;

/* Information record (84 bytes). */
typedef struct VENDOR_AI_NET_INFO {
    uint32_t sign;          /*  0: VENDOR_AI_BUF_SIGN */
    uint32_t version;       /*  4: model container version */
    uint32_t model_size;    /*  8: bytes of the model file */
    uint32_t work_buf_size; /* 12: bytes of work buffer needed */
    uint32_t in_width;      /* 16 */
    uint32_t in_height;     /* 20 */
    uint32_t in_channels;   /* 24 */
    uint32_t in_fmt;        /* 28: VENDOR_AI_BUF_FMT_NV12 */
    uint32_t in_layer_num;  /* 32: 1 */
    uint32_t out_layer_num; /* 36 */
    char kernel[32];        /* 40: compute kernel name, "" for constants */
    uint32_t rsv[3];        /* 72 */
} VENDOR_AI_NET_INFO;

/* Buffer record (84 bytes): an input or an output layer.  `va` is the CPU
 * address as 32 bits (accelerator memory always lies below 4 GiB). */
typedef struct VENDOR_AI_BUF {
    uint32_t sign;        /*  0: VENDOR_AI_BUF_SIGN */
    uint32_t ddr_id;      /*  4 */
    uint32_t path_id;     /*  8: output layers: their path id */
    uint32_t pa;          /* 12 */
    uint32_t va;          /* 16 */
    uint32_t size;        /* 20: bytes */
    uint32_t fmt;         /* 24: format word */
    uint32_t width;       /* 28 */
    uint32_t height;      /* 32 */
    uint32_t channels;    /* 36 */
    uint32_t batch;       /* 40 */
    uint32_t time;        /* 44: frame counter of the last run */
    uint32_t rsv0;        /* 48 */
    uint32_t line_ofs;    /* 52: bytes from one row to the next */
    uint32_t channel_ofs; /* 56: bytes from one channel to the next */
    uint32_t batch_ofs;   /* 60: bytes from one batch to the next */
    uint32_t rsv1[5];     /* 64 */
} VENDOR_AI_BUF;

#if defined(__cplusplus)
#define VENDOR_AI_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VENDOR_AI_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
VENDOR_AI_STATIC_ASSERT(sizeof(VENDOR_AI_BUF) == 84, "buffer record is 84 bytes");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, pa) == 12, "pa at 12");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, va) == 16, "va at 16");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, size) == 20, "size at 20");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, fmt) == 24, "fmt at 24");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, width) == 28, "width at 28");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, height) == 32, "height at 32");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, channels) == 36, "channels at 36");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, batch) == 40, "batch at 40");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_BUF, line_ofs) == 52, "line offset at 52");
VENDOR_AI_STATIC_ASSERT(sizeof(VENDOR_AI_NET_INFO) == 84, "information record is 84 bytes");
VENDOR_AI_STATIC_ASSERT(offsetof(VENDOR_AI_NET_INFO, out_layer_num) == 36, "layer count at 36");

/* Configures the accelerator before vendor_ai_init (VENDOR_AI_CFG_*). */
int vendor_ai_cfg_set(uint32_t cfg_id, void *value);
/* The engine that runs networks on the accelerator, for VENDOR_AI_CFG_ENGINE. */
void *vendor_ai_cpu1_get_engine(void);
/* Starts the accelerator; the engine must have been configured. */
int vendor_ai_init(void);
/* Stops the accelerator; networks still open are closed (with a diagnostic
 * line).  The configuration must be given again before the next init. */
int vendor_ai_uninit(void);

int vendor_ai_net_set(uint32_t proc_id, uint32_t param_id, void *value);
int vendor_ai_net_get(uint32_t proc_id, uint32_t param_id, void *value);
/* Opens the network whose model was set (checks it and finds its kernel). */
int vendor_ai_net_open(uint32_t proc_id);
/* Makes an open network with its work buffer ready to run. */
int vendor_ai_net_start(uint32_t proc_id);
/* Runs a started network once on the input last set, to completion. */
int vendor_ai_net_proc(uint32_t proc_id);
int vendor_ai_net_stop(uint32_t proc_id);
/* Closes an open (stopped or never started) network and frees its
 * processing id. */
int vendor_ai_net_close(uint32_t proc_id);

#ifdef __cplusplus
}
#endif

#endif
