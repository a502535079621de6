// Simulated accelerator memory: one arena below 4 GiB, carved into pool
// blocks and named allocations.  The arena has two views: the CPU's (what
// the callers read and write through their mappings) and the accelerator's
// (what a cache flush wrote back).  The accelerator reads its view, so an
// input the CPU wrote but did not flush reaches it stale, as on the board.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim.h"

#if defined(__SANITIZE_ADDRESS__)
#define NPUSIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse the call on the
// same line as the defined() check. GCC signals the sanitizer through its macro, Clang through the
// feature test.
#define NPUSIM_ASAN 1
#endif
#endif
#ifdef NPUSIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace npusim {
namespace {

// Blocks start on a page, allocations on a cache line, as the board's
// allocator hands them out.
constexpr uint32_t kBlockAlign = 4096;
// Also the unit in which carve rounds region sizes, so two regions never share a cache line.
constexpr uint32_t kAllocAlign = 64;

struct Mapping {
    // Counted from the arena start, not from the start of the block, so it can be added to
    // g_arena.cpu directly.
    uint32_t off;
    uint32_t size;
};

struct Region {
    // Never reused, unlike the offset: a region carved later at the same place gets a new uid,
    // which is how mem_alive tells it from the old one.
    uint64_t uid;
    bool is_block;
    int blk;  // block handle, or HD_COMMON_MEM_BLK_NONE
    int pool;
    uint32_t off;               // from the arena start
    // Kept unrounded, so region_at rejects a range that reaches into the alignment padding.
    uint32_t size;              // as asked for
    std::string name;           // named allocations
    std::vector<Mapping> maps;  // CPU mappings of a block
};

// Offsets are the common key: cpu + off, dev + off and pa_of(off) name the same byte. The exported
// functions take lock() before they touch this state, and the helpers here rely on that.
struct Arena {
    uint8_t *cpu = nullptr;
    uint8_t *dev = nullptr;
    uint32_t size = 0;
    // Regions do not overlap. The ordering by offset is what lets carve walk the gaps and
    // region_at find a neighbour.
    std::map<uint32_t, Region> held;        // by offset
    // Each entry must lead to a region in held, because find_block uses at(). Both entries are
    // therefore removed together.
    std::map<int, uint32_t> blocks;         // handle -> offset
    // Handles count upwards and are not handed out again, so an entry here stays true for the life
    // of the process.
    std::set<int> released;                 // handles given back
    // Serves the double-free message. add_region drops entries whose offset falls into newly
    // carved space.
    std::map<uint32_t, std::string> freed;  // offsets of freed allocations
    int next_blk = 1;
    uint64_t next_uid = 1;
    // Makes a failed mapping final: later calls return false at once and do not report again.
    bool failed = false;
};

Arena g_arena;

// Makes AddressSanitizer trap CPU access to the range; without the sanitizer it does nothing. Only
// the CPU view is ever poisoned, so copies into the accelerator's view work whatever the state of
// the mappings.
void poison(uint32_t off, uint32_t size) {
#ifdef NPUSIM_ASAN
    ASAN_POISON_MEMORY_REGION(g_arena.cpu + off, size);
#else
    (void)off, (void)size;
#endif
}

void unpoison(uint32_t off, uint32_t size) {
#ifdef NPUSIM_ASAN
    ASAN_UNPOISON_MEMORY_REGION(g_arena.cpu + off, size);
#else
    (void)off, (void)size;
#endif
}

// A mapping below 4 GiB, because the platform's records keep CPU addresses
// in 32 bits.  On a 32-bit target every address qualifies.
uint8_t *map_low(size_t size) {
    // MAP_NORESERVE keeps a large arena cheap: pages take memory only once they are touched.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#if defined(__x86_64__)
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) {
        // MAP_32BIT only offers the lowest 2 GiB; try hints up to 4 GiB.
        for (uintptr_t hint = 0x40000000u; hint + size <= 0x100000000ull; hint += 0x10000000u) {
            p = mmap(reinterpret_cast<void *>(hint), size, PROT_READ | PROT_WRITE, flags, -1, 0);
            if (p == MAP_FAILED) continue;
            if (reinterpret_cast<uintptr_t>(p) + size <= 0x100000000ull) break;
            munmap(p, size);
            p = MAP_FAILED;
        }
    }
#else
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
#endif
    if (p == MAP_FAILED) return nullptr;
    // Covers both branches. The sum is taken in 64 bits because on a 32-bit target it could wrap
    // and pass the test.
    if (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) + size > 0x100000000ull) {
        munmap(p, size);
        return nullptr;
    }
    return static_cast<uint8_t *>(p);
}

