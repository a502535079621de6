// Internals shared by the parts of the accelerator simulator: the one lock,
// diagnostics, failure injection and the memory lookups the accelerator
// needs.  Every function here expects the lock to be held by its caller
// unless it says otherwise.
#ifndef PLATFORM_NPU_SIM_H
#define PLATFORM_NPU_SIM_H

#include <stdint.h>

#include <mutex>

#include "npusim.h"

namespace npusim {

// Serialises the whole simulator: memory, networks, kernels, injections.
std::mutex &lock();

// Writes one diagnostic line for `function` and records `code` as this
// thread's last error; returns `code`.
int fail(int code, const char *function, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Writes one diagnostic line that is not a failure (the leak report).
void note(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Sends diagnostics to standard error again.
void reset_sink();

// True (with the injected code) when a test asked this call to fail now;
// consumes the injection and writes its diagnostic line.
bool injected(NPUSIM_CALL call, uint32_t param_id, const char *function, int *code);

// Memory as the accelerator sees it.
struct MemRef {
    uint64_t uid;  // of the allocation or block; never reused
    uint32_t pa;   // start of the range
    uint32_t size;
};
// Checks that [pa, pa + size) lies inside one held allocation or block whose
// CPU address for `pa` is `va` (any mapping counts, since the accelerator
// only needs the physical side).  0 and the range in `ref`, or a code of
// hd_common_mem.h with the reason in `why`.
int mem_resolve(uint32_t pa, uintptr_t va, uint32_t size, MemRef *ref, const char **why);
// True while the allocation or block `uid` is still held.
bool mem_alive(uint64_t uid);
// The accelerator's view of physical memory (what flushes wrote back) and
// the CPU's view (what the CPU reads after a flush).  Only for ranges that
// mem_resolve accepted.
uint8_t *mem_device(uint32_t pa);
uint8_t *mem_cpu(uint32_t pa);
// The accelerator writes a range: both views change, as the CPU's cached
// lines of it are dropped by the flush that precedes its reads.
void mem_device_write(uint32_t pa, const void *src, uint32_t size);

}  // namespace npusim

#endif
