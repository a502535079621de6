// Decoding of detector outputs: YOLOV5 / YOLOV6 models on the stand-in
// whose int8 and int16 output tensors are built here, and the sorting and
// suppression helpers on their own.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/network/model_fixture.h"
#include "support/msg_capture.h"

namespace {

// Both decoder types run through this one table entry: the descriptor's "type", not the entry,
// selects YOLOV5 or YOLOV6 decoding.
constexpr unsigned kNet = kora::net::kAntiSpoof;
const char *const kPath = kora::net::model_path(kNet);
// Pixels per grid cell on each output layer. A 64 x 64 input gives grids of 8 x 8, 4 x 4 and 2 x
// 2.
constexpr int kStride[3] = {8, 16, 32};

// Output tensors of a detector in the decoder's layout: per layer, for
// each anchor (YOLOV5: 3, YOLOV6: 1), row and column, one record of
// class_num + 5 (YOLOV6: + 4) values.
struct Detector {
    int w, h, classes, layers, anchors, rec;
    uint32_t kind;
    int shift;
    // Both sets are allocated for all three layers, but set() fills and specs() hands out only the
    // one that matches `kind`.
    std::vector<std::vector<int8_t>> q8;
    std::vector<std::vector<int16_t>> q16;

    Detector(bool v5, int w_, int h_, int classes_, int layers_, uint32_t kind_, int shift_)
        : w(w_),
          h(h_),
          classes(classes_),
          layers(layers_),
          anchors(v5 ? 3 : 1),
          rec(classes_ + (v5 ? 5 : 4)),
          kind(kind_),
          shift(shift_),
          q8(3),
          q16(3) {
        // Zero records score 0, so every cell a test leaves alone stays below a positive
        // confidence threshold.
        for (int i = 0; i < 3; i++) {
            size_t n = (size_t)cells(i) * anchors * rec;
            q8[i].assign(n, 0);
            q16[i].assign(n, 0);
        }
    }
    int cells(int i) const { return (w / kStride[i]) * (h / kStride[i]); }
    void set(int layer, int anchor, int y, int x, const std::vector<float> &values) {
        // Records run by anchor, then row, then column. On the 2 x 2 grid of layer 2 at 64 x 64,
        // anchor 2, row 1, column 1 is record (2 * 2 + 1) * 2 + 1 = 11, the last of 12; with 7
        // values per record it starts at 77.
        size_t at = ((size_t)(anchor * (h / kStride[layer]) + y) * (w / kStride[layer]) + x) * rec;
        for (size_t k = 0; k < values.size(); k++) {
            // Fixed point with `shift` fraction bits: 0.75 is stored as 12 at shift 4 and as 1536
            // at shift 11. The casts below do not saturate, so a value must fit its type; at shift
            // 7 an int8 reaches only 127/128.
            double q = std::round(values[k] * std::ldexp(1.0, shift));
            if (kind == VENDOR_AI_ELEM_INT8)
                q8[layer][at + k] = (int8_t)q;
            else
                q16[layer][at + k] = (int16_t)q;
        }
    }
    std::vector<NPUSIM_LAYER_SPEC> specs() const {
        std::vector<NPUSIM_LAYER_SPEC> out;
        for (int i = 0; i < 3; i++) {
            // The specs borrow these buffers, so the Detector has to outlive every use of the
            // returned vector.
            const void *data = kind == VENDOR_AI_ELEM_INT8 ? (const void *)q8[i].data()
                                                           : (const void *)q16[i].data();
            out.push_back(NPUSIM_LAYER_SPEC{(uint32_t)rec, (uint32_t)cells(i), (uint32_t)anchors, 1,
                                            kind, shift, data});
        }
        return out;
    }
};

// What the descriptor tells the decoder. It is kept apart from Detector so that a test can make
// the two disagree, as with 80 claimed classes over tensors built for 2.
struct Yolo {
    const char *type;  // "YOLOV5" or "YOLOV6"
    // Number of output layers to decode. The model always carries three; 0 decodes none of them.
    int bottom_num;
    int class_num;
    float nms;
    float conf;
};

// Each test starts with an initialised context. run() replaces that context with a new one, so
// init and deinit stay paired however often a test calls it.
class Decode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(network_ctx_init(), 0); }
    void TearDown() override { network_ctx_deinit(); }

    // Installs the detector, runs it once on a blank frame and returns
    // what the decoder wrote; `rc` gets the forward's result.
    std::vector<YOLO_RESULT> run(const Detector &det, const Yolo &y, int *rc = nullptr,
                                 uint32_t capacity = 1200) {
        std::vector<NPUSIM_LAYER_SPEC> layers = det.specs();
        NPUSIM_MODEL_SPEC model = {(uint32_t)det.w, (uint32_t)det.h, nullptr, 3, layers.data(), 0};
        // Nine significant digits bring a float back exactly from text. The suppression test needs
        // this: its thresholds iou and nextafter(iou) differ by a single float step.
        char nms[32], conf[32];
        snprintf(nms, sizeof nms, "%.9g", (double)y.nms);
        snprintf(conf, sizeof conf, "%.9g", (double)y.conf);
        // Index 5 is the digit in "YOLOV5" or "YOLOV6"; the detector's parameters sit under the
        // matching lower-case key.
        std::string key = y.type[5] == '5' ? "yolov5" : "yolov6";
        std::string json =
            "{\"input_width\": " + std::to_string(det.w) +
            ", \"input_height\": " + std::to_string(det.h) + ", \"type\": \"" + y.type + "\", \"" +
            key + "\": {\"bottom_num\": " + std::to_string(y.bottom_num) +
            ", \"class_num\": " + std::to_string(y.class_num) + ", \"nms_threshold\": " + nms +
            ", \"confindence_threshold\": " + conf + "}}";
        // No descriptor spec is passed because the JSON written next takes its place beside the
        // model.
        root_.install(kPath, model, nullptr);
        root_.write_desc(kPath, json);
        network_ctx_deinit();  // a fresh description for every model
        EXPECT_EQ(network_ctx_init(), 0);
        EXPECT_EQ(network_load(kNet), 0);
        std::vector<uint8_t> frame((size_t)det.w * det.h * 3 / 2, 16);
        // One record more than the decoder may return, all set to -7, so that the check behind the
        // last result still has a record to read when the output is full.
        std::vector<YOLO_RESULT> out(YOLO_MAX_RESULTS + 1);
        for (auto &r : out) r = YOLO_RESULT{-7, -7, -7, -7, -7, -7};
        KORA_BUFFER in = {frame.data(), 0, (uint32_t)frame.size()};
        // `size` goes in as the capacity in bytes and comes back as the bytes written. A record
        // takes 24 bytes, so the default 1200 holds exactly 50.
        KORA_BUFFER o = {(uint8_t *)out.data(), 0, capacity};
        int r = network_forward(kNet, &in, &o);
        if (rc) *rc = r;
        // A failed forward must leave the buffer untouched. The caller gets an empty vector, the
        // same as for no detections, and needs `rc` to tell the two apart.
        if (r != 0) {
            EXPECT_EQ(out[0].score, -7.0f);  // nothing written
            return {};
        }
        EXPECT_EQ(o.size % sizeof(YOLO_RESULT), 0u);
        EXPECT_EQ(out[o.size / sizeof(YOLO_RESULT)].score, -7.0f);  // nothing beyond
        out.resize(o.size / sizeof(YOLO_RESULT));
        return out;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so KORA_MODEL_ROOT is set
    // for the context's whole life.
    ModelRoot root_;
};

