// A buffer against an inaccessible page, so that a read or write past its
// end (at_end, the default) or before its start faults at once, with or
// without a sanitizer.  Both sides are guarded; only one can be flush.
//
//   test_support::GuardedBuf in(n);               // n bytes, the last one
//   memcpy(in.data(), src, n);                    // ending a readable page
//   test_support::GuardedBuf text(std::string("a\xD6"));
#ifndef TESTS_SUPPORT_GUARDED_BUFFER_H
#define TESTS_SUPPORT_GUARDED_BUFFER_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_support {

class GuardedBuf {
public:
    explicit GuardedBuf(size_t size, bool at_end = true) : size_(size) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t body = (size + page_ - 1) / page_ * page_ + (size == 0 ? page_ : 0);
        map_len_ = body + 2 * page_;
        void *m =
            mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) abort();
        base_ = static_cast<uint8_t *>(m);
        if (mprotect(base_, page_, PROT_NONE) != 0 ||
            mprotect(base_ + page_ + body, page_, PROT_NONE) != 0)
            abort();
        data_ = at_end ? base_ + page_ + body - size : base_ + page_;
    }
    // A copy of bytes, placed as above.
    explicit GuardedBuf(const std::string &bytes, bool at_end = true)
        : GuardedBuf(bytes.size(), at_end) {
        if (!bytes.empty()) memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBuf() { munmap(base_, map_len_); }
    GuardedBuf(const GuardedBuf &) = delete;
    GuardedBuf &operator=(const GuardedBuf &) = delete;

    uint8_t *data() const { return data_; }
    const char *chars() const { return reinterpret_cast<const char *>(data_); }
    size_t size() const { return size_; }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

private:
    size_t size_, page_, map_len_;
    uint8_t *base_, *data_;
};

}  // namespace test_support

#endif
