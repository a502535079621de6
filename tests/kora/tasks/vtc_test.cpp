// The vehicle attribute task through the engine: thumbnails cut from a
// background frame, the arg-max rules of the one-vehicle modes, and the raw
// scores of prepared thumbnails, with networks whose kernels read their
// input.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/tasks/engine_fixture.h"
#include "support/colour_model.h"
#include "support/guarded_buffer.h"
#include "support/msg_capture.h"

namespace {

constexpr unsigned kVtc = kora::net::kVehicleAttr;
constexpr const char *kVtcPath = kora::net::model_path(kVtc);
constexpr uint32_t kNet = 128;  // the test network's input: 128 x 128, as a thumbnail
constexpr float kTol = 1.f / 4096;

struct Vehicle {
    uint32_t x0, y0, w, h;
    uint8_t y, u, v;
};
Vehicle vehicle(unsigned i) {
    return Vehicle{32 + 160 * i,         64 + 32 * i,          96 + 32 * i,          64,
                   uint8_t(50 + 50 * i), uint8_t(60 + 40 * i), uint8_t(220 - 40 * i)};
}

class VtcTask : public EngineTest {
protected:
    // Paints the vehicles but loads no network. Cutting thumbnails and checking records work
    // without one.
    void SetUp() override {
        EngineTest::SetUp();
        for (unsigned i = 0; i < 4; i++) {
            const Vehicle v = vehicle(i);
            bg_.paint(v.x0, v.y0, v.w, v.h, v.y, v.u, v.v);
        }
    }
    void load() { EngineTest::load(kVtc); }
    KORA_VTC_PARAM thumb_param(unsigned n, std::vector<uint8_t> &thumbs) {
        KORA_VTC_PARAM p = {};
        p.mode = TASK_VTC_THUMB;
        p.vehicle_num = (uint16_t)n;
        // The record has room for five boxes, so a larger n sets the count without writing past
        // them.
        for (unsigned i = 0; i < n && i < 5; i++) {
            const Vehicle v = vehicle(i);
            // The boxes are stored in the record itself, so a copy of the record can be changed
            // without affecting the first one.
            p.boxes[i] = bg_.box(v.x0, v.y0, v.w, v.h);
        }
        p.bg_buf = bg_.buffer();
        p.bg_size = bg_.size;
        // Room for five slots whatever n is, so writes into slots that were not asked for can be
        // seen. The record points into this vector, which must stay alive and keep its size.
        thumbs.assign((size_t)KORA_VTC_THUMB_SLOT * 5, 0xAB);
        p.thumbs = thumbs.data();
        return p;
    }
    KORA_VTC_PARAM one_param(uint32_t mode, ColourFrame &img) {
        KORA_VTC_PARAM p = {};
        p.mode = mode;
        p.vehicle_buf = img.buffer();
        p.vehicle_size = img.size;
        for (int k = 0; k < 4; k++) {
            // -7 is neither an index nor a score that these tests expect, so it marks the
            // attributes a mode leaves alone.
            p.attr_idx[k] = -7;
            p.attr_score[k] = -7.f;
        }
        return p;
    }
    int run(KORA_VTC_PARAM &p) { return kora_proc_task(KORA_TASK_VTC, &p); }