// Coordinates are fractions of the input size, hence the divisions by 64 in the callers; the class
// index is stored as a float.
void expect_box(const YOLO_RESULT &r, float x0, float y0, float x1, float y1, float score,
                int cls) {
    EXPECT_FLOAT_EQ(r.xmin, x0);
    EXPECT_FLOAT_EQ(r.ymin, y0);
    EXPECT_FLOAT_EQ(r.xmax, x1);
    EXPECT_FLOAT_EQ(r.ymax, y1);
    EXPECT_FLOAT_EQ(r.score, score);
    EXPECT_EQ(r.cls, (float)cls);
}

// Three candidates: one on layer 0, one on layer 2 with its largest anchor
// (it leaves the frame: coordinates are not clamped), and one whose score
// equals the threshold (dropped).
void three_candidates(Detector &d) {
    // A YOLOV5 record is x, y, w, h, objectness, then the class scores. The result's score is
    // objectness times the best class: 1.0 * 0.75 = 0.75 for class 1 here, 0.5 * 1.0 = 0.5 for
    // class 0 in the next record.
    d.set(0, 0, 3, 2, {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.25f, 0.75f});
    // The centre is (2 * 0.5 - 0.5 + 1) * 32 = 48 on both axes, and the width is (2 * 0.25)^2 *
    // 373 = 93.25.
    d.set(2, 2, 1, 1, {0.5f, 0.5f, 0.25f, 0.25f, 0.5f, 1.0f, 0.0f});
    d.set(1, 1, 0, 0, {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.25f, 0.0f});
}

