// The neural reference kernels: open models run with OpenCV's DNN module
// (dnn_runner.h) standing where the camera's networks would, each writing
// its network's exact output layout as the classical kernels do.
//
//   BlazeFace (front 128 and back 256)  faces: box, score, six key points
//   NanoDet-m (416, 80 COCO classes)    persons and vehicles
//   Face Mesh (192)                     468 points of one face
//   FaceRes (224)                       1024-float face embedding
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "dnn_runner.h"
#include "refkernels_internal.h"

namespace refk {
namespace {

// ---- The model files -------------------------------------------------------

enum ModelId { kBlazeFront, kBlazeBack, kNanoDet, kFaceMesh, kFaceRes, kModelCount };

struct ModelFile {
    const char *name;  // file name in the model folder
    OnnxInput input;
    std::vector<std::string> outputs;  // the outputs the kernels read, in this order
};

constexpr float k1_127 = 1.0f / 127.5f, k1_255 = 1.0f / 255.0f;

// Inputs as the models were trained: BlazeFace NHWC RGB in [-1, 1];
// NanoDet BGR less the ImageNet means over their deviations (its training
// normalisation); Face Mesh RGB in [0, 1]; FaceRes RGB in [0, 255].
// Outputs: BlazeFace's scores of its 16 x 16 and 8 x 8 anchor grids and
// their boxes; NanoDet's class scores and distance distributions of the
// strides 8, 16, 32; Face Mesh's 468 points (x, y, z in input pixels) and
// face score; FaceRes's embedding.
const ModelFile kModelFiles[kModelCount] = {
    {"blazeface_front_128.onnx",
     {128, 128, true, true, {127.5f, 127.5f, 127.5f}, {k1_127, k1_127, k1_127}},
     {"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"}},
    {"blazeface_back_256.onnx",
     {256, 256, true, true, {127.5f, 127.5f, 127.5f}, {k1_127, k1_127, k1_127}},
     {"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"}},
    {"nanodet_m.onnx",
     {416, 416, false, false, {103.53f, 116.28f, 123.675f}, {1 / 57.375f, 1 / 57.12f, 1 / 58.395f}},
     {"cls_stride8", "cls_stride16", "cls_stride32", "box_stride8", "box_stride16",
      "box_stride32"}},
    {"facemesh.onnx",
     {192, 192, false, true, {0, 0, 0}, {k1_255, k1_255, k1_255}},
     {"mesh", "face_flag"}},
    {"faceres.onnx", {224, 224, false, true, {0, 0, 0}, {1, 1, 1}}, {"embedding"}},
};

struct Models {
    std::mutex lock;  // guards `dir` and `ready`; each network has its own
    std::string dir;
    bool ready = false;
    OnnxNet nets[kModelCount];
};

Models &models() {
    static Models *m = new Models();  // lives to the end of the process
    return *m;
}

bool run_model(ModelId id, const cv::Mat &bgr, std::vector<cv::Mat> &o) {
    const ModelFile &m = kModelFiles[id];
    return models().nets[id].run(input_blob(bgr, m.input), o, m.outputs) &&
           o.size() == m.outputs.size();
}

// ---- BlazeFace: faces ------------------------------------------------------

struct FaceCand {
    float x0, y0, x1, y1, score;
    // Right eye, left eye (the person's), nose tip, mouth centre, right
    // ear, left ear.
    float kp[6][2];
};

float sigmoid(float v) { return 1.0f / (1.0f + expf(-std::min(std::max(v, -80.0f), 80.0f))); }

float iou(float ax0, float ay0, float ax1, float ay1, float bx0, float by0, float bx1, float by1) {
    const float iw = std::min(ax1, bx1) - std::max(ax0, bx0),
                ih = std::min(ay1, by1) - std::max(ay0, by0);
    if (iw <= 0 || ih <= 0) return 0;
    const float i = iw * ih;
    return i / ((ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - i);
}

// Candidates scoring at least this reach the merge; the tasks choose their
// own threshold above it.
constexpr float kFaceFloor = 0.5f;
// Candidates overlapping this much are one face (the model's own value).
constexpr float kFaceMergeIou = 0.3f;

// One square region of the frame seen by one model: its candidates in frame
// pixels.  Candidates reaching past an edge of the region that is not an
// edge of the frame are cut faces that another region sees whole: dropped.
void blaze_region(ModelId id, const cv::Mat &bgr, float rx, float ry, float side,
                  std::vector<FaceCand> &out) {
    const int S = kModelFiles[id].input.width;
    cv::Mat to_picture;
    const cv::Mat patch = rotated_patch(bgr, rx + side / 2, ry + side / 2, side, 0, S,
                                        cv::Scalar(0, 0, 0), to_picture);
    std::vector<cv::Mat> o;
    if (!run_model(id, patch, o)) return;
    const float k = side / S;
    const bool inner_left = rx > 0.5f, inner_top = ry > 0.5f;
    const bool inner_right = rx + side < bgr.cols - 0.5f,
               inner_bottom = ry + side < bgr.rows - 0.5f;
    // Outputs: scores of the 16 x 16 cells (2 anchors each), of the 8 x 8
    // cells (6 each), then 16 values per anchor: box centre offset and
    // size, six key point offsets, in model pixels from the anchor's centre.
    for (int level = 0; level < 2; level++) {
        const int cells = level ? 8 : 16, per = level ? 6 : 2;
        const cv::Mat &scores = o[level], &boxes = o[level + 2];
        if ((int)scores.total() != cells * cells * per ||
            (int)boxes.total() != cells * cells * per * 16)
            return;
        const float *sc = scores.ptr<float>(), *bx = boxes.ptr<float>();
        for (int a = 0; a < cells * cells * per; a++) {
            const float s = sigmoid(sc[a]);
            if (s < kFaceFloor) continue;
            const int cell = a / per;
            const float ax = (cell % cells + 0.5f) * S / cells,
                        ay = (cell / cells + 0.5f) * S / cells;
            const float *b = bx + 16 * a;
            const float cx = ax + b[0], cy = ay + b[1], w = b[2], h = b[3];
            FaceCand c;
            c.x0 = rx + (cx - w / 2) * k;
            c.y0 = ry + (cy - h / 2) * k;
            c.x1 = rx + (cx + w / 2) * k;
            c.y1 = ry + (cy + h / 2) * k;
            c.score = s;
            for (int j = 0; j < 6; j++) {
                c.kp[j][0] = rx + (ax + b[4 + 2 * j]) * k;
                c.kp[j][1] = ry + (ay + b[5 + 2 * j]) * k;
            }
            if (!(c.x1 > c.x0 && c.y1 > c.y0)) continue;
            if ((inner_left && c.x0 < rx) || (inner_top && c.y0 < ry) ||
                (inner_right && c.x1 > rx + side) || (inner_bottom && c.y1 > ry + side))
                continue;
            out.push_back(c);
        }
    }
}

// Overlapping candidates become one face: their score-weighted mean (box
// and key points) with the best score, as the model's own post-processing
// does.  By descending score.
std::vector<FaceCand> merge_faces(std::vector<FaceCand> c) {
    std::stable_sort(c.begin(), c.end(),
                     [](const FaceCand &a, const FaceCand &b) { return a.score > b.score; });
    std::vector<bool> used(c.size(), false);
    std::vector<FaceCand> out;
    for (size_t i = 0; i < c.size(); i++) {
        if (used[i]) continue;
        float acc[16] = {}, wsum = 0;
        for (size_t j = i; j < c.size(); j++) {
            if (used[j] || iou(c[i].x0, c[i].y0, c[i].x1, c[i].y1, c[j].x0, c[j].y0, c[j].x1,
                               c[j].y1) < kFaceMergeIou)
                continue;
            used[j] = true;
            const float w = c[j].score;
            const float v[16] = {c[j].x0,       c[j].y0,       c[j].x1,       c[j].y1,
                                 c[j].kp[0][0], c[j].kp[0][1], c[j].kp[1][0], c[j].kp[1][1],
                                 c[j].kp[2][0], c[j].kp[2][1], c[j].kp[3][0], c[j].kp[3][1],
                                 c[j].kp[4][0], c[j].kp[4][1], c[j].kp[5][0], c[j].kp[5][1]};
            for (int k = 0; k < 16; k++) acc[k] += v[k] * w;
            wsum += w;
        }
        FaceCand m;
        m.x0 = acc[0] / wsum;
        m.y0 = acc[1] / wsum;
        m.x1 = acc[2] / wsum;
        m.y1 = acc[3] / wsum;
        for (int k = 0; k < 6; k++) {
            m.kp[k][0] = acc[4 + 2 * k] / wsum;
            m.kp[k][1] = acc[5 + 2 * k] / wsum;
        }
        m.score = c[i].score;
        out.push_back(m);
    }
    return out;
}

// Faces of a frame.  The back model sees squares of the frame's shorter
// side spread along its longer one (two for 16:9), small and distant faces;
// the front model sees the whole frame, near faces too large for a square.
std::vector<FaceCand> find_faces(const cv::Mat &bgr) {
    std::vector<FaceCand> c;
    const float w = (float)bgr.cols, h = (float)bgr.rows, side = std::min(w, h),
                longest = std::max(w, h);
    const int tiles = (int)ceilf(longest / side - 1e-3f);
    for (int t = 0; t < tiles; t++) {
        const float off = tiles > 1 ? (longest - side) * t / (tiles - 1) : 0;
        blaze_region(kBlazeBack, bgr, w >= h ? off : 0, w >= h ? 0 : off, side, c);
    }
    blaze_region(kBlazeFront, bgr, 0, 0, longest, c);
    return merge_faces(std::move(c));
}

// ---- Face Mesh: 468 points -------------------------------------------------

using Mesh = std::array<Point2, 468>;

// Mesh indices (the model's documented topology): the person's right eye
// (on the image's left), left eye, nose tip, mouth corners.
constexpr int kRightEye[16] = {33,  7,   163, 144, 145, 153, 154, 155,
                               133, 246, 161, 160, 159, 158, 157, 173};
constexpr int kLeftEye[16] = {263, 249, 390, 373, 374, 380, 381, 382,
                              362, 466, 388, 387, 386, 385, 384, 398};
constexpr int kNoseTip = 4, kMouthRight = 61, kMouthLeft = 291;

// Face Mesh wants the face with a margin: the region it sees is this many
// times the face box, as the model's own pipeline crops it.
constexpr float kMeshMargin = 1.5f;

// The mesh of the face in the square region (centre, side in frame pixels,
// turned by `angle`), in frame pixels, and the model's face score.
bool run_mesh(const cv::Mat &bgr, float cx, float cy, float side, float angle,
              const cv::Scalar &fill, Mesh &out, float *score) {
    const OnnxInput &in = kModelFiles[kFaceMesh].input;
    cv::Mat to_picture;
    const cv::Mat patch = rotated_patch(bgr, cx, cy, side, angle, in.width, fill, to_picture);
    std::vector<cv::Mat> o;
    if (!run_model(kFaceMesh, patch, o) || o[0].total() != 468 * 3 || o[1].total() != 1)
        return false;
    const float *m = o[0].ptr<float>();
    const double *a = to_picture.ptr<double>();
    for (int k = 0; k < 468; k++) {
        const double u = m[3 * k], v = m[3 * k + 1];
        out[k] = {(float)(a[0] * u + a[1] * v + a[2]), (float)(a[3] * u + a[4] * v + a[5])};
    }
    if (score) *score = o[1].ptr<float>()[0];
    return true;
}

Point2 mean_of(const Mesh &m, const int *idx, int n) {
    Point2 p{0, 0};
    for (int k = 0; k < n; k++) {
        p.x += m[idx[k]].x;
        p.y += m[idx[k]].y;
    }
    return {p.x / n, p.y / n};
}

void mesh_five(const Mesh &m, float out[5][2]) {
    const Point2 p[5] = {mean_of(m, kRightEye, 16), mean_of(m, kLeftEye, 16), m[kNoseTip],
                         m[kMouthRight], m[kMouthLeft]};
    for (int k = 0; k < 5; k++) {
        out[k][0] = p[k].x;
        out[k][1] = p[k].y;
    }
}

// The roll of a face from its eyes (radians, positive clockwise in the
// picture), the person's right eye on the image's left.
float eye_angle(Point2 right_eye, Point2 left_eye) {
    return atan2f(left_eye.y - right_eye.y, left_eye.x - right_eye.x);
}

// A BlazeFace candidate is a face when Face Mesh, run on it, agrees: its
// face score reaches this.  Measured on the photographs of Debian's
// scikit-image and OpenCV sample data: real faces 0.996 and more, the
// candidates on a head seen from behind, on blurred crowds 0.05 and less.
constexpr float kMeshFace = 0.5f;

// Faces with their five points from Face Mesh, run on each face turned
// upright by its BlazeFace eyes; candidates Face Mesh rejects are dropped.
std::vector<REFK_DET> faces_with_points(const cv::Mat &bgr) {
    std::vector<REFK_DET> out;
    for (const FaceCand &f : find_faces(bgr)) {
        REFK_DET d = {};
        d.x0 = std::max(f.x0, 0.0f);
        d.y0 = std::max(f.y0, 0.0f);
        d.x1 = std::min(f.x1, (float)bgr.cols);
        d.y1 = std::min(f.y1, (float)bgr.rows);
        d.score = f.score;
        d.cls = REFK_CLASS_FACE;
        if (!(d.x1 > d.x0 && d.y1 > d.y0)) continue;
        const float side = std::max(f.x1 - f.x0, f.y1 - f.y0) * kMeshMargin;
        const float angle = eye_angle({f.kp[0][0], f.kp[0][1]}, {f.kp[1][0], f.kp[1][1]});
        Mesh m;
        float flag = 0;
        if (!run_mesh(bgr, (f.x0 + f.x1) / 2, (f.y0 + f.y1) / 2, side, angle, cv::Scalar(0, 0, 0),
                      m, &flag) ||
            flag < kMeshFace)
            continue;
        mesh_five(m, d.points);
        out.push_back(d);
    }
    return out;
}

// The faces of the last frame, kept with a copy of it: the detector and the
// face detector networks see the same input when the task frames them alike
// (same geometry, same resize), and then find the faces once.
struct FaceMemo {
    std::mutex lock;
    std::vector<uint8_t> frame;  // NV12, rows packed
    uint32_t width = 0, height = 0;
    std::vector<REFK_DET> faces;
};

FaceMemo &face_memo() {
    static FaceMemo *m = new FaceMemo();  // lives to the end of the process
    return *m;
}

std::vector<REFK_DET> faces_of(const NPUSIM_FRAME *in, const cv::Mat &bgr) {
    FaceMemo &m = face_memo();
    std::lock_guard<std::mutex> g(m.lock);
    const size_t row = in->width, rows = (size_t)in->height * 3 / 2;
    bool same = m.width == in->width && m.height == in->height;
    for (size_t r = 0; same && r < rows; r++)
        same = memcmp(m.frame.data() + r * row, in->data + r * in->line_ofs, row) == 0;
    if (same) return m.faces;
    m.faces = faces_with_points(bgr);
    m.frame.resize(row * rows);
    for (size_t r = 0; r < rows; r++)
        memcpy(m.frame.data() + r * row, in->data + r * in->line_ofs, row);
    m.width = in->width;
    m.height = in->height;
    return m.faces;
}

// Points along a polyline, `n` of them at equal arc lengths from its first
// point to its last.
void resample(const std::vector<Point2> &line, int n, Point2 *out) {
    std::vector<float> at(line.size(), 0);
    for (size_t k = 1; k < line.size(); k++)
        at[k] = at[k - 1] + hypotf(line[k].x - line[k - 1].x, line[k].y - line[k - 1].y);
    size_t seg = 1;
    for (int i = 0; i < n; i++) {
        const float want = at.back() * i / (n - 1);
        while (seg + 1 < line.size() && at[seg] < want) seg++;
        const float len = at[seg] - at[seg - 1];
        const float t = len > 0 ? (want - at[seg - 1]) / len : 0;
        out[i] = {line[seg - 1].x + (line[seg].x - line[seg - 1].x) * t,
                  line[seg - 1].y + (line[seg].y - line[seg - 1].y) * t};
    }
}

// The 98-point layout from the mesh (see layout98 for the dlib shape):
// the jaw resampled along the mesh's silhouette from the right temple
// (image left) under the chin to the left one, brows, nose, eyes and lips
// from the mesh's own points of those contours; the key points 96, 97
// (eye centres), 54 (nose tip), 76 and 82 (mouth corners) are the five
// points of mesh_five.
std::array<Point2, 98> mesh_layout98(const Mesh &m) {
    std::array<Point2, 98> p{};
    static const int jaw[23] = {127, 234, 93,  132, 58,  172, 136, 150, 149, 176, 148, 152,
                                377, 400, 378, 379, 365, 397, 288, 361, 323, 454, 356};
    std::vector<Point2> line;
    for (int k : jaw) line.push_back(m[k]);
    resample(line, 33, p.data());
    // Points 33..95 from the mesh, in the layout's order.
    // clang-format off
    static const int kRest[63] = {
        70,  63,  105, 66,  107,       // 33-37 brow on the image's left, upper edge, outer to inner
        65,  52,  53,  46,             // 38-41 its lower edge, inner to outer
        336, 296, 334, 293, 300,       // 42-46 brow on the image's right, upper edge, inner to outer
        276, 283, 282, 295,            // 47-50 its lower edge, outer to inner
        168, 197, 5,   kNoseTip,       // 51-54 bridge down to the tip
        98,  97,  2,   326, 327,       // 55-59 nostrils, left to right
        33,  161, 159, 157, 133,       // 60-64 eye on the image's left: outer corner, upper lid, inner corner
        154, 145, 163,                 // 65-67 its lower lid, inner to outer
        362, 384, 386, 388, 263,       // 68-72 eye on the image's right: inner corner, upper lid, outer corner
        390, 374, 381,                 // 73-75 its lower lid, outer to inner
        kMouthRight, 40, 37, 0, 267, 270, kMouthLeft,  // 76-82 mouth corner, upper lip, mouth corner
        321, 314, 17,  84,  91,        // 83-87 lower lip, right to left
        78,  81,  13,  311, 308,       // 88-92 inner lips: corner, upper edge, corner
        402, 14,  178,                 // 93-95 inner lower edge, right to left
    };
    // clang-format on
    for (int k = 0; k < 63; k++) p[33 + k] = m[kRest[k]];
    float five[5][2];
    mesh_five(m, five);
    p[96] = {five[0][0], five[0][1]};
    p[97] = {five[1][0], five[1][1]};
    return p;
}

// ---- NanoDet: persons and vehicles ----------------------------------------

// The detector's model classes (class k of its YOLOV5 layers) and the COCO
// classes of NanoDet behind them; the pack's class map gives the library's
// class codes (person 0, face 2, vehicles 1).
struct DetClass {
    int coco;  // -1: faces, from BlazeFace
    int code;
};
constexpr DetClass kDetClasses[] = {
    {0, 0}, {-1, 2}, {2, 1}, {5, 1}, {7, 1}};  // person, face, car, bus, truck
constexpr int kDetClassNum = (int)(sizeof kDetClasses / sizeof kDetClasses[0]);

constexpr float kObjectFloor = 0.3f;  // lowest NanoDet score that reaches the decoder
constexpr float kObjectNms = 0.45f;   // the library's own suppression threshold

// Persons and vehicles of a frame: NanoDet on the frame letterboxed into
// its square input (top left, black below or beside), its distance
// distributions decoded per stride, suppressed per class.
std::vector<REFK_DET> find_objects(const cv::Mat &bgr) {
    const OnnxInput &in = kModelFiles[kNanoDet].input;
    const float longest = (float)std::max(bgr.cols, bgr.rows), k = longest / in.width;
    cv::Mat to_picture;
    const cv::Mat patch = rotated_patch(bgr, longest / 2, longest / 2, longest, 0, in.width,
                                        cv::Scalar(0, 0, 0), to_picture);
    std::vector<cv::Mat> o;
    std::vector<REFK_DET> cand;
    if (!run_model(kNanoDet, patch, o)) return cand;  // class scores after their sigmoid, distances
    constexpr int kBins = 11;                         // distances 0..10 strides, as a distribution
    for (int level = 0; level < 3; level++) {
        const int stride = 8 << level, grid = in.width / stride;
        const cv::Mat &cls = o[level], &reg = o[level + 3];
        if ((int)cls.total() != grid * grid * 80 || (int)reg.total() != grid * grid * 4 * kBins)
            return {};
        for (int cell = 0; cell < grid * grid; cell++) {
            const float *sc = cls.ptr<float>() + (size_t)cell * 80;
            for (int m = 0; m < kDetClassNum; m++) {
                if (kDetClasses[m].coco < 0 || sc[kDetClasses[m].coco] < kObjectFloor) continue;
                const float *r = reg.ptr<float>() + (size_t)cell * 4 * kBins;
                float dist[4];
                for (int side = 0; side < 4; side++) {
                    const float *d = r + side * kBins;
                    const float top = *std::max_element(d, d + kBins);
                    float sum = 0, acc = 0;
                    for (int b = 0; b < kBins; b++) {
                        const float e = expf(d[b] - top);
                        sum += e;
                        acc += e * b;
                    }
                    dist[side] = acc / sum * stride;
                }
                const float cx = (cell % grid + 0.5f) * stride, cy = (cell / grid + 0.5f) * stride;
                REFK_DET det = {};
                det.x0 = std::max((cx - dist[0]) * k, 0.0f);
                det.y0 = std::max((cy - dist[1]) * k, 0.0f);
                det.x1 = std::min((cx + dist[2]) * k, (float)bgr.cols);
                det.y1 = std::min((cy + dist[3]) * k, (float)bgr.rows);
                det.score = sc[kDetClasses[m].coco];
                det.cls = m;
                if (det.x1 > det.x0 && det.y1 > det.y0) cand.push_back(det);
            }
        }
    }
    std::stable_sort(cand.begin(), cand.end(),
                     [](const REFK_DET &a, const REFK_DET &b) { return a.score > b.score; });
    std::vector<REFK_DET> out;
    for (const REFK_DET &c : cand) {
        bool drop = false;
        for (const REFK_DET &kept : out)
            drop |= kept.cls == c.cls &&
                    iou(kept.x0, kept.y0, kept.x1, kept.y1, c.x0, c.y0, c.x1, c.y1) >= kObjectNms;
        if (!drop) out.push_back(c);
    }
    return out;
}

// ---- FaceRes: the face feature ----------------------------------------------

// The 512-float feature from the model's 1024-float embedding (its global
// pooling, ReLU6 activations, so all >= 0): adjacent pairs summed, then the
// vector less its own mean, so that two faces compare by the pattern of
// their activations rather than by the positive offset every face shares.
void embedding_to_feature(const float *e, float out[512]) {
    double mean = 0;
    for (int k = 0; k < 512; k++) {
        out[k] = e[2 * k] + e[2 * k + 1];
        mean += out[k];
    }
    mean /= 512;
    double norm = 0;
    for (int k = 0; k < 512; k++) {
        out[k] = (float)(out[k] - mean);
        norm += (double)out[k] * out[k];
    }
    const float f = norm > 0 ? (float)(1.0 / sqrt(norm)) : 0.0f;
    for (int k = 0; k < 512; k++) out[k] *= f;
}

bool face_feature_of(const cv::Mat &aligned, float out[512]) {
    std::vector<cv::Mat> o;
    if (!run_model(kFaceRes, aligned, o) || o[0].total() != 1024) return false;
    embedding_to_feature(o[0].ptr<float>(), out);
    return true;
}

// ---- Kernels ---------------------------------------------------------------

// What the detector network finds: NanoDet's persons and vehicles, then
// the faces (with their points), each group by descending score.
std::vector<REFK_DET> detector_finds(const NPUSIM_FRAME *in, const cv::Mat &bgr) {
    std::vector<REFK_DET> dets = find_objects(bgr);
    const std::vector<REFK_DET> faces = faces_of(in, bgr);
    dets.insert(dets.end(), faces.begin(), faces.end());
    return dets;
}

int nn_detector(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 3) return -1;
    for (const REFK_DET &d : detector_finds(in, frame_bgr(in)))
        place_yolo(d, kDetClassNum, in->width, in->height, out);
    return 0;
}

int nn_face_lm(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 1 || out[0].count < 15) return -1;
    write_face_records(faces_of(in, frame_bgr(in)), in->width, in->height, out[0]);
    return 0;
}

// The landmark network sees the face crop that the face landmark task cuts:
// the face box made square in pixels and widened by 2.5 % on each side.
// Face Mesh sees it with the margin it wants (kMeshMargin times the face),
// grey beyond the crop, and once more turned upright when the first run
// finds the face rolled.
constexpr float kCropFace = 1.0f / 1.05f;
constexpr float kRollAgain = 0.17f;  // radians, about 10 degrees

int nn_landmark98(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 1 || out[0].count < 196) return -1;
    const cv::Mat bgr = frame_bgr(in);
    const float w = (float)in->width, h = (float)in->height;
    const float side = std::max(w, h) * kCropFace * kMeshMargin;
    const cv::Scalar grey(128, 128, 128);
    Mesh m;
    if (!run_mesh(bgr, w / 2, h / 2, side, 0, grey, m, nullptr)) return -2;
    const float roll = eye_angle(mean_of(m, kRightEye, 16), mean_of(m, kLeftEye, 16));
    if (fabsf(roll) > kRollAgain && !run_mesh(bgr, w / 2, h / 2, side, roll, grey, m, nullptr))
        return -2;
    const std::array<Point2, 98> p = mesh_layout98(m);
    for (int k = 0; k < 98; k++) {
        out[0].data[2 * k] = std::min(std::max(p[k].x / w, 0.0f), 1.0f);
        out[0].data[2 * k + 1] = std::min(std::max(p[k].y / h, 0.0f), 1.0f);
    }
    return 0;
}

