/* Common memory interface of the camera's system-on-chip (stand-in): the
 * physically contiguous memory that the accelerator reads and writes.
 *
 * Physical addresses are 32-bit and never 0.  Memory comes in two forms:
 *  - blocks taken from a pool (hd_common_mem_get_block), which the caller
 *    turns into a physical address (hd_common_mem_blk2pa), maps for the CPU
 *    (hd_common_mem_mmap), unmaps (hd_common_mem_munmap) and returns
 *    (hd_common_mem_release_block);
 *  - named allocations (hd_common_mem_alloc), mapped from the start and
 *    returned with hd_common_mem_free.
 * The CPU and the accelerator do not share a cache: the CPU flushes what it
 * wrote before the accelerator reads it, and flushes an output before it
 * reads what the accelerator wrote (hd_common_mem_flush_cache).
 *
 * Every CPU address of this memory fits in 32 bits, also on a 64-bit host,
 * because the platform's buffer records store it in a u32.
 *
 * All functions are thread-safe.  A failing call writes one diagnostic line
 * and returns one of the codes below (calls that return a handle, an address
 * or a pointer return their "none" value; the stand-in's npusim_last_error()
 * then gives the code). */
#ifndef PLATFORM_HD_COMMON_MEM_H
#define PLATFORM_HD_COMMON_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HD_COMMON_MEM_OK 0
/* A null pointer, a size of 0 or a memory region that does not exist. */
#define HD_COMMON_MEM_ERR_ARG (-100)
/* The request does not fit into the free memory of the arena. */
#define HD_COMMON_MEM_ERR_NOMEM (-101)
/* Unknown pool id. */
#define HD_COMMON_MEM_ERR_POOL (-102)
/* A block handle that was never handed out. */
#define HD_COMMON_MEM_ERR_BLOCK (-103)
/* A block released a second time. */
#define HD_COMMON_MEM_ERR_DOUBLE_RELEASE (-104)
/* A named allocation freed a second time. */
#define HD_COMMON_MEM_ERR_DOUBLE_FREE (-105)
/* A physical address that does not belong to the virtual address given
 * with it. */
#define HD_COMMON_MEM_ERR_PA_MISMATCH (-106)
/* A CPU range that does not lie inside one mapped block or allocation
 * (flush, unmap). */
#define HD_COMMON_MEM_ERR_NOT_MAPPED (-107)
/* A physical range that does not lie inside one held block (mmap). */
#define HD_COMMON_MEM_ERR_MAP (-108)
/* A block released while the CPU still maps it. */
#define HD_COMMON_MEM_ERR_BUSY (-109)
/* An address that no allocation ever started at (free). */
#define HD_COMMON_MEM_ERR_UNKNOWN_ADDR (-110)
/* The named failure injected by a test (stand-in only). */
#define HD_COMMON_MEM_ERR_INJECTED (-111)

/* Handle of a pool block; HD_COMMON_MEM_BLK_NONE when none was given. */
#define HD_COMMON_MEM_BLK_NONE (-1)

/* The pool of model memory of region r is HD_COMMON_MEM_POOL_MODEL + r. */
#define HD_COMMON_MEM_POOL_MODEL 113
/* Memory regions (DDR ids): region 0 only. */
#define HD_COMMON_MEM_REGIONS 1

/* Mapping attributes of hd_common_mem_mmap. */
#define HD_COMMON_MEM_MAP_CACHED 0
#define HD_COMMON_MEM_MAP_NONCACHED 1

/* Allocates `size` bytes of region `ddr` under `name` (kept for the leak
 * report, at most 31 characters are kept) and stores the physical and the
 * CPU address.  0 or a code. */
int hd_common_mem_alloc(const char *name, uint32_t *pa, void **va, uint32_t size, int ddr);

/* Frees a named allocation: `pa` and `va` must be the addresses that
 * hd_common_mem_alloc returned together.  0 or a code. */
int hd_common_mem_free(uint32_t pa, void *va);

/* Takes a block of at least `size` bytes from pool `pool` of region `ddr`.
 * Returns its handle, or HD_COMMON_MEM_BLK_NONE. */
int hd_common_mem_get_block(int pool, uint32_t size, int ddr);

/* The physical address of a held block, or 0. */
uint32_t hd_common_mem_blk2pa(int blk);

/* Maps `size` bytes at physical address `pa`, which must lie inside one held
 * block, for the CPU (`type`: an HD_COMMON_MEM_MAP_* attribute).  Returns
 * the CPU address, or null. */
void *hd_common_mem_mmap(int type, uint32_t pa, uint32_t size);

/* Removes the mapping that hd_common_mem_mmap returned as `va` with this
 * `size`.  0 or a code. */
int hd_common_mem_munmap(void *va, uint32_t size);

/* Returns a block to its pool; the block must no longer be mapped.  0 or a
 * code. */
int hd_common_mem_release_block(int blk);

/* Writes the CPU's view of `size` bytes at `va` back to memory and drops it,
 * so that the accelerator sees what the CPU wrote and the CPU then reads what
 * the accelerator wrote.  The range must lie inside one mapped block or one
 * named allocation.  0 or a code. */
int hd_common_mem_flush_cache(void *va, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