TEST_F(Decode, Yolov5BoxesFollowTheAnchorsInBothTensorKinds) {
    const Yolo y = {"YOLOV5", 3, 2, 0.5f, 0.25f};
    for (uint32_t kind : {VENDOR_AI_ELEM_INT8, VENDOR_AI_ELEM_INT16}) {
        SCOPED_TRACE(kind);
        // The values used are multiples of 1/16, so shift 4 and shift 11 both hold them exactly
        // and one set of expectations serves both kinds.
        Detector d(true, 64, 64, 2, 3, kind, kind == VENDOR_AI_ELEM_INT8 ? 4 : 11);
        three_candidates(d);
        std::vector<YOLO_RESULT> r = run(d, y);
        ASSERT_EQ(r.size(), 2u);
        // cx = (2 * 0.5 - 0.5 + 2) * 8 = 20, cy = 28; half sizes 4 * 0.25 * (10, 13) / 2.
        expect_box(r[0], 15 / 64.f, 21.5f / 64, 25 / 64.f, 34.5f / 64, 0.75f, 1);
        // Layer 2, anchor (373, 326): centre 48, half sizes 46.625 and 40.75.
        expect_box(r[1], 1.375f / 64, 7.25f / 64, 94.625f / 64, 88.75f / 64, 0.5f, 0);
        EXPECT_GT(r[1].xmax, 1.0f);
    }
}

TEST_F(Decode, Yolov6BoxesAreDistancesToTheEdges) {
    Detector d(false, 64, 64, 2, 1, VENDOR_AI_ELEM_INT8, 4);
    // The first four values are the left, top, right and bottom distances in cells, measured from
    // the cell's centre. Column 3, row 2 has its centre at (28, 20), so the box runs from (28 - 8,
    // 20 - 4) to (28 + 16, 20 + 12). There is no objectness: the score is the best class alone.
    d.set(0, 0, 2, 3, {1.0f, 0.5f, 2.0f, 1.5f, 0.5f, 0.25f});
    d.set(0, 0, 0, 0, {1.0f, 1.0f, 1.0f, 1.0f, 0.125f, 0.0f});  // at the threshold
    std::vector<YOLO_RESULT> r = run(d, Yolo{"YOLOV6", 1, 2, 0.5f, 0.125f});
    ASSERT_EQ(r.size(), 1u);
    expect_box(r[0], 20 / 64.f, 16 / 64.f, 44 / 64.f, 32 / 64.f, 0.5f, 0);
}

