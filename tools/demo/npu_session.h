// One network on the accelerator, driven through the platform calls in the
// order the network runtime makes them: model into a pool block, options,
// open, work buffer, start, layer records; per frame input, flush, proc;
// then stop, close and give the memory back.  Used by the demo and by the
// stand-in's tests.  Each function returns 0 or the code of the first call
// that failed.
#ifndef TOOLS_DEMO_NPU_SESSION_H
#define TOOLS_DEMO_NPU_SESSION_H

#include <stdio.h>
#include <string.h>

#include <vector>

#include "npusim.h"

struct NpuNet {
    uint32_t proc_id = 0;
    int blk = HD_COMMON_MEM_BLK_NONE;
    uint32_t model_pa = 0;
    void *model_va = nullptr;
    uint32_t block_size = 0;
    VENDOR_AI_MEM model{};  // what the network was given: the file's bytes
    VENDOR_AI_MEM work{};
    VENDOR_AI_NET_INFO info{};
    std::vector<int32_t> paths;
    std::vector<VENDOR_AI_BUF> outs;
    VENDOR_AI_MEM input{};                     // a named allocation the frames are copied into
    bool configured = false, started = false;  // model set; started
};

// Configures and starts the accelerator.
inline int npu_platform_init() {
    int r = vendor_ai_cfg_set(VENDOR_AI_CFG_ENGINE, vendor_ai_cpu1_get_engine());
    uint32_t schedule = VENDOR_AI_SCHEDULE_FAIR;
    if (r == 0) r = vendor_ai_cfg_set(VENDOR_AI_CFG_SCHEDULE, &schedule);
    if (r == 0) r = vendor_ai_init();
    return r;
}

inline int npu_net_unload(NpuNet *n) {
    int first = 0;
    auto keep = [&first](int r) {
        if (r != 0 && first == 0) first = r;
    };
    if (n->started) keep(vendor_ai_net_stop(n->proc_id));
    if (n->work.pa) keep(hd_common_mem_free(n->work.pa, reinterpret_cast<void *>(n->work.va)));
    if (n->input.pa) keep(hd_common_mem_free(n->input.pa, reinterpret_cast<void *>(n->input.va)));
    if (n->configured) keep(vendor_ai_net_close(n->proc_id));
    if (n->model_va) keep(hd_common_mem_munmap(n->model_va, n->block_size));
    if (n->blk != HD_COMMON_MEM_BLK_NONE) keep(hd_common_mem_release_block(n->blk));
    uint32_t proc_id = n->proc_id;
    *n = NpuNet{};
    n->proc_id = proc_id;
    return first;
}

// Loads the model file `file` on processing id `proc_id`.  On failure what
// was taken is given back.
inline int npu_net_load(uint32_t proc_id, const char *file, NpuNet *n) {
    *n = NpuNet{};
    n->proc_id = proc_id;
    FILE *f = fopen(file, "rb");
    if (!f) return NPUSIM_ERR_IO;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    int r = size > 0 ? 0 : NPUSIM_ERR_IO;
    if (r == 0) {
        n->block_size = static_cast<uint32_t>(size);
        n->blk = hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, n->block_size, 0);
        if (n->blk == HD_COMMON_MEM_BLK_NONE) r = npusim_last_error();
    }
    if (r == 0 && (n->model_pa = hd_common_mem_blk2pa(n->blk)) == 0) r = npusim_last_error();
    if (r == 0 &&
        !(n->model_va = hd_common_mem_mmap(HD_COMMON_MEM_MAP_CACHED, n->model_pa, n->block_size)))
        r = npusim_last_error();
    if (r == 0 && fread(n->model_va, 1, n->block_size, f) != n->block_size) r = NPUSIM_ERR_IO;
    fclose(f);
    n->model = VENDOR_AI_MEM{n->model_pa, reinterpret_cast<uintptr_t>(n->model_va), n->block_size};
    VENDOR_AI_NET_CFG_BUF_OPT buf{VENDOR_AI_BUF_METHOD_WORKBUF, 0};
    VENDOR_AI_NET_CFG_JOB_OPT job{VENDOR_AI_JOB_METHOD_WHOLE, 0, VENDOR_AI_JOB_PRIORITY_DEFAULT};
    if (r == 0)
        n->configured =
            (r = vendor_ai_net_set(proc_id, VENDOR_AI_NET_PARAM_CFG_MODEL, &n->model)) == 0;
    if (r == 0) r = vendor_ai_net_set(proc_id, VENDOR_AI_NET_PARAM_CFG_BUF_OPT, &buf);
    if (r == 0) r = vendor_ai_net_set(proc_id, VENDOR_AI_NET_PARAM_CFG_JOB_OPT, &job);
    if (r == 0) r = vendor_ai_net_open(proc_id);
    if (r == 0) r = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &n->work);
    if (r == 0) {
        void *va = nullptr;
        uint32_t size = n->work.size;
        n->work = VENDOR_AI_MEM{};
        r = hd_common_mem_alloc("ai_io_buf", &n->work.pa, &va, size, 0);
        n->work.va = reinterpret_cast<uintptr_t>(va);
        n->work.size = size;
    }
    if (r == 0) r = vendor_ai_net_set(proc_id, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &n->work);
    if (r == 0) n->started = (r = vendor_ai_net_start(proc_id)) == 0;
    if (r == 0) r = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_INFO, &n->info);
    if (r == 0) {
        n->paths.assign(n->info.out_layer_num, 0);
        r = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_OUT_PATH_LIST, n->paths.data());
    }
    for (size_t i = 0; r == 0 && i < n->paths.size(); ++i) {
        VENDOR_AI_BUF b{};
        r = vendor_ai_net_get(proc_id, VENDOR_AI_NET_PARAM_OUT(n->paths[i]), &b);
        n->outs.push_back(b);
    }
    if (r != 0) npu_net_unload(n);
    return r;
}