int nn_face_feature(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 1 || out[0].count < 512) return -1;
    return face_feature_of(frame_bgr(in), out[0].data) ? 0 : -2;
}

struct KernelEntry {
    const char *name;
    npusim_kernel_fn fn;
};
constexpr KernelEntry kKernels[] = {{REFK_KERNEL_NN_DETECTOR, nn_detector},
                                    {REFK_KERNEL_NN_FACE_LM, nn_face_lm},
                                    {REFK_KERNEL_NN_LANDMARK98, nn_landmark98},
                                    {REFK_KERNEL_NN_FACE_FEATURE, nn_face_feature}};

}  // namespace

int neural_classes() { return kDetClassNum; }

int neural_class_code(int model_class) {
    return model_class >= 0 && model_class < kDetClassNum ? kDetClasses[model_class].code : -1;
}

int neural_coco_class(int model_class) {
    return model_class >= 0 && model_class < kDetClassNum ? kDetClasses[model_class].coco : -1;
}

const char *neural_model_file(int k) {
    return k >= 0 && k < kModelCount ? kModelFiles[k].name : nullptr;
}

int neural_load(const char *dir, std::string &why) {
    Models &m = models();
    std::lock_guard<std::mutex> g(m.lock);
    if (m.ready) {
        if (m.dir == dir) return REFK_OK;
        why = std::string("the neural models are already read from ") + m.dir;
        return REFK_ERR_MODELS;
    }
    for (int k = 0; k < kModelCount; k++)
        if (!m.nets[k].load(std::string(dir) + "/" + kModelFiles[k].name, why))
            return REFK_ERR_MODELS;
    m.dir = dir;
    m.ready = true;
    return REFK_OK;
}

