// Simulated accelerator memory: addresses, mappings, cache views, and one
// distinct code with one diagnostic line for each misuse.
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "npusim.h"
#include "platform/npu/npusim_capture.h"

namespace {

// Drives the simulated memory calls through allocate, map, use, unmap and release, and checks the
// returned addresses, codes and diagnostic lines. The simulator keeps one process-wide account of
// what is held, so tests built on this fixture must give back what they take, or the check after
// the test body fails. Where a call returns a handle, address or pointer, its failure code is read
// from npusim_last_error() before another call is made. Tests that crash or exit on purpose run in
// a child process and use no fixture. The last test covers the conversion from integers to float,
// which needs no device memory.
class Memory : public ::testing::Test {
protected:
    // Runs after the locals of the test body are destroyed, so a Scratch has already released its
    // memory. It also runs when an ASSERT ended the body early, in which case a held-memory
    // failure may only be a consequence of the first one.
    void TearDown() override {
        NPUSIM_MEM_HELD held;
        npusim_mem_held(&held);
        EXPECT_EQ(held.blocks + held.allocs + held.mapped, 0u) << "test left memory held";
    }
};

TEST_F(Memory, BlockLifecycleGivesLow32BitAddressesThatMatch) {
    const uint32_t size = 10000;
    int blk = hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, size, 0);
    ASSERT_NE(blk, HD_COMMON_MEM_BLK_NONE);
    uint32_t pa = hd_common_mem_blk2pa(blk);
    ASSERT_NE(pa, 0u);
    auto *va = static_cast<uint8_t *>(hd_common_mem_mmap(HD_COMMON_MEM_MAP_CACHED, pa, size));
    ASSERT_NE(va, nullptr);
    // The whole mapping has to end within 32 bits, not just start there.
    EXPECT_LE(reinterpret_cast<uintptr_t>(va) + size, uintptr_t{0xFFFFFFFFu});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(va) % 4096, 0u);
    memset(va, 0x5A, size);
    EXPECT_EQ(hd_common_mem_flush_cache(va + 100, 200), HD_COMMON_MEM_OK);

    NPUSIM_MEM_HELD held;
    npusim_mem_held(&held);
    EXPECT_EQ(held.blocks, 1u);
    EXPECT_EQ(held.mapped, 1u);
    // The account keeps the requested 10000 bytes, not a size rounded up to whole pages.
    EXPECT_EQ(held.bytes, size);

    EXPECT_EQ(hd_common_mem_munmap(va, size), HD_COMMON_MEM_OK);
    EXPECT_EQ(hd_common_mem_release_block(blk), HD_COMMON_MEM_OK);
}

TEST_F(Memory, ASecondMappingSharesWhatTheFirstWrote) {
    int blk = hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, 4096, 0);
    uint32_t pa = hd_common_mem_blk2pa(blk);
    auto *a = static_cast<uint8_t *>(hd_common_mem_mmap(0, pa, 4096));
    ASSERT_NE(a, nullptr);
    a[10] = 42;
    // Maps the same physical address again but with only 64 bytes, so the two mappings differ in
    // size and each has to be unmapped with its own.
    auto *b = static_cast<uint8_t *>(hd_common_mem_mmap(0, pa, 64));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[10], 42);
    EXPECT_EQ(hd_common_mem_munmap(b, 64), 0);
    // Byte 63 is the last one the smaller mapping covered, so it would be the first to suffer if
    // unmapping b also closed that range for a.
    EXPECT_EQ(a[63], 0) << "the first mapping stays readable";
    EXPECT_EQ(hd_common_mem_munmap(a, 4096), 0);
    EXPECT_EQ(hd_common_mem_release_block(blk), 0);
}

