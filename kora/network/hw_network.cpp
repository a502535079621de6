// Execution of networks on the accelerator: network slots, model and work
// memory, the shared input buffer and the forward pass.  Worker thread
// only, without locks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kora/core/guard.h"
#include "kora/core/log.h"
#include "kora/network/model_root.h"
#include "kora/network/net_table.h"
#include "kora/network/network.h"
#include "kora/network/platform.h"
#include "kora/network/post.h"
#include "kora/network/runtime.h"

// Runs networks through the vendor library. hw_network_ctx_init starts it; hw_network_load takes a
// processing id, puts the model file into a pool block, opens and starts the network and sizes its
// output buffers from the platform's layer records; hw_network_forward hands over an input, runs
// the pass and calls post_forward. The slots, the descriptors, the mask of taken ids and one input
// buffer for all networks live in net_runtime(). The descriptor must be read before its network is
// loaded, since input size and network type come from it.
static_assert(sizeof(KORA_AI_BUF) == 84, "platform buffer record is 84 bytes");
// These records are passed straight to vendor_ai_net_get and vendor_ai_net_set, so a shifted field
// would be misread without an error; the build stops instead.
static_assert(offsetof(KORA_AI_BUF, pa) == 12 && offsetof(KORA_AI_BUF, va) == 16 &&
                  offsetof(KORA_AI_BUF, size) == 20 && offsetof(KORA_AI_BUF, fmt) == 24 &&
                  offsetof(KORA_AI_BUF, width) == 28 && offsetof(KORA_AI_BUF, batch) == 40 &&
                  offsetof(KORA_AI_BUF, line_ofs) == 52,
              "platform buffer record layout");

namespace {

constexpr uint32_t kParamModel = VENDOR_AI_NET_PARAM_CFG_MODEL;
constexpr uint32_t kParamJobOpt = VENDOR_AI_NET_PARAM_CFG_JOB_OPT;
constexpr uint32_t kParamBufOpt = VENDOR_AI_NET_PARAM_CFG_BUF_OPT;
constexpr uint32_t kParamInfo = VENDOR_AI_NET_PARAM_INFO;
constexpr uint32_t kParamOutPathList = VENDOR_AI_NET_PARAM_OUT_PATH_LIST;
constexpr uint32_t kParamWorkBuf = VENDOR_AI_NET_PARAM_CFG_WORKBUF;
constexpr uint32_t kParamInput0 = VENDOR_AI_NET_PARAM_IN(0);
constexpr uint32_t kParamOutput = VENDOR_AI_NET_PARAM_OUT(0);
// The output base must have its low 16 bits clear, because network_get_ai_outlayer_by_path_id adds
// a path id there.
static_assert(kParamModel == 1 && kParamJobOpt == 4 && kParamBufOpt == 5 && kParamInfo == 20 &&
                  kParamOutPathList == 22 && kParamWorkBuf == 41 && kParamInput0 == 0x90000000u &&
                  kParamOutput == 0xA0000000u,
              "platform parameter ids");
static_assert(sizeof(KORA_AI_BUF) == sizeof(VENDOR_AI_BUF), "our view of the buffer record");

constexpr uint32_t kBufSign = VENDOR_AI_BUF_SIGN;
constexpr uint32_t kInputFmt = VENDOR_AI_BUF_FMT_NV12;
constexpr int kModelPool = HD_COMMON_MEM_POOL_MODEL;
constexpr size_t kNetSpecBytes = YOLO_MAX_CANDIDATES * sizeof(YOLO_BOX);

using kora::net_runtime;
namespace net = kora::net;

// The record has four bytes for va, so the low 32 bits are kept; the address survives only where
// it fits them.
uint32_t va32(const void *p) { return (uint32_t)(uintptr_t)p; }

// A blk of -1, not 0, means that no pool block is held. model_hdal_mem_release skips it, so
// releasing the same record again does nothing.
const KORA_NET_MEM kReleasedMem = {0, nullptr, 0, -1};

// An id that is not in the table counts as having a block of its own.
net::Block block_of(unsigned id) {
    const net::Entry *e = net::find(id);
    return e ? e->block : net::Block::kOwn;
}

// Largest model file of the networks sharing `block` (in id order), a
// missing file counting -1: -1 only when none of them exists.
int max_model_size(net::Block block) {
    int best = -1;
    for (const net::Entry &e : net::kTable) {
        if (e.block != block) continue;
        // Sizes are taken from the files at every load. With sizes -1, 300 and 500 the result is
        // 500.
        int s = e.path ? _getsize_model(e.path) : -1;
        if (s > best) best = s;
    }
    return best;
}

// Decides whether the shared input buffer may go, so a slot being unloaded must have its
// load_status cleared first.
bool any_loaded() {
    for (const auto &n : net_runtime().nets)
        if (n.load_status) return true;
    return false;
}

// Releases the memory and the platform network of a load that failed after
// the network was opened; the slot's host buffers follow in
// hw_network_unload.
void undo_open(KORA_HW_NET *net, bool started) {
    // Only a network that was started is stopped, and it is stopped before it is closed.
    if (started) vendor_ai_net_stop(net->proc_id);
    network_close(net);
}

// The model record's size becomes the file's bytes once the file is read
// (the platform is told that size), but the block was mapped with binsize
// bytes, and the mapping is removed with the size it was made with.
void release_model_mem(KORA_HW_NET *net) {
    if (net->model_mem.va) net->model_mem.size = (uint32_t)net->binsize;
    model_hdal_mem_release(&net->model_mem);
}

// Expects load_status to be 0 already: hw_network_unload then frees just the host buffers, and
// does not stop and close the network a second time. Returns -1 so that callers can return it
// directly.
int load_fail(unsigned id, bool started) {
    undo_open(&net_runtime().nets[id], started);
    hw_network_unload(id);
    return -1;
}

}  // namespace