bool neural_ready() {
    Models &m = models();
    std::lock_guard<std::mutex> g(m.lock);
    return m.ready;
}

int neural_detect(const NPUSIM_FRAME *in, bool objects, std::vector<REFK_DET> &out) {
    if (!neural_ready()) return REFK_ERR_MODELS;
    const cv::Mat bgr = frame_bgr(in);
    out = objects ? detector_finds(in, bgr) : faces_of(in, bgr);
    return (int)out.size();
}

int register_neural_kernels() {
    for (const KernelEntry &k : kKernels)
        if (npusim_register_kernel(k.name, k.fn, nullptr) != 0) return REFK_ERR_ARG;
    return REFK_OK;
}

void unregister_neural_kernels() {
    for (const KernelEntry &k : kKernels) npusim_register_kernel(k.name, nullptr, nullptr);
}

}  // namespace refk

extern "C" const char *refk_model_file(int k) { return refk::neural_model_file(k); }

extern "C" int refk_models_present(const char *folder, const char **missing) {
    if (!folder) return REFK_ERR_ARG;
    for (int k = 0; refk::neural_model_file(k); k++) {
        struct stat st;
        const std::string p = std::string(folder) + "/" + refk::neural_model_file(k);
        if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            if (missing) *missing = refk::neural_model_file(k);
            return REFK_ERR_MODELS;
        }
    }
    return REFK_OK;
}