TEST_F(Decode, CandidatesBeyondFiveHundredAreDroppedInTensorOrder) {
    // 160 x 160: 1200 records on layer 0.  The first 500 score 0.5; the
    // best box comes later in tensor order and is never collected.
    for (int best_at : {10, 600}) {
        SCOPED_TRACE(best_at);
        Detector d(true, 160, 160, 1, 1, VENDOR_AI_ELEM_INT8, 4);
        for (int rec = 0; rec < 700; rec++) {
            // A 20 x 20 grid has 400 cells per anchor, so record 600 is anchor 1, cell 200. Record
            // 10 lies within the first 500 and record 600 does not.
            int a = rec / 400, cell = rec % 400;
            float cls = rec == best_at ? 0.875f : 0.5f;
            // On anchor 0 this gives boxes of 2.5 x 3.25 pixels spaced 8 apart, so neighbouring
            // cells do not overlap.
            d.set(0, a, cell / 20, cell % 20, {0.5f, 0.5f, 0.25f, 0.25f, 1.0f, cls});
        }
        std::vector<YOLO_RESULT> r = run(d, Yolo{"YOLOV5", 1, 1, 0.95f, 0.25f});
        ASSERT_EQ(r.size(), (size_t)YOLO_MAX_RESULTS);
        EXPECT_EQ(r[0].score, best_at < 500 ? 0.875f : 0.5f);
        for (size_t k = 1; k < r.size(); k++) EXPECT_EQ(r[k].score, 0.5f) << k;
    }
}

TEST_F(Decode, SixtySurvivorsGiveTheFiftyBest) {
    // Shift 7 gives steps of 1/128, which keeps the 60 objectness values distinct after
    // quantisation.
    Detector d(true, 128, 128, 1, 1, VENDOR_AI_ELEM_INT8, 7);
    std::vector<float> scores;
    for (int k = 0; k < 60; k++) {
        float obj = (float)(40 + k) / 128;  // distinct objectness, class score 1 - 1/128
        // The boxes take columns 0 to 15 of rows 0, 2, 4 and 6 and are too small to touch, so
        // suppression removes none. Scores rise in tensor order: the ten to be dropped come first,
        // and cutting to 50 before sorting would keep the wrong ones.
        d.set(0, 0, k / 16 * 2 % 16, k % 16, {0.5f, 0.5f, 0.25f, 0.25f, obj, 127 / 128.f});
        scores.push_back(obj * (127 / 128.f));
    }
    std::vector<YOLO_RESULT> r = run(d, Yolo{"YOLOV5", 1, 1, 0.5f, 0.1f});
    ASSERT_EQ(r.size(), 50u);
    std::sort(scores.rbegin(), scores.rend());
    for (size_t k = 0; k < r.size(); k++) EXPECT_FLOAT_EQ(r[k].score, scores[k]) << k;
}

TEST_F(Decode, SuppressionIsPerClassAndIncludesTheThreshold) {
    // Two boxes 8 pixels apart: IoU 26 / 234.
    YOLO_BOX a = {15, 21.5f, 25, 34.5f, 0.9f, 0, 0}, b = {23, 21.5f, 33, 34.5f, 0.8f, 0, 0};
    // The overlap is 2 x 13 = 26 and the union 130 + 130 - 26 = 234. The threshold comes from the
    // helper itself because the first two cases depend on its exact rounding.
    const float iou = calc_iou_xyxy(a, b);
    EXPECT_NEAR(iou, 26.0 / 234.0, 1e-6);
    struct Case {
        float nms;
        float cls_b;
        size_t survivors;
    } cases[] = {{iou, 0, 1}, {std::nextafter(iou, 1.0f), 0, 2}, {iou, 1, 2}};
    for (const Case &c : cases) {
        Detector d(true, 64, 64, 2, 1, VENDOR_AI_ELEM_INT8, 4);
        d.set(0, 0, 3, 2, {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.875f, 0.0f});
        // One column to the right of the first box, so 8 pixels away. `cls_b` decides which class
        // slot holds the 0.75.
        d.set(0, 0, 3, 3,
              {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, c.cls_b ? 0.0f : 0.75f, c.cls_b ? 0.75f : 0.0f});
        std::vector<YOLO_RESULT> r = run(d, Yolo{"YOLOV5", 1, 2, c.nms, 0.25f});
        EXPECT_EQ(r.size(), c.survivors) << c.nms << " " << c.cls_b;
        if (!r.empty()) {
            EXPECT_EQ(r[0].score, 0.875f);
        }
    }
}

