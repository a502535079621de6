// A temporary directory for a test: made fresh below $TMPDIR (or /tmp) and
// removed with everything in it when the object goes.
//
//   test_support::TempDir dir("audio");
//   ASSERT_TRUE(dir.ok());
//   write_file(dir.file("in.wav"));      // or dir / "in.wav"
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace test_support {

class TempDir {
public:
    // prefix names the directory ("<prefix>.XXXXXX") so that a leftover
    // tells whose it is.
    explicit TempDir(const std::string &prefix = "test") {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        if (mkdtemp(&tmpl[0])) path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        // Depth first, without following links out of the directory.
        nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // False when the directory could not be made; path() is then empty.
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string operator/(const std::string &name) const { return file(name); }

private:
    std::string path_;
};

}  // namespace test_support

#endif