    ColourFrame bg_{1024, 512};
};

TEST_F(VtcTask, CheckRefusesBadRecords) {
    std::vector<uint8_t> thumbs;
    ColourFrame img(200, 100);
    struct Case {
        const char *what;
        int level;
        void (*edit)(KORA_VTC_PARAM &, KORA_VTC_PARAM &);  // thumbnail record, vehicle record
        bool vehicle;                                      // check the vehicle record
        const char *message;                               // null: accepted
    } cases[] = {
        {"thumbnails", 0, [](KORA_VTC_PARAM &, KORA_VTC_PARAM &) {}, false, nullptr},
        {"mode 0 checks like mode 1", 0,
         [](KORA_VTC_PARAM &t, KORA_VTC_PARAM &) { t.mode = TASK_VTC_ALL; }, false, nullptr},
        {"no background", 3, [](KORA_VTC_PARAM &t, KORA_VTC_PARAM &) { t.bg_buf.va = nullptr; },
         false, "NULL bg address!"},
        {"background a byte short", 3, [](KORA_VTC_PARAM &t, KORA_VTC_PARAM &) { t.bg_buf.size--; },
         false, "Bg img size is invalid for task_vtc!"},
        {"background stride below width", 3,
         [](KORA_VTC_PARAM &t, KORA_VTC_PARAM &) { t.bg_size.stride--; }, false,
         "Bg img size is invalid for task_vtc!"},
        {"no vehicles", 3, [](KORA_VTC_PARAM &t, KORA_VTC_PARAM &) { t.vehicle_num = 0; }, false,
         "Invalid detected vehicle num!"},
        {"six vehicles", 3, [](KORA_VTC_PARAM &t, KORA_VTC_PARAM &) { t.vehicle_num = 6; }, false,
         "Invalid detected vehicle num!"},
        {"no thumbnails", 3, [](KORA_VTC_PARAM &t, KORA_VTC_PARAM &) { t.thumbs = nullptr; }, false,
         "NULL kora ring vehicle thumb address!"},
        {"box beyond the frame", 3,
         [](KORA_VTC_PARAM &t, KORA_VTC_PARAM &) { t.boxes[1].xmax = 1.5f; }, false,
         "Invalid vehicle box 1."},
        {"vehicle image", 0, [](KORA_VTC_PARAM &, KORA_VTC_PARAM &) {}, true, nullptr},
        {"no vehicle image", 1,
         [](KORA_VTC_PARAM &, KORA_VTC_PARAM &v) { v.vehicle_buf.va = nullptr; }, true,
         "Invalid thumb address!"},
        {"7 pixels wide", 1, [](KORA_VTC_PARAM &, KORA_VTC_PARAM &v) { v.vehicle_size.width = 7; },
         true, "Invalid vtc input image size!"},
        {"1921 pixels high", 1,
         [](KORA_VTC_PARAM &, KORA_VTC_PARAM &v) { v.vehicle_size.height = 1921; }, true,
         "Invalid vtc input image size!"},
        {"vehicle a byte short", 1,
         [](KORA_VTC_PARAM &, KORA_VTC_PARAM &v) { v.vehicle_buf.size--; }, true,
         "Invalid vtc input image size!"},
        {"vehicle stride below width", 1,
         [](KORA_VTC_PARAM &, KORA_VTC_PARAM &v) { v.vehicle_size.stride = 199; }, true,
         "Invalid vtc input image size!"},
        {"mode 3 as mode 2", 1,
         [](KORA_VTC_PARAM &, KORA_VTC_PARAM &v) {
             v.mode = TASK_VTCBO_ONE_VEHICLE;
             v.vehicle_size.width = 7;
         },
         true, "Invalid vtc input image size!"},
        {"mode 4 is checked by its proc", 0,
         [](KORA_VTC_PARAM &, KORA_VTC_PARAM &v) {
             v = KORA_VTC_PARAM{};
             v.mode = 4;
         },
         true, nullptr},
        {"mode 5 passes", 0,
         [](KORA_VTC_PARAM &, KORA_VTC_PARAM &v) {
             v = KORA_VTC_PARAM{};
             v.mode = 5;
         },
         true, nullptr},
    };
    for (const Case &c : cases) {
        KORA_VTC_PARAM t = thumb_param(2, thumbs), v = one_param(TASK_VTC_ONE_VEHICLE, img);
        c.edit(t, v);
        KORA_VTC_PARAM &p = c.vehicle ? v : t;
        MsgCapture cap;
        EXPECT_EQ(task_vtc_check(&p), c.message ? -1 : 0) << c.what;
        if (c.message) {
            EXPECT_TRUE(cap.has(c.message, c.level, "task_vtc_check")) << c.what;
        }
    }
    MsgCapture cap;
    EXPECT_EQ(task_vtc_check(nullptr), -1);
    EXPECT_TRUE(cap.has("Invalid param!", 1, "task_vtc_check"));
}

TEST_F(VtcTask, ModeZeroIsRefusedAndModeFiveFailsInTheProc) {
    std::vector<uint8_t> thumbs;
    KORA_VTC_PARAM p = thumb_param(2, thumbs);
    // The check accepts this mode, so it is the proc that has to turn it down.
    p.mode = TASK_VTC_ALL;
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("TASK_VTC_ALL mode is currently not support.", 3, "task_vtc_proc"));
    EXPECT_FALSE(cap.has("invalid task param.", 3));  // it passed the check
    p = KORA_VTC_PARAM{};
    p.mode = 5;
    // Without this, messages left from the first request could satisfy the expectations for the
    // second.
    cap.clear();
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("Unknow VTC task type!", 1, "task_vtc_proc"));
    EXPECT_FALSE(cap.has("invalid task param.", 3));
    EXPECT_TRUE(std::all_of(thumbs.begin(), thumbs.end(), [](uint8_t b) { return b == 0xAB; }));
}