extern "C" {

// The lowest clear bit is the id: mask 0x5 gives 1. KORA_NET_PROC_MAX means that all are taken.
unsigned get_valid_proc_id(uint32_t mask) {
    for (unsigned k = 0; k < KORA_NET_PROC_MAX; k++)
        if (!(mask & (1u << k))) return k;
    return KORA_NET_PROC_MAX;
}

// --- Memory helpers ---

int hdal_mem_alloc(KORA_NET_MEM *m, const char *name, unsigned size) {
    // The record is written only on success. Its blk stays -1 because this memory is freed by its
    // addresses, through hdal_mem_free, and not as a pool block.
    uint32_t pa = 0;
    void *va = nullptr;
    int ret = hd_common_mem_alloc(name, &pa, &va, size, 0);
    if (ret != 0) {
        KORA_LOGI("hd_common_mem_alloc fail!!!ret is %d", ret);
        return ret;
    }
    *m = KORA_NET_MEM{pa, (uint8_t *)va, size, -1};
    return 0;
}

int hdal_mem_free(KORA_NET_MEM *m) {
    int ret = hd_common_mem_free(m->pa, m->va);
    // When the free fails the record still names the memory.
    if (ret == 0) *m = kReleasedMem;
    return ret;
}

// The caller puts the wanted size into buf->size; on failure the buffer record is left as it was.
int kora_alloc_buffer(KORA_BUFFER *buf) {
    KORA_NET_MEM m = kReleasedMem;
    if (hdal_mem_alloc(&m, "ai_in_buf", buf->size) != 0) {
        printf("alloc ai_in_buf fail\r\n");
        return -19;
    }
    if (!m.va) {
        KORA_LOGE("kora malloc failed.");
        return -1;
    }
    buf->va = m.va;
    buf->pa = m.pa;
    buf->size = m.size;
    return 0;
}

// Leaves the record as it is, so the caller must reset it or it will keep pointing at freed
// memory. A buffer without a physical address did not come from hdal_mem_alloc and is not freed
// here.
void kora_free_buffer(KORA_BUFFER *buf) {
    if (!buf || !buf->va || buf->size == 0) return;
    if (buf->pa) {
        KORA_NET_MEM m = {(uint32_t)buf->pa, buf->va, buf->size, -1};
        hdal_mem_free(&m);
    }
}

int kora_flush_cache(void *va, unsigned size) { return hd_common_mem_flush_cache(va, size); }

// Takes a block from the pool, asks for its physical address and maps it. A failing step gives the
// block back, and *m is written only when all three have worked.
int model_hdal_mem_get(KORA_NET_MEM *m, unsigned size, int region) {
    int blk = hd_common_mem_get_block(kModelPool + region, size, 0);
    if (blk == -1) {
        KORA_LOGE("hd_common_mem_get_block fail");
        return -10;
    }
    uint32_t pa = hd_common_mem_blk2pa(blk);
    if (pa == 0) {
        KORA_LOGE("not get buffer, pa=%08x", pa);
        hd_common_mem_release_block(blk);
        return -51;
    }
    void *va = hd_common_mem_mmap(0, pa, size);
    if (!va) {
        int ret = hd_common_mem_munmap(nullptr, size);
        hd_common_mem_release_block(blk);
        if (ret != 0) {
            KORA_LOGE("mem unmap fail");
            return ret;
        }
        KORA_LOGE("mem map fail");
        return -1;
    }
    *m = KORA_NET_MEM{pa, (uint8_t *)va, size, blk};
    return 0;
}

// Unmaps first, then returns the block. If either step fails the record is not reset, and m->size
// must be the size that was mapped.
int model_hdal_mem_release(KORA_NET_MEM *m) {
    if (m->va) {
        int ret = hd_common_mem_munmap(m->va, m->size);
        if (ret != 0) {
            KORA_LOGE("mem_uninit : (g_mem.va)hd_common_mem_munmap fail.");
            return ret;
        }
    }
    if (m->blk != -1) {
        int ret = hd_common_mem_release_block(m->blk);
        if (ret != 0) {
            KORA_LOGE("mem_uninit : (g_mem.pa)hd_common_mem_release_block fail.");
            return ret;
        }
    }
    *m = kReleasedMem;
    return 0;
}

int _getsize_model(const char *path) {
    FILE *f = kora_fopen_device(path, "rb");
    if (!f) {
        KORA_LOGE("get bin(%s) size fail%s", path, KoraHostNote(path).c_str());
        return -1;
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    fclose(f);
    // The result is an int, so larger files count as failures. An empty file gives 0, which
    // hw_network_load refuses as well.
    return size < 0 || size > 0x7FFFFFFF ? -1 : (int)size;
}

// On entry m->size is the capacity of the block, on success it becomes the length of the file. The
// return value is that length, or -1.
int load_bin_file_to_mem(const char *path, KORA_NET_MEM *m) {
    FILE *f = kora_fopen_device(path, "rb");
    if (!f) {
        KORA_LOGE("cannot read %s%s", path, KoraHostNote(path).c_str());
        return -1;
    }
    // Closes the file on each of the returns below.
    kora::ScopeGuard close_file([f] { fclose(f); });
    long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    if (size < 0) {
        KORA_LOGE("getting %s size failed%s", path, KoraHostNote(path).c_str());
        return (int)size;
    }
    if ((unsigned long)size > m->size) {
        // The file changed since the block was sized for it: reading it
        // whole would run past the block.
        KORA_LOGE("bin(%s) of %ld bytes exceeds its %u-byte block%s", path, size, m->size,
                  KoraHostNote(path).c_str());
        return -1;
    }
    // Measuring the size left the position at the end of the file.
    rewind(f);
    if (fread(m->va, 1, (size_t)size, f) < (size_t)size) {
        KORA_LOGE("read size < %ld", size);
        return -1;
    }
    // With a 300-byte file in a 500-byte shared block the platform is told 300, while the mapping
    // still has 500; release_model_mem puts the latter back before unmapping.
    m->size = (uint32_t)size;
    return (int)size;
}

// --- Network helpers ---

int network_alloc_io_buf(KORA_HW_NET *net) {
    // The same parameter is used both ways: read, it tells how much work memory the network needs;
    // written, it hands over the buffer. network_open comes here only once the platform has opened
    // the network. On failure, network_close returns what was allocated.
    VENDOR_AI_MEM wb = {0, 0, 0};
    if (vendor_ai_net_get(net->proc_id, kParamWorkBuf, &wb) != 0) {
        KORA_LOGE("proc_id(%lu) get VENDOR_AI_NET_PARAM_CFG_WORKBUF fail",
                  (unsigned long)net->proc_id);
        return -19;
    }
    if (hdal_mem_alloc(&net->io_mem, "ai_io_buf", wb.size) != 0) {
        KORA_LOGE("proc_id(%lu) alloc ai_io_buf fail", (unsigned long)net->proc_id);
        return -19;
    }
    wb = VENDOR_AI_MEM{net->io_mem.pa, (uintptr_t)net->io_mem.va, net->io_mem.size};
    if (vendor_ai_net_set(net->proc_id, kParamWorkBuf, &wb) != 0) {
        KORA_LOGE("proc_id(%lu) set VENDOR_AI_NET_PARAM_CFG_WORKBUF fail",
                  (unsigned long)net->proc_id);
        return -19;
    }
    KORA_LOGI("alloc_io_buf: work buf, pa = %#lx, va = %#lx, size = %lu", (unsigned long)wb.pa,
              (unsigned long)wb.va, (unsigned long)wb.size);
    return 0;
}

int network_free_io_buf(KORA_HW_NET *net) {
    // A successful free resets the record, so a second call finds nothing to do.
    if (net->io_mem.pa && net->io_mem.va) hdal_mem_free(&net->io_mem);
    return 0;
}

// Needs path, binsize, proc_id and the three options already set in the slot, as hw_network_load
// does. On failure the model block and the work buffer have been given back.
int network_open(KORA_HW_NET *net) {
    if (net->path[0] == '\0') {
        KORA_LOGE("proc_id(%u) model is null", net->proc_id);
        return -1;
    }
    KORA_LOGI("p_net->binsize is %d", net->binsize);
    if (model_hdal_mem_get(&net->model_mem, (unsigned)net->binsize, 0) != 0) return -1;
    int got = load_bin_file_to_mem(net->path, &net->model_mem);
    // Zero is an empty file, and no more usable as a model than a failed read.
    if (got == 0 || got == -1) {
        KORA_LOGE("proc_id(%u) model load fail: %s%s", net->proc_id, net->path,
                  KoraHostNote(net->path).c_str());
        release_model_mem(net);
        return -1;
    }
    // Every failure from here on returns the model memory and, once the
    // platform holds the model, closes the network, so that failing loads
    // leak neither memory nor processing ids.
    VENDOR_AI_MEM model = {net->model_mem.pa, (uintptr_t)net->model_mem.va, net->model_mem.size};
    int ret = vendor_ai_net_set(net->proc_id, kParamModel, &model);
    KORA_LOGI("model mem is: %lu", (unsigned long)net->model_mem.size);
    if (ret != 0) {
        KORA_LOGI("vendor_ai_net_set model fail!!!");
        release_model_mem(net);
        return ret;
    }
    VENDOR_AI_NET_CFG_BUF_OPT buf_opt = {net->buf_method, 0};
    VENDOR_AI_NET_CFG_JOB_OPT job_opt = {net->job_method, net->job_wait_ms, 255};
    // The first step that fails ends the chain with its code in ret. Both options are set before
    // the open, the work buffer is attached after it.
    if ((ret = vendor_ai_net_set(net->proc_id, kParamBufOpt, &buf_opt)) != 0)
        KORA_LOGI("vendor_ai_net_set buf opt fail!!!");
    else if ((ret = vendor_ai_net_set(net->proc_id, kParamJobOpt, &job_opt)) != 0)
        KORA_LOGI("vendor_ai_net_set job opt fail!!!");
    else if ((ret = vendor_ai_net_open(net->proc_id)) != 0)
        KORA_LOGI("vendor_ai_net_open fail!!!ret is %d", ret);
    else
        ret = network_alloc_io_buf(net);
    // The result of the close is dropped, so that the caller sees the error that caused it.
    if (ret != 0) network_close(net);
    return ret;
}

int network_close(KORA_HW_NET *net) {
    network_free_io_buf(net);
    int ret = vendor_ai_net_close(net->proc_id);
    // The platform was given the address of the model, so the block goes back only after the
    // close. It is released even when the close fails.
    release_model_mem(net);
    return ret;
}

int input_open(KORA_HW_NET *net, KORA_BUFFER *in) {
    // The accelerator reads memory, not the processor's cache, so pixels just written must be
    // flushed before their address is handed over.
    int ret = kora_flush_cache(in->va, in->size);
    if (ret != 0) {
        KORA_LOGI("hd_common_mem_flush_cache fail, ret is %d", ret);
        return ret;
    }
    // Only the addresses change from pass to pass; format, geometry and size were set at load. The
    // record holds 32 bits, which is why hw_network_forward refuses higher physical addresses.
    net->in_ai_buf.pa = (uint32_t)in->pa;
    net->in_ai_buf.va = va32(in->va);
    return 0;
}

int input_close(KORA_HW_NET *net) {
    if (net->in_ai_buf.pa && net->in_ai_buf.va) {
        KORA_NET_MEM m = {net->in_ai_buf.pa, (uint8_t *)(uintptr_t)net->in_ai_buf.va,
                          net->in_ai_buf.size, -1};
        hdal_mem_free(&m);
    }
    return 0;
}

// Both records are discarded: the call just logs whether they can be read, and hw_network_load
// ignores its result.
int network_get_ai_inputlayer_info(unsigned proc_id) {
    KORA_AI_BUF in = {}, out = {};
    int ret = vendor_ai_net_get(proc_id, kParamInput0, &in);
    if (ret != 0) {
        KORA_LOGE("proc_id(%u) get layer0 inbuf fail !!", proc_id);
        return ret;
    }
    ret = vendor_ai_net_get(proc_id, kParamOutput, &out);
    if (ret != 0) {
        KORA_LOGE("proc_id(%u) get layer0 outbuf fail !!", proc_id);
        return ret;
    }
    return 0;
}

int network_get_ai_outlayer_list(unsigned proc_id, int *count, int *path_list) {
    VENDOR_AI_NET_INFO info = {};
    int ret = vendor_ai_net_get(proc_id, kParamInfo, &info);
    if (ret != 0) {
        KORA_LOGE("proc_id(%lu) get info fail !!", (unsigned long)proc_id);
        return ret;
    }
    // *count is the capacity of path_list on entry and the platform's layer number on return, so
    // it has to be saved before it is overwritten. When there are too many layers the list is not
    // written, but *count still tells how many there are.
    int capacity = *count;
    int n = (int)info.out_layer_num;
    *count = n;
    // The platform writes one path id per layer into the list.
    if (n < 0 || n > capacity) {
        KORA_LOGE("proc_id(%u) has %d output layers, more than %d.", proc_id, n, capacity);
        return -1;
    }
    ret = vendor_ai_net_get(proc_id, kParamOutPathList, path_list);
    if (ret != 0) {
        KORA_LOGE("proc_id(%u) get outlayer_path_list fail !!", proc_id);
        return ret;
    }
    return 0;
}

int network_get_ai_outlayer_by_path_id(unsigned proc_id, unsigned path_id, KORA_AI_BUF *record) {
    // Only the low 16 bits of the path id are used: 0x10003 asks for parameter 0xA0000003.
    int ret = vendor_ai_net_get(proc_id, kParamOutput + (path_id & 0xFFFF), record);
    if (ret != 0) KORA_LOGE("proc_id(%u) get AI_OUTBUF fail !!", proc_id);
    return ret;
}

// --- Accelerator layer ---

int hw_network_ctx_init(void) {
    kora::NetRuntime &rt = net_runtime();
    // A second call must not reach the memset below, which would wipe the records of loaded
    // networks.
    if (rt.inited) return 0;
    memset(rt.nets, 0, sizeof rt.nets);
    rt.input = KORA_BUFFER{};
    // Both settings are made before vendor_ai_init.
    vendor_ai_cfg_set(0, vendor_ai_cpu1_get_engine());
    uint32_t zero = 0;
    vendor_ai_cfg_set(1, &zero);
    int ret = vendor_ai_init();
    if (ret != 0) {
        KORA_LOGE("vendor_ai_init fail=%d", ret);
        int u = vendor_ai_uninit();
        if (u != 0) KORA_LOGI("vendor_ai_uninit fail=%d", u);
        return -1;
    }
    // Set only after a successful start, so a failed one can be tried again.
    rt.inited = true;
    rt.proc_mask = 0;
    return 0;
}

void hw_network_ctx_deinit(void) {
    kora::NetRuntime &rt = net_runtime();
    if (!rt.inited) return;
    // Must come before vendor_ai_uninit and while inited is still true: hw_network_unload calls
    // the platform and refuses to work without the context. Unloading the last network also frees
    // the shared input buffer.
    for (unsigned id = 0; id < KORA_NET_NUM; id++)
        if (rt.nets[id].load_status) hw_network_unload(id);
    int ret = vendor_ai_uninit();
    if (ret != 0) KORA_LOGE("vendor_ai_uninit fail=%d", ret);
    rt.inited = false;
    rt.proc_mask = 0;
}

int hw_network_load(unsigned id) {
    kora::NetRuntime &rt = net_runtime();
    // The id is only chosen here; its bit is set in proc_mask at the very end, so failure paths
    // have no id to give back.
    unsigned k = get_valid_proc_id(rt.proc_mask);
    if (k == KORA_NET_PROC_MAX) {
        KORA_LOGE("load netwoid %u exceed max number of network (%u).", id, KORA_NET_PROC_MAX);
        return -1;
    }
    if (id >= KORA_NET_NUM) {
        KORA_LOGE("invalid network id.");
        return -1;
    }
    if (!rt.inited) {
        KORA_LOGE("network ctx not inited.");
        return -1;
    }
    KORA_HW_NET *net = &rt.nets[id];
    if (net->load_status == 1) {
        KORA_LOGI("network %u is already loaded.", id);
        return 0;
    }
    net->proc_id = k;
    const char *path = net::model_path(id);
    if (!path) KORA_LOGE("network %u has no model file.", id);
    const net::Block block = block_of(id);
    // Members of a group all ask for a block as large as the group's largest file: with files of
    // 300 and 500 bytes both take 500, so a block one returns is big enough for any other.
    if (block == net::Block::kDetectors) {
        net->binsize = max_model_size(block);
        if (net->binsize == -1) {
            KORA_LOGE("max_blk_size = -1");
            return -1;
        }
        KORA_LOGE("**************** max_blk_size:%d *****************", net->binsize);
    } else if (block == net::Block::kHeads) {
        net->binsize = max_model_size(block);
        if (net->binsize == -1) {
            KORA_LOGE("head model max_blk_size = -1");
            return -1;
        }
        KORA_LOGI("********* head model max_blk_size:%d *********", net->binsize);
    } else {
        net->binsize = path ? _getsize_model(path) : -1;
    }
    // A group can have a valid size although this network has no file. The path is then empty, and
    // network_open refuses it.
    snprintf(net->path, sizeof net->path, "%s", path ? path : "");
    net->job_method = 1;
    net->job_wait_ms = 0;
    net->buf_method = 3;
    // Covers a missing file, -1, and an empty one, 0.
    if (net->binsize < 1) {
        KORA_LOGE("load model failed.\n");
        return -1;
    }
    if (network_open(net) != 0) {
        // network_open has already returned what it took.
        KORA_LOGE("open model failed.\n");
        // load_status is still 0, so this frees host buffers only.
        hw_network_unload(id);
        return -1;
    }
    int ret = vendor_ai_net_start(net->proc_id);
    if (ret != 0) {
        KORA_LOGE("vendor_ai_net_start failed. error: %d\n", ret);
        // The network is open but not started, so it is closed without a stop.
        return load_fail(id, false);
    }

    net->load_status = 1;
    KORA_NET_DESC *desc = &rt.desc[id];
    network_get_ai_inputlayer_info(net->proc_id);
    const uint32_t w = desc->input_width, h = desc->input_height;
    net->in_ai_buf = KORA_AI_BUF{};
    net->in_ai_buf.sign = kBufSign;
    net->in_ai_buf.fmt = kInputFmt;
    net->in_ai_buf.width = w;
    net->in_ai_buf.height = h;
    net->in_ai_buf.channel = 2;
    net->in_ai_buf.line_ofs = w;
    // NV12 has a full plane of luma and half as many bytes of chroma: 416 x 416 gives 173056 * 3 /
    // 2 = 259584 bytes.
    net->in_ai_buf.size = w * h * 3 / 2;
    net->in_size = KORA_IMG_SIZE{w, w, h};
    // The least input hw_network_forward accepts, and the size hw_network_get_input hands out. It
    // is 0 when the descriptor was not loaded.
    net->in_len = w * h * 3 / 2;

    // Until it is complete the network does not count as loaded: a failure
    // below stops and closes it as well.
    auto fail = [&](const char *msg, int i) {
        // A negative i selects the given message; otherwise i is the layer whose buffer could not
        // be allocated.
        if (i < 0)
            KORA_LOGE_TAG("hw_network_load", "%s", msg);
        else
            KORA_LOGE_TAG("hw_network_load", "malloc network->conf_loc_layer_float[%d] failed.", i);
        // Must be cleared before load_fail, or hw_network_unload would stop and close a network
        // that load_fail has already closed.
        net->load_status = 0;
        return load_fail(id, true);
    };
    int list[KORA_NET_OUT_MAX] = {};
    int count = KORA_NET_OUT_MAX;
    if (desc->type == KORA_NET_YOLOV5 || desc->type == KORA_NET_YOLOV6) {
        // Not null for these types: load_desc either stores type and spec together or clears both.
        YOLO_DESC_PARAM *spec = desc->spec;
        // The descriptor decides how many layers are decoded, 0 to 3, not the platform. Set before
        // the allocations because hw_network_unload frees that many float buffers.
        net->out_num = spec->yolo->bottom_num;
        if (network_get_ai_outlayer_list(net->proc_id, &count, list) != 0) {
            net->load_status = 0;
            return load_fail(id, true);
        }
        for (int i = 0; i < net->out_num; i++) {
            // Layers the platform does not report get path id 0, and those beyond out_num are
            // ignored.
            spec->outlayer_path_list[i] = i < count ? list[i] : 0;
            net->outlayer_path_list[i] = spec->outlayer_path_list[i];
        }
        // At least one element, so that a null result means failure even with no layers.
        size_t n = net->out_num > 0 ? (size_t)net->out_num : 1;
        net->layer_buffer = (KORA_AI_BUF *)calloc(n, sizeof(KORA_AI_BUF));
        if (!net->layer_buffer) return fail("malloc network->layer_buffer failed.", -1);
        // Zeroed, so that when the buffer of layer 1 fails, the pointers from there on are null
        // and unloading can free the whole list.
        net->conf_loc_layer_float = (float **)calloc(n, sizeof(float *));
        if (!net->conf_loc_layer_float)
            return fail("malloc network->conf_loc_layer_float failed.", -1);
        for (int i = 0; i < net->out_num; i++) {
            KORA_AI_BUF &rec = net->layer_buffer[i];
            network_get_ai_outlayer_by_path_id(net->proc_id, (unsigned)net->outlayer_path_list[i],
                                               &rec);
            // One float per element of the layer: 13 x 13 x 255 with batch 1 gives 43095.
            size_t elems = (size_t)rec.width * rec.height * rec.channel * rec.batch;
            net->conf_loc_layer_float[i] = (float *)calloc(elems ? elems : 1, sizeof(float));
            if (!net->conf_loc_layer_float[i]) return fail(nullptr, i);
        }
        net->net_spec = (uint8_t *)calloc(1, kNetSpecBytes);
        if (!net->net_spec) return fail("malloc network->net_spec failed.", -1);
    } else {
        // For the other types the platform's own list and count are used as they come, and
        // conf_loc_layer_float and net_spec stay null.
        if (network_get_ai_outlayer_list(net->proc_id, &count, net->outlayer_path_list) != 0) {
            net->load_status = 0;
            return load_fail(id, true);
        }
        net->out_num = count;
        net->layer_buffer =
            (KORA_AI_BUF *)calloc(count > 0 ? (size_t)count : 1, sizeof(KORA_AI_BUF));
        if (!net->layer_buffer) return fail("malloc network->layer_buffer failed.", -1);
        for (int i = 0; i < count; i++)
            network_get_ai_outlayer_by_path_id(net->proc_id, (unsigned)net->outlayer_path_list[i],
                                               &net->layer_buffer[i]);
    }
    KORA_LOGE("************* load network %d success", (int)id);
    // From here on the id counts as taken, until hw_network_unload clears its bit.
    rt.proc_mask |= 1u << net->proc_id;
    return 0;
}

// Works in two halves: the host buffers are freed whatever the state, the platform side only for a
// loaded network. That lets failed loads use it too, and unloading a network that is not loaded
// returns 0.
int hw_network_unload(unsigned id) {
    if (id >= KORA_NET_NUM) {
        KORA_LOGI("invalid net id %u", id);
        return -1;
    }
    kora::NetRuntime &rt = net_runtime();
    if (!rt.inited) {
        KORA_LOGE("network ctx not inited.");
        return -1;
    }
    KORA_HW_NET *net = &rt.nets[id];
    free(net->layer_buffer);
    net->layer_buffer = nullptr;
    if (net->conf_loc_layer_float) {
        // Uses the out_num of the load that allocated the list; null entries are harmless to free.
        for (int i = 0; i < net->out_num; i++) free(net->conf_loc_layer_float[i]);
        free(net->conf_loc_layer_float);
        net->conf_loc_layer_float = nullptr;
    }
    free(net->net_spec);
    net->net_spec = nullptr;
    if (net->load_status) {
        KORA_LOGI("hw_network_unload id = %d", (int)id);
        // Failures of stop and close are only logged; the slot and its id are given up all the
        // same.
        if (vendor_ai_net_stop(net->proc_id) != 0)
            KORA_LOGE("proc_id(%u) nn stop fail !!", net->proc_id);
        if (network_close(net) != 0) KORA_LOGE("proc_id(%u) nn close fail !!", net->proc_id);
        rt.proc_mask &= ~(1u << net->proc_id);
        // Must precede any_loaded, which would otherwise still count this network and keep the
        // input buffer.
        net->load_status = 0;
        KORA_LOGE("************* unload network %d success", (int)id);
        if (!any_loaded()) {
            KORA_LOGI("free network input buffer of size %u.", rt.input.size);
            // Buffers handed out by hw_network_get_input become invalid here. The record is reset
            // afterwards, so the next request allocates afresh.
            kora_free_buffer(&rt.input);
            rt.input = KORA_BUFFER{};
        }
    }
    return 0;
}

int hw_network_get_load_status(unsigned id) {
    if (id >= KORA_NET_NUM) {
        KORA_LOGE("invalid net id.");
        // An invalid id reads as not loaded.
        return 0;
    }
    return net_runtime().nets[id].load_status;
}

namespace {
// Shared checks of the two input queries.
KORA_HW_NET *loaded_net(unsigned id, const void *out, const char *tag) {
    kora::NetRuntime &rt = net_runtime();
    if (!rt.inited) {
        KORA_LOGE_TAG(tag, "network ctx not inited.");
        return nullptr;
    }
    if (id >= KORA_NET_NUM || !out) {
        KORA_LOGE_TAG(tag, "invalid args.");
        return nullptr;
    }
    if (rt.nets[id].load_status != 1) {
        KORA_LOGE_TAG(tag, "network %u not load.", id);
        return nullptr;
    }
    return &rt.nets[id];
}
}  // namespace

int hw_network_get_input_desc(unsigned id, KORA_IMG_SIZE *out) {
    KORA_HW_NET *net = loaded_net(id, out, __func__);
    if (!net) return -1;
    *out = net->in_size;
    return 0;
}

// Hands out the one input buffer shared by all networks, so preparing input for one overwrites
// that of another. It grows but does not shrink: after 259584 bytes for 416 x 416, a 640 x 640
// network needs 614400 and the buffer is replaced, which invalidates earlier pointers. The size
// returned is what this network needs, not the capacity.
int hw_network_get_input(unsigned id, KORA_BUFFER *out) {
    KORA_HW_NET *net = loaded_net(id, out, __func__);
    if (!net) return -1;
    KORA_BUFFER &shared = net_runtime().input;
    if (shared.size < net->in_len) {
        kora_free_buffer(&shared);
        shared = KORA_BUFFER{};
        shared.size = net->in_len;
        if (kora_alloc_buffer(&shared) != 0) {
            // Puts the size back to 0, so that the next call does not take the failed request for
            // an existing buffer.
            shared = KORA_BUFFER{};
            KORA_LOGE("alloc input buffer failed.");
            return -1;
        }
        KORA_LOGI("alloc ai_in_buf size:%d", (int)shared.size);
    }
    *out = KORA_BUFFER{shared.va, shared.pa, net->in_len};
    return 0;
}

int hw_network_forward(unsigned id, KORA_BUFFER *in, KORA_BUFFER *out) {
    if (id >= KORA_NET_NUM || !in || !out || !in->va || !out->va) {
        KORA_LOGE("invalid args.");
        return -1;
    }
    kora::NetRuntime &rt = net_runtime();
    if (!rt.inited) {
        KORA_LOGE("network ctx not inited.");
        return -1;
    }
    KORA_HW_NET *net = &rt.nets[id];
    if (net->load_status != 1) {
        KORA_LOGE("network %u not load.", id);
        return -1;
    }
    KORA_NET_DESC *desc = &rt.desc[id];
    if (net->in_len == 0) {  // its descriptor failed: the input geometry is unknown
        KORA_LOGE("network %u has no input geometry.", id);
        return -1;
    }
    // The accelerator reads the network's whole input; a shorter input
    // would be read past its end, and only 32-bit addresses can be handed
    // over.
    if (in->size < net->in_len || in->pa > UINT32_MAX) {
        KORA_LOGE("input of %u bytes does not fit network %u (%u bytes).", in->size, id,
                  net->in_len);
        return -1;
    }
    KORA_BUFFER input = *in;
    // No physical address means memory the accelerator cannot be pointed at, so the input is
    // copied into the shared buffer. Otherwise the caller's buffer is used in place, and must stay
    // valid until the pass is over.
    if (in->pa == 0) {
        if (hw_network_get_input(id, &input) != 0) {
            KORA_LOGE("get network %d input buffer failed.", (int)id);
            return -1;
        }
        // The size check above guarantees that many bytes in the source; anything beyond in_len is
        // not copied.
        memcpy(input.va, in->va, net->in_len);
        kora_flush_cache(input.va, net->in_len);
    }
    int ret = input_open(net, &input);
    if (ret != 0) {
        KORA_LOGE("proc_id(%u) input image open fail !! ret is %d\n", net->proc_id, ret);
        return -1;
    }
    // Has to follow input_open, which writes this pass's addresses into the record.
    ret = vendor_ai_net_set(net->proc_id, kParamInput0, &net->in_ai_buf);
    if (ret != 0) {
        KORA_LOGE("proc_id(%u) push input fail !!ret is %d\n", net->proc_id, ret);
        return -1;
    }
    ret = vendor_ai_net_proc(net->proc_id);
    if (ret != 0) {
        KORA_LOGE("proc_id(%u) do net proc fail !! ret is %d\n", net->proc_id, ret);
        return -1;
    }
    // Comes after the pass, since only then do the output layers belong to this input.
    ret = post_forward(net, desc, id, out);
    if (ret != 0) {
        KORA_LOGE("proc_id(%u) do net post_process fail !! ret is %d\n", net->proc_id, ret);
        return -1;
    }
    return 0;
}

}  // extern "C"