// Creates the arena on first use.
bool arena_ready(const char *function) {
    Arena &a = g_arena;
    if (a.cpu) return true;
    if (a.failed) return false;
    uint32_t size = NPUSIM_ARENA_DEFAULT;
    if (const char *mb = getenv("NPUSIM_ARENA_MB")) {
        long v = strtol(mb, nullptr, 10);
        // Text that is not a number gives 0 and leaves the default, as does anything above 1024.
        // The cap keeps the shift within 32 bits: 64 becomes 67108864 bytes, and 1024 becomes
        // 2^30.
        if (v > 0 && v <= 1024) size = static_cast<uint32_t>(v) << 20;
    }
    a.cpu = map_low(size);
    void *dev = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (!a.cpu || dev == MAP_FAILED) {
        // Either mapping may have succeeded alone, so each is undone separately. cpu must return
        // to null because it is the sign that the arena exists.
        if (a.cpu) munmap(a.cpu, size);
        if (dev != MAP_FAILED) munmap(dev, size);
        a.cpu = nullptr;
        a.failed = true;
        fail(HD_COMMON_MEM_ERR_NOMEM, function, "cannot map an arena of %u bytes below 4 GiB",
             size);
        return false;
    }
    a.dev = static_cast<uint8_t *>(dev);
    a.size = size;
    // Everything starts unreadable for the CPU; an allocation or a block mapping opens its own
    // range.
    poison(0, size);
    return true;
}

uint32_t pa_of(uint32_t off) { return NPUSIM_PA_BASE + off; }

// The offset of a CPU address inside the arena, or false.
bool va_off(const void *va, uint32_t *off) {
    uintptr_t p = reinterpret_cast<uintptr_t>(va);
    uintptr_t base = reinterpret_cast<uintptr_t>(g_arena.cpu);
    // Comparing the distance p - base avoids forming base + size, which could wrap in 32 bits. The
    // address one past the arena is refused.
    if (!g_arena.cpu || p < base || p - base >= g_arena.size) return false;
    *off = static_cast<uint32_t>(p - base);
    return true;
}

bool pa_off(uint32_t pa, uint32_t *off) {
    if (!g_arena.cpu || pa < NPUSIM_PA_BASE || pa - NPUSIM_PA_BASE >= g_arena.size) return false;
    *off = pa - NPUSIM_PA_BASE;
    return true;
}

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// First fit over the gaps between held regions.
bool carve(uint32_t size, uint32_t align, uint32_t *off) {
    // Done in 64 bits, since a size close to 4 GiB would wrap to a tiny one when rounded up and
    // then appear to fit.
    const uint64_t need = round_up(size, kAllocAlign);
    uint64_t cursor = 0;
    for (const auto &kv : g_arena.held) {
        uint64_t start = (cursor + align - 1) / align * align;
        if (start + need <= kv.first) {
            *off = static_cast<uint32_t>(start);
            return true;
        }
        cursor = kv.first + round_up(kv.second.size, kAllocAlign);
    }
    uint64_t start = (cursor + align - 1) / align * align;
    if (start + need > g_arena.size) return false;
    *off = static_cast<uint32_t>(start);
    return true;
}

// Expects an offset from carve. emplace does not replace an existing entry, so an occupied offset
// would return the old region. The reference stays valid until that region is erased, because map
// nodes do not move.
Region &add_region(uint32_t off, uint32_t size, bool is_block, int pool, const char *name) {
    Arena &a = g_arena;
    // Earlier allocations in this range are gone for good.
    for (auto it = a.freed.lower_bound(off); it != a.freed.end() && it->first < off + size;)
        it = a.freed.erase(it);
    Region r;
    r.uid = a.next_uid++;
    r.is_block = is_block;
    r.blk = is_block ? a.next_blk++ : HD_COMMON_MEM_BLK_NONE;
    r.pool = pool;
    r.off = off;
    r.size = size;
    // Keeps at most 31 characters, so a longer name appears shortened in reports.
    if (name) r.name.assign(name, strnlen(name, 31));
    if (is_block) a.blocks[r.blk] = off;
    return a.held.emplace(off, std::move(r)).first->second;
}