#if defined(__SANITIZE_ADDRESS__)
// Built only under AddressSanitizer, because the expected death is its report. The first case
// writes byte 40 of a 40-byte allocation, the first byte past its end; the second writes through a
// pointer whose mapping is gone. The volatile pointers keep the compiler from dropping stores that
// nothing reads.
TEST(MemoryDeath, TouchingFreedOrUnmappedMemoryIsReported) {
    EXPECT_DEATH(
        {
            uint32_t pa;
            void *va;
            hd_common_mem_alloc("short", &pa, &va, 40, 0);
            volatile uint8_t *p = static_cast<uint8_t *>(va);
            p[40] = 1;
        },
        "AddressSanitizer");
    EXPECT_DEATH(
        {
            int blk = hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, 4096, 0);
            uint32_t pa = hd_common_mem_blk2pa(blk);
            volatile uint8_t *p = static_cast<uint8_t *>(hd_common_mem_mmap(0, pa, 4096));
            hd_common_mem_munmap(const_cast<uint8_t *>(p), 4096);
            p[0] = 1;
        },
        "AddressSanitizer");
}
#endif

TEST_F(Memory, NamedAllocationsDoNotOverlapAndAreZeroed) {
    std::vector<std::pair<uint32_t, uint8_t *>> got;
    // The sizes sit on and around likely rounding steps: 63 and 64 next to each other, and 4097
    // one byte over a 4096-byte page.
    for (uint32_t size : {1u, 63u, 64u, 4097u, 100000u}) {
        uint32_t pa = 0;
        void *va = nullptr;
        ASSERT_EQ(hd_common_mem_alloc("t", &pa, &va, size, 0), HD_COMMON_MEM_OK);
        auto *p = static_cast<uint8_t *>(va);
        for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
        // Leaves non-zero bytes behind, so a later allocation that was handed any of them
        // uncleared would fail the zero check above.
        memset(p, 0xFF, size);
        for (const auto &o : got) EXPECT_NE(o.first, pa);
        got.emplace_back(pa, p);
    }
    // Physical and virtual addresses move together.
    void *base_va;
    uint32_t base_pa, arena;
    npusim_mem_arena(&base_va, &base_pa, &arena);
    // Each allocation must lie at the same offset from the virtual base as from the physical base,
    // so one address can be computed from the other by a constant difference.
    for (const auto &o : got)
        EXPECT_EQ(o.second - static_cast<uint8_t *>(base_va),
                  static_cast<ptrdiff_t>(o.first - base_pa));
    for (const auto &o : got) EXPECT_EQ(hd_common_mem_free(o.first, o.second), HD_COMMON_MEM_OK);
    // Freed space is used again.
    uint32_t pa;
    void *va;
    ASSERT_EQ(hd_common_mem_alloc("again", &pa, &va, 1, 0), HD_COMMON_MEM_OK);
    // Everything was freed, so the new one-byte request must land where the first one-byte request
    // did.
    EXPECT_EQ(pa, got.front().first);
    EXPECT_EQ(hd_common_mem_free(pa, va), HD_COMMON_MEM_OK);
}

struct Misuse {
    const char *what;
    // Checked twice: against what run returns and against the code in the captured line.
    int expected;
    // The diagnostic has to name this call, both in its function field and at the start of its
    // text.
    const char *function;
    // Performs the misuse and returns the call's code (npusim_last_error()
    // for calls that return a handle, address or pointer).
    std::function<int()> run;
};

// Scratch memory the misuses work on, released afterwards.
struct Scratch {
    uint32_t pa = 0;
    uint8_t *va = nullptr;
    int blk = HD_COMMON_MEM_BLK_NONE;
    uint32_t blk_pa = 0;
    uint8_t *blk_va = nullptr;
    // Takes a 256-byte allocation and an 8192-byte block of which only the first 4096 bytes are
    // mapped. The unmapped half is what the flush and mapping cases below aim at.
    Scratch() {
        void *v;
        EXPECT_EQ(hd_common_mem_alloc("scratch", &pa, &v, 256, 0), 0);
        va = static_cast<uint8_t *>(v);
        blk = hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, 8192, 0);
        blk_pa = hd_common_mem_blk2pa(blk);
        blk_va = static_cast<uint8_t *>(hd_common_mem_mmap(0, blk_pa, 4096));
    }
    ~Scratch() {
        // The mapping goes first, since releasing a block that is still mapped is refused as busy
        // and would leave it held.
        if (blk_va) hd_common_mem_munmap(blk_va, 4096);
        if (blk != HD_COMMON_MEM_BLK_NONE) hd_common_mem_release_block(blk);
        if (va) hd_common_mem_free(pa, va);
    }
};

