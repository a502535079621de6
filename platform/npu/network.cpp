// Simulated accelerator: up to 32 networks, each on its processing id, run
// to completion on the calling thread.  A network reads its model from
// accelerator memory when the model is set, its input from the
// accelerator's view of memory (what the CPU flushed), and writes its output
// layers as fixed-point tensors into the work buffer the caller gave it.
#include <math.h>
#include <string.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "model.h"
#include "sim.h"

namespace npusim {
namespace {

// Simulates the accelerator's driver calls as a state machine per network. The usual path is: set
// the engine, initialise, set a model, open, give a work buffer, start, set an input, process,
// read the output records, stop and close. The per-network calls take the simulator lock, pass
// through enter() for the shared checks, and then test the network's state themselves. Processing
// either replays tensors stored in the model or calls a registered kernel and quantises its
// floats. All state lives in g_accel and g_kernels, which the lock guards.
struct Engine {
    uint32_t magic;
};
// Callers get this object's address as an opaque handle; vendor_ai_cfg_set compares the address,
// not the content.
Engine g_engine = {0x454E4731u};

// A host function that computes a network's outputs, with the pointer handed back to it on each
// call.
struct Kernel {
    npusim_kernel_fn fn;
    void *user;
};
// Kernels by the name a model carries. Kept outside g_accel, so registrations outlive
// vendor_ai_uninit.
std::map<std::string, Kernel> g_kernels;

// Setting a model leads from Free to Configured, open to Open, start to Started. Stop returns to
// Open, and close returns to Free from Open or Configured.
enum class State { Free, Configured, Open, Started };

// Everything held for one processing id. Close assigns a fresh Net, so a new field needs a default
// that is right for an unused id.
struct Net {
    State state = State::Free;
    Model model;
    // The uid in these references is how later calls notice that the caller has released the
    // memory; the simulator does not keep it alive.
    MemRef model_ref{};
    VENDOR_AI_NET_CFG_JOB_OPT job{VENDOR_AI_JOB_METHOD_WHOLE, 0, VENDOR_AI_JOB_PRIORITY_DEFAULT};
    VENDOR_AI_NET_CFG_BUF_OPT buf{VENDOR_AI_BUF_METHOD_WORKBUF, 0};
    Kernel kernel{};
    bool has_work = false;
    MemRef work_ref{};
    // MemRef holds only the physical side, so the CPU address is kept here for the output records.
    uintptr_t work_va = 0;
    // Set by a valid input and cleared by stop, so a restarted network needs its input set again.
    bool has_input = false;
    MemRef in_ref{};
    VENDOR_AI_BUF in{};
    // Successful runs since the id was last closed; output records report it as their time.
    uint32_t runs = 0;
};

// Default values are the state before configuration, which vendor_ai_uninit restores by assigning
// a new Accel.
struct Accel {
    bool engine_set = false;
    uint32_t schedule = VENDOR_AI_SCHEDULE_FAIR;
    bool inited = false;
    std::array<Net, VENDOR_AI_MAX_NETS> nets;
};
Accel g_accel;

const char *state_name(State s) {
    switch (s) {
    case State::Free: return "free";
    case State::Configured: return "configured";
    case State::Open: return "open";
    case State::Started: return "started";
    }
    return "?";
}

// Common entry checks of the per-network calls; a code, or 0 with the net.
int enter(NPUSIM_CALL call, uint32_t proc_id, uint32_t param_id, const char *fn, Net **net) {
    int code;
    // Injection is tested before the other checks, so a test can force a failure whatever state
    // the accelerator is in.
    if (injected(call, param_id, fn, &code)) return code;
    if (!g_accel.inited) return fail(VENDOR_AI_ERR_STATE, fn, "accelerator not initialised");
    if (proc_id >= VENDOR_AI_MAX_NETS)
        return fail(VENDOR_AI_ERR_PROC_ID, fn,
                    "proc_id %u: only %u networks can be open (ids 0..%u)", proc_id,
                    VENDOR_AI_MAX_NETS, VENDOR_AI_MAX_NETS - 1);
    *net = &g_accel.nets[proc_id];
    return VENDOR_AI_OK;
}

int wrong_state(const char *fn, uint32_t proc_id, const Net &n, const char *needed) {
    return fail(VENDOR_AI_ERR_STATE, fn, "proc_id %u is %s, needs to be %s", proc_id,
                state_name(n.state), needed);
}

// Turns a failed lookup into a diagnostic that names the buffer. On success `ref` carries the uid
// needed for later mem_alive checks.
int resolve_mem(const char *fn, uint32_t proc_id, const char *what, uint32_t pa, uintptr_t va,
                uint32_t size, MemRef *ref) {
    const char *why = "";
    if (mem_resolve(pa, va, size, ref, &why) != HD_COMMON_MEM_OK)
        return fail(VENDOR_AI_ERR_MEM, fn, "proc_id %u: %s at pa %#x, va %#lx, %u bytes: %s",
                    proc_id, what, pa, static_cast<unsigned long>(va), size, why);
    return VENDOR_AI_OK;
}

// NV12 has a full luma plane and a half-height chroma plane with the same line offset: 1280 by 720
// takes 1280 * 720 * 3 / 2 = 1382400 bytes. The product is 64-bit because line_ofs comes from the
// caller and could overflow 32 bits.
uint64_t input_needed(const VENDOR_AI_BUF &in) { return uint64_t(in.line_ofs) * in.height * 3 / 2; }

// Describes output layer `i` where it lies in the work buffer. The caller has already checked that
// `i` is in range and that a work buffer is set.
void fill_out_record(const Net &n, uint32_t i, VENDOR_AI_BUF *b) {
    const ModelLayer &l = n.model.layers[i];
    memset(b, 0, sizeof *b);
    b->sign = VENDOR_AI_BUF_SIGN;
    b->path_id = path_id_of(i);
    b->pa = n.work_ref.pa + l.work_offset;
    b->va = static_cast<uint32_t>(n.work_va + l.work_offset);
    b->size = l.size;
    b->fmt = VENDOR_AI_BUF_FMT_FIXED(l.kind, l.shift);
    b->width = l.width;
    b->height = l.height;
    b->channels = l.channels;
    b->batch = l.batch;
    b->time = n.runs;
    // Tensors are packed without padding. With 2-byte elements, 80 by 45 and 3 channels, a line is
    // 160 bytes, a channel 7200 and a batch item 21600.
    b->line_ofs = l.width * l.elem_size();
    b->channel_ofs = b->line_ofs * l.height;
    b->batch_ofs = b->channel_ofs * l.channels;
}

// Converts floats to fixed point with `shift` fraction bits. With shift 4 the factor is 16, so
// 1.53 becomes 24.48 and is stored as 24, while 10.0 becomes 160 and is held at 127 in the 8-bit
// type.
template <typename T>
void quantise(const float *src, uint32_t count, int shift, std::vector<uint8_t> *out) {
    const float factor = ldexpf(1.0f, shift);
    out->resize(count * sizeof(T));
    // The limits follow from the element size: -32768 / 256 = -128 and 127 for one byte, -32768
    // and 32767 for two.
    constexpr float lo = -32768.0f * (sizeof(T) == 1 ? 1.0f / 256 : 1.0f);
    constexpr float hi = -lo - 1.0f;
    for (uint32_t i = 0; i < count; ++i) {
        float v = src[i] * factor;
        // NaN has to be caught here: both comparisons below are false for it, and converting it to
        // an integer is undefined. Clamping before the cast avoids the same problem for large
        // values.
        float q = isnan(v) ? 0.0f : roundf(v);  // half away from zero
        if (q < lo) q = lo;
        if (q > hi) q = hi;
        T t = static_cast<T>(q);
        memcpy(out->data() + i * sizeof(T), &t, sizeof(T));
    }
}

// Computes one frame into the work buffer. The caller has checked that the network is started and
// has an input.
int run(uint32_t proc_id, Net &n, const char *fn) {
    // The caller may free memory between setting it and running, so the three ranges are checked
    // again on each run.
    if (!mem_alive(n.model_ref.uid))
        return fail(VENDOR_AI_ERR_MEM, fn,
                    "proc_id %u: model memory was released while the network is open", proc_id);
    if (!mem_alive(n.work_ref.uid))
        return fail(VENDOR_AI_ERR_MEM, fn,
                    "proc_id %u: work buffer was released while the network is open", proc_id);
    if (!mem_alive(n.in_ref.uid))
        return fail(VENDOR_AI_ERR_MEM, fn, "proc_id %u: input buffer was released after it was set",
                    proc_id);
    const std::vector<ModelLayer> &layers = n.model.layers;
    // A model without a kernel name carries its results: the stored layer data is copied out, and
    // the pixels of the input play no part.
    if (n.model.kernel.empty()) {
        for (const ModelLayer &l : layers)
            mem_device_write(n.work_ref.pa + l.work_offset, n.model.bytes.data() + l.data_offset,
                             l.size);
        return VENDOR_AI_OK;
    }
    NPUSIM_FRAME frame;
    // The kernel reads the accelerator's view directly, so pixels the CPU wrote but did not flush
    // are not seen.
    frame.data = mem_device(n.in.pa);
    frame.size = n.in.size;
    frame.width = n.in.width;
    frame.height = n.in.height;
    frame.line_ofs = n.in.line_ofs;
    frame.fmt = n.in.fmt;
    // `values` owns the floats and `tensors` points into them. Both are sized up front, and the
    // inner vectors must not be resized once their pointers are taken.
    std::vector<std::vector<float>> values(layers.size());
    std::vector<NPUSIM_TENSOR> tensors(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        const ModelLayer &l = layers[i];
        // Starting from zero gives a kernel that leaves elements unwritten a defined result.
        values[i].assign(l.count(), 0.0f);
        tensors[i] =
            NPUSIM_TENSOR{values[i].data(), l.count(), l.width, l.height, l.channels, l.batch};
    }
    // The kernel runs with the simulator lock held. The mutex is not recursive, so a kernel must
    // not call back into functions that take it.
    int r =
        n.kernel.fn(&frame, tensors.data(), static_cast<uint32_t>(tensors.size()), n.kernel.user);
    // Outputs are quantised only after the kernel succeeds, so a failure leaves the work buffer
    // with its earlier content.
    if (r != 0)
        return fail(VENDOR_AI_ERR_KERNEL, fn, "proc_id %u: kernel \"%s\" failed with %d", proc_id,
                    n.model.kernel.c_str(), r);
    std::vector<uint8_t> q;
    for (size_t i = 0; i < layers.size(); ++i) {
        const ModelLayer &l = layers[i];
        if (l.kind == VENDOR_AI_ELEM_INT8)
            quantise<int8_t>(values[i].data(), l.count(), l.shift, &q);
        else
            quantise<int16_t>(values[i].data(), l.count(), l.shift, &q);
        mem_device_write(n.work_ref.pa + l.work_offset, q.data(), l.size);
    }
    return VENDOR_AI_OK;
}

// Checks an input record in full before storing it; a rejected record leaves the previous input in
// effect.
int set_input(uint32_t proc_id, Net &n, const VENDOR_AI_BUF *in, const char *fn) {
    if (n.state != State::Started) return wrong_state(fn, proc_id, n, "started");
    if (in->sign != VENDOR_AI_BUF_SIGN)
        return fail(VENDOR_AI_ERR_VALUE, fn, "input record signature %#x", in->sign);
    if (in->fmt != VENDOR_AI_BUF_FMT_NV12)
        return fail(VENDOR_AI_ERR_INPUT, fn,
                    "proc_id %u: input format %#x, the network takes NV12 (%#x)", proc_id, in->fmt,
                    VENDOR_AI_BUF_FMT_NV12);
    // There is no scaling: the size has to match the model exactly. The 2 channels are NV12's luma
    // plane and its interleaved chroma plane.
    if (in->width != n.model.input_width || in->height != n.model.input_height || in->channels != 2)
        return fail(VENDOR_AI_ERR_INPUT, fn,
                    "proc_id %u: input %ux%u with %u channels, the network takes %ux%u with 2",
                    proc_id, in->width, in->height, in->channels, n.model.input_width,
                    n.model.input_height);
    if (in->line_ofs < in->width)
        return fail(VENDOR_AI_ERR_INPUT, fn, "proc_id %u: line offset %u below the width %u",
                    proc_id, in->line_ofs, in->width);
    // Uses the caller's line offset, not the width, so padded lines need a larger buffer.
    if (in->size < input_needed(*in))
        return fail(VENDOR_AI_ERR_INPUT, fn,
                    "proc_id %u: input of %u bytes is smaller than the %llu the network reads",
                    proc_id, in->size, static_cast<unsigned long long>(input_needed(*in)));
    MemRef ref;
    int r = resolve_mem(fn, proc_id, "input", in->pa, in->va, in->size, &ref);
    if (r) return r;
    // The record is copied but the pixels are not; they are read when the network runs.
    n.in = *in;
    n.in_ref = ref;
    n.has_input = true;
    return VENDOR_AI_OK;
}

// Gives an id its model, or replaces the one it has, as long as the network is not open.
int set_model(uint32_t proc_id, Net &n, const VENDOR_AI_MEM *m, const char *fn) {
    if (n.state != State::Free && n.state != State::Configured)
        return wrong_state(fn, proc_id, n, "closed");
    MemRef ref;
    int r = resolve_mem(fn, proc_id, "model", m->pa, m->va, m->size, &ref);
    if (r) return r;
    // Parsing into a local keeps the current model intact when the new one is invalid.
    Model model;
    std::string why;
    // The model is parsed on the CPU, from what the CPU wrote.
    if (!model_parse(mem_cpu(m->pa), m->size, &model, &why))
        return fail(VENDOR_AI_ERR_MODEL, fn, "proc_id %u: invalid model: %s", proc_id, why.c_str());
    n.model = std::move(model);
    n.model_ref = ref;
    n.state = State::Configured;
    return VENDOR_AI_OK;
}

}  // namespace
}  // namespace npusim

