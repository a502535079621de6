// Test helpers for the image primitives: page-guarded buffers, seeded random
// planes and a loop over every SIMD target this build compiled.
#ifndef TESTS_KORA_IMAGE_IMAGE_TEST_UTIL_H
#define TESTS_KORA_IMAGE_IMAGE_TEST_UTIL_H

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

// `size` bytes placed against a PROT_NONE page, after the last byte
// (at_end) or before the first, so that any read or write past that side
// faults.  Both sides are guarded; only one can be flush.
class GuardedBuf {
public:
    explicit GuardedBuf(size_t size, bool at_end = true) : size_(size) {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        const size_t body = (size + page_ - 1) / page_ * page_ + (size == 0 ? page_ : 0);
        map_len_ = body + 2 * page_;
        base_ = (uint8_t *)mmap(nullptr, map_len_, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) abort();
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + body, page_, PROT_NONE);
        data_ = at_end ? base_ + page_ + body - size : base_ + page_;
    }
    ~GuardedBuf() { munmap(base_, map_len_); }
    GuardedBuf(const GuardedBuf &) = delete;
    GuardedBuf &operator=(const GuardedBuf &) = delete;
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

private:
    size_t size_, page_, map_len_;
    uint8_t *base_, *data_;
};

inline void fill_random(uint8_t *p, size_t n, std::mt19937 &rng) {
    for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)rng();
}

#endif