TEST_F(Decode, NothingToDecode) {
    Detector d(true, 64, 64, 2, 1, VENDOR_AI_ELEM_INT8, 4);
    three_candidates(d);
    // The candidates are present in the tensors, but no layer is decoded.
    EXPECT_TRUE(run(d, Yolo{"YOLOV5", 0, 2, 0.5f, 0.25f}).empty());
    Detector blank(true, 64, 64, 2, 1, VENDOR_AI_ELEM_INT8, 4);
    EXPECT_TRUE(run(blank, Yolo{"YOLOV5", 3, 2, 0.5f, 0.25f}).empty());
}

TEST_F(Decode, OutputsThatDoNotFitAreRefused) {
    Detector d(true, 64, 64, 2, 3, VENDOR_AI_ELEM_INT8, 4);
    three_candidates(d);
    MsgCapture cap;
    int rc = 0;
    // Two of the three candidates survive and need 2 * 24 = 48 bytes, one more than offered.
    run(d, Yolo{"YOLOV5", 3, 2, 0.5f, 0.25f}, &rc, 47);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(cap.has("output buffer of 47 bytes cannot hold 48 bytes of results.", 3,
                        "post_proc_yolov5"));
    EXPECT_TRUE(cap.has("Detection_PrintResult fail!", 3, "post_forward"));
    // A descriptor that claims more classes than the tensors hold would be
    // read past the layers' end.
    cap.clear();
    // With 80 classes a record has 85 values, so layer 0 would need 64 * 3 * 85 = 16320; the
    // tensor holds 64 * 3 * 7 = 1344.
    run(d, Yolo{"YOLOV5", 3, 80, 0.5f, 0.25f}, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(
        cap.has("output layer 0 holds 1344 values, the decoder reads 16320.", 3, "post_forward"));
}

// --- Helpers on their own ---

TEST(YoloHelpers, SuppressedBoxesDoNotSuppress) {
    // a overlaps b, b overlaps c, a does not overlap c.
    YOLO_BOX boxes[3] = {
        {0, 0, 10, 10, 0.9f, 1, 0}, {6, 0, 16, 10, 0.8f, 1, 0}, {12, 0, 22, 10, 0.7f, 1, 0}};
    // Neighbours share 40 of 160, an IoU of 0.25 against the threshold 0.2. The first box removes
    // the second, which then may not remove the third. The boxes are given in descending score
    // order.
    EXPECT_EQ(yolo_non_maximum_suppression(boxes, 3, 0.2f), 0);
    EXPECT_EQ(boxes[0].suppressed, 0);
    EXPECT_EQ(boxes[1].suppressed, 1);
    EXPECT_EQ(boxes[2].suppressed, 0);
}

TEST(YoloHelpers, DegenerateBoxesDoNotOverlap) {
    MsgCapture cap;
    // `flat` has zero width, which is reported as an error and counted as no overlap.
    YOLO_BOX flat = {5, 5, 5, 9, 0.5f, 0, 0}, box = {0, 0, 10, 10, 0.6f, 0, 0};
    EXPECT_EQ(calc_iou_xyxy(box, flat), 0.0f);
    EXPECT_TRUE(cap.has("Invalid box coordinates.", 3, "calc_iou_xyxy"));
    YOLO_BOX far = {20, 20, 30, 30, 0.5f, 0, 0};
    EXPECT_EQ(calc_iou_xyxy(box, far), 0.0f);
    // The helper adds 1e-6 to the union, which keeps the division defined; for boxes this large
    // the effect vanishes in float.
    EXPECT_FLOAT_EQ(calc_iou_xyxy(box, box), (float)(100.0 / (100.0 + 1e-6)));
}

TEST(YoloHelpers, SortIsDescendingForAnyInput) {
    std::mt19937 rng(7);
    std::vector<YOLO_BOX> boxes(YOLO_MAX_CANDIDATES);
    for (int pattern = 0; pattern < 4; pattern++) {
        for (size_t k = 0; k < boxes.size(); k++) {
            // Random scores with possible ties, then ascending, descending and all equal.
            float s = pattern == 0   ? (float)(rng() % 1000) / 1000
                      : pattern == 1 ? (float)k
                      : pattern == 2 ? -(float)k
                                     : 0.5f;
            // xmin and cls carry the same number, so a sort that moved scores without the rest of
            // the record would show up below.
            boxes[k] = YOLO_BOX{(float)k, 0, (float)k + 1, 1, s, (int)k, 0};
        }
        std::vector<float> want;
        for (auto &b : boxes) want.push_back(b.score);
        std::sort(want.rbegin(), want.rend());
        EXPECT_EQ(yolo_descending_sort_box(boxes.data(), 0, (int)boxes.size() - 1, 7), 0);
        for (size_t k = 0; k < boxes.size(); k++) {
            ASSERT_EQ(boxes[k].score, want[k]) << pattern << " " << k;
            ASSERT_EQ(boxes[k].xmin, (float)boxes[k].cls);  // records move whole
        }
    }
    // An empty candidate list arrives as the range 0 to -1 and must succeed without touching a
    // box.
    EXPECT_EQ(yolo_descending_sort_box(boxes.data(), 0, -1, 7), 0);  // no candidates
}

TEST(YoloHelpers, ArgmaxTakesTheFirstOfEqualMaxima) {
    const float obj = 0.5f, scores[4] = {0.25f, 0.75f, 0.75f, 0.5f};
    float score = 0;
    int cls = -1;
    EXPECT_EQ(yolo_class_argmax(&obj, scores, 4, &score, &cls), 0);
    EXPECT_EQ(cls, 1);
    EXPECT_FLOAT_EQ(score, 0.375f);
}

// The definition the argmax must keep: best starts at -1, a score replaces
// it only when strictly greater.
void argmax_reference(const float *scores, int n, float *best, int *index) {
    *best = -1.0f;
    *index = 0;
    // A NaN compares false and is never taken. With no scores, or none above -1, the result stays
    // at -1 and index 0, which an objectness of 0.5 turns into -0.5.
    for (int k = 0; k < n; k++)
        if (scores[k] > *best) {
            *best = scores[k];
            *index = k;
        }
}

TEST(YoloHelpers, ArgmaxMatchesItsDefinition) {
    std::mt19937 rng(3);
    // Chosen for the comparison's edges: values at and below the starting -1, both zeros, and NaN.
    // With nine values over up to 89 slots, repeated maxima are common.
    const float pool[] = {-2.0f, -1.0f, -0.0f, 0.0f, 0.25f, 0.5f, 0.75f, NAN, 1.0f};
    std::vector<float> scores(100);
    for (int round = 0; round < 3000; round++) {
        // Lengths from 0 to 89 cover the empty list as well as many odd sizes.
        int n = (int)(rng() % 90);
        for (int k = 0; k < n; k++)
            scores[k] = round % 3 ? pool[rng() % 9] : (float)((int)(rng() % 2001) - 1000) / 997;
        const float obj = 0.5f;
        float want, got;
        int want_i, got_i;
        argmax_reference(scores.data(), n, &want, &want_i);
        ASSERT_EQ(yolo_class_argmax(&obj, scores.data(), n, &got, &got_i), 0);
        ASSERT_EQ(got_i, want_i) << round << " n " << n;
        // -0.0 and 0.0 compare equal, so the next check cannot tell which one was taken; the sign
        // bit shows that the first of them won.
        ASSERT_EQ(std::signbit(got), std::signbit(obj * want)) << round;
        ASSERT_EQ(got, obj * want) << round;
    }
}

}  // namespace