using namespace npusim;

#pragma GCC visibility push(default)
extern "C" {

void *vendor_ai_cpu1_get_engine(void) { return &g_engine; }

int vendor_ai_cfg_set(uint32_t cfg_id, void *value) {
    static const char *fn = "vendor_ai_cfg_set";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_AI_CFG_SET, cfg_id, fn, &code)) return code;
    // Configuration is frozen by vendor_ai_init; changing it takes an uninit first, which also
    // forgets the earlier settings.
    if (g_accel.inited) return fail(VENDOR_AI_ERR_STATE, fn, "configuration after vendor_ai_init");
    switch (cfg_id) {
    case VENDOR_AI_CFG_ENGINE:
        if (value != &g_engine)
            return fail(VENDOR_AI_ERR_VALUE, fn, "engine %p is not the accelerator's", value);
        g_accel.engine_set = true;
        return VENDOR_AI_OK;
    case VENDOR_AI_CFG_SCHEDULE: {
        if (!value) return fail(VENDOR_AI_ERR_ARG, fn, "null schedule");
        uint32_t s = *static_cast<const uint32_t *>(value);
        if (s != VENDOR_AI_SCHEDULE_FAIR && s != VENDOR_AI_SCHEDULE_CAPACITY)
            return fail(VENDOR_AI_ERR_VALUE, fn, "no schedule %u", s);
        g_accel.schedule = s;
        return VENDOR_AI_OK;
    }
    default: return fail(VENDOR_AI_ERR_PARAM_ID, fn, "no configuration id %u", cfg_id);
    }
}

