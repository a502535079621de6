// kora_analyze [--tasks LIST] [--json FILE] [--annotate FILE] [--nv12 WxH] INPUT...
// kora_analyze --compare A B
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "analyze.h"
#include "kora/core/kora.h"
#include "refkernels.h"

using namespace analyze;

namespace {

// Turns the command line into a set of tasks and inputs, runs them through one Pipeline and
// reports what was found. main parses the options, drops the tasks this build lacks, and then
// either compares two photographs or sorts each input into picture, dump or video. Those Work
// methods make frames, run the pipeline and pass every result to Work::add, which keeps the totals
// and the list that the JSON and the summary are made from. An unreadable input only sets a flag,
// so the inputs after it still run and the exit status tells at the end. The pipeline must be
// started before any Work method that runs frames, and the expected count set before the first
// result.
void usage(FILE *to) {
    fprintf(to,
            "usage: kora_analyze [options] INPUT...\n"
            "       kora_analyze [options] --compare A B\n"
            "Runs libkora's tasks on photographs (JPEG, PNG), folders of them, raw NV12\n"
            "camera dumps (--nv12 WxH, one or more frames per file) and video files,\n"
            "with reference kernels standing in for the camera's networks.\n"
            "  --tasks LIST     comma-separated, or all (default: od,fd,flm):\n"
            "                     od   object detection: persons and faces\n"
            "                     fd   face detection: box, five landmarks, yaw/pitch/roll\n"
            "                     flm  the faces' landmarks and angles from the landmark network\n"
            "                     fr   the faces' quality grades and recognition features\n"
            "                     pr   re-identification features of the persons of od\n"
            "                   (flm and fr run fd too, pr runs od)\n"
            "  --json FILE      write every frame's results as JSON\n"
            "  --features       with --json: write face and person features too\n"
            "  --annotate FILE  draw boxes, landmarks and labels into a PNG (with several\n"
            "                   frames FILE gets the frame number before its extension)\n"
            "  --nv12 WxH       inputs are raw NV12 frames of W x H pixels\n"
            "  --threshold S    lowest object and face score (default 0.6)\n"
            "  --models DIR     model root holding the reference pack (installed there when\n"
            "                   missing; default: a temporary one)\n"
            "  --compare A B    print the face similarity of the best faces of two photos\n"
            "  --no-pace        decode video as fast as possible instead of at its frame rate\n"
            "  --verbose        show libkora's information messages and the PNG decoder's\n"
            "                   warnings\n"
            "Prints one summary line (what each detector found, analysis time per frame)\n"
            "and notes on what the reference kernels cannot tell; docs/analyze.md\n"
            "describes the JSON.\n"
            "Exit status: 0 done, 1 an input could not be read or has a wrong size, 2 bad arguments.\n");
}

// Accepts "640x480" or "640X480": sscanf must fill both numbers and the character between them. w
// and h stay untouched on failure. Evenness and the upper limit are left to main.
bool parse_size(const char *s, uint32_t &w, uint32_t &h) {
    char x;
    unsigned a, b;
    if (sscanf(s, "%u%c%u", &a, &x, &b) != 3 || (x != 'x' && x != 'X') || a == 0 || b == 0) return false;
    w = a;
    h = b;
    return true;
}

bool parse_tasks(const std::string &list, Tasks &t) {
    // Starting from nothing makes a later --tasks replace the default set and not add to it. When
    // a name is unknown, t is left partly filled, so the caller must not go on with it.
    t = Tasks();
    size_t pos = 0;
    // The test is <= so that an empty name is seen and refused, be it an empty list or the end of
    // "od,". With "od,flm" the names end at 2 and 6, pos goes 0, 3, 7, and 7 is past the size of
    // 6.
    while (pos <= list.size()) {
        const size_t end = std::min(list.find(',', pos), list.size());
        const std::string name = list.substr(pos, end - pos);
        if (name == "od") t.od = true;
        else if (name == "fd") t.fd = true;
        else if (name == "flm") t.flm = t.fd = true;
        else if (name == "fr") t.fr = t.fd = true;
        else if (name == "pr") t.pr = t.od = true;
        else if (name == "all") t.od = t.fd = t.flm = t.fr = t.pr = true;
        else return false;
        pos = end + 1;
    }
    return true;
}

bool has_image_extension(const std::string &p) {
    // Only the name is looked at. A dot in a folder name does no harm: "a.b/c" gives "b/c", which
    // matches nothing.
    const size_t dot = p.rfind('.');
    if (dot == std::string::npos) return false;
    std::string e = p.substr(dot + 1);
    std::transform(e.begin(), e.end(), e.begin(), ::tolower);
    return e == "jpg" || e == "jpeg" || e == "png";
}

// Frame number inserted before the extension: out.png -> out-0003.png.
std::string numbered(const std::string &path, long n) {
    const size_t slash = path.rfind('/'), dot = path.rfind('.');
    char num[24];
    snprintf(num, sizeof num, "-%04ld", n);
    // A dot before the last slash belongs to a folder, so "run.1/out" becomes "run.1/out-0003" and
    // the folder name stays whole. Numbers above 9999 simply get longer.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + num;
    return path.substr(0, dot) + num + path.substr(dot);
}

// What the command line asked for. An empty json or annotate means that output is not written, an
// empty models means a temporary model root, and nv12_w and nv12_h count only when nv12 is set.
struct Options {
    Tasks tasks;
    std::string json, annotate, models;
    bool nv12 = false, pace = true, verbose = false, features = false;
    uint32_t nv12_w = 0, nv12_h = 0;
    float threshold = 0.6f;
    std::vector<std::string> inputs;
    bool compare = false;
};

// One unit of work: a picture file, one frame of a dump, a video.
struct Work {
    // The state of the whole run, shared by all inputs. The options are copied in after main has
    // removed the unavailable tasks.
    Options opt;
    Pipeline pipe;
    std::vector<FrameResult> results;
    Summary sum;
    long annotated = 0;
    long expected = 0;  // frames expected, for the progress line
    // Never cleared once set: one bad input decides the exit status even if all others succeed.
    bool failed_input = false;

