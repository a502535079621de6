// The classical detectors behind the reference kernels: OpenCV's HOG people
// detector with its built-in coefficients, dlib's frontal face detector and
// its 68-point shape predictor.  One lock serialises them (neither detector
// object may run on two threads at once).
#include "refkernels_internal.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace refk {
namespace {

struct Detectors {
    std::mutex lock;
    bool ready = false;
    cv::HOGDescriptor hog;
    dlib::frontal_face_detector faces = dlib::get_frontal_face_detector();
    dlib::shape_predictor shapes;
};

Detectors &detectors() {
    static Detectors *d = new Detectors();  // lives to the end of the process
    return *d;
}

// Detector margins map to scores 0..1 by the logistic function, so that a
// margin of 0 (the detectors' own decision boundary) scores 0.5.
float score_of(double margin) { return (float)(1.0 / (1.0 + exp(-margin))); }

// Faces down to this margin reach the decoder (score about 0.38); callers
// pick their own threshold above it.
constexpr double kFaceMargin = -0.5;

cv::Mat wrap(const Plane &p) {
    return cv::Mat((int)p.height, (int)p.width, CV_8UC1, const_cast<uint8_t *>(p.data), p.stride);
}

// OpenCV's multi-scale HOG search, one level after the other on this
// thread: detectMultiScale runs the levels on worker threads and can pair
// a window with another window's weight when two levels finish together,
// so that the same frame would score differently from run to run.  Same
// levels (1.05 apart), window stride 8, padding 16.
//
// Grouping: windows whose rectangles agree within eps 0.2 form a group,
// reported as their mean rectangle with the best window's margin.  A group
// counts as a person only on strong evidence: its best window at least
// kPersonMargin, and the margins of all its windows, over neighbouring
// positions and levels, summing to at least kPersonEvidence.  Measured on
// the photographs of Debian's scikit-image and OpenCV sample data at the
// 1280x720 input, the standing basketball player reaches 1.50 and 6.96 or
// more; what OpenCV's own grouping (three windows, any margin above 0)
// also took for persons stays below: a helmet 1.24 and 5.27, a space
// shuttle 1.27 and 5.37, a blob chart 1.39 and 5.48, a logo 0.87 and 6.14.
constexpr double kPersonMargin = 1.45, kPersonEvidence = 6.0;

void hog_multiscale(const cv::HOGDescriptor &hog, const cv::Mat &img, std::vector<cv::Rect> &rects,
                    std::vector<double> &weights) {
    constexpr double kStep = 1.05;
    rects.clear();
    weights.clear();
    cv::Mat level;
    std::vector<cv::Point> hits;
    std::vector<double> w;
    std::vector<cv::Rect> all;
    std::vector<double> margins;
    for (double scale = 1.0;; scale *= kStep) {
        const cv::Size sz(cvRound(img.cols / scale), cvRound(img.rows / scale));
        if (sz.width < hog.winSize.width || sz.height < hog.winSize.height) break;
        if (sz == img.size())
            level = img;
        else
            cv::resize(img, level, sz, 0, 0, cv::INTER_LINEAR);
        hog.detect(level, hits, w, 0.0, cv::Size(8, 8), cv::Size(16, 16));
        const cv::Size win(cvRound(hog.winSize.width * scale), cvRound(hog.winSize.height * scale));
        for (size_t k = 0; k < hits.size(); k++) {
            all.emplace_back(cvRound(hits[k].x * scale), cvRound(hits[k].y * scale), win.width,
                             win.height);
            margins.push_back(w[k]);
        }
    }
    std::vector<int> labels;
    const int groups = cv::partition(all, labels, cv::SimilarRects(0.2));
    struct Group {
        cv::Rect2d sum;
        int n = 0;
        double best = -1e9, evidence = 0;
    };
    std::vector<Group> g((size_t)groups);
    for (size_t k = 0; k < all.size(); k++) {
        Group &e = g[(size_t)labels[k]];
        e.sum.x += all[k].x;
        e.sum.y += all[k].y;
        e.sum.width += all[k].width;
        e.sum.height += all[k].height;
        e.n++;
        e.best = std::max(e.best, margins[k]);
        e.evidence += margins[k];
    }
    // Strongest evidence first; a group mostly inside a stronger one (the
    // same person seen at another level) is dropped.
    std::stable_sort(g.begin(), g.end(),
                     [](const Group &a, const Group &b) { return a.evidence > b.evidence; });
    for (const Group &e : g) {
        if (e.best < kPersonMargin || e.evidence < kPersonEvidence) continue;
        const cv::Rect r(cvRound(e.sum.x / e.n), cvRound(e.sum.y / e.n), cvRound(e.sum.width / e.n),
                         cvRound(e.sum.height / e.n));
        bool inside = false;
        for (const cv::Rect &k : rects) inside |= (r & k).area() >= 0.7 * r.area();
        if (inside) continue;
        rects.push_back(r);
        weights.push_back(e.best);
    }
}

Point2 mean_of(const Shape68 &s, int first, int n) {
    Point2 m{0, 0};
    for (int k = 0; k < n; k++) {
        m.x += s[first + k].x;
        m.y += s[first + k].y;
    }
    return {m.x / n, m.y / n};
}

Shape68 fit_shape(Detectors &d, const dlib::cv_image<unsigned char> &img,
                  const dlib::rectangle &r) {
    const dlib::full_object_detection f = d.shapes(img, r);
    Shape68 s;
    for (int k = 0; k < 68; k++) s[k] = {(float)f.part(k).x(), (float)f.part(k).y()};
    return s;
}

}  // namespace