extern "C" int refk_neural_init(const char *folder, char *why, size_t cap) {
    std::string reason;
    int rc = folder ? refk::neural_load(folder, reason) : REFK_ERR_ARG;
    if (rc == REFK_ERR_ARG) reason = "no model folder";
    if (rc == REFK_OK &&
        (refk::register_neural_kernels() != REFK_OK || refk::register_body_kernel() != REFK_OK)) {
        rc = REFK_ERR_ARG;
        reason = "the kernels could not be registered";
    }
    if (rc != REFK_OK && why && cap) snprintf(why, cap, "%s", reason.c_str());
    return rc;
}

extern "C" int refk_neural_detect(const uint8_t *nv12, uint32_t width, uint32_t height,
                                  uint32_t stride, int flags, REFK_DET *out, int cap) {
    if (!nv12 || !out || cap < 0 || stride < width || width < 2 || height < 2 ||
        (width | height) & 1u)
        return REFK_ERR_ARG;
    const NPUSIM_FRAME f = {nv12, stride * height * 3 / 2, width, height, stride, 0};
    std::vector<REFK_DET> dets;
    const int rc = refk::neural_detect(&f, (flags & REFK_DETECT_PEOPLE) != 0, dets);
    if (rc < 0) return rc;
    const int n = std::min((int)dets.size(), cap);
    std::copy(dets.begin(), dets.begin() + n, out);
    return n;
}
