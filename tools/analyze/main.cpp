// kora_analyze [--tasks LIST] [--kernels SET] [--json FILE] [--annotate FILE] [--nv12 WxH] INPUT...
// kora_analyze --compare A B
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <opencv2/imgcodecs.hpp>

#include "analyze.h"
#include "kora/core/kora.h"
#include "onnx_kernel.h"
#include "refkernels.h"

using namespace analyze;

namespace {

// The caller picks the stream: --help prints this to standard output as the answer asked for,
// while a bad or empty command line prints it to standard error.
void usage(FILE *to) {
    fprintf(to,
            "usage: kora_analyze [options] INPUT...\n"
            "       kora_analyze [options] --compare A B\n"
            "Runs libkora's tasks on photographs (JPEG, PNG), folders of them, raw NV12\n"
            "camera dumps (--nv12 WxH, one or more frames per file) and video files,\n"
            "with reference kernels standing in for the camera's networks: open neural\n"
            "models (NanoDet-m, BlazeFace, Face Mesh, FaceRes) when they are installed\n"
            "(scripts/install-models.sh), else classical methods.\n"
            "  --tasks LIST     comma-separated, or all (default: od,fd,flm):\n"
            "                     od   object detection: persons and faces (and vehicles with\n"
            "                          the neural kernels)\n"
            "                     fd   face detection: box, five landmarks, yaw/pitch/roll\n"
            "                     flm  the faces' landmarks and angles from the landmark network\n"
            "                     fr   the faces' quality grades and recognition features\n"
            "                     pr   re-identification features of the persons of od\n"
            "                   (flm and fr run fd too, pr runs od)\n"
            "  --json FILE      write every frame's results as JSON (with --compare, the\n"
            "                   similarity too)\n"
            "  --features       with --json: write face and person features too\n"
            "  --annotate FILE  draw boxes, landmarks and labels: FILE.png or .jpg is a\n"
            "                   picture (from a video, a dump or several inputs, one per\n"
            "                   analysed frame, numbered: FILE-0000.png, FILE-0001.png, ...),\n"
            "                   FILE.mp4 or .mkv one H.264 video of every analysed frame\n"
            "  --nv12 WxH       inputs are raw NV12 frames of W x H pixels\n"
            "  --kernels SET    neural or classical (default: neural when the neural models\n"
            "                   are installed, else classical, and the tool says so)\n"
            "  --threshold S    lowest object and face score (default 0.45 with the neural\n"
            "                   kernels, 0.6 with the classical)\n"
            "  --models DIR     a folder of the neural model files (default: KORA_MODEL_CACHE,\n"
            "                   else ~/.cache/kora/models), or a model root holding the\n"
            "                   reference pack (installed there, with the chosen set, when\n"
            "                   it holds none or the other set's; default: a temporary one);\n"
            "                   networks packed there from your own models (kora_model_pack\n"
            "                   --onnx, docs/own_model.md) run as they are\n"
            "  --compare A B    print the face similarity of the best faces of two photos\n"
            "  --no-pace        decode video as fast as possible instead of at its frame rate\n"
            "  --verbose        show libkora's information messages and the decoders' own\n"
            "                   (libpng, libjpeg, OpenCV, FFmpeg) log lines\n"
            "Prints one result line per input when there are several, one summary line\n"
            "(what each detector found, analysis time per frame) and notes on what the\n"
            "reference kernels cannot tell; on a terminal a long video shows its progress.\n"
            "When no frame could be analysed it prints only the reasons and writes no\n"
            "JSON.  docs/analyze.md describes the JSON.\n"
            "Exit status: 0 done; 1 an input could not be read or analysed (not a picture\n"
            "or video, cut short, damaged, a size outside the limits), an output could\n"
            "not be written, or the neural kernels were asked for without their models;\n"
            "2 bad arguments.\n");
}

// Accepts only digits, an x or X, and digits again up to the end of the string, with both numbers
// above zero. %n stores how many characters were read and does not count as a conversion, so
// "640x480" gives 3 conversions and used = 7, where the string ends; "640x480p" stops at the same
// place and is refused. The digit test on the first character turns away the leading blanks and
// signs that %u would take. w and h are left alone on failure.
bool parse_size(const char *s, uint32_t &w, uint32_t &h) {
    char x;
    unsigned a, b;
    int used = 0;
    if (sscanf(s, "%u%c%u%n", &a, &x, &b, &used) != 3 || s[used] != '\0' ||
        (x != 'x' && x != 'X') || a == 0 || b == 0 || !isdigit((unsigned char)s[0]))
        return false;
    w = a;
    h = b;
    return true;
}

// Starts from an empty set, so a later --tasks replaces the earlier choice instead of adding to
// it. A task that works on another's results switches that one on as well: flm and fr bring fd, pr
// brings od. On an unknown name it returns at once with t partly filled, so the caller must not go
// on with it.
bool parse_tasks(const std::string &list, Tasks &t) {
    t = Tasks();
    size_t pos = 0;
    // With <= an empty name at the end is still looked at: for "od," pos becomes 3, equal to the
    // size, and the empty name is refused. An empty list is refused in the same way.
    while (pos <= list.size()) {
        // find gives npos for the last name; min turns that into the end of the list, so pos then
        // becomes size + 1 and ends the loop.
        const size_t end = std::min(list.find(',', pos), list.size());
        const std::string name = list.substr(pos, end - pos);
        if (name == "od")
            t.od = true;
        else if (name == "fd")
            t.fd = true;
        else if (name == "flm")
            t.flm = t.fd = true;
        else if (name == "fr")
            t.fr = t.fd = true;
        else if (name == "pr")
            t.pr = t.od = true;
        else if (name == "all")
            t.od = t.fd = t.flm = t.fr = t.pr = true;
        else
            return false;
        pos = end + 1;
    }
    return true;
}

// Goes by the name alone, never the content. Folder expansion and the check of the --annotate name
// share it, so both take the same extensions.
bool has_image_extension(const std::string &p) {
    const std::string e = analyze::file_extension(p);
    return e == "jpg" || e == "jpeg" || e == "png";
}

// Frame number inserted before the extension: out.png -> out-0003.png.
std::string numbered(const std::string &path, long n) {
    const size_t slash = path.rfind('/'), dot = path.rfind('.');
    char num[24];
    snprintf(num, sizeof num, "-%04ld", n);
    // A dot before the last slash belongs to a folder name, so "a.b/out" becomes "a.b/out-0003"
    // and the folder stays intact. %04ld is a minimum width: from frame 10000 on the number simply
    // gets longer.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + num;
    return path.substr(0, dot) + num + path.substr(dot);
}

// stat follows symbolic links, so a link to a folder counts as one. A path that does not exist, or
// cannot be looked up, gives false.
bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether an output file can be made there, before any work is done: its
// folder exists and may be written, and the name is not a folder.
bool can_write(const std::string &path, std::string &why) {
    if (is_dir(path)) {
        why = "cannot write " + path + ": it is a folder";
        return false;
    }
    const size_t slash = path.rfind('/');
    // A name without a slash lies in the current folder. For "/out.json" the slash is at 0 and
    // substr would give an empty string, so the root is named explicitly.
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    if (!is_dir(dir)) {
        why = "cannot write " + path + ": there is no folder " + dir;
        return false;
    }
    // A file that does not exist yet is fine as long as its folder may be written; one that exists
    // must be writable itself. Whichever W_OK test fails is the last call made, so errno below
    // holds its reason.
    if (access(dir.c_str(), W_OK) != 0 ||
        (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0)) {
        why = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// The monotonic clock does not jump when the system time is set, so differences between two calls
// can be used as durations.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A line on standard error, rewritten in place, while a long input runs;
// only on a terminal.
struct Progress {
    bool tty = isatty(STDERR_FILENO) != 0;
    bool shown = false;
    double last = 0;
    void show(const std::string &text) {
        if (!tty) return;
        const double t = now_s();
        // At most two updates a second; the first one after a clear() is shown at once, because
        // shown is false then.
        if (shown && t - last < 0.5) return;
        // The carriage return goes back to the start of the line and the escape sequence erases
        // what a longer earlier text left behind it.
        fprintf(stderr, "\r%s\033[K", text.c_str());
        fflush(stderr);
        shown = true;
        last = t;
    }
    // Must run before anything else is printed to the terminal, or the message would be appended
    // to the progress text. Calling it with nothing shown does nothing, so callers need not check.
    void clear() {
        if (!shown) return;
        fprintf(stderr, "\r\033[K");
        fflush(stderr);
        shown = false;
    }
};

// Filled by main from the arguments, then narrowed: tasks lose what the library does not have, and
// threshold gets its default once the kernel set is known. Work takes its copy after that.
struct Options {
    Tasks tasks;
    std::string json, annotate, models;
    bool nv12 = false, pace = true, verbose = false, features = false;
    // Once nv12 is set both are even, above zero and at most 16384; main checks this while reading
    // the arguments.
    uint32_t nv12_w = 0, nv12_h = 0;
    float threshold = -1;  // unset: the kernel set's own
    std::string kernels;   // --kernels, empty: by what is installed
    std::vector<std::string> inputs;
    bool compare = false;
};

// What an input is, found before any is analysed.
enum class Kind { picture, video, dump, unusable };
// why is filled only for unusable; run() then reports it when the input's turn comes, so messages
// appear in the order of the inputs.
struct Input {
    std::string path;
    Kind kind;
    std::string why;  // unusable: the reason
};

// The order of the tests decides. With --nv12 the content is not looked at, as raw frames have no
// signature. PNG and JPEG are known by their first bytes and need no video probe. Other picture
// formats are accepted only after the probe has said that the file is not a video, so a file both
// could open is treated as a video.
Input classify(const std::string &path, const Options &opt) {
    if (access(path.c_str(), R_OK) != 0) return {path, Kind::unusable, strerror(errno)};
    if (opt.nv12) return {path, Kind::dump, ""};
    const PictureKind pk = picture_kind(path);
    if (pk == PictureKind::png || pk == PictureKind::jpeg) return {path, Kind::picture, ""};
    std::string why;
    switch (probe_video(path, why)) {
    case VideoProbe::video: return {path, Kind::video, ""};
    case VideoProbe::damaged: return {path, Kind::unusable, why};
    case VideoProbe::not_video: break;
    }
    if (pk == PictureKind::other) return {path, Kind::picture, ""};
    // The probe's reason is passed on, since it was the last to look at the file.
    return {path, Kind::unusable, "not a picture or video (" + why + ")"};
}

// One run: the inputs analysed in turn, their results and outputs.
struct Work {
    Options opt;
    Pipeline pipe;
    std::vector<FrameResult> results;
    // sum covers the whole run, input_sum only the current input: run() empties it before each
    // one, and main prints it as that input's result line.
    Summary sum, input_sum;
    bool numbered = false;  // one annotated picture per frame, numbered
    bool failed_input = false, failed_output = false;
    std::unique_ptr<VideoWriter> video_out;
    // input_ms is where the current input starts in the annotated video and end_ms the latest end
    // of a frame handed to it. run() copies the second into the first, so two pictures of 1000 ms
    // each start at 0 and 1000.
    int64_t input_ms = 0, end_ms = 0;  // the annotated video's time line
    Progress progress;

    // Stops only the annotations: add() and annotating() look at failed_output, while the
    // analysis, the summary and the JSON go on. The flag still turns the exit status into a
    // failure.
    void output_failed(const std::string &why) {
        progress.clear();
        fprintf(stderr, "kora_analyze: %s; no more annotations are written\n", why.c_str());
        failed_output = true;
    }

    // `picture`: the frame as the annotation shows it (empty without
    // --annotate); `at_ms`, `ms`: its time from the start of its input and
    // how long it stays in the annotated video.
    void add(FrameResult r, const cv::Mat &picture, int64_t at_ms = 0, int64_t ms = 1000,
             double fps = 1) {
        sum.add(r);
        input_sum.add(r);
        if (!picture.empty() && !failed_output) {
            std::string why;
            if (video_out) {
                const int64_t t = input_ms + at_ms;
                if (!video_out->add(annotated(picture, r), t, ms, fps, why)) output_failed(why);
                // Moved on even when writing failed; max keeps the end from going back if a frame
                // ends before an earlier one.
                end_ms = std::max(end_ms, t + ms);
            } else {
                // The frame is not in results yet, so the size is its number counted from 0 over
                // all inputs: the first picture is -0000. Pushing the result before this line
                // would shift every number by one. The leading :: picks the function, which the
                // member of the same name hides.
                const std::string path =
                    numbered ? ::numbered(opt.annotate, (long)results.size()) : opt.annotate;
                if (!write_annotated(path, picture, r, why)) output_failed(why);
            }
        }
        results.push_back(std::move(r));
    }

    // Reports and remembers the failure without ending the run, so the next inputs are still
    // analysed; main turns the flag into the exit status at the end.
    void bad_input(const std::string &input, const std::string &why) {
        progress.clear();
        fprintf(stderr, "kora_analyze: %s: %s\n", input.c_str(), why.c_str());
        failed_input = true;
    }

    // Asked before a picture is made for add(), so that without --annotate, or after a failed
    // write, no frame is converted back to BGR for nothing.
    bool annotating() const { return !opt.annotate.empty() && !failed_output; }

    void picture(const std::string &path) {
        cv::Mat bgr;
        std::vector<std::string> warnings;
        std::string why;
        const bool read = read_picture(path, bgr, warnings, why);
        // Printed before the result of the read is looked at, so the decoder's own messages are
        // also seen when the picture could not be read.
        if (opt.verbose)
            for (const std::string &w : warnings)
                fprintf(stderr, "kora_analyze: %s: %s\n", path.c_str(), w.c_str());
        if (!read) return bad_input(path, why);
        Frame f;
        if (!frame_from_bgr(bgr, f, why)) return bad_input(path, why);
        // The one --threshold value serves as both lowest scores here, as in dump() and video().
        FrameResult r = pipe.run(f, opt.threshold, opt.threshold);
        r.input = path;
        add(std::move(r), annotating() ? bgr : cv::Mat());
    }

    // The file has no header, so its size is the only check that WxH fits it. Frames are read one
    // at a time into the same buffer, so memory use does not grow with the length of the dump.
    void dump(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return bad_input(path, "cannot open it");
        // A full-size Y plane and a half-size UV plane: 1920x1080 gives 3110400 bytes. Width and
        // height are even, so the division is exact, and the cast makes the product a size_t from
        // the start.
        const size_t frame = (size_t)opt.nv12_w * opt.nv12_h * 3 / 2;
        in.seekg(0, std::ios::end);
        const size_t size = (size_t)in.tellg();
        in.seekg(0);
        // An empty file must be refused separately, as 0 is a multiple of every frame size and
        // would pass without a single result.
        if (size == 0 || size % frame != 0)
            return bad_input(path, "size " + std::to_string(size) + " is not a whole number of " +
                                       std::to_string(opt.nv12_w) + "x" +
                                       std::to_string(opt.nv12_h) + " NV12 frames (" +
                                       std::to_string(frame) + " bytes each)");
        const long frames = (long)(size / frame);
        std::vector<uint8_t> buf(frame);
        for (long n = 0; in.read((char *)buf.data(), (std::streamsize)frame); n++) {
            Frame f;
            std::string why;
            // The rows of a dump follow each other without padding, so the stride is the width.
            if (!frame_from_nv12(buf.data(), opt.nv12_w, opt.nv12_h, opt.nv12_w, f, why))
                return bad_input(path, why);
            FrameResult r = pipe.run(f, opt.threshold, opt.threshold);
            r.input = path;
            r.index = n;
            // A dump carries no times: each frame gets one second in the annotated video, matching
            // add()'s default length of 1000 ms.
            add(std::move(r), annotating() ? picture_of(f) : cv::Mat(), n * 1000);
            if (frames > 1)
                progress.show(path + ": frame " + std::to_string(n + 1) + " of " +
                              std::to_string(frames));
        }
    }

    // run_video calls the lambda for the frames to analyse, and the lambda reads vs while it is
    // still being filled. Frames added before a failure stay in results and count in the summary.
    void video(const std::string &path) {
        VideoStats vs;
        std::string why;
        const double t0 = now_s();
        const bool ok = run_video(
            path, opt.pace,
            [&](const Frame &f, long index) {
                FrameResult r = pipe.run(f, opt.threshold, opt.threshold);
                r.input = path;
                r.index = index;
                // The time is computed from the index and rounded once, not summed from rounded
                // periods: at 30 fps frame 3 lies at 100 ms, where three steps of 33 would give
                // 99.
                const double period_ms = 1000.0 / vs.fps;
                add(std::move(r), annotating() ? picture_of(f) : cv::Mat(),
                    (int64_t)llround(index * period_ms), (int64_t)llround(period_ms), vs.fps);
                // The current frame is not in vs.analysed yet, hence the 1. Index counts the
                // source's frames from 0, so with index 9 and 7 analysed, 10 - 7 = 3 were dropped.
                // The lower limit on the elapsed time keeps the rate from being divided by zero on
                // the first frame.
                const long analysed = vs.analysed + 1;
                char line[160];
                snprintf(line, sizeof line, "%s: %ld frames analysed, %.1f fps, %ld dropped",
                         path.c_str(), analysed, analysed / std::max(1e-3, now_s() - t0),
                         std::max(0L, index + 1 - analysed));
                progress.show(line);
            },
            vs, why);
        if (!ok) return bad_input(path, why);
        // Problems met in a video that was otherwise read mark the input as failed, but its
        // statistics are still added below.
        for (const std::string &p : vs.problems) bad_input(path, p);
        sum.dropped += vs.dropped;
        sum.wall_s += vs.wall_s;
        input_sum.dropped += vs.dropped;
        input_sum.wall_s += vs.wall_s;
    }

    void run(const Input &in) {
        // Both must be set before the input adds its first frame, as add() uses them.
        input_sum = Summary();
        input_ms = end_ms;
        switch (in.kind) {
        case Kind::unusable: return bad_input(in.path, in.why);
        case Kind::dump: return dump(in.path);
        case Kind::picture: return picture(in.path);
        case Kind::video: return video(in.path);
        }
    }
};

// Files of a folder that look like pictures, sorted.
std::vector<std::string> folder_pictures(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        // Does not go into subfolders, and skips hidden files. A folder that cannot be opened
        // gives an empty list, which main reports like one without pictures.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && has_image_extension(e->d_name))
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // readdir returns names in no fixed order; sorting makes results and picture numbers
    // repeatable. The order is by bytes, so "10.png" comes before "2.png".
    std::sort(out.begin(), out.end());
    return out;
}

// Runs both photographs through the normal picture path, takes the highest-scoring face that has a
// feature from each, and compares the two features. It stops at the first photograph that cannot
// be read or has no such face, and then prints no similarity and writes no JSON.
int compare(Work &w) {
    const Face *best[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; k++) {
        const size_t before = w.results.size();
        w.picture(w.opt.inputs[k]);
        if (w.failed_input || w.results.size() == before) return kExitInput;
        // Faces without a feature are passed over even if they score higher, as there would be
        // nothing to compare. On equal scores the first face stays.
        for (const Face &f : w.results.back().faces)
            if (f.has_feature && (!best[k] || f.score > best[k]->score)) best[k] = &f;
        if (!best[k]) {
            fprintf(stderr, "kora_analyze: %s: no face with a feature found\n",
                    w.opt.inputs[k].c_str());
            return kExitInput;
        }
    }
    Comparison c;
    c.inputs[0] = w.opt.inputs[0];
    c.inputs[1] = w.opt.inputs[1];
    c.similarity = kora_cmp_face_feature(best[0]->feature.data(), best[1]->feature.data(), 2048);
    // The limit depends on the kernel set in use, so a similarity means nothing without it; a
    // value equal to the limit counts as the same person.
    c.match_at = face_match_threshold(w.pipe.kernels());
    c.same_person = c.similarity >= c.match_at;
    printf("similarity %.3f: %s (same person at %.2f or more)\n", c.similarity,
           c.same_person ? "same person" : "different persons", c.match_at);
    std::string why;
    if (!w.opt.json.empty() && !write_json(w.opt.json, w.results, w.sum, w.opt.tasks,
                                           w.pipe.kernels(), w.opt.features, &c, why)) {
        fprintf(stderr, "kora_analyze: %s\n", why.c_str());
        return kExitInput;
    }
    return w.failed_output ? kExitInput : kExitOk;
}

}  // namespace

// Checks run from cheap to costly: arguments, output paths, available tasks, and only then the
// choice of kernels and the start of the pipeline. From the start on, every way out calls
// pipe.stop().
int main(int argc, char **argv) {
    Options opt;
    parse_tasks("od,fd,flm", opt.tasks);
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an input. After the call argv[i] is the value, which the --tasks message
        // relies on.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "kora_analyze: %s needs a value\n", name);
                exit(kExitUsage);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return kExitOk;
        } else if (a == "--tasks") {
            if (!parse_tasks(value("--tasks"), opt.tasks)) {
                fprintf(stderr, "kora_analyze: unknown task in '%s' (od, fd, flm, fr, pr, all)\n",
                        argv[i]);
                return kExitUsage;
            }
        } else if (a == "--json") {
            opt.json = value("--json");
        } else if (a == "--annotate") {
            opt.annotate = value("--annotate");
        } else if (a == "--models") {
            opt.models = value("--models");
        } else if (a == "--kernels") {
            opt.kernels = value("--kernels");
            if (opt.kernels != "neural" && opt.kernels != "classical") {
                fprintf(stderr, "kora_analyze: --kernels takes neural or classical\n");
                return kExitUsage;
            }
        } else if (a == "--nv12") {
            if (!parse_size(value("--nv12"), opt.nv12_w, opt.nv12_h) || (opt.nv12_w & 1u) ||
                (opt.nv12_h & 1u) || opt.nv12_w > 16384 || opt.nv12_h > 16384) {
                fprintf(stderr,
                        "kora_analyze: --nv12 wants an even width and height up to 16384, WxH\n");
                return kExitUsage;
            }
            opt.nv12 = true;
        } else if (a == "--threshold") {
            char *end;
            opt.threshold = strtof(value("--threshold"), &end);
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // too. A negative score cannot get through, which leaves -1 free to mean unset.
            if (*end || !(opt.threshold >= 0 && opt.threshold <= 1)) {
                fprintf(stderr, "kora_analyze: --threshold wants a score 0..1\n");
                return kExitUsage;
            }
        } else if (a == "--compare") {
            opt.compare = true;
        } else if (a == "--no-pace") {
            opt.pace = false;
        } else if (a == "--features") {
            opt.features = true;
        } else if (a == "--verbose") {
            // A lone "-" is too short for this test and is taken as an input name.
            opt.verbose = true;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "kora_analyze: unknown option %s\n", a.c_str());
            usage(stderr);
            return kExitUsage;
        } else {
            opt.inputs.push_back(a);
        }
    }
    if (opt.features && opt.json.empty()) {
        fprintf(
            stderr,
            "kora_analyze: --features writes the features into the JSON: it needs --json FILE\n");
        return kExitUsage;
    }
    // Comparing needs the recognition features, so the tasks it depends on are switched on
    // whatever --tasks said. With od off, pr goes as well further down.
    if (opt.compare) {
        if (opt.inputs.size() != 2 || opt.nv12) {
            fprintf(stderr, "kora_analyze: --compare takes two photographs\n");
            return kExitUsage;
        }
        opt.tasks.fd = opt.tasks.flm = opt.tasks.fr = true;
        opt.tasks.od = false;
    }
    if (opt.inputs.empty()) {
        usage(stderr);
        return kExitUsage;
    }
    set_ffmpeg_logging(opt.verbose);
    set_opencv_logging(opt.verbose);
    // Outputs that cannot be written are refused before any work is done.
    std::string why;
    const bool annotate_video = VideoWriter::wants_video(opt.annotate);
    if (!opt.annotate.empty() && !annotate_video && !has_image_extension(opt.annotate)) {
        fprintf(stderr,
                "kora_analyze: cannot write annotations to %s: give it a .png, .jpg, .mp4 or .mkv "
                "name\n",
                opt.annotate.c_str());
        return kExitInput;
    }
    for (const std::string *out : {&opt.annotate, &opt.json})
        if (!out->empty() && !can_write(*out, why)) {
            fprintf(stderr, "kora_analyze: %s\n", why.c_str());
            return kExitInput;
        }

    // Same order as names below, since both are indexed by k. This is taken before the tasks are
    // narrowed, so a task that was asked for and is missing gets its message; the others still
    // run.
    const std::pair<bool, bool> avail[] = {{opt.tasks.od, Pipeline::has_od()},
                                           {opt.tasks.fd, Pipeline::has_fd()},
                                           {opt.tasks.flm, Pipeline::has_flm()},
                                           {opt.tasks.fr, Pipeline::has_fr()},
                                           {opt.tasks.pr, Pipeline::has_pr()}};
    const char *names[] = {"object detection (od)", "face detection (fd)", "face landmarks (flm)",
                           "face recognition (fr)", "person re-identification (pr)"};
    bool any = false;
    for (int k = 0; k < 5; k++) {
        if (avail[k].first && !avail[k].second)
            fprintf(stderr, "kora_analyze: %s is not available in this build of libkora\n",
                    names[k]);
        any |= avail[k].first && avail[k].second;
    }
    // No message here: fr was switched on for --compare, so the loop has already said that it is
    // missing.
    if (opt.compare && !Pipeline::has_fr()) return kExitInput;
    if (!any) {
        fprintf(stderr, "kora_analyze: none of the chosen tasks is available\n");
        return kExitUsage;
    }
    opt.tasks.od &= Pipeline::has_od();
    opt.tasks.fd &= Pipeline::has_fd();
    opt.tasks.flm &= Pipeline::has_flm();
    opt.tasks.fr &= Pipeline::has_fr();
    // od must have been narrowed first: pr works on the persons od finds and cannot run without
    // it.
    opt.tasks.pr &= Pipeline::has_pr() && opt.tasks.od;

    KernelChoice kernels;
    if (!choose_kernels(opt.kernels, opt.models, kernels, why)) {
        fprintf(stderr, "kora_analyze: %s\n", why.c_str());
        return kExitInput;
    }
    if (!kernels.notice.empty()) fprintf(stderr, "kora_analyze: %s\n", kernels.notice.c_str());
    // Has to wait until the kernel set is chosen, because each set has its own default.
    if (opt.threshold < 0) opt.threshold = default_threshold(kernels.set);

    Work w;
    // A copy: changes made to opt after this line would not reach the methods of Work.
    w.opt = opt;
    if (annotate_video) w.video_out.reset(new VideoWriter(opt.annotate));
    if (!w.pipe.start(opt.tasks, kernels, opt.verbose, why)) {
        fprintf(stderr, "kora_analyze: %s\n", why.c_str());
        w.pipe.stop();
        return kExitInput;
    }
    int rc = kExitOk;
    if (opt.compare) {
        // There are two pictures, so a plain name would let the second overwrite the first.
        w.numbered = true;
        rc = compare(w);
    } else {
        // Folders expanded and every input classified first: the numbering
        // of the annotated pictures depends on what comes.
        std::vector<Input> inputs;
        for (const std::string &in : opt.inputs) {
            if (is_dir(in)) {
                const std::vector<std::string> pics = folder_pictures(in);
                if (pics.empty()) w.bad_input(in, "no JPEG or PNG pictures in this folder");
                for (const std::string &p : pics) inputs.push_back(classify(p, opt));
            } else {
                inputs.push_back(classify(in, opt));
            }
        }
        // Only a single picture keeps the name as given, also when it is the one picture of a
        // folder. A dump gets numbers even if it holds one frame.
        w.numbered = !(inputs.size() == 1 && inputs[0].kind == Kind::picture);
        // With several inputs each gets its own result line.
        const bool per_input = inputs.size() > 1;
        for (const Input &in : inputs) {
            w.run(in);
            w.progress.clear();
            if (per_input && in.kind != Kind::unusable)
                printf("%s: %s\n", in.path.c_str(),
                       summary_line(w.input_sum, opt.tasks, in.kind == Kind::video).c_str());
            // Brings each input's line out as soon as it is done, also when standard output is a
            // file or a pipe.
            fflush(stdout);
        }
        // Closed before the check for an empty result, so that the early return does not skip it.
        // After a failed write it is not tried again, as that error was already reported.
        if (w.video_out && !w.failed_output && !w.video_out->finish(why)) {
            fprintf(stderr, "kora_analyze: %s\n", why.c_str());
            w.failed_output = true;
        }
        // Nothing analysed: the reasons said are the whole answer; a summary
        // of zeros, notes on kernels that never ran or a JSON of no frames
        // would read as a run that found nothing.
        if (w.results.empty()) {
            if (!w.failed_input) fprintf(stderr, "kora_analyze: no frame was analysed\n");
            w.pipe.stop();
            return kExitInput;
        }
        // Collected once all inputs have run, and before the JSON, the summary line and the notes,
        // which are all made from w.sum.
        for (const refk::OwnStats &o : refk::own_models_stats())
            w.sum.own.push_back({o.net, o.onnx, o.runs, o.counts.values, o.counts.out_of_range,
                                 o.counts.largest, o.formats});
        if (!opt.json.empty() && !write_json(opt.json, w.results, w.sum, opt.tasks, kernels.set,
                                             opt.features, nullptr, why)) {
            fprintf(stderr, "kora_analyze: %s\n", why.c_str());
            w.failed_output = true;
        }
        printf("%s\n", summary_line(w.sum, opt.tasks, w.sum.wall_s > 0).c_str());
        for (const std::string &n : reference_notes(opt.tasks, w.sum, kernels.set))
            printf("note: %s\n", n.c_str());
        if (w.failed_input || w.failed_output) rc = kExitInput;
    }
    // The ordinary path has finished its video above; this does the same for --compare, and a
    // failure here replaces the status that compare() returned.
    if (opt.compare && w.video_out && !w.failed_output && !w.video_out->finish(why)) {
        fprintf(stderr, "kora_analyze: %s\n", why.c_str());
        rc = kExitInput;
    }
    w.pipe.stop();
    return rc;
}