void five_points(const Shape68 &s, float out[5][2]) {
    const Point2 p[5] = {mean_of(s, 36, 6), mean_of(s, 42, 6), s[30], s[48], s[54]};
    for (int k = 0; k < 5; k++) {
        out[k][0] = p[k].x;
        out[k][1] = p[k].y;
    }
}

int load(const char *shape_predictor) {
    Detectors &d = detectors();
    std::lock_guard<std::mutex> g(d.lock);
    if (d.ready) return REFK_OK;
    const char *path = shape_predictor;
    if (!path) path = getenv("KORA_SHAPE_PREDICTOR");
    if (!path || !*path) path = REFK_SHAPE_PREDICTOR_DEFAULT;
    try {
        dlib::deserialize(path) >> d.shapes;
    } catch (...) {
        return REFK_ERR_DATA;
    }
    d.hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    d.ready = true;
    return REFK_OK;
}

void unload() {
    Detectors &d = detectors();
    std::lock_guard<std::mutex> g(d.lock);
    d.shapes = dlib::shape_predictor();
    d.ready = false;
}

int detect(const Plane &p, bool people, bool faces, std::vector<REFK_DET> &out) {
    Detectors &d = detectors();
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.ready) return REFK_ERR_DATA;
    out.clear();
    const cv::Mat m = wrap(p);
    if (people && p.width >= 64 && p.height >= 128) {
        std::vector<cv::Rect> rects;
        std::vector<double> weights;
        hog_multiscale(d.hog, m, rects, weights);
        std::vector<REFK_DET> found;
        for (size_t k = 0; k < rects.size(); k++) {
            REFK_DET r = {};
            r.x0 = (float)std::max(rects[k].x, 0);
            r.y0 = (float)std::max(rects[k].y, 0);
            r.x1 = (float)std::min(rects[k].x + rects[k].width, (int)p.width);
            r.y1 = (float)std::min(rects[k].y + rects[k].height, (int)p.height);
            r.score = score_of(k < weights.size() ? weights[k] : 0.0);
            r.cls = REFK_CLASS_PERSON;
            found.push_back(r);
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const REFK_DET &a, const REFK_DET &b) { return a.score > b.score; });
        out.insert(out.end(), found.begin(), found.end());
    }
    if (faces) {
        const dlib::cv_image<unsigned char> img(m);
        std::vector<dlib::rect_detection> dets;
        d.faces(img, dets, kFaceMargin);
        std::stable_sort(dets.begin(), dets.end(),
                         [](const dlib::rect_detection &a, const dlib::rect_detection &b) {
                             return a.detection_confidence > b.detection_confidence;
                         });
        for (const dlib::rect_detection &f : dets) {
            REFK_DET r = {};
            r.x0 = (float)std::max<long>(f.rect.left(), 0);
            r.y0 = (float)std::max<long>(f.rect.top(), 0);
            r.x1 = (float)std::min<long>(f.rect.right() + 1, p.width);
            r.y1 = (float)std::min<long>(f.rect.bottom() + 1, p.height);
            r.score = score_of(f.detection_confidence);
            r.cls = REFK_CLASS_FACE;
            five_points(fit_shape(d, img, f.rect), r.points);
            out.push_back(r);
        }
    }
    return (int)out.size();
}

int shape_in(const Plane &p, float x0, float y0, float x1, float y1, Shape68 &out) {
    Detectors &d = detectors();
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.ready) return REFK_ERR_DATA;
    const cv::Mat m = wrap(p);
    const dlib::cv_image<unsigned char> img(m);
    out = fit_shape(d, img,
                    dlib::rectangle(lroundf(x0), lroundf(y0), lroundf(x1) - 1, lroundf(y1) - 1));
    return REFK_OK;
}

}  // namespace refk