// The held region that contains [off, off + size), or null.
Region *region_at(uint32_t off, uint32_t size) {
    // upper_bound gives the first region that starts after off, so the one before it is the only
    // candidate. For a 100-byte region at 0, offset 96 with 4 bytes is accepted, but 8 bytes would
    // end at 104 and are refused.
    auto it = g_arena.held.upper_bound(off);
    if (it == g_arena.held.begin()) return nullptr;
    --it;
    Region &r = it->second;
    if (off < r.off || static_cast<uint64_t>(off) + size > static_cast<uint64_t>(r.off) + r.size)
        return nullptr;
    return &r;
}

// Looks up a block handle; a code when it is not held.
int find_block(int blk, const char *function, Region **out) {
    auto it = g_arena.blocks.find(blk);
    if (it == g_arena.blocks.end()) {
        if (g_arena.released.count(blk))
            return fail(HD_COMMON_MEM_ERR_DOUBLE_RELEASE, function, "block %d was already released",
                        blk);
        return fail(HD_COMMON_MEM_ERR_BLOCK, function, "block %d was never handed out", blk);
    }
    *out = &g_arena.held.at(it->second);
    return HD_COMMON_MEM_OK;
}

// Returns the number of lines it notes. Mappings count separately from their block, so a block
// mapped twice adds three.
unsigned report_held(const char *function) {
    unsigned n = 0;
    for (const auto &kv : g_arena.held) {
        const Region &r = kv.second;
        if (r.is_block) {
            note(function, "held: block %d of pool %d, pa %#x, %u bytes", r.blk, r.pool,
                 pa_of(r.off), r.size);
            ++n;
            for (const Mapping &m : r.maps) {
                note(function, "held: mapping of block %d at va %p, %u bytes", r.blk,
                     static_cast<void *>(g_arena.cpu + m.off), m.size);
                ++n;
            }
        } else {
            note(function, "held: allocation \"%s\", pa %#x, %u bytes", r.name.c_str(),
                 pa_of(r.off), r.size);
            ++n;
        }
    }
    return n;
}

__attribute__((destructor)) void report_at_exit() {
    std::lock_guard<std::mutex> g(lock());
    if (g_arena.held.empty()) return;
    reset_sink();  // a test's sink may be gone by now
    note("exit", "accelerator memory still held at exit:");
    report_held("exit");
}

}  // namespace

// Accepts a pa and va pair only when both name the same byte and the whole range lies in one
// region. Fills ref on success and sets *why on failure. Takes no lock itself, unlike the exported
// functions.
int mem_resolve(uint32_t pa, uintptr_t va, uint32_t size, MemRef *ref, const char **why) {
    uint32_t off;
    if (pa == 0 || va == 0 || size == 0) {
        *why = "null address or zero size";
        return HD_COMMON_MEM_ERR_ARG;
    }
    if (!pa_off(pa, &off)) {
        *why = "physical address outside accelerator memory";
        return HD_COMMON_MEM_ERR_UNKNOWN_ADDR;
    }
    Region *r = region_at(off, size);
    if (!r) {
        *why = "range not inside one held block or allocation";
        return HD_COMMON_MEM_ERR_NOT_MAPPED;
    }
    // Runs after the range checks so that off is known to be inside the arena. A va that belongs
    // to some other buffer is refused even if it is held.
    if (va != reinterpret_cast<uintptr_t>(g_arena.cpu + off)) {
        *why = "physical address does not match the virtual address";
        return HD_COMMON_MEM_ERR_PA_MISMATCH;
    }
    // The uid lets a later mem_alive call notice that the buffer was given back, even if its
    // address is in use again.
    ref->uid = r->uid;
    ref->pa = pa;
    ref->size = size;
    return HD_COMMON_MEM_OK;
}

bool mem_alive(uint64_t uid) {
    for (const auto &kv : g_arena.held)
        if (kv.second.uid == uid) return true;
    return false;
}

// Neither this nor mem_cpu checks its argument: an address below NPUSIM_PA_BASE wraps to a huge
// offset. The pa must have passed a check such as mem_resolve first.
uint8_t *mem_device(uint32_t pa) { return g_arena.dev + (pa - NPUSIM_PA_BASE); }
uint8_t *mem_cpu(uint32_t pa) { return g_arena.cpu + (pa - NPUSIM_PA_BASE); }