int vendor_ai_init(void) {
    static const char *fn = "vendor_ai_init";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_AI_INIT, NPUSIM_ANY_PARAM, fn, &code)) return code;
    if (g_accel.inited) return fail(VENDOR_AI_ERR_STATE, fn, "already initialised");
    // The engine is the one mandatory setting; the schedule falls back to fair. After an uninit
    // the engine has to be set again.
    if (!g_accel.engine_set) return fail(VENDOR_AI_ERR_STATE, fn, "no engine configured");
    g_accel.inited = true;
    return VENDOR_AI_OK;
}

int vendor_ai_uninit(void) {
    static const char *fn = "vendor_ai_uninit";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_AI_UNINIT, NPUSIM_ANY_PARAM, fn, &code)) return code;
    if (!g_accel.inited) return fail(VENDOR_AI_ERR_STATE, fn, "not initialised");
    // Networks still in use are reported with a note and closed, and the call still succeeds.
    for (uint32_t i = 0; i < VENDOR_AI_MAX_NETS; ++i)
        if (g_accel.nets[i].state != State::Free)
            note(fn, "proc_id %u was left %s; closed", i, state_name(g_accel.nets[i].state));
    g_accel = Accel{};
    return VENDOR_AI_OK;
}

// Sets one parameter of a network. The type behind `value` depends on param_id, and each parameter
// has its own states in which it may be set.
int vendor_ai_net_set(uint32_t proc_id, uint32_t param_id, void *value) {
    static const char *fn = "vendor_ai_net_set";
    std::lock_guard<std::mutex> g(lock());
    Net *n = nullptr;
    int r = enter(NPUSIM_CALL_NET_SET, proc_id, param_id, fn, &n);
    if (r) return r;
    // Checked once here because the cases below cast and dereference `value`.
    if (!value)
        return fail(VENDOR_AI_ERR_ARG, fn, "proc_id %u: null value of parameter %#x", proc_id,
                    param_id);
    switch (param_id) {
    case VENDOR_AI_NET_PARAM_CFG_MODEL:
        return set_model(proc_id, *n, static_cast<VENDOR_AI_MEM *>(value), fn);
    case VENDOR_AI_NET_PARAM_CFG_JOB_OPT: {
        if (n->state != State::Free && n->state != State::Configured)
            return wrong_state(fn, proc_id, *n, "closed");
        auto *o = static_cast<VENDOR_AI_NET_CFG_JOB_OPT *>(value);
        // VENDOR_AI_JOB_WAIT_FOREVER is the lowest wait accepted, and priorities run from 0 to
        // 255.
        if ((o->method != VENDOR_AI_JOB_METHOD_LAYER && o->method != VENDOR_AI_JOB_METHOD_WHOLE) ||
            o->wait_ms < VENDOR_AI_JOB_WAIT_FOREVER || o->priority < 0 || o->priority > 255)
            return fail(VENDOR_AI_ERR_VALUE, fn, "proc_id %u: job options {%d, %d, %d}", proc_id,
                        o->method, o->wait_ms, o->priority);
        n->job = *o;
        return VENDOR_AI_OK;
    }
    case VENDOR_AI_NET_PARAM_CFG_BUF_OPT: {
        if (n->state != State::Free && n->state != State::Configured)
            return wrong_state(fn, proc_id, *n, "closed");
        auto *o = static_cast<VENDOR_AI_NET_CFG_BUF_OPT *>(value);
        if (o->method < VENDOR_AI_BUF_METHOD_SHARED || o->method > VENDOR_AI_BUF_METHOD_WORKBUF ||
            o->ddr_id != 0)
            return fail(VENDOR_AI_ERR_VALUE, fn, "proc_id %u: buffer options {%d, %d}", proc_id,
                        o->method, o->ddr_id);
        n->buf = *o;
        return VENDOR_AI_OK;
    }
    case VENDOR_AI_NET_PARAM_CFG_WORKBUF: {
        // Allowed only between open and start, so the buffer cannot change while runs may write to
        // it. A stopped network can be given another one.
        if (n->state != State::Open) return wrong_state(fn, proc_id, *n, "open and not started");
        auto *m = static_cast<VENDOR_AI_MEM *>(value);
        // Layer offsets are added to the buffer's start without further checks, so its size is
        // settled here.
        if (m->size < n->model.work_size)
            return fail(VENDOR_AI_ERR_WORKBUF, fn,
                        "proc_id %u: work buffer of %u bytes, the network needs %u", proc_id,
                        m->size, n->model.work_size);
        MemRef ref;
        if ((r = resolve_mem(fn, proc_id, "work buffer", m->pa, m->va, m->size, &ref))) return r;
        n->work_ref = ref;
        n->work_va = m->va;
        n->has_work = true;
        return VENDOR_AI_OK;
    }
    case VENDOR_AI_NET_PARAM_IN(0):
        return set_input(proc_id, *n, static_cast<VENDOR_AI_BUF *>(value), fn);
    default:
        return fail(VENDOR_AI_ERR_PARAM_ID, fn, "proc_id %u: parameter %#x cannot be set", proc_id,
                    param_id);
    }
}

