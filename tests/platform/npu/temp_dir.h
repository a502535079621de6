// A temporary directory removed with everything in it at the end of scope.
#ifndef TESTS_PLATFORM_NPU_TEMP_DIR_H
#define TESTS_PLATFORM_NPU_TEMP_DIR_H

#include <stdlib.h>

#include <string>

struct TempDir {
    std::string path;
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/npusim_XXXXXX";
        if (mkdtemp(&tmpl[0])) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) system(("rm -rf '" + path + "'").c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

#endif