// Writes into both views, so the CPU sees accelerator output without any cache call. The range is
// not checked here.
void mem_device_write(uint32_t pa, const void *src, uint32_t size) {
    uint32_t off = pa - NPUSIM_PA_BASE;
    memcpy(g_arena.dev + off, src, size);
#ifdef NPUSIM_ASAN
    // Only the parts the CPU maps are readable; the rest is copied in when
    // it is mapped.
    if (__asan_region_is_poisoned(g_arena.cpu + off, size)) {
        for (uint32_t i = 0; i < size; ++i)
            if (!__asan_address_is_poisoned(g_arena.cpu + off + i))
                g_arena.cpu[off + i] = static_cast<const uint8_t *>(src)[i];
        return;
    }
#endif
    memcpy(g_arena.cpu + off, src, size);
}

}  // namespace npusim

using namespace npusim;

#pragma GCC visibility push(default)
extern "C" {

int hd_common_mem_alloc(const char *name, uint32_t *pa, void **va, uint32_t size, int ddr) {
    static const char *fn = "hd_common_mem_alloc";
    std::lock_guard<std::mutex> g(lock());
    int code;
    // An injected failure comes before argument checks and before any state changes, so the arena
    // is as if the call had not been made.
    if (injected(NPUSIM_CALL_MEM_ALLOC, NPUSIM_ANY_PARAM, fn, &code)) return code;
    if (!name || !pa || !va || size == 0)
        return fail(HD_COMMON_MEM_ERR_ARG, fn, "null argument or zero size");
    if (ddr < 0 || ddr >= HD_COMMON_MEM_REGIONS)
        return fail(HD_COMMON_MEM_ERR_ARG, fn, "no memory region %d", ddr);
    if (!arena_ready(fn)) return HD_COMMON_MEM_ERR_NOMEM;
    uint32_t off;
    if (!carve(size, kAllocAlign, &off))
        return fail(HD_COMMON_MEM_ERR_NOMEM, fn,
                    "\"%s\": %u bytes do not fit into the arena of %u bytes", name, size,
                    g_arena.size);
    add_region(off, size, false, -1, name);
    // Must come before the memset below, which the sanitizer also checks. The padding up to the
    // next cache line stays poisoned and catches small overruns.
    unpoison(off, size);
    memset(g_arena.cpu + off, 0, size);
    // Clearing both views makes them agree from the start, so the accelerator reads zeros until
    // the first flush.
    memset(g_arena.dev + off, 0, size);
    *pa = pa_of(off);
    *va = g_arena.cpu + off;
    return HD_COMMON_MEM_OK;
}

// Both addresses must be the exact start of the same named allocation. Blocks are filtered out
// here; they go back through hd_common_mem_release_block.
int hd_common_mem_free(uint32_t pa, void *va) {
    static const char *fn = "hd_common_mem_free";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_MEM_FREE, NPUSIM_ANY_PARAM, fn, &code)) return code;
    if (pa == 0 || !va) return fail(HD_COMMON_MEM_ERR_ARG, fn, "null address");
    uint32_t poff = 0, voff = 0;
    bool pin = pa_off(pa, &poff), vin = va_off(va, &voff);
    auto held_alloc = [](bool in, uint32_t off) -> Region * {
        if (!in) return nullptr;
        auto it = g_arena.held.find(off);
        return it != g_arena.held.end() && !it->second.is_block ? &it->second : nullptr;
    };
    Region *by_pa = held_alloc(pin, poff), *by_va = held_alloc(vin, voff);
    if (by_pa && by_pa == by_va) {
        Region &r = *by_pa;
        // Poisoning and saving the name come before the erase, because r refers into the entry
        // that the erase destroys.
        poison(r.off, r.size);
        g_arena.freed[r.off] = r.name;
        g_arena.held.erase(r.off);
        return HD_COMMON_MEM_OK;
    }
    // At least one address starts a live allocation, but the other does not start the same one.
    // Nothing is freed, since it is unclear which was meant.
    if (by_pa || by_va)
        return fail(HD_COMMON_MEM_ERR_PA_MISMATCH, fn, "pa %#x does not match va %p", pa, va);
    // poff stays 0 when pa lies outside the arena, and 0 can be the offset of a freed allocation.
    // The test of pin keeps such an address from being reported as a double free.
    auto freed = g_arena.freed.find(poff);
    if (pin && freed != g_arena.freed.end())
        return fail(HD_COMMON_MEM_ERR_DOUBLE_FREE, fn, "\"%s\" at pa %#x was already freed",
                    freed->second.c_str(), pa);
    return fail(HD_COMMON_MEM_ERR_UNKNOWN_ADDR, fn, "no allocation starts at pa %#x, va %p", pa,
                va);
}