TEST_F(Memory, EachMisuseFailsWithItsOwnCodeAndOneLine) {
    Scratch s;
    ASSERT_NE(s.blk_va, nullptr);
    static char host_buffer[64];
    // Each row breaks one rule and keeps the rest valid. For example, the flush at offset 200 for
    // 100 bytes ends at 300 in a 256-byte allocation. Order matters at the end: the unmap with
    // size 8192 must fail and leave the 4096-byte mapping in place, because the last row needs the
    // block still mapped to be refused as busy.
    const std::vector<Misuse> cases = {
        {"flush of ordinary memory", HD_COMMON_MEM_ERR_NOT_MAPPED, "hd_common_mem_flush_cache",
         [&] { return hd_common_mem_flush_cache(host_buffer, sizeof host_buffer); }},
        {"flush past the end of an allocation", HD_COMMON_MEM_ERR_NOT_MAPPED,
         "hd_common_mem_flush_cache", [&] { return hd_common_mem_flush_cache(s.va + 200, 100); }},
        {"flush of the unmapped half of a block", HD_COMMON_MEM_ERR_NOT_MAPPED,
         "hd_common_mem_flush_cache",
         [&] { return hd_common_mem_flush_cache(s.blk_va + 4096, 16); }},
        {"free with a pa of another address", HD_COMMON_MEM_ERR_PA_MISMATCH, "hd_common_mem_free",
         [&] { return hd_common_mem_free(s.pa + 64, s.va); }},
        {"free with a va of another address", HD_COMMON_MEM_ERR_PA_MISMATCH, "hd_common_mem_free",
         [&] { return hd_common_mem_free(s.pa, s.va + 64); }},
        {"free of an address never allocated", HD_COMMON_MEM_ERR_UNKNOWN_ADDR, "hd_common_mem_free",
         [&] { return hd_common_mem_free(0x0FFFF000u, host_buffer); }},
        {"allocation beyond the arena", HD_COMMON_MEM_ERR_NOMEM, "hd_common_mem_alloc",
         [&] {
             uint32_t pa;
             void *va;
             return hd_common_mem_alloc("huge", &pa, &va, 0xF0000000u, 0);
         }},
        {"allocation of 4 GiB less one byte", HD_COMMON_MEM_ERR_NOMEM, "hd_common_mem_alloc",
         [&] {
             uint32_t pa;
             void *va;
             // Adding 1 to this size in 32-bit arithmetic gives 0, so a limit check that rounds up
             // or adds an offset in 32 bits would mistake it for a tiny request.
             return hd_common_mem_alloc("wraps", &pa, &va, 0xFFFFFFFFu, 0);
         }},
        {"block beyond the arena", HD_COMMON_MEM_ERR_NOMEM, "hd_common_mem_get_block",
         [&] {
             // EXPECT and not ASSERT, because a fatal assertion returns void and this lambda must
             // return an int.
             EXPECT_EQ(hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, 0xF0000000u, 0),
                       HD_COMMON_MEM_BLK_NONE);
             return npusim_last_error();
         }},
        {"allocation in a region that does not exist", HD_COMMON_MEM_ERR_ARG, "hd_common_mem_alloc",
         [&] {
             uint32_t pa;
             void *va;
             // The size is small enough to succeed, so only the final argument, 1 where the other
             // calls pass 0, can cause the refusal.
             return hd_common_mem_alloc("r1", &pa, &va, 64, 1);
         }},
        {"block from an unknown pool", HD_COMMON_MEM_ERR_POOL, "hd_common_mem_get_block",
         [&] {
             EXPECT_EQ(hd_common_mem_get_block(7, 64, 0), HD_COMMON_MEM_BLK_NONE);
             return npusim_last_error();
         }},
        {"pa of a handle never given", HD_COMMON_MEM_ERR_BLOCK, "hd_common_mem_blk2pa",
         [&] {
             EXPECT_EQ(hd_common_mem_blk2pa(987654), 0u);
             return npusim_last_error();
         }},
        {"mapping outside the block", HD_COMMON_MEM_ERR_MAP, "hd_common_mem_mmap",
         [&] {
             // Starts inside the 8192-byte block but would end at offset 12288, 4096 bytes beyond
             // it.
             EXPECT_EQ(hd_common_mem_mmap(0, s.blk_pa + 4096, 8192), nullptr);
             return npusim_last_error();
         }},
        {"mapping of a named allocation", HD_COMMON_MEM_ERR_MAP, "hd_common_mem_mmap",
         [&] {
             // The address is valid and held, but it came from a named allocation, and only blocks
             // can be mapped.
             EXPECT_EQ(hd_common_mem_mmap(0, s.pa, 64), nullptr);
             return npusim_last_error();
         }},
        {"unmap of a null address", HD_COMMON_MEM_ERR_ARG, "hd_common_mem_munmap",
         [&] { return hd_common_mem_munmap(nullptr, 4096); }},
        {"unmap with another size", HD_COMMON_MEM_ERR_NOT_MAPPED, "hd_common_mem_munmap",
         [&] { return hd_common_mem_munmap(s.blk_va, 8192); }},
        {"release of a mapped block", HD_COMMON_MEM_ERR_BUSY, "hd_common_mem_release_block",
         [&] { return hd_common_mem_release_block(s.blk); }},
    };
    std::set<int> codes;
    for (const auto &c : cases) {
        // A fresh capture for each row keeps the line count to that row alone.
        NpuCapture cap;
        EXPECT_EQ(c.run(), c.expected) << c.what;
        auto lines = cap.lines();
        // Fatal, because the checks below index lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].code, c.expected) << c.what;
        EXPECT_EQ(lines[0].function, c.function) << c.what;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(lines[0].line.rfind(std::string("npusim: ") + c.function + ": ", 0), 0u)
            << lines[0].line;
        codes.insert(c.expected);
    }
    // The 17 rows use nine different codes. The set holds values, not names, so two constants
    // defined with the same number would make it smaller.
    EXPECT_EQ(codes.size(), 9u) << "kinds of misuse share a code";
}

