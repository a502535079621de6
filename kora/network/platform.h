// The platform interfaces that the network runtime calls: accelerator,
// common memory and tensor converters.  Internal to libkora.
#ifndef KORA_NETWORK_PLATFORM_H
#define KORA_NETWORK_PLATFORM_H

#include <stdint.h>

extern "C" {
int vendor_ai_init(void);
int vendor_ai_uninit(void);
int vendor_ai_cfg_set(uint32_t cfg_id, void *value);
void *vendor_ai_cpu1_get_engine(void);
int vendor_ai_net_set(uint32_t proc_id, uint32_t param_id, void *value);
int vendor_ai_net_get(uint32_t proc_id, uint32_t param_id, void *value);
int vendor_ai_net_open(uint32_t proc_id);
int vendor_ai_net_start(uint32_t proc_id);
int vendor_ai_net_proc(uint32_t proc_id);
int vendor_ai_net_stop(uint32_t proc_id);
int vendor_ai_net_close(uint32_t proc_id);
int hd_common_mem_alloc(const char *name, uint32_t *pa, void **va, uint32_t size, int ddr);
int hd_common_mem_free(uint32_t pa, void *va);
int hd_common_mem_get_block(int pool, uint32_t size, int ddr);
uint32_t hd_common_mem_blk2pa(int blk);
void *hd_common_mem_mmap(int type, uint32_t pa, uint32_t size);
int hd_common_mem_munmap(void *va, uint32_t size);
int hd_common_mem_release_block(int blk);
int hd_common_mem_flush_cache(void *va, uint32_t size);
void int8tofloat_neon(const int8_t *src, float *dst, int shift, unsigned count, float scale);
void int16tofloat_neon(const int16_t *src, float *dst, int shift, unsigned count, float scale);
}

#endif
