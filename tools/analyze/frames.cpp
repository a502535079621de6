// Pictures: decoding, NV12 frames on a 16:9 canvas, and back to BGR.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>

#include "analyze.h"

namespace analyze {
namespace {

constexpr uint32_t kMaxW = 1920, kMaxH = 1080, kMinSide = 24;

uint32_t even(uint32_t v) { return v + (v & 1u); }

// The picture's size once fitted into 1920 x 1080 (sw x sh) and its 16:9
// canvas (cw x ch).  The camera's tasks take frames of at most 1920 x 1080,
// and the detectors are made for 16:9 frames (a 4:3 or square picture
// squeezed into one would distort every face).
void fit(uint32_t w, uint32_t h, uint32_t &sw, uint32_t &sh, uint32_t &cw, uint32_t &ch) {
    const double ww = std::max<double>(w, ceil(h * 16.0 / 9.0)),
                 hh = std::max<double>(h, ceil(w * 9.0 / 16.0));
    const double s = std::min(1.0, std::min(kMaxW / ww, kMaxH / hh));
    sw = std::max<uint32_t>(2, (uint32_t)lround(w * s));
    sh = std::max<uint32_t>(2, (uint32_t)lround(h * s));
    cw = std::min(kMaxW, even((uint32_t)ceil(std::max<double>(sw, ceil(sh * 16.0 / 9.0)))));
    ch = std::min(kMaxH, even((uint32_t)ceil(std::max<double>(sh, ceil(sw * 9.0 / 16.0)))));
}

// Why a picture of w x h cannot be analysed, or empty.
std::string size_problem(uint32_t w, uint32_t h) {
    if (w == 0 || h == 0) return "empty picture";
    uint32_t sw, sh, cw, ch;
    fit(w, h, sw, sh, cw, ch);
    if (sw >= kMinSide && sh >= kMinSide) return "";
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    if (sw == w && sh == h)
        return "picture too small (" + size + "; the tasks need 24 pixels on each side)";
    return "picture too small once fitted into 1920 x 1080 (" + size + " becomes " +
           std::to_string(sw) + "x" + std::to_string(sh) +
           "; the tasks need 24 pixels on each side)";
}

// The canvas of a picture (see fit), black with the picture's place still
// empty.
bool plan(uint32_t w, uint32_t h, Frame &out, uint32_t &sw, uint32_t &sh, std::string &why) {
    why = size_problem(w, h);
    if (!why.empty()) return false;
    fit(w, h, sw, sh, out.width, out.height);
    out.pic_width = w;
    out.pic_height = h;
    out.scale = (double)sw / w;
    out.nv12.assign((size_t)out.width * out.height * 3 / 2, 0);
    memset(out.nv12.data() + (size_t)out.width * out.height, 128,
           (size_t)out.width * out.height / 2);
    return true;
}

// Whether a JPEG's markers run to its end marker: a file cut short has
// none, and libjpeg would fill the missing rows with grey.  Walks the
// segments by their lengths and the entropy-coded data after each start of
// scan (where 0xFF is followed by 0x00 or a restart marker), with every
// read checked against the end.
bool jpeg_complete(const std::vector<uint8_t> &d) {
    const size_t n = d.size();
    size_t i = 2;  // after the start marker
    for (;;) {
        while (i < n && d[i] != 0xFF)
            i++;  // stray bytes between segments (libjpeg warns and skips them)
        while (i < n && d[i] == 0xFF) i++;  // fill bytes
        if (i >= n) return false;
        const uint8_t m = d[i++];
        if (m == 0xD9) return true;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
        if (n - i < 2) return false;
        const size_t len = (size_t)d[i] << 8 | d[i + 1];
        if (len < 2 || n - i < len) return false;
        i += len;
        if (m != 0xDA) continue;
        while (i < n) {
            if (d[i] != 0xFF) {
                i++;
            } else if (i + 1 < n && (d[i + 1] == 0x00 || (d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7))) {
                i += 2;
            } else {
                break;  // a marker (or 0xFF as the last byte)
            }
        }
    }
}

// Collects what a library writes to standard error by itself (libjpeg's
// warnings through OpenCV's decoder) during the object's life, instead of
// letting it reach the terminal.  Only for code that runs while no other
// thread writes to standard error.
class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        const int fd = memfd_create("kora_analyze_stderr", MFD_CLOEXEC);
        tmp_ = fd >= 0 ? fdopen(fd, "w+") : nullptr;
        if (fd >= 0 && !tmp_) close(fd);
        saved_ = tmp_ ? dup(STDERR_FILENO) : -1;
        if (saved_ >= 0) dup2(fileno(tmp_), STDERR_FILENO);
    }
    ~StderrCapture() { lines(); }
    // The lines written so far; ends the capture.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        if (saved_ < 0) {
            if (tmp_) fclose(tmp_);
            tmp_ = nullptr;
            return out;
        }
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        rewind(tmp_);
        char line[512];
        while (fgets(line, sizeof line, tmp_)) {
            std::string l = line;
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (!l.empty()) out.push_back(l);
        }
        fclose(tmp_);
        tmp_ = nullptr;
        return out;
    }