// Runs the network once on an NV12 frame of the network's geometry.
inline int npu_net_run(NpuNet *n, const uint8_t *frame, uint32_t size, bool flush = true) {
    int r = 0;
    if (!n->input.pa) {
        void *va = nullptr;
        r = hd_common_mem_alloc("ai_in_buf", &n->input.pa, &va, size, 0);
        n->input.va = reinterpret_cast<uintptr_t>(va);
        n->input.size = size;
        if (r != 0) {
            n->input = VENDOR_AI_MEM{};
            return r;
        }
    }
    void *va = reinterpret_cast<void *>(n->input.va);
    memcpy(va, frame, size < n->input.size ? size : n->input.size);
    if (flush && (r = hd_common_mem_flush_cache(va, n->input.size)) != 0) return r;
    VENDOR_AI_BUF in{};
    in.sign = VENDOR_AI_BUF_SIGN;
    in.fmt = VENDOR_AI_BUF_FMT_NV12;
    in.width = n->info.in_width;
    in.height = n->info.in_height;
    in.channels = 2;
    in.line_ofs = n->info.in_width;
    in.size = n->info.in_width * n->info.in_height * 3 / 2;
    in.pa = n->input.pa;
    in.va = static_cast<uint32_t>(n->input.va);
    if ((r = vendor_ai_net_set(n->proc_id, VENDOR_AI_NET_PARAM_IN(0), &in)) != 0) return r;
    return vendor_ai_net_proc(n->proc_id);
}

// Output layer i as real values, decoded from its format word.
inline int npu_net_output(const NpuNet &n, size_t i, std::vector<float> *out) {
    const VENDOR_AI_BUF &b = n.outs.at(i);
    void *va = reinterpret_cast<void *>(static_cast<uintptr_t>(b.va));
    int r = hd_common_mem_flush_cache(va, b.size);
    if (r != 0) return r;
    unsigned count = b.width * b.height * b.channels * b.batch;
    out->assign(count, 0.0f);
    int shift = VENDOR_AI_BUF_FMT_SHIFT(b.fmt);
    if (VENDOR_AI_BUF_FMT_KIND(b.fmt) == VENDOR_AI_ELEM_INT8)
        int8tofloat_neon(static_cast<const int8_t *>(va), out->data(), shift, count, 1.0f);
    else if (VENDOR_AI_BUF_FMT_KIND(b.fmt) == VENDOR_AI_ELEM_INT16)
        int16tofloat_neon(static_cast<const int16_t *>(va), out->data(), shift, count, 1.0f);
    else
        return VENDOR_AI_ERR_VALUE;
    return 0;
}

#endif
