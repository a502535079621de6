// Temporary directory, host tools and stdout capture for the audio tests.
#ifndef TESTS_DEVUTIL_AUDIO_AUDIO_FIXTURE_H
#define TESTS_DEVUTIL_AUDIO_AUDIO_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/temp_dir.h"

namespace audio_test {

// Buffers the library hands out with malloc, freed with free().
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// A fresh directory below $TMPDIR (or /tmp), removed with its contents.
using TempDir = test_support::TempDir;

// True when a host program is on PATH.  Under qemu-user the test itself is
// emulated but the programs it starts are the host's own, so the tools work
// in every configuration.
inline bool have_tool(const char *name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Runs a shell command with its output discarded; true on exit status 0.
inline bool run(const std::string &cmd) {
    std::string quiet = cmd + " >/dev/null 2>&1";
    return system(quiet.c_str()) == 0;
}

// Runs a command and returns its standard output.
inline std::string output_of(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

inline bool write_file(const std::string &path, const void *data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// Captures what the library prints with printf while it lives.
class Stdout {
public:
    Stdout() {
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    ~Stdout() {
        if (!done_) text();
    }
    std::string text() {
        if (!done_) {
            fflush(stdout);
            text_ = testing::internal::GetCapturedStdout();
            done_ = true;
        }
        return text_;
    }

private:
    bool done_ = false;
    std::string text_;
};

}  // namespace audio_test

#define REQUIRE_TOOLS(...)                                                                   \
    do {                                                                                     \
        for (const char *tool_ : {__VA_ARGS__})                                              \
            if (!audio_test::have_tool(tool_)) GTEST_SKIP() << tool_ << " is not installed"; \
    } while (0)

#endif