private:
    FILE *tmp_ = nullptr;
    int saved_ = -1;
};

// Copies an even-sized NV12 picture to the top left of the canvas.
void place(Frame &f, const uint8_t *y, const uint8_t *uv, uint32_t w, uint32_t h, uint32_t stride) {
    for (uint32_t r = 0; r < h; r++)
        memcpy(&f.nv12[(size_t)r * f.width], y + (size_t)r * stride, w);
    uint8_t *dst = f.nv12.data() + (size_t)f.width * f.height;
    for (uint32_t r = 0; r < h / 2; r++)
        memcpy(dst + (size_t)r * f.width, uv + (size_t)r * stride, w);
}

}  // namespace

bool picture_size_ok(uint32_t width, uint32_t height, std::string &why) {
    why = size_problem(width, height);
    return why.empty();
}

void set_opencv_logging(bool verbose) {
    cv::utils::logging::setLogLevel(verbose ? cv::utils::logging::LOG_LEVEL_WARNING
                                            : cv::utils::logging::LOG_LEVEL_SILENT);
}

PictureKind picture_kind(const std::string &path) {
    unsigned char sig[8] = {};
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return PictureKind::none;
    const size_t n = fread(sig, 1, sizeof sig, f);
    fclose(f);
    if (n == sizeof sig && png_sig_cmp(sig, 0, sizeof sig) == 0) return PictureKind::png;
    if (n >= 3 && sig[0] == 0xFF && sig[1] == 0xD8 && sig[2] == 0xFF) return PictureKind::jpeg;
    return cv::haveImageReader(path) ? PictureKind::other : PictureKind::none;
}

bool read_picture(const std::string &path, cv::Mat &bgr, std::vector<std::string> &warnings,
                  std::string &why) {
    bgr.release();
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) {
        why = strerror(errno);
        return false;
    }
    fclose(file);
    const PictureKind kind = picture_kind(path);
    if (kind == PictureKind::png) {
        // libpng's simplified reader keeps its warnings (such as the
        // harmless "iCCP: known incorrect sRGB profile" of many photographs)
        // in the image record instead of printing them.
        png_image img;
        memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        bool ok = png_image_begin_read_from_file(&img, path.c_str()) != 0 && img.width > 0 &&
                  img.height > 0 && img.width <= 65535 && img.height <= 65535;
        if (ok) {
            img.format = PNG_FORMAT_BGR;
            bgr.create((int)img.height, (int)img.width, CV_8UC3);
            const png_color black = {0, 0, 0};
            ok = png_image_finish_read(&img, &black, bgr.data, (png_int_32)bgr.step, nullptr) != 0;
        }
        if ((img.warning_or_error & PNG_IMAGE_WARNING) && img.message[0])
            warnings.push_back(std::string("libpng: ") + img.message);
        if (!ok) {
            why = std::string("cannot read it as a PNG picture") +
                  (img.message[0] ? std::string(" (") + img.message + ")" : "");
            png_image_free(&img);
            bgr.release();
            return false;
        }
        png_image_free(&img);
        return true;
    }
    if (kind == PictureKind::none) {
        why = "not a picture or video";
        return false;
    }
    if (kind == PictureKind::jpeg) {
        std::vector<uint8_t> bytes;
        if (FILE *f = fopen(path.c_str(), "rb")) {
            uint8_t buf[65536];
            for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
                bytes.insert(bytes.end(), buf, buf + n);
            fclose(f);
        }
        if (!jpeg_complete(bytes)) {
            why =
                "the JPEG picture is incomplete: the file ends before the picture does (cut short "
                "or damaged)";
            return false;
        }
    }
    // OpenCV's decoders (libjpeg among them) print their warnings
    // themselves: they are kept for --verbose.
    StderrCapture capture;
    try {
        bgr = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception &) {
        bgr.release();
    }
    for (const std::string &l : capture.lines()) warnings.push_back(l);
    if (bgr.empty()) {
        why = kind == PictureKind::jpeg ? "cannot read it as a JPEG picture"
                                        : "cannot read it as a picture";
        return false;
    }
    return true;
}