int vendor_ai_net_get(uint32_t proc_id, uint32_t param_id, void *value) {
    static const char *fn = "vendor_ai_net_get";
    std::lock_guard<std::mutex> g(lock());
    Net *n = nullptr;
    int r = enter(NPUSIM_CALL_NET_GET, proc_id, param_id, fn, &n);
    if (r) return r;
    if (!value)
        return fail(VENDOR_AI_ERR_ARG, fn, "proc_id %u: null value of parameter %#x", proc_id,
                    param_id);
    // A model is enough and the network need not be open, so a caller can ask for sizes and
    // allocate memory first.
    if (n->state == State::Free) return wrong_state(fn, proc_id, *n, "given a model");
    const Model &m = n->model;
    if (param_id == VENDOR_AI_NET_PARAM_INFO) {
        auto *info = static_cast<VENDOR_AI_NET_INFO *>(value);
        memset(info, 0, sizeof *info);
        info->sign = VENDOR_AI_BUF_SIGN;
        info->version = kModelVersion;
        info->model_size = m.file_size;
        info->work_buf_size = m.work_size;
        info->in_width = m.input_width;
        info->in_height = m.input_height;
        info->in_channels = 2;
        info->in_fmt = VENDOR_AI_BUF_FMT_NV12;
        info->in_layer_num = 1;
        info->out_layer_num = static_cast<uint32_t>(m.layers.size());
        // The copy has no terminator; a name shorter than the field is ended by the zeros of the
        // memset above.
        memcpy(info->kernel, m.kernel.c_str(), m.kernel.size());
        return VENDOR_AI_OK;
    }
    if (param_id == VENDOR_AI_NET_PARAM_OUT_PATH_LIST) {
        auto *list = static_cast<int32_t *>(value);
        // No length is passed, so the caller must provide room for out_layer_num entries, as
        // reported by VENDOR_AI_NET_PARAM_INFO.
        for (uint32_t i = 0; i < m.layers.size(); ++i)
            list[i] = static_cast<int32_t>(path_id_of(i));
        return VENDOR_AI_OK;
    }
    if (param_id == VENDOR_AI_NET_PARAM_CFG_WORKBUF) {
        auto *mem = static_cast<VENDOR_AI_MEM *>(value);
        // Answers how much memory the network needs, not which buffer was set; the addresses are 0
        // even after one was given.
        mem->pa = 0;
        mem->va = 0;
        mem->size = m.work_size;
        return VENDOR_AI_OK;
    }
    if (param_id == VENDOR_AI_NET_PARAM_IN(0)) {
        // A template for the caller to complete: signature, format and unpadded size are filled
        // in, while the addresses stay 0.
        auto *b = static_cast<VENDOR_AI_BUF *>(value);
        memset(b, 0, sizeof *b);
        b->sign = VENDOR_AI_BUF_SIGN;
        b->fmt = VENDOR_AI_BUF_FMT_NV12;
        b->width = m.input_width;
        b->height = m.input_height;
        b->channels = 2;
        b->batch = 1;
        b->line_ofs = m.input_width;
        b->size = m.input_bytes();
        return VENDOR_AI_OK;
    }
    // The upper half of the id selects the output parameters and the lower half is the layer
    // index, so a low half of 2 means the third layer.
    if ((param_id & 0xFFFF0000u) == VENDOR_AI_NET_PARAM_OUT(0)) {
        uint32_t i = param_id & 0xFFFFu;
        if (i >= m.layers.size())
            return fail(VENDOR_AI_ERR_PARAM_ID, fn,
                        "proc_id %u: no output layer with path %u (%zu layers)", proc_id, i,
                        m.layers.size());
        if (!n->has_work)
            return fail(VENDOR_AI_ERR_WORKBUF, fn,
                        "proc_id %u: output layers lie in the work buffer, none is set", proc_id);
        fill_out_record(*n, i, static_cast<VENDOR_AI_BUF *>(value));
        return VENDOR_AI_OK;
    }
    return fail(VENDOR_AI_ERR_PARAM_ID, fn, "proc_id %u: parameter %#x cannot be read", proc_id,
                param_id);
}