// Each thumbnail is its vehicle's box scaled to 128 x 128 NV12 in its slot;
// a vehicle that cannot be cut stops the task with the slots before it
// written.
TEST_F(VtcTask, ThumbnailsHoldTheirVehicles) {
    std::vector<uint8_t> thumbs;
    KORA_VTC_PARAM p = thumb_param(4, thumbs);
    // The third box is one pixel wide: its chroma crop would be empty.
    KORA_VTC_PARAM bad = p;
    bad.boxes[2].xmax = bad.boxes[2].xmin + 1.f / 1024;
    for (bool third_bad : {false, true}) {
        SCOPED_TRACE(third_bad ? "the third fails" : "all succeed");
        KORA_VTC_PARAM q = third_bad ? bad : p;
        std::fill(thumbs.begin(), thumbs.end(), 0xAB);
        MsgCapture cap;
        EXPECT_EQ(run(q), third_bad ? -1 : 0);
        EXPECT_EQ(cap.has("resize vehicle thumb of kora ring size failed.", 1, "get_vehicle_thumb"),
                  third_bad);
        const unsigned done = third_bad ? 2 : 4;
        for (unsigned i = 0; i < 5; i++) {
            const uint8_t *t = thumbs.data() + (size_t)KORA_VTC_THUMB_SLOT * i;
            if (i >= done) {
                EXPECT_TRUE(std::all_of(t, t + KORA_VTC_THUMB_SLOT, [](uint8_t b) {
                    return b == 0xAB;
                })) << i;
                continue;
            }
            const Vehicle v = vehicle(i);
            const size_t luma = kNet * kNet;
            EXPECT_TRUE(std::all_of(t, t + luma, [&](uint8_t b) { return b == v.y; })) << i;
            for (size_t c = 0; c < luma / 2; c += 2) {
                ASSERT_EQ(t[luma + c], v.u) << i;
                ASSERT_EQ(t[luma + c + 1], v.v) << i;
            }
            EXPECT_TRUE(std::all_of(t + KORA_VTC_THUMB_BYTES, t + KORA_VTC_THUMB_SLOT,
                                    [](uint8_t b) { return b == 0xAB; }))
                << i;
        }
    }
}

// Mode 2: 0-based indexes of the best of s0..s5 and s6..s14, the first of
// equal maxima winning; slots 2 and 3 stay.  The image is scaled to the
// network (nearest neighbour) or, of its geometry, read as it is.
TEST_F(VtcTask, TwoAttributesFirstMaximumWins) {
    TestClassifier net("vtc15", kNet, kNet, KORA_VTC_SCORES);
    net.install(kVtcPath);
    load();
    ColourFrame other(200, 100), exact(kNet, kNet, 0, true);
    other.paint(0, 0, 200, 100, 77, 128, 128);
    exact.paint(0, 0, kNet, kNet, 99, 128, 128);
    for (ColourFrame *img : {&other, &exact}) {
        net.queue_scores({{0.1f, 0.5f, 0.5f, 0.2f, 0.1f, 0.1f, -1.f, -2.f, 0.25f, -1.f, 0.75f,
                           0.75f, 0.f, 0.5f, 0.75f}});
        KORA_VTC_PARAM p = one_param(TASK_VTC_ONE_VEHICLE, *img);
        ASSERT_EQ(run(p), 0);
        EXPECT_EQ(p.attr_idx[0], 1);
        EXPECT_NEAR(p.attr_score[0], 0.5f, kTol);
        EXPECT_EQ(p.attr_idx[1], 4);  // s10, the first of three at 0.75
        EXPECT_NEAR(p.attr_score[1], 0.75f, kTol);
        EXPECT_EQ(p.attr_idx[2], -7);
        EXPECT_EQ(p.attr_idx[3], -7);
        EXPECT_EQ(p.attr_score[3], -7.f);
        const TestFrame seen = net.last_frame();
        EXPECT_EQ(seen.luma(5, 5), img == &other ? 77 : 99);
    }
    // All equal: the first wins in both attributes.
    net.queue_scores({std::vector<float>(KORA_VTC_SCORES, 0.25f)});
    KORA_VTC_PARAM p = one_param(TASK_VTC_ONE_VEHICLE, other);
    ASSERT_EQ(run(p), 0);
    EXPECT_EQ(p.attr_idx[0], 0);
    EXPECT_EQ(p.attr_idx[1], 0);
}