TEST_F(Memory, SecondReleaseAndSecondFreeAreNamedAsSuch) {
    int blk = hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, 64, 0);
    ASSERT_EQ(hd_common_mem_release_block(blk), HD_COMMON_MEM_OK);
    uint32_t pa;
    void *va;
    ASSERT_EQ(hd_common_mem_alloc("twice", &pa, &va, 64, 0), HD_COMMON_MEM_OK);
    ASSERT_EQ(hd_common_mem_free(pa, va), HD_COMMON_MEM_OK);

    // Opened only after the valid release and free, so it holds just the lines of the three
    // misuses.
    NpuCapture cap;
    EXPECT_EQ(hd_common_mem_release_block(blk), HD_COMMON_MEM_ERR_DOUBLE_RELEASE);
    // A released handle is told apart from one never given: this reports a double release, while
    // the unknown handle in the table above reports ERR_BLOCK.
    EXPECT_EQ(hd_common_mem_blk2pa(blk), 0u);
    EXPECT_EQ(npusim_last_error(), HD_COMMON_MEM_ERR_DOUBLE_RELEASE);
    EXPECT_EQ(hd_common_mem_free(pa, va), HD_COMMON_MEM_ERR_DOUBLE_FREE);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    // The third line belongs to the second free, and it must still quote the allocation's name
    // although that memory is already gone.
    EXPECT_NE(lines[2].line.find("\"twice\""), std::string::npos) << lines[2].line;
    EXPECT_NE(HD_COMMON_MEM_ERR_DOUBLE_RELEASE, HD_COMMON_MEM_ERR_DOUBLE_FREE);
}