// Failures return HD_COMMON_MEM_BLK_NONE instead of a code; the reason goes through fail. The
// block gets no CPU mapping yet, so its range stays poisoned until hd_common_mem_mmap.
int hd_common_mem_get_block(int pool, uint32_t size, int ddr) {
    static const char *fn = "hd_common_mem_get_block";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_MEM_GET_BLOCK, NPUSIM_ANY_PARAM, fn, &code))
        return HD_COMMON_MEM_BLK_NONE;
    if (ddr < 0 || ddr >= HD_COMMON_MEM_REGIONS) {
        fail(HD_COMMON_MEM_ERR_ARG, fn, "no memory region %d", ddr);
        return HD_COMMON_MEM_BLK_NONE;
    }
    if (pool < HD_COMMON_MEM_POOL_MODEL ||
        pool >= HD_COMMON_MEM_POOL_MODEL + HD_COMMON_MEM_REGIONS) {
        fail(HD_COMMON_MEM_ERR_POOL, fn, "no pool %d", pool);
        return HD_COMMON_MEM_BLK_NONE;
    }
    if (size == 0) {
        fail(HD_COMMON_MEM_ERR_ARG, fn, "zero size");
        return HD_COMMON_MEM_BLK_NONE;
    }
    if (!arena_ready(fn)) return HD_COMMON_MEM_BLK_NONE;
    uint32_t off;
    if (!carve(size, kBlockAlign, &off)) {
        fail(HD_COMMON_MEM_ERR_NOMEM, fn,
             "a block of %u bytes does not fit into the arena of %u bytes", size, g_arena.size);
        return HD_COMMON_MEM_BLK_NONE;
    }
    Region &r = add_region(off, size, true, pool, nullptr);
    // Fresh blocks hold what the last user left; make it deterministic.
    memset(g_arena.dev + off, 0, size);
    return r.blk;
}

// Returns 0 on failure, a value the other calls refuse as a null address.
uint32_t hd_common_mem_blk2pa(int blk) {
    static const char *fn = "hd_common_mem_blk2pa";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_MEM_BLK2PA, NPUSIM_ANY_PARAM, fn, &code)) return 0;
    Region *r;
    if (find_block(blk, fn, &r) != HD_COMMON_MEM_OK) return 0;
    return pa_of(r->off);
}

// Maps all or part of one block. Both mapping types lead to the same CPU view, so what is written
// through either reaches the accelerator's view only by a flush.
void *hd_common_mem_mmap(int type, uint32_t pa, uint32_t size) {
    static const char *fn = "hd_common_mem_mmap";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_MEM_MMAP, NPUSIM_ANY_PARAM, fn, &code)) return nullptr;
    if (type != HD_COMMON_MEM_MAP_CACHED && type != HD_COMMON_MEM_MAP_NONCACHED) {
        fail(HD_COMMON_MEM_ERR_ARG, fn, "no mapping type %d", type);
        return nullptr;
    }
    if (pa == 0 || size == 0) {
        fail(HD_COMMON_MEM_ERR_ARG, fn, "null address or zero size");
        return nullptr;
    }
    uint32_t off;
    // off is set only when pa_off succeeds; otherwise r is null and off is not used.
    Region *r = pa_off(pa, &off) ? region_at(off, size) : nullptr;
    if (!r || !r->is_block) {
        fail(HD_COMMON_MEM_ERR_MAP, fn, "pa %#x + %u bytes is not inside one held block", pa, size);
        return nullptr;
    }
    // The first mapping reads what memory holds; later ones share the CPU
    // view the first one may already have written.
    if (r->maps.empty()) {
        // Needed ahead of the memcpy, which writes to the CPU view and would be trapped by the
        // sanitizer.
        unpoison(off, size);
        memcpy(g_arena.cpu + off, g_arena.dev + off, size);
    }
    // Each call adds a record, even for a range already mapped, and each needs its own munmap
    // before the block can be released.
    r->maps.push_back(Mapping{off, size});
    unpoison(off, size);
    return g_arena.cpu + off;
}