// Mode 3: four attributes with 1-based indexes, all four written.
TEST_F(VtcTask, FourAttributesAreOneBased) {
    TestClassifier net("vtc90", kNet, kNet, KORA_VTCBO_SCORES);
    net.install(kVtcPath);
    load();
    std::vector<float> s(KORA_VTCBO_SCORES, 0.f);
    s[0] = 0.25f, s[1] = 0.5f;         // attr 3: s1 > s0 -> 2
    s[2 + 3] = 0.5f, s[2 + 4] = 0.5f;  // attr 0: s5 first of two -> 4
    s[8] = 0.125f;                     // attr 1: s8, the others 0 -> 1
    s[17 + 72] = 1.5f;                 // attr 2: the last of s17..s89 -> 73
    net.queue_scores({s});
    ColourFrame img(300, 160);
    KORA_VTC_PARAM p = one_param(TASK_VTCBO_ONE_VEHICLE, img);
    ASSERT_EQ(run(p), 0);
    const int want_idx[4] = {4, 1, 73, 2};
    const float want_score[4] = {0.5f, 0.125f, 1.5f, 0.5f};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(p.attr_idx[k], want_idx[k]) << k;
        EXPECT_NEAR(p.attr_score[k], want_score[k], kTol) << k;
    }
    // The two-attribute mode cannot take 90 scores: the run is refused and
    // nothing is written.
    p = one_param(TASK_VTC_ONE_VEHICLE, img);
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("VTC forward failed.", 1, "task_vtc_one_vehicle"));
    EXPECT_EQ(p.attr_idx[0], -7);
}

// A board's descriptor may state an odd height, for which the runtime's
// input (width x height x 3 / 2 bytes) cannot hold the resized image.
TEST_F(VtcTask, OddNetworkHeightIsRefusedBeforeTheResize) {
    TestClassifier net("vtc15", kNet, kNet, KORA_VTC_SCORES);
    net.install(kVtcPath);
    // Written after install() so that it replaces the descriptor there, and before load(), which
    // reads it.
    root_.write_desc(kVtcPath, R"({"input_width": 128, "input_height": 129, "version": 1.0,
                                  "quant": 1, "type": "MOVENET", "framework": "CAFFE"})");
    load();
    ColourFrame img(200, 100);
    KORA_VTC_PARAM p = one_param(TASK_VTC_ONE_VEHICLE, img);
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    // An image 129 rows high has 65 chroma rows: 128 x 129 + 128 x 65 = 24832 bytes. The input
    // holds 128 x 129 x 3 / 2 = 24768, so resizing into it would write 64 bytes too many.
    EXPECT_TRUE(cap.has("network input of 128x129 needs 24832 bytes, its input buffer holds 24768.",
                        3, "task_vtc_one_vehicle"));
    EXPECT_EQ(net.runs(), 0u);
    EXPECT_EQ(p.attr_idx[0], -7);
}

TEST_F(VtcTask, TooFewScoresAreNoResult) {
    TestClassifier net("vtc15", kNet, kNet, KORA_VTC_SCORES);
    net.install(kVtcPath);
    load();
    ColourFrame img(300, 160);
    KORA_VTC_PARAM p = one_param(TASK_VTCBO_ONE_VEHICLE, img);
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(
        cap.has("vtc network gave 60 bytes of scores, 360 expected.", 1, "task_vtcbo_one_vehicle"));
    EXPECT_EQ(p.attr_idx[3], -7);
}