int vendor_ai_net_open(uint32_t proc_id) {
    static const char *fn = "vendor_ai_net_open";
    std::lock_guard<std::mutex> g(lock());
    Net *n = nullptr;
    int r = enter(NPUSIM_CALL_NET_OPEN, proc_id, NPUSIM_ANY_PARAM, fn, &n);
    if (r) return r;
    if (n->state != State::Configured)
        return wrong_state(fn, proc_id, *n, "given a model and not open");
    if (!mem_alive(n->model_ref.uid))
        return fail(VENDOR_AI_ERR_MEM, fn, "proc_id %u: model memory was released", proc_id);
    if (!n->model.kernel.empty()) {
        auto k = g_kernels.find(n->model.kernel);
        if (k == g_kernels.end())
            return fail(VENDOR_AI_ERR_KERNEL, fn, "proc_id %u: kernel \"%s\" is not registered",
                        proc_id, n->model.kernel.c_str());
        // The kernel is copied at open, so registering another one or removing the name affects a
        // network only when it is next opened.
        n->kernel = k->second;
    }
    n->state = State::Open;
    return VENDOR_AI_OK;
}

int vendor_ai_net_start(uint32_t proc_id) {
    static const char *fn = "vendor_ai_net_start";
    std::lock_guard<std::mutex> g(lock());
    Net *n = nullptr;
    int r = enter(NPUSIM_CALL_NET_START, proc_id, NPUSIM_ANY_PARAM, fn, &n);
    if (r) return r;
    if (n->state != State::Open) return wrong_state(fn, proc_id, *n, "open");
    // The buffer may have been set and since released, so both conditions are tested.
    if (!n->has_work || !mem_alive(n->work_ref.uid))
        return fail(VENDOR_AI_ERR_WORKBUF, fn, "proc_id %u: no work buffer", proc_id);
    n->state = State::Started;
    return VENDOR_AI_OK;
}