    void progress() {
        // The carriage return rewrites one line in place, which only makes sense on a terminal;
        // redirected output stays free of it.
        if (expected > 1 && isatty(STDERR_FILENO))
            fprintf(stderr, "\r%ld/%ld frames", (long)results.size(), expected);
    }

    // Every analysed frame ends up here, whatever its source. The picture may be empty when
    // nothing is to be annotated.
    void add(FrameResult r, const cv::Mat &picture) {
        sum.frames++;
        sum.ms_total += r.ms;
        sum.objects += (long)r.objects.size();
        for (const Object &o : r.objects) {
            sum.persons += o.cls == 0;
            sum.object_faces += o.cls == 2;
        }
        sum.unresolved_persons += r.unresolved_persons;
        sum.faces += (long)r.faces.size();
        if (!opt.annotate.empty()) {
            std::string why;
            const std::string path = expected > 1 ? numbered(opt.annotate, annotated) : opt.annotate;
            if (!picture.empty() && !write_annotated(path, picture, r, why)) fprintf(stderr, "kora_analyze: %s\n", why.c_str());
            // Counts on even when no PNG was written, so that the number in a file name stays the
            // position of the frame in results, starting at 0000.
            annotated++;
        }
        // r is moved away here, so the totals and the annotation have to come first. The progress
        // line reads the size of results and so comes after.
        results.push_back(std::move(r));
        progress();
    }

    void bad_input(const std::string &input, const std::string &why) {
        fprintf(stderr, "kora_analyze: %s: %s\n", input.c_str(), why.c_str());
        failed_input = true;
    }

    void picture(const std::string &path) {
        cv::Mat bgr;
        std::vector<std::string> warnings;
        std::string why;
        const bool read = read_picture(path, bgr, warnings, why);
        // Printed before the result of the read is looked at, so that the warnings of a picture
        // that failed are shown too.
        if (opt.verbose)
            for (const std::string &w : warnings) fprintf(stderr, "kora_analyze: %s: libpng: %s\n", path.c_str(), w.c_str());
        if (!read) return bad_input(path, why);
        Frame f;
        if (!frame_from_bgr(bgr, f, why)) return bad_input(path, why);
        FrameResult r = pipe.run(f, opt.threshold, opt.threshold);
        r.input = path;
        // The picture as read is handed on, not the scaled canvas, because the boxes come back in
        // pixels of the picture.
        add(std::move(r), bgr);
    }