int hd_common_mem_munmap(void *va, uint32_t size) {
    static const char *fn = "hd_common_mem_munmap";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_MEM_MUNMAP, NPUSIM_ANY_PARAM, fn, &code)) return code;
    if (!va || size == 0) return fail(HD_COMMON_MEM_ERR_ARG, fn, "null address or zero size");
    uint32_t off;
    Region *r = va_off(va, &off) ? region_at(off, size) : nullptr;
    if (r && r->is_block) {
        for (auto it = r->maps.begin(); it != r->maps.end(); ++it) {
            // Both start and size must match a recorded mapping; part of one cannot be unmapped.
            // Of identical records one is removed per call.
            if (it->off != off || it->size != size) continue;
            r->maps.erase(it);
            poison(off, size);
            // Mappings may overlap, so poisoning one range can close bytes that another still
            // uses. With mappings of 0 to 8191 and 4096 to 8191, removing the first poisons both
            // pages and this loop reopens the second.
            for (const Mapping &m : r->maps) unpoison(m.off, m.size);
            return HD_COMMON_MEM_OK;
        }
    }
    return fail(HD_COMMON_MEM_ERR_NOT_MAPPED, fn, "va %p + %u bytes is not a mapping", va, size);
}

int hd_common_mem_release_block(int blk) {
    static const char *fn = "hd_common_mem_release_block";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_MEM_RELEASE_BLOCK, NPUSIM_ANY_PARAM, fn, &code)) return code;
    Region *r;
    if ((code = find_block(blk, fn, &r)) != HD_COMMON_MEM_OK) return code;
    // A block with live mappings stays held, as its space could otherwise be carved again while
    // the caller still writes through the old pointer.
    if (!r->maps.empty())
        return fail(HD_COMMON_MEM_ERR_BUSY, fn, "block %d is still mapped at va %p", blk,
                    static_cast<void *>(g_arena.cpu + r->maps.front().off));
    g_arena.released.insert(blk);
    g_arena.blocks.erase(blk);
    // Comes last because r points into this entry. No poisoning is needed: with no mappings left,
    // munmap has already closed each range.
    g_arena.held.erase(r->off);
    return HD_COMMON_MEM_OK;
}

// Copies exactly the given bytes from the CPU view to the accelerator's, without widening to cache
// lines. Bytes next to the range stay stale.
int hd_common_mem_flush_cache(void *va, uint32_t size) {
    static const char *fn = "hd_common_mem_flush_cache";
    std::lock_guard<std::mutex> g(lock());
    int code;
    if (injected(NPUSIM_CALL_MEM_FLUSH_CACHE, NPUSIM_ANY_PARAM, fn, &code)) return code;
    if (!va || size == 0) return fail(HD_COMMON_MEM_ERR_ARG, fn, "null address or zero size");
    uint32_t off;
    Region *r = va_off(va, &off) ? region_at(off, size) : nullptr;
    // A named allocation is readable by the CPU as long as it is held, so region_at is enough for
    // it. For a block one single mapping must cover the range; a range that spans two adjacent
    // mappings is refused.
    bool mapped = r && !r->is_block;
    if (r && r->is_block)
        for (const Mapping &m : r->maps)
            if (off >= m.off &&
                static_cast<uint64_t>(off) + size <= static_cast<uint64_t>(m.off) + m.size)
                mapped = true;
    if (!mapped)
        return fail(HD_COMMON_MEM_ERR_NOT_MAPPED, fn,
                    "va %p + %u bytes is outside any mapped block", va, size);
    memcpy(g_arena.dev + off, g_arena.cpu + off, size);
    return HD_COMMON_MEM_OK;
}

void npusim_mem_held(NPUSIM_MEM_HELD *held) {
    if (!held) return;
    std::lock_guard<std::mutex> g(lock());
    *held = NPUSIM_MEM_HELD{};
    for (const auto &kv : g_arena.held) {
        const Region &r = kv.second;
        if (r.is_block) {
            ++held->blocks;
            // Counts mappings, not mapped blocks or bytes.
            held->mapped += static_cast<uint32_t>(r.maps.size());
        } else {
            ++held->allocs;
        }
        // Sums the sizes as asked for, so padding between regions is not included.
        held->bytes += r.size;
    }
}

unsigned npusim_leak_report(void) {
    std::lock_guard<std::mutex> g(lock());
    return report_held("npusim_leak_report");
}

void npusim_mem_arena(void **va, uint32_t *pa, uint32_t *size) {
    std::lock_guard<std::mutex> g(lock());
    // Creates the arena if needed. The result can be ignored because a failure leaves cpu null and
    // size 0, and the caller then gets null, 0 and 0.
    arena_ready("npusim_mem_arena");
    if (va) *va = g_arena.cpu;
    if (pa) *pa = g_arena.cpu ? NPUSIM_PA_BASE : 0;
    if (size) *size = g_arena.size;
}

}  // extern "C"
#pragma GCC visibility pop