// Runs the current input synchronously; the outputs are in the work buffer on return. The input
// stays set, so calling again processes whatever its memory then holds.
int vendor_ai_net_proc(uint32_t proc_id) {
    static const char *fn = "vendor_ai_net_proc";
    std::lock_guard<std::mutex> g(lock());
    Net *n = nullptr;
    int r = enter(NPUSIM_CALL_NET_PROC, proc_id, NPUSIM_ANY_PARAM, fn, &n);
    if (r) return r;
    if (n->state != State::Started) return wrong_state(fn, proc_id, *n, "started");
    if (!n->has_input) return fail(VENDOR_AI_ERR_STATE, fn, "proc_id %u: no input set", proc_id);
    if ((r = run(proc_id, *n, fn))) return r;
    // Reached only after success, so a failed run does not advance the time in the output records.
    ++n->runs;
    return VENDOR_AI_OK;
}

int vendor_ai_net_stop(uint32_t proc_id) {
    static const char *fn = "vendor_ai_net_stop";
    std::lock_guard<std::mutex> g(lock());
    Net *n = nullptr;
    int r = enter(NPUSIM_CALL_NET_STOP, proc_id, NPUSIM_ANY_PARAM, fn, &n);
    if (r) return r;
    if (n->state != State::Started) return wrong_state(fn, proc_id, *n, "started");
    // The work buffer, the kernel and the run count survive a stop, so start can follow without
    // setting the buffer again.
    n->state = State::Open;
    n->has_input = false;
    return VENDOR_AI_OK;
}