    void dump(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return bad_input(path, "cannot open it");
        // Luma plus half as much chroma: 1920x1080 gives 3110400 bytes. Even sides of at least 2
        // keep the division exact and the size above zero, which the remainder below relies on.
        const size_t frame = (size_t)opt.nv12_w * opt.nv12_h * 3 / 2;
        in.seekg(0, std::ios::end);
        const size_t size = (size_t)in.tellg();
        in.seekg(0);
        // Checked before any frame runs, so a wrong WxH does not produce results from shifted
        // data. It also means that the read loop ends on a frame boundary.
        if (size == 0 || size % frame != 0)
            return bad_input(path, "size " + std::to_string(size) + " is not a whole number of " +
                                       std::to_string(opt.nv12_w) + "x" + std::to_string(opt.nv12_h) +
                                       " NV12 frames (" + std::to_string(frame) + " bytes each)");
        std::vector<uint8_t> buf(frame);
        for (long n = 0; in.read((char *)buf.data(), (std::streamsize)frame); n++) {
            Frame f;
            std::string why;
            // All frames of a dump have the same size, so one that is refused for its size ends
            // the whole dump. The width is passed as the stride too, as rows are taken to lie
            // without padding.
            if (!frame_from_nv12(buf.data(), opt.nv12_w, opt.nv12_h, opt.nv12_w, f, why)) return bad_input(path, why);
            FrameResult r = pipe.run(f, opt.threshold, opt.threshold);
            r.input = path;
            r.index = n;
            // Converting the frame back to BGR costs time and is done only when it will be drawn
            // on.
            add(std::move(r), opt.annotate.empty() ? cv::Mat() : picture_of(f));
        }
    }

