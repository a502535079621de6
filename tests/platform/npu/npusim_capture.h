// Captures the diagnostic lines of the accelerator simulator.
#ifndef TESTS_PLATFORM_NPU_NPUSIM_CAPTURE_H
#define TESTS_PLATFORM_NPU_NPUSIM_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "npusim.h"

// Collects the diagnostics the simulator logs while a capture object exists, so that a test can
// count them or search their text. The sink appends under a lock that the readers take too,
// because networks may run on several threads.
struct NpuLine {
    int code;
    std::string function;
    std::string line;
};

// Installs the sink for its lifetime.
class NpuCapture {
public:
    NpuCapture() { npusim_set_log_sink(&NpuCapture::sink, this); }
    ~NpuCapture() { npusim_set_log_sink(nullptr, nullptr); }
    // The simulator holds the address of this object, and the destructor of a copy would remove
    // the sink too early.
    NpuCapture(const NpuCapture &) = delete;
    NpuCapture &operator=(const NpuCapture &) = delete;

    // Returns a copy, so the caller can read it without the lock.
    std::vector<NpuLine> lines() const {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        lines_.clear();
    }
    // True when some line contains `text`.
    bool has(const std::string &text) const {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto &l : lines_)
            if (l.line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static void sink(int code, const char *function, const char *line, void *user) {
        auto *self = static_cast<NpuCapture *>(user);
        std::lock_guard<std::mutex> g(self->lock_);
        self->lines_.push_back(NpuLine{code, function, line});
    }
    mutable std::mutex lock_;
    std::vector<NpuLine> lines_;
};

#endif