int vendor_ai_net_close(uint32_t proc_id) {
    static const char *fn = "vendor_ai_net_close";
    std::lock_guard<std::mutex> g(lock());
    Net *n = nullptr;
    int r = enter(NPUSIM_CALL_NET_CLOSE, proc_id, NPUSIM_ANY_PARAM, fn, &n);
    if (r) return r;
    // A started network must be stopped first. One that has a model but was never opened can be
    // closed too, which frees its id.
    if (n->state != State::Open && n->state != State::Configured)
        return wrong_state(fn, proc_id, *n, "open and stopped");
    *n = Net{};
    return VENDOR_AI_OK;
}

// Registers or replaces a kernel; a null `fn` removes the name, and removing an unknown name still
// succeeds. `user` is stored as a bare pointer and must stay valid while networks can run the
// kernel.
int npusim_register_kernel(const char *name, npusim_kernel_fn fn, void *user) {
    if (!name || !name[0] || strlen(name) > 31) return NPUSIM_ERR_ARG;
    std::lock_guard<std::mutex> g(lock());
    if (fn)
        g_kernels[name] = Kernel{fn, user};
    else
        g_kernels.erase(name);
    return NPUSIM_OK;
}

unsigned npusim_nets_open(void) {
    std::lock_guard<std::mutex> g(lock());
    unsigned k = 0;
    // Counts ids that are not free, so one that has a model but was never opened is included.
    for (const Net &n : g_accel.nets) k += n.state != State::Free;
    return k;
}

}  // extern "C"
#pragma GCC visibility pop