bool frame_from_bgr(const cv::Mat &bgr, Frame &out, std::string &why) {
    uint32_t sw, sh;
    if (bgr.empty() || !plan((uint32_t)bgr.cols, (uint32_t)bgr.rows, out, sw, sh, why)) {
        if (bgr.empty()) why = "empty picture";
        return false;
    }
    cv::Mat scaled = bgr;
    if (sw != (uint32_t)bgr.cols || sh != (uint32_t)bgr.rows)
        cv::resize(bgr, scaled, cv::Size((int)sw, (int)sh), 0, 0, cv::INTER_AREA);
    // I420 needs even sides: repeat the last column and row.
    cv::Mat padded;
    cv::copyMakeBorder(scaled, padded, 0, (int)(sh & 1u), 0, (int)(sw & 1u), cv::BORDER_REPLICATE);
    const uint32_t w = (uint32_t)padded.cols, h = (uint32_t)padded.rows;
    cv::Mat i420;
    cv::cvtColor(padded, i420, cv::COLOR_BGR2YUV_I420);
    std::vector<uint8_t> uv((size_t)w * h / 2);
    const uint8_t *u = i420.data + (size_t)w * h, *v = u + (size_t)w * h / 4;
    for (size_t k = 0; k < (size_t)w * h / 4; k++) {
        uv[2 * k] = u[k];
        uv[2 * k + 1] = v[k];
    }
    place(out, i420.data, uv.data(), std::min(w, out.width), std::min(h, out.height), w);
    return true;
}

bool frame_from_nv12(const uint8_t *data, uint32_t width, uint32_t height, uint32_t stride,
                     Frame &out, std::string &why) {
    // Through BGR: a dump of another size than the canvas is scaled like a
    // photograph.  A dump that fits the canvas as it is goes in unchanged.
    uint32_t sw, sh;
    Frame probe;
    if (!plan(width, height, probe, sw, sh, why)) return false;
    if (sw == width && sh == height && !(width & 1u) && !(height & 1u)) {
        out = std::move(probe);
        place(out, data, data + (size_t)stride * height, width, height, stride);
        return true;
    }
    cv::Mat packed((int)(height * 3 / 2), (int)width, CV_8UC1);
    for (uint32_t r = 0; r < height; r++) memcpy(packed.ptr(r), data + (size_t)r * stride, width);
    for (uint32_t r = 0; r < height / 2; r++)
        memcpy(packed.ptr(height + r), data + (size_t)stride * height + (size_t)r * stride, width);
    cv::Mat bgr;
    cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_NV12);
    return frame_from_bgr(bgr, out, why);
}

cv::Mat picture_of(const Frame &f) {
    cv::Mat nv((int)(f.height * 3 / 2), (int)f.width, CV_8UC1,
               const_cast<uint8_t *>(f.nv12.data()));
    cv::Mat bgr;
    cv::cvtColor(nv, bgr, cv::COLOR_YUV2BGR_NV12);
    const int sw = std::min((int)f.width, (int)lround(f.pic_width * f.scale));
    const int sh = std::min((int)f.height, (int)lround(f.pic_height * f.scale));
    cv::Mat pic = bgr(cv::Rect(0, 0, std::max(sw, 1), std::max(sh, 1)));
    cv::Mat out;
    cv::resize(pic, out, cv::Size((int)f.pic_width, (int)f.pic_height), 0, 0, cv::INTER_LINEAR);
    return out;
}

}  // namespace analyze