// Mode 4 on the thumbnails that mode 1 made: vehicle i's 15 scores at
// attr_out + 15 i, from thumbnail i's slot; the first failure stops it.
TEST_F(VtcTask, AttributeScoresOfPreparedThumbnails) {
    TestColourNet net("vtc_colour", kNet, kNet, KORA_VTC_SCORES);
    std::vector<float> base(KORA_VTC_SCORES, 0.f);
    base[14] = 0.875f;
    net.set_base(base);
    net.install(kVtcPath);
    load();
    // Background, thumbnail slots and scores each exactly as large as the
    // task may touch, against an inaccessible page.
    std::vector<uint8_t> unused;
    KORA_VTC_PARAM t = thumb_param(3, unused);
    test_support::GuardedBuf bg(bg_.bytes()), slots(3 * KORA_VTC_THUMB_SLOT), scores(3 * 60);
    memcpy(bg.data(), bg_.data(), bg_.bytes());
    t.bg_buf = {bg.data(), 0, (uint32_t)bg.size()};
    t.thumbs = slots.data();
    ASSERT_EQ(run(t), 0);
    std::vector<uint8_t> thumbs(slots.data(), slots.data() + slots.size());
    KORA_VTC_PARAM g = {};
    g.mode = TASK_VTC_ATTR;
    g.vehicle_num = 3;
    g.thumbs = slots.data();
    g.thumb_len = KORA_VTC_THUMB_BYTES;
    g.attr_out = (float *)scores.data();
    ASSERT_EQ(run(g), 0);
    EXPECT_NEAR(g.attr_out[2 * KORA_VTC_SCORES], vehicle(2).y / 255.f, kTol);
    for (bool second_fails : {false, true}) {
        SCOPED_TRACE(second_fails ? "the second fails" : "all succeed");
        std::vector<float> out(4 * KORA_VTC_SCORES, -3.f);
        KORA_VTC_PARAM p = {};
        p.mode = TASK_VTC_ATTR;
        p.vehicle_num = 3;
        p.thumbs = thumbs.data();
        p.thumb_len = KORA_VTC_THUMB_BYTES;
        p.attr_out = out.data();
        if (second_fails) net.plan({{}, failing_run()});
        MsgCapture cap;
        EXPECT_EQ(run(p), second_fails ? -1 : 0);
        EXPECT_EQ(cap.has("kora do one vehicle attribute recognize failed!", 3, "task_attr_proc"),
                  second_fails);
        const unsigned done = second_fails ? 1 : 3;
        for (unsigned i = 0; i < 4; i++) {
            const float *r = out.data() + KORA_VTC_SCORES * i;
            if (i < done) {
                const Vehicle v = vehicle(i);
                EXPECT_NEAR(r[0], v.y / 255.f, kTol) << i;
                EXPECT_NEAR(r[1], v.u / 255.f, kTol) << i;
                EXPECT_NEAR(r[2], v.v / 255.f, kTol) << i;
                EXPECT_NEAR(r[14], 0.875f, kTol) << i;
            } else {
                EXPECT_TRUE(std::all_of(r, r + KORA_VTC_SCORES, [](float f) { return f == -3.f; }))
                    << i;
            }
        }
    }
}

TEST_F(VtcTask, AttributeModeRefusesBadInputBeforeAnyRun) {
    TestColourNet net("vtc_colour", kNet, kNet, KORA_VTC_SCORES);
    net.install(kVtcPath);
    load();
    std::vector<uint8_t> thumbs(2 * KORA_VTC_THUMB_SLOT, 128);
    std::vector<float> out(2 * KORA_VTC_SCORES, -3.f);
    struct Case {
        const char *what;
        uint8_t *thumbs;
        uint32_t len;
        float *out;
        const char *message;
        int level;
    } cases[] = {
        {"no thumbnails", nullptr, 100, out.data(), "NULL param!", 3},
        {"no output", thumbs.data(), 100, nullptr, "NULL param!", 3},
        {"zero length", thumbs.data(), 0, out.data(), "NULL param!", 3},
        {"longer than the network input", thumbs.data(), KORA_VTC_THUMB_BYTES + 1, out.data(),
         "thumb len 24577 is out of 1..24576 bytes.", 1},
    };
    for (const Case &c : cases) {
        KORA_VTC_PARAM p = {};
        p.mode = TASK_VTC_ATTR;
        p.vehicle_num = 2;
        p.thumbs = c.thumbs;
        p.thumb_len = c.len;
        p.attr_out = c.out;
        MsgCapture cap;
        EXPECT_EQ(run(p), -1) << c.what;
        EXPECT_TRUE(cap.has(c.message, c.level, "task_one_vehicle_attr")) << c.what;
        EXPECT_TRUE(cap.has("kora do one vehicle attribute recognize failed!", 3, "task_attr_proc"))
            << c.what;
    }
    EXPECT_EQ(net.runs(), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float f) { return f == -3.f; }));
    // No vehicles: nothing to do, not even the network is asked.
    KORA_VTC_PARAM p = {};
    p.mode = TASK_VTC_ATTR;
    EXPECT_EQ(run(p), 0);
    EXPECT_EQ(net.runs(), 0u);
}

// load() is left out on purpose. The image passes the check, and the proc then fails when it asks
// for the network's input size, before any attribute is written.
TEST_F(VtcTask, WithoutTheNetworkTheOneVehicleModesFail) {
    ColourFrame img(300, 160);
    KORA_VTC_PARAM p = one_param(TASK_VTC_ONE_VEHICLE, img);
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("get vtc network input desc failed.", 1, "task_vtc_one_vehicle"));
    EXPECT_EQ(p.attr_idx[0], -7);
}

}  // namespace
