// Pictures: decoding, NV12 frames on a 16:9 canvas, and back to BGR.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>

#include "analyze.h"

namespace analyze {
namespace {

constexpr uint32_t kMaxW = 1920, kMaxH = 1080, kMinSide = 24;

uint32_t even(uint32_t v) { return v + (v & 1u); }

// The canvas of a picture: 16:9, at least the picture's size after scaling
// it down to fit 1920 x 1080.  The camera's tasks take frames of at most
// 1920 x 1080, and the detectors are made for 16:9 frames (a 4:3 or square
// picture squeezed into one would distort every face).
bool plan(uint32_t w, uint32_t h, Frame &out, uint32_t &sw, uint32_t &sh, std::string &why) {
    if (w == 0 || h == 0) {
        why = "empty picture";
        return false;
    }
    double cw = std::max<double>(w, ceil(h * 16.0 / 9.0)), ch = std::max<double>(h, ceil(w * 9.0 / 16.0));
    const double s = std::min(1.0, std::min(kMaxW / cw, kMaxH / ch));
    sw = std::max<uint32_t>(2, (uint32_t)lround(w * s));
    sh = std::max<uint32_t>(2, (uint32_t)lround(h * s));
    out.width = std::min(kMaxW, even((uint32_t)ceil(std::max<double>(sw, ceil(sh * 16.0 / 9.0)))));
    out.height = std::min(kMaxH, even((uint32_t)ceil(std::max<double>(sh, ceil(sw * 9.0 / 16.0)))));
    if (sw < kMinSide || sh < kMinSide) {
        why = "picture too small (" + std::to_string(w) + "x" + std::to_string(h) +
              "; the tasks need 24 pixels on each side)";
        return false;
    }
    out.pic_width = w;
    out.pic_height = h;
    out.scale = (double)sw / w;
    out.nv12.assign((size_t)out.width * out.height * 3 / 2, 0);
    memset(out.nv12.data() + (size_t)out.width * out.height, 128, (size_t)out.width * out.height / 2);
    return true;
}

// Copies an even-sized NV12 picture to the top left of the canvas.
void place(Frame &f, const uint8_t *y, const uint8_t *uv, uint32_t w, uint32_t h, uint32_t stride) {
    for (uint32_t r = 0; r < h; r++) memcpy(&f.nv12[(size_t)r * f.width], y + (size_t)r * stride, w);
    uint8_t *dst = f.nv12.data() + (size_t)f.width * f.height;
    for (uint32_t r = 0; r < h / 2; r++) memcpy(dst + (size_t)r * f.width, uv + (size_t)r * stride, w);
}

}  // namespace

bool read_picture(const std::string &path, cv::Mat &bgr, std::vector<std::string> &warnings, std::string &why) {
    bgr.release();
    unsigned char sig[8] = {};
    if (FILE *f = fopen(path.c_str(), "rb")) {
        const size_t n = fread(sig, 1, sizeof sig, f);
        fclose(f);
        if (n < sizeof sig) memset(sig, 0, sizeof sig);
    }
    if (png_sig_cmp(sig, 0, sizeof sig) == 0) {
        // libpng's simplified reader keeps its warnings (such as the
        // harmless "iCCP: known incorrect sRGB profile" of many photographs)
        // in the image record instead of printing them.
        png_image img;
        memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        bool ok = png_image_begin_read_from_file(&img, path.c_str()) != 0 && img.width > 0 && img.height > 0 &&
                  img.width <= 65535 && img.height <= 65535;
        if (ok) {
            img.format = PNG_FORMAT_BGR;
            bgr.create((int)img.height, (int)img.width, CV_8UC3);
            const png_color black = {0, 0, 0};
            ok = png_image_finish_read(&img, &black, bgr.data, (png_int_32)bgr.step, nullptr) != 0;
        }
        if ((img.warning_or_error & PNG_IMAGE_WARNING) && img.message[0]) warnings.push_back(img.message);
        if (!ok) {
            why = std::string("cannot read it as a PNG picture") + (img.message[0] ? std::string(" (") + img.message + ")" : "");
            png_image_free(&img);
            bgr.release();
            return false;
        }
        png_image_free(&img);
        return true;
    }
    try {
        bgr = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception &) {
        bgr.release();
    }
    if (bgr.empty()) {
        why = "cannot read it as a JPEG or PNG picture";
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

bool frame_from_nv12(const uint8_t *data, uint32_t width, uint32_t height, uint32_t stride, Frame &out,
                     std::string &why) {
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
    cv::Mat nv((int)(f.height * 3 / 2), (int)f.width, CV_8UC1, const_cast<uint8_t *>(f.nv12.data()));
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