    void video(const std::string &path) {
        VideoStats vs;
        std::string why;
        const bool ok = run_video(path, opt.pace,
                                  [&](const Frame &f, long index) {
                                      // Runs on the thread that called run_video, so results and
                                      // totals need no lock.
                                      FrameResult r = pipe.run(f, opt.threshold, opt.threshold);
                                      r.input = path;
                                      r.index = index;
                                      add(std::move(r), opt.annotate.empty() ? cv::Mat() : picture_of(f));
                                  },
                                  vs, why);
        if (!ok) return bad_input(path, why);
        // Summed over all videos. Nothing else adds to wall_s, which lets main tell from it
        // whether a video was analysed.
        sum.dropped += vs.dropped;
        sum.wall_s += vs.wall_s;
    }
};

// Files of a folder that look like pictures, sorted.
std::vector<std::string> folder_pictures(const std::string &dir) {
    std::vector<std::string> out;
    // A folder that cannot be opened gives an empty list, just like one without pictures. Names
    // starting with a dot are skipped, and subfolders are not searched.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && has_image_extension(e->d_name)) out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting keeps results and annotation numbers the same from run to
    // run.
    std::sort(out.begin(), out.end());
    return out;
}

bool is_dir(const std::string &p) {
    struct stat st;
    // stat follows symbolic links. A path that does not exist counts as no folder and is reported
    // later by the access check in main.
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int compare(Work &w) {
    const Face *best[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; k++) {
        w.picture(w.opt.inputs[k]);
        // Must come before back(): a picture that failed adds no result, so back() would be the
        // other photograph's or not exist at all.
        if (w.failed_input) return kExitInput;
        // The pointers lead into the stored results. They survive the second photograph because a
        // growing results vector moves its elements, and a moved faces vector keeps its memory. On
        // equal scores the first face stays.
        for (const Face &f : w.results.back().faces)
            if (f.has_feature && (!best[k] || f.score > best[k]->score)) best[k] = &f;
        if (!best[k]) {
            fprintf(stderr, "kora_analyze: %s: no face with a feature found\n", w.opt.inputs[k].c_str());
            return kExitInput;
        }
    }
    // The verdict uses the unrounded similarity, and a value equal to the limit counts as the same
    // person.
    const float s = kora_cmp_face_feature(best[0]->feature.data(), best[1]->feature.data(), 2048);
    printf("similarity %.3f: %s (same person at %.2f or more)\n", s,
           s >= REFK_FACE_MATCH ? "same person" : "different persons", REFK_FACE_MATCH);
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    parse_tasks("od,fd,flm", opt.tasks);
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like, even one starting with a dash. It
        // advances i, so afterwards argv[i] is the value, as the --tasks message uses it.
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
                fprintf(stderr, "kora_analyze: unknown task in '%s' (od, fd, flm, fr, all)\n", argv[i]);
                return kExitUsage;
            }
        } else if (a == "--json") {
            opt.json = value("--json");
        } else if (a == "--annotate") {
            opt.annotate = value("--annotate");
        } else if (a == "--models") {
            opt.models = value("--models");
        } else if (a == "--nv12") {
            if (!parse_size(value("--nv12"), opt.nv12_w, opt.nv12_h) || (opt.nv12_w & 1u) || (opt.nv12_h & 1u) ||
                opt.nv12_w > 16384 || opt.nv12_h > 16384) {
                fprintf(stderr, "kora_analyze: --nv12 wants an even width and height up to 16384, WxH\n");
                return kExitUsage;
            }
            opt.nv12 = true;
        } else if (a == "--threshold") {
            char *end;
            opt.threshold = strtof(value("--threshold"), &end);
            // Text after the number is refused. The range is written as a negated test so that
            // NaN, which fails every comparison, is refused as well.
            if (*end || !(opt.threshold >= 0 && opt.threshold <= 1)) {
                fprintf(stderr, "kora_analyze: --threshold wants a score 0..1\n");
                return kExitUsage;
            }
        } else if (a == "--compare") {
            // Takes no value itself; the two photographs are collected as ordinary inputs and
            // counted after the loop.
            opt.compare = true;
        } else if (a == "--no-pace") {
            opt.pace = false;
        } else if (a == "--features") {
            opt.features = true;
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "kora_analyze: unknown option %s\n", a.c_str());
            usage(stderr);
            return kExitUsage;
        } else {
            // A lone "-" also lands here and is treated as a file name.
            opt.inputs.push_back(a);
        }
    }
    if (opt.compare) {
        if (opt.inputs.size() != 2 || opt.nv12) {
            fprintf(stderr, "kora_analyze: --compare takes two photographs\n");
            return kExitUsage;
        }
        // The comparison needs recognition features of detected faces and never looks at objects,
        // so this overrides --tasks.
        opt.tasks.fd = opt.tasks.flm = opt.tasks.fr = true;
        opt.tasks.od = false;
    }
    if (opt.inputs.empty()) {
        usage(stderr);
        return kExitUsage;
    }
    // Pairs of wanted and available, in the same order as names below; the loop's 5 has to follow
    // both.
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
            fprintf(stderr, "kora_analyze: %s is not available in this build of libkora\n", names[k]);
        any |= avail[k].first && avail[k].second;
    }
    // The loop above has already printed that face recognition is missing, so no further message
    // is needed.
    if (opt.compare && !Pipeline::has_fr()) return kExitInput;
    if (!any) {
        fprintf(stderr, "kora_analyze: none of the chosen tasks is available\n");
        return kExitUsage;
    }
    opt.tasks.od &= Pipeline::has_od();
    opt.tasks.fd &= Pipeline::has_fd();
    opt.tasks.flm &= Pipeline::has_flm();
    opt.tasks.fr &= Pipeline::has_fr();
    // Has to follow the od line: re-identification works on the persons od finds and is dropped
    // when od is off, as it is for --compare.
    opt.tasks.pr &= Pipeline::has_pr() && opt.tasks.od;

    Work w;
    w.opt = opt;
    std::string why;
    if (!w.pipe.start(opt.tasks, opt.models, opt.verbose, why)) {
        fprintf(stderr, "kora_analyze: %s\n", why.c_str());
        w.pipe.stop();
        return kExitInput;
    }
    int rc = kExitOk;
    if (opt.compare) {
        rc = compare(w);
    } else {
        // Expand folders first, so that the progress line knows the count.
        std::vector<std::string> inputs;
        for (const std::string &in : opt.inputs) {
            if (is_dir(in)) {
                const std::vector<std::string> pics = folder_pictures(in);
                if (pics.empty()) w.bad_input(in, "no JPEG or PNG pictures in this folder");
                inputs.insert(inputs.end(), pics.begin(), pics.end());
            } else {
                inputs.push_back(in);
            }
        }
        // Set before the first input runs, since progress and the numbering of annotated files
        // read it.
        w.expected = (long)inputs.size();
        for (const std::string &in : inputs) {
            // The order decides: unreadable paths first, then --nv12 for everything, then the
            // extension, so that a picture is not probed as video. Whatever remains is tried as a
            // picture, which reports the error if it is none.
            if (access(in.c_str(), R_OK) != 0) w.bad_input(in, strerror(errno));
            else if (opt.nv12) w.dump(in);
            else if (has_image_extension(in)) w.picture(in);
            else if (is_video(in)) w.video(in);
            else w.picture(in);
        }
        // Ends the progress line, under the same condition that printed it, so that the summary
        // starts on a line of its own.
        if (w.expected > 1 && isatty(STDERR_FILENO)) fprintf(stderr, "\n");
        // Written even when some inputs failed, with the results of those that worked.
        if (!opt.json.empty() && !write_json(opt.json, w.results, w.sum, opt.tasks, opt.features, why)) {
            fprintf(stderr, "kora_analyze: %s\n", why.c_str());
            rc = kExitInput;
        }
        print_summary(w.sum, opt.tasks, w.sum.wall_s > 0);
        for (const std::string &n : reference_notes(opt.tasks, w.sum)) printf("note: %s\n", n.c_str());
        if (w.failed_input) rc = kExitInput;
    }
    w.pipe.stop();
    return rc;
}