TEST_F(Memory, LeakReportNamesWhatIsStillHeld) {
    uint32_t pa;
    void *va;
    ASSERT_EQ(hd_common_mem_alloc("forgotten_buf", &pa, &va, 96, 0), HD_COMMON_MEM_OK);
    int blk = hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, 5000, 0);
    ASSERT_NE(blk, HD_COMMON_MEM_BLK_NONE);
    {
        NpuCapture cap;
        // One named allocation and one block make two. Reporting releases nothing, as both are
        // still given back normally below.
        EXPECT_EQ(npusim_leak_report(), 2u);
        EXPECT_TRUE(cap.has("allocation \"forgotten_buf\""));
        char want[80];
        snprintf(want, sizeof want, "block %d of pool %d, pa %#x, 5000 bytes", blk,
                 HD_COMMON_MEM_POOL_MODEL, hd_common_mem_blk2pa(blk));
        EXPECT_TRUE(cap.has(want)) << want;
    }
    EXPECT_EQ(hd_common_mem_release_block(blk), HD_COMMON_MEM_OK);
    EXPECT_EQ(hd_common_mem_free(pa, va), HD_COMMON_MEM_OK);
    // The earlier capture ended with its scope, so this one shows that a report with nothing held
    // prints no line at all.
    NpuCapture cap;
    EXPECT_EQ(npusim_leak_report(), 0u);
    EXPECT_TRUE(cap.lines().empty());
}

// C linkage makes this name match the function built by the C compiler.
extern "C" int npusim_c11_record_sizes(void);

// The value is the sum of the two record sizes as laid out in C, so a layout change that alters
// the sum must be matched here.
TEST(Headers, RecordsHaveTheSameSizeInC) { EXPECT_EQ(npusim_c11_record_sizes(), 168); }

// Leaving through exit() lets the exit-time handlers run, which is where the report comes from.
// The status stays 0, so held memory is reported without turning the run into a failure.
TEST(MemoryExit, ReportIsPrintedAtExitWhenSomethingIsHeld) {
    EXPECT_EXIT(
        {
            uint32_t pa;
            void *va;
            hd_common_mem_alloc("left_at_exit", &pa, &va, 32, 0);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "allocation \"left_at_exit\"");
}

TEST_F(Memory, InjectedFailuresReturnTheirCodeOnce) {
    // The 1 lets one matching call through before the failure: "a" succeeds, "b" gets -19, and "c"
    // succeeds again because the injection is used up.
    ASSERT_EQ(npusim_inject_failure(NPUSIM_CALL_MEM_ALLOC, NPUSIM_ANY_PARAM, 1, -19), NPUSIM_OK);
    uint32_t pa[3];
    void *va[3];
    EXPECT_EQ(hd_common_mem_alloc("a", &pa[0], &va[0], 8, 0), 0);
    EXPECT_EQ(hd_common_mem_alloc("b", &pa[1], &va[1], 8, 0), -19);
    EXPECT_EQ(hd_common_mem_alloc("c", &pa[2], &va[2], 8, 0), 0);
    // With 0 the very next mapping fails. It returns a pointer, so the injected -7 shows up in
    // npusim_last_error().
    ASSERT_EQ(npusim_inject_failure(NPUSIM_CALL_MEM_MMAP, NPUSIM_ANY_PARAM, 0, -7), NPUSIM_OK);
    int blk = hd_common_mem_get_block(HD_COMMON_MEM_POOL_MODEL, 64, 0);
    EXPECT_EQ(hd_common_mem_mmap(0, hd_common_mem_blk2pa(blk), 64), nullptr);
    EXPECT_EQ(npusim_last_error(), -7);
    // Succeeds only if the failed mapping left nothing behind; otherwise the block would count as
    // busy.
    EXPECT_EQ(hd_common_mem_release_block(blk), 0);
    // The second entry is skipped, since the injected failure allocated nothing.
    EXPECT_EQ(hd_common_mem_free(pa[0], va[0]), 0);
    EXPECT_EQ(hd_common_mem_free(pa[2], va[2]), 0);
}

TEST_F(Memory, ConcurrentAllocationsStayDisjoint) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                uint32_t pa;
                void *va;
                ASSERT_EQ(hd_common_mem_alloc("thr", &pa, &va, 128, 0), 0);
                // Each thread fills with its own number, so if two live allocations shared bytes,
                // the check below could find another thread's value.
                memset(va, t, 128);
                ASSERT_EQ(hd_common_mem_flush_cache(va, 128), 0);
                for (int k = 0; k < 128; ++k) ASSERT_EQ(static_cast<uint8_t *>(va)[k], t);
                ASSERT_EQ(hd_common_mem_free(pa, va), 0);
            }
        });
    // Joining before the body ends ensures that all frees are done when the fixture counts what is
    // held.
    for (auto &th : threads) th.join();
}

struct ConvCase {
    int shift;
    float scale;
    // Fed to both the 8-bit and the 16-bit conversion, so values must stay within -128 to 127.
    std::vector<int> q;
    std::vector<float> want;
};

// With shift 3, -12 becomes -12 / 8 = -1.5; with shift -2, 3 becomes 3 * 4 = 12; with shift 1 and
// scale 0.5, 6 becomes 6 / 2 * 0.5 = 1.5. These results are exact in binary floating point, which
// is why plain equality is used.
TEST(Convert, ElementTimesTwoToMinusShiftTimesScale) {
    const std::vector<ConvCase> cases = {
        {0, 1.0f, {0, 1, -1, 127, -128}, {0, 1, -1, 127, -128}},
        {3, 1.0f, {8, -12, 1, 127}, {1.0f, -1.5f, 0.125f, 15.875f}},
        {-2, 1.0f, {3, -5}, {12.0f, -20.0f}},
        {1, 0.5f, {6, -7}, {1.5f, -1.75f}},
    };
    for (const auto &c : cases) {
        std::vector<int8_t> s8(c.q.begin(), c.q.end());
        std::vector<int16_t> s16(c.q.begin(), c.q.end());
        // No expected result is -99, so an element that was never written stands out.
        std::vector<float> d8(c.q.size(), -99.0f), d16(c.q.size(), -99.0f);
        int8tofloat_neon(s8.data(), d8.data(), c.shift, static_cast<unsigned>(c.q.size()), c.scale);
        int16tofloat_neon(s16.data(), d16.data(), c.shift, static_cast<unsigned>(c.q.size()),
                          c.scale);
        for (size_t i = 0; i < c.q.size(); ++i) {
            EXPECT_EQ(d8[i], c.want[i]) << "shift " << c.shift << " #" << i;
            EXPECT_EQ(d16[i], c.want[i]) << "shift " << c.shift << " #" << i;
        }
    }
    const int16_t wide[] = {32767, -32768, 1000};
    // The fourth element lies beyond the count of 3 and must keep its 7.
    float out[4] = {0, 0, 0, 7.0f};
    int16tofloat_neon(wide, out, 8, 3, 1.0f);
    EXPECT_EQ(out[0], 32767.0f / 256);
    EXPECT_EQ(out[1], -128.0f);
    EXPECT_EQ(out[2], 1000.0f / 256);
    EXPECT_EQ(out[3], 7.0f) << "wrote past count";
}

}  // namespace
