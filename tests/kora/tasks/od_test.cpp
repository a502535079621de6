// The object detection task through the engine (kora_proc_task), with test
// detectors whose kernels answer chosen boxes and keep the frame they read.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/tasks/engine_fixture.h"
#include "support/detector_model.h"
#include "support/guarded_buffer.h"
#include "support/msg_capture.h"

namespace {

namespace net = kora::net;

constexpr unsigned kOd = net::kObjDetection;
constexpr const char *kOdPath = net::model_path(kOd);
constexpr unsigned kOd180 = net::kObjDetection180;  // a second detector
constexpr unsigned kPcls = net::kPedestrianCheck;
constexpr unsigned kW = 160, kH = 96;

// An NV12 frame of random bytes in ordinary memory.
struct Frame {
    std::vector<uint8_t> bytes;
    KORA_IMG_SIZE size;
    // The buffer is sized by the even stride and even height, as NV12 needs: a 99 x 37 frame with
    // stride 101 takes 102 * 38 * 3 / 2 = 5814 bytes. The fixed seed makes each run see the same
    // bytes.
    Frame(uint32_t w, uint32_t h, uint32_t stride, unsigned seed = 1)
        : bytes((size_t)even_up(stride) * even_up(h) * 3 / 2), size{stride, w, h} {
        std::mt19937 rng(seed);
        for (auto &b : bytes) b = (uint8_t)rng();
    }
    // The buffer and the image only borrow the bytes, so the Frame must outlive the run that uses
    // them.
    KORA_BUFFER buf() { return KORA_BUFFER{bytes.data(), 0, (uint32_t)bytes.size()}; }
    KORA_IMAGE image() { return KORA_IMAGE{bytes.data(), size.stride, size.width, size.height}; }
};

// A record with the always-read fields set.
KORA_OD_PARAM od_param(unsigned net, KORA_BUFFER frame, KORA_IMG_SIZE size, KORA_OBJECT *objects,
                       uint16_t capacity, float thresh = 0.25f) {
    // Zeroing switches the optional steps off: no region, no size filter, no lens correction.
    KORA_OD_PARAM p = {};
    p.net_id = net;
    p.score_thresh = thresh;
    p.objects = objects;
    p.object_num = capacity;
    p.in_buf = frame;
    p.img_size = size;
    // This one cannot stay zero, because a zero ped_rotate means a quarter turn.
    p.ped_rotate = KORA_ROTATE_NONE;
    return p;
}

void expect_box(const KORA_BOX &got, const KORA_BOX &want, const std::string &what) {
    EXPECT_NEAR(got.xmin, want.xmin, DetectorTolerance) << what;
    EXPECT_NEAR(got.ymin, want.ymin, DetectorTolerance) << what;
    EXPECT_NEAR(got.xmax, want.xmax, DetectorTolerance) << what;
    EXPECT_NEAR(got.ymax, want.ymax, DetectorTolerance) << what;
}

// A square box of side s at (x, y).
KORA_BOX square(float x, float y, float s) { return KORA_BOX{x, y, x + s, y + s}; }

// The engine runs with flags 0: the detection task initialises itself.
class OdTask : public EngineTest {
protected:
    // Installs `det` at the detector's path and loads it.
    void load_detector(TestDetector &det, const DetectorDesc &desc = DetectorDesc()) {
        // The model and its descriptor must be in place before the load reads them.
        det.install(kOdPath, desc);
        load(kOd);
    }
    // The results are read right after this returns, so it has to wait for the worker to finish.
    int run(KORA_OD_PARAM &p) { return kora_proc_task(KORA_TASK_OD, &p); }
};

TEST_F(OdTask, CheckRefusesBadRecordsAndNothingIsWritten) {
    Frame f(1920, 1080, 1920);
    KORA_OBJECT objs[4];
    const double cam[9] = {100, 0, 80, 0, 100, 48, 0, 0, 1}, coeffs[4] = {};
    const double sizes[2] = {0.1, 0.1};
    const uint8_t classes[1] = {1};
    struct Case {
        const char *what;
        void (*edit)(KORA_OD_PARAM &);
        const char *message;  // null: accepted
    } cases[] = {
        {"1920 x 1080, exact buffer", [](KORA_OD_PARAM &) {}, nullptr},
        {"width 1921", [](KORA_OD_PARAM &p) { p.img_size.width = p.img_size.stride = 1921; },
         "invalid od input image size."},
        {"width 23", [](KORA_OD_PARAM &p) { p.img_size.width = 23; },
         "invalid od input image size."},
        {"height 23", [](KORA_OD_PARAM &p) { p.img_size.height = 23; },
         "invalid od input image size."},
        {"height 1921", [](KORA_OD_PARAM &p) { p.img_size.height = 1921; },
         "invalid od input image size."},
        {"24 x 24",
         [](KORA_OD_PARAM &p) {
             p.img_size = {24, 24, 24};
         },
         nullptr},
        {"stride below width", [](KORA_OD_PARAM &p) { p.img_size.stride = 1918; },
         "invalid od input image size."},
        {"buffer a byte short", [](KORA_OD_PARAM &p) { p.in_buf.size -= 1; },
         "invalid od input image size."},
        {"odd stride counts even",
         [](KORA_OD_PARAM &p) {
             p.img_size = {1919, 1919, 1080};
         },
         nullptr},
        {"odd height counts even",
         [](KORA_OD_PARAM &p) {
             p.img_size = {1920, 1920, 1079};
             p.in_buf.size = 1920 * 1080 * 3 / 2 - 1;
         },
         "invalid od input image size."},
        {"no objects", [](KORA_OD_PARAM &p) { p.objects = nullptr; }, "invalid io buffer."},
        {"no capacity", [](KORA_OD_PARAM &p) { p.object_num = 0; }, "invalid io buffer."},
        {"no frame", [](KORA_OD_PARAM &p) { p.in_buf.va = nullptr; }, "invalid io buffer."},
        {"roi inverted",
         [](KORA_OD_PARAM &p) {
             p.roi = {0.6f, 0.1f, 0.5f, 0.9f};
         },
         "invalid od roi."},
        {"roi beyond 1",
         [](KORA_OD_PARAM &p) {
             p.roi = {0.1f, 0.1f, 1.01f, 0.9f};
         },
         "invalid od roi."},
        {"roi below 0",
         [](KORA_OD_PARAM &p) {
             p.roi = {0.1f, -0.1f, 0.5f, 0.9f};
         },
         "invalid od roi."},
        {"roi NaN",
         [](KORA_OD_PARAM &p) {
             p.roi = {NAN, 0.1f, 0.5f, 0.9f};
         },
         "invalid od roi."},
        {"roi scale NaN",
         [](KORA_OD_PARAM &p) {
             p.roi = {0.25f, 0.25f, 0.75f, 0.75f};
             p.roi_scale = NAN;
         },
         "invalid od roi scale."},
        {"roi scale infinite",
         [](KORA_OD_PARAM &p) {
             p.roi = {0.25f, 0.25f, 0.75f, 0.75f};
             p.roi_scale = INFINITY;
         },
         "invalid od roi scale."},
        {"roi scale 0",
         [](KORA_OD_PARAM &p) {
             p.roi = {0.25f, 0.25f, 0.75f, 0.75f};
             p.roi_scale = 0.0f;
         },
         "invalid od roi scale."},
        {"roi scale negative",
         [](KORA_OD_PARAM &p) {
             p.roi = {0.25f, 0.25f, 0.75f, 0.75f};
             p.roi_scale = -0.5f;
         },
         "invalid od roi scale."},
        {"roi scale unread without roi", [](KORA_OD_PARAM &p) { p.roi_scale = NAN; }, nullptr},
        {"no roi when xmax is 0",
         [](KORA_OD_PARAM &p) {
             p.roi = {0.7f, 5.0f, 0.0f, -1.0f};
         },
         nullptr},
        {"size filter without sizes", [](KORA_OD_PARAM &p) { p.min_sizes = nullptr; },
         "invalid od size filter."},
        {"size filter without classes", [](KORA_OD_PARAM &p) { p.filter_classes = nullptr; },
         "invalid od size filter."},
        {"undistort without matrix",
         [](KORA_OD_PARAM &p) {
             p.undistort_en = 1;
             p.camera_matrix = nullptr;
         },
         "invalid od undistort param."},
        {"undistort without coefficients",
         [](KORA_OD_PARAM &p) {
             p.undistort_en = 1;
             p.dist_coeffs = nullptr;
         },
         "invalid od undistort param."},
        {"undistort skipped",
         [](KORA_OD_PARAM &p) {
             p.undistort_en = 1;
             p.undistort_skip = 1;
             p.camera_matrix = nullptr;
         },
         nullptr},
    };
    for (const Case &c : cases) {
        KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 4);
        p.min_sizes = sizes;
        p.filter_classes = classes;
        p.filter_num = 1;
        p.camera_matrix = cam;
        p.dist_coeffs = coeffs;
        c.edit(p);
        MsgCapture cap;
        EXPECT_EQ(task_od_check(&p), c.message ? -1 : 0) << c.what;
        if (c.message) {
            EXPECT_TRUE(cap.has(c.message, 1, "task_od_check")) << c.what;
        }
    }
    MsgCapture cap;
    EXPECT_EQ(task_od_check(nullptr), -1);
    EXPECT_TRUE(cap.has("invalid param.", 1, "task_od_check"));

    // Through the queue: refused before the worker sees it.
    KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 4);
    p.img_size.width = 1921;
    memset(objs, 0x5A, sizeof objs);
    cap.clear();
    EXPECT_EQ(run(p), -1);
    std::vector<std::string> want = {"invalid od input image size.", "invalid task param.",
                                     "add kora task 2 faild."};
    EXPECT_EQ(cap.texts(), want);
    EXPECT_EQ(p.object_num, 4);
    for (const auto &o : objs) EXPECT_EQ(o.cls, 0x5A5A5A5A);
}

TEST_F(OdTask, UnloadedDetectorFails) {
    Frame f(kW, kH, kW);
    KORA_OBJECT objs[4];
    KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 4);
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("get od network " + std::to_string(kOd) + " input desc failed.", 1,
                        "task_od_proc"));
    EXPECT_EQ(p.object_num, 4);
}

TEST_F(OdTask, FrameOfTheNetworkGeometryReachesItWithoutACopy) {
    TestDetector det("od_pass", kW, kH);
    load_detector(det);
    det.set_detections({{square(0.25f, 0.25f, 0.5f), 0.875f, 2}});
    KORA_BUFFER frame = {nullptr, 0, kW * kH * 3 / 2};
    ASSERT_EQ(kora_alloc_buffer(&frame), 0);
    ASSERT_NE(frame.pa, 0u);
    for (uint32_t k = 0; k < frame.size; k++) frame.va[k] = (uint8_t)(k * 13 + 5);
    ASSERT_EQ(kora_flush_cache(frame.va, frame.size), 0);
    const NPUSIM_MEM_HELD before = mem_held();
    KORA_OBJECT objs[4];
    KORA_OD_PARAM p = od_param(kOd, frame, {kW, kW, kH}, objs, 4);
    ASSERT_EQ(run(p), 0);
    // The network read the caller's buffer; the shared input buffer was
    // never taken.
    EXPECT_EQ(mem_held().allocs, before.allocs);
    EXPECT_EQ(det.last_frame().bytes, std::vector<uint8_t>(frame.va, frame.va + frame.size));
    ASSERT_EQ(p.object_num, 1);
    expect_box(objs[0].box, square(0.25f, 0.25f, 0.5f), "box");
    EXPECT_EQ(objs[0].cls, 1);  // model class 2 on kOd
    EXPECT_EQ(objs[0].valid, 1);
    EXPECT_EQ(objs[0].score, 0.875f);

    // A stride that differs is another geometry: the frame is resized into
    // the shared buffer (the bytes beyond the width are not picture).
    Frame wide(kW, kH, kW + 16);
    KORA_OD_PARAM q = od_param(kOd, wide.buf(), wide.size, objs, 4);
    ASSERT_EQ(run(q), 0);
    EXPECT_EQ(mem_held().allocs, before.allocs + 1);
    kora_free_buffer(&frame);
}

TEST_F(OdTask, AnotherSizeIsResizedBilinearly) {
    TestDetector det("od_resize", kW, kH);
    load_detector(det);
    // Against the network's 160 x 96 these cover a slight reduction with padded rows, a large
    // reduction, and an enlargement from a frame whose stride, width and height are all odd.
    for (KORA_IMG_SIZE s : {KORA_IMG_SIZE{208, 200, 120}, KORA_IMG_SIZE{1920, 1920, 1080},
                            KORA_IMG_SIZE{101, 99, 37}}) {
        // The width doubles as the seed, so each size has other bytes and a frame left over from
        // the previous run cannot pass.
        Frame f(s.width, s.height, s.stride, s.width);
        KORA_OBJECT objs[4];
        KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 4);
        ASSERT_EQ(run(p), 0) << s.width;
        std::vector<uint8_t> want(kW * kH * 3 / 2);
        KORA_IMAGE src = f.image(), dst = {want.data(), kW, kW, kH};
        // The reference comes from the same resize function, so the bytes must match exactly and
        // no tolerance is needed.
        ASSERT_EQ(img_resize_bl(&src, &dst), 0);
        EXPECT_EQ(det.last_frame().bytes, want) << s.width << "x" << s.height;
    }
}

// A board's descriptor may state an odd side.  The runtime's shared input
// is width x height x 3 / 2 bytes, too small then for the NV12 layout the
// image functions write (chroma at stride x even_up(height)) or that
// crop_image reads (rows of even_up(width)): refused before a byte of it is
// touched.
TEST_F(OdTask, OddNetworkGeometryIsRefusedBeforeTheSharedInputOverflows) {
    struct Case {
        const char *what;
        unsigned net;
        const char *path;
        uint32_t w, h;  // what the descriptor states
        bool roi;
        const char *message;
    } cases[] = {
        {"odd height: the resize would write past the input", kOd, kOdPath, kW, kH + 1, false,
         "network input of 160x97 needs 23360 bytes, its input buffer holds 23280."},
        {"odd width: the region cut would read past the input", kOd180, net::model_path(kOd180),
         kW + 1, kH, true,
         "network input of 161x96 needs 23328 bytes, its input buffer holds 23184."},
    };
    for (const Case &c : cases) {
        TestDetector det("od_odd", kW, kH);
        DetectorDesc desc;
        desc.input_width = c.w;
        desc.input_height = c.h;
        det.install(c.path, desc);
        load(c.net);
        Frame f(200, 120, 200);
        KORA_OBJECT objs[4];
        KORA_OD_PARAM p = od_param(c.net, f.buf(), f.size, objs, 4);
        if (c.roi) {
            p.roi = {0.5f, 0.5f, 1.0f, 1.0f};  // to the last row
            p.roi_scale = 0.5f;
        }
        MsgCapture cap;
        EXPECT_EQ(run(p), -1) << c.what;
        EXPECT_TRUE(cap.has(c.message, 3, "task_od_proc")) << c.what;
        EXPECT_EQ(det.runs(), 0u) << c.what;
        EXPECT_EQ(p.object_num, 4) << c.what;
        // Alone, so that the shared input is this network's size.
        KORA_LOAD_PARAM u = {c.net, 0, 0};
        ASSERT_EQ(kora_proc_task(KORA_TASK_UNLOAD, &u), 0);
    }
}

// The same for the pedestrian classifier's input, which the crops are
// resized into.
TEST_F(OdTask, OddPedestrianClassifierHeightIsRefusedBeforeTheCrop) {
    TestDetector det("od_ped_odd", kW, kH);
    TestClassifier pcls("pcls_odd", 48, 96);
    pcls.install(net::model_path(kPcls));
    root_.write_desc(net::model_path(kPcls), R"({"input_width": 48, "input_height": 97,
        "version": 1.0, "quant": 1, "type": "MOVENET", "framework": "CAFFE"})");
    load_detector(det);
    load(kPcls);
    det.set_detections({{{0.1f, 0.2f, 0.35f, 0.9f}, 0.875f, 6}});
    Frame f(kW, kH, kW);
    KORA_OBJECT objs[2];
    KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 2);
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("network input of 48x97 needs 7008 bytes, its input buffer holds 6984.", 3,
                        "task_ped_filter_proc"));
    EXPECT_TRUE(cap.has("task_ped_filter_proc failed.", 1, "task_od_proc"));
    EXPECT_EQ(pcls.runs(), 0u);
}

// What the correction gives for a frame of w x h: black where the source
// lies outside, luma through the table, each chroma pair from the pair
// under its top-left luma pixel's source.
std::vector<uint8_t> corrected(const std::vector<uint8_t> &src, uint32_t w, uint32_t h,
                               uint8_t model, const double *cam, const double *coeffs) {
    std::vector<int16_t> map((size_t)w * h * 2);
    calc_mapping_table(model, cam, coeffs, map.data(), w, h);
    std::vector<uint8_t> out((size_t)w * h * 3 / 2, 128);
    memset(out.data(), 0, (size_t)w * h);
    undistort_img(src.data(), out.data(), map.data(), w, h);
    for (uint32_t v = 0; v < h / 2; v++)
        for (uint32_t u = 0; u < w / 2; u++) {
            const int sx = map[2 * ((size_t)2 * v * w + 2 * u)],
                      sy = map[2 * ((size_t)2 * v * w + 2 * u) + 1];
            if (sx < 0 || sy < 0 || sx >= (int)w || sy >= (int)h) continue;
            for (int c = 0; c < 2; c++)
                out[(size_t)w * h + v * w + 2 * u + c] =
                    src[(size_t)w * h + (sy / 2) * w + (sx & ~1) + c];
        }
    return out;
}

TEST_F(OdTask, UndistortionCorrectsTheFrameAndANewSetupRebuildsTheTable) {
    TestDetector det("od_lens", kW, kH);
    TestDetector big("od_lens_big", 224, 128);
    big.install(net::model_path(kOd180));
    load_detector(det);
    load(kOd180);
    double cam[9] = {120, 0, 80, 0, 120, 48, 0, 0, 1};
    double barrel[4] = {-0.35, 0.1, 0, 0}, fisheye[4] = {0.1, 0.02, 0, 0},
           other[4] = {-0.2, 0.01, 0, 0};
    struct Run {
        unsigned net;
        uint32_t w, h;
        uint8_t model;
        const double *coeffs;
        double fx;
    } runs[] = {
        {kOd, kW, kH, 0, barrel, 120},
        {kOd, kW, kH, 0, barrel, 120},       // the same set-up: the kept table
        {kOd180, 224, 128, 0, barrel, 120},  // larger geometry
        {kOd, kW, kH, 1, fisheye, 120},      // lens model and coefficients
        {kOd, kW, kH, 1, fisheye, 90},       // focal length
        {kOd, kW, kH, 1, other, 90},         // coefficients
    };
    for (const Run &r : runs) {
        TestDetector &d = r.net == kOd ? det : big;
        Frame f(r.w, r.h, r.w, r.w + r.model);
        cam[0] = cam[4] = r.fx;
        cam[2] = r.w / 2.0;
        cam[5] = r.h / 2.0;
        KORA_OBJECT objs[4];
        KORA_OD_PARAM p = od_param(r.net, f.buf(), f.size, objs, 4);
        p.undistort_en = 1;
        p.undistort_mode = r.model;
        p.camera_matrix = cam;
        p.dist_coeffs = r.coeffs;
        ASSERT_EQ(run(p), 0);
        const std::vector<uint8_t> want = corrected(f.bytes, r.w, r.h, r.model, cam, r.coeffs);
        const std::vector<uint8_t> seen = d.last_frame().bytes;
        EXPECT_EQ(seen, want) << r.w << " model " << (int)r.model << " fx " << r.fx;
        EXPECT_NE(std::vector<uint8_t>(seen.begin(), seen.begin() + r.w * r.h),
                  std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + r.w * r.h));
    }
    // Skipped: the frame goes to the network as it is.
    Frame f(kW, kH, kW, 3);
    KORA_OBJECT objs[4];
    KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 4);
    p.undistort_en = 1;
    p.undistort_skip = 1;
    ASSERT_EQ(run(p), 0);
    EXPECT_EQ(det.last_frame().bytes,
              std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + kW * kH * 3 / 2));
}

// A board's descriptor may state an odd height.  A frame of that geometry
// keeps its chroma at stride x even_up(height), as every frame does, and
// its buffer is exactly as large as the records ask (against an
// inaccessible page): the correction reads the frame's chroma there and
// nothing past the buffer, and writes the network's input of width x
// height x 3 / 2 bytes.  The stand-in cannot run a model of odd height, so
// the run fails and the corrected input is read back once the worker is
// idle.
TEST_F(OdTask, UndistortionOfAnOddHeightReadsTheFramesChromaPlane) {
    constexpr uint32_t w = kW, h = kH - 1;
    TestDetector det("od_lens_odd", kW, kH);
    DetectorDesc desc;
    desc.input_height = h;
    load_detector(det, desc);
    const size_t bytes = (size_t)even_up(w) * even_up(h) * 3 / 2;
    test_support::GuardedBuf frame(bytes);
    std::mt19937 rng(7);
    for (size_t i = 0; i < bytes; i++) frame.data()[i] = (uint8_t)rng();
    const double cam[9] = {120, 0, w / 2.0, 0, 120, h / 2.0, 0, 0, 1},
                 barrel[4] = {-0.35, 0.1, 0, 0};
    KORA_OBJECT objs[4];
    KORA_OD_PARAM p =
        od_param(kOd, KORA_BUFFER{frame.data(), 0, (uint32_t)bytes}, {w, w, h}, objs, 4);
    p.undistort_en = 1;
    p.camera_matrix = cam;
    p.dist_coeffs = barrel;
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("od forward failed.", 1, "task_od_proc"));

    std::vector<int16_t> map((size_t)w * h * 2);
    calc_mapping_table(0, cam, barrel, map.data(), w, h);
    std::vector<uint8_t> want((size_t)w * h * 3 / 2, 128);
    memset(want.data(), 0, (size_t)w * h);
    undistort_img(frame.data(), want.data(), map.data(), w, h);
    const uint8_t *chroma = frame.data() + (size_t)w * even_up(h);
    for (uint32_t v = 0; v < h / 2; v++)
        for (uint32_t u = 0; u < w / 2; u++) {
            const int16_t *e = &map[2 * ((size_t)2 * v * w + 2 * u)];
            if (e[0] < 0 || e[1] < 0 || e[0] >= (int)w || e[1] >= (int)h) continue;
            for (int c = 0; c < 2; c++)
                want[(size_t)w * h + v * w + 2 * u + c] = chroma[(e[1] / 2) * w + (e[0] & ~1) + c];
        }
    KORA_BUFFER in;
    ASSERT_EQ(network_get_input(kOd, &in), 0);
    ASSERT_EQ(in.size, want.size());
    EXPECT_EQ(std::vector<uint8_t>(in.va, in.va + in.size), want);
}

TEST_F(OdTask, RegionOfInterestIsEnlargedAndResultsMappedBack) {
    TestDetector det("od_roi", kW, kH);
    load_detector(det);
    det.set_detections({{{0, 0, 1, 1}, 0.875f, 2}, {{0.5f, 0.5f, 1, 1}, 0.75f, 3}});
    Frame f(kW, kH, kW);
    KORA_OBJECT objs[4];
    KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 4);
    p.roi = {0.25f, 0.25f, 0.75f, 0.75f};
    p.roi_scale = 0.5f;
    ASSERT_EQ(run(p), 0);
    ASSERT_EQ(p.object_num, 2);
    expect_box(objs[0].box, {0.25f, 0.25f, 0.75f, 0.75f}, "whole region");
    expect_box(objs[1].box, {0.5f, 0.5f, 0.75f, 0.75f}, "quarter");

    const uint32_t w = kW / 2, h = kH / 2;
    std::vector<uint8_t> part((size_t)w * h * 3 / 2), want(kW * kH * 3 / 2);
    KORA_IMAGE whole = f.image(), cut = {part.data(), w, w, h}, dst = {want.data(), kW, kW, kH};
    crop_image(&whole, &cut, &p.roi);
    ASSERT_EQ(img_resize_bl(&cut, &dst), 0);
    EXPECT_EQ(det.last_frame().bytes, want);

    // A scale that cannot map results into 0..1 is refused by the proc too
    // (other tasks call it directly), before the detector runs.
    const unsigned runs = det.runs();
    for (float scale : {NAN, INFINITY, 0.0f, -0.5f}) {
        p.object_num = 4;
        p.roi_scale = scale;
        memset(objs, 0x5A, sizeof objs);
        MsgCapture cap;
        EXPECT_EQ(task_od_proc(&p), -1) << scale;
        EXPECT_TRUE(cap.has("invalid od roi scale.", 1, "task_od_proc")) << scale;
        EXPECT_EQ(p.object_num, 4);
        EXPECT_EQ(objs[0].cls, 0x5A5A5A5A);
    }
    EXPECT_EQ(det.runs(), runs);
    p.roi_scale = 0.5f;

    // A region of less than a pixel is refused.
    p.object_num = 4;
    p.roi = {0.5f, 0.5f, 0.501f, 0.9f};
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("roi of 0x38 pixels is empty.", 1, "task_od_proc"));
}

TEST_F(OdTask, ScoreWalkAndCapacity) {
    TestDetector det("od_walk", kW, kH);
    load_detector(det);
    std::vector<TestDetection> dets;
    const float scores[] = {0.9375f, 0.875f, 0.75f,   0.75f,  0.625f,
                            0.5f,    0.5f,   0.4375f, 0.375f, 0.3125f};
    for (int k = 0; k < 10; k++)
        dets.push_back({square(0.02f + 0.09f * k, 0.1f + 0.05f * (k % 3), 0.08f), scores[k], 2});
    det.set_detections(dets);
    Frame f(kW, kH, kW);
    struct Case {
        float thresh;
        uint16_t capacity;
        uint16_t results;
    } cases[] = {
        {0.625f, 10, 5},                 // equality kept; the first lower score ends the walk
        {0.6f, 10, 5},   {0.25f, 3, 3},  // capacity below the detections
        {0.25f, 50, 10}, {0.95f, 10, 0},
    };
    for (const Case &c : cases) {
        std::vector<KORA_OBJECT> objs(c.capacity);
        KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs.data(), c.capacity, c.thresh);
        ASSERT_EQ(run(p), 0);
        ASSERT_EQ(p.object_num, c.results) << c.thresh << " " << c.capacity;
        for (unsigned k = 0; k < p.object_num; k++) EXPECT_EQ(objs[k].score, scores[k]) << k;
    }
}

TEST_F(OdTask, ClassCodesFromTheMapOrTheBuiltInTable) {
    TestDetector det("od_classes", kW, kH);
    // The built-in table's rows are network ids: the face detector's row is
    // all 0, the feature network has none.
    constexpr unsigned kFd = net::kFaceDetection, kConfig = net::kObjDetectionConfig,
                       kFr = net::kFaceRecognition;
    for (unsigned id : {kFd, kConfig, kFr}) {
        det.install(net::model_path(id));
        load(id);
    }
    TestDetector mapped("od_mapped", kW, kH);
    load_detector(mapped, DetectorDesc{{0, 3, 3}, {2, 7, 9}});
    // The first detection's class is the case; the second, of a class that
    // has a code, shows that a skipped record does not end the walk.
    struct Case {
        unsigned net;
        int model_class, code;  // code -1: skipped
        int next_class, next_code;
    } cases[] = {
        {kOd, 0, 2, 3, 7},     {kOd, 3, 7, 0, 2},   // the first pair of the map wins
        {kOd, 1, -1, 0, 2},    {kOd, 6, -1, 3, 7},  // the map, not the table
        {kFd, 0, 1, 0, 1},     {kFd, 1, -1, 0, 1},  // column 2 is tried first
        {kConfig, 1, 0, 1, 0}, {kConfig, 0, -1, 1, 0}, {kFr, 0, -1, 1, -1},
    };
    Frame f(kW, kH, kW);
    for (const Case &c : cases) {
        TestDetector &d = c.net == kOd ? mapped : det;
        d.set_detections({{square(0.1f, 0.1f, 0.3f), 0.875f, c.model_class},
                          {square(0.6f, 0.5f, 0.3f), 0.75f, c.next_class}});
        KORA_OBJECT objs[4];
        KORA_OD_PARAM p = od_param(c.net, f.buf(), f.size, objs, 4);
        ASSERT_EQ(run(p), 0);
        std::vector<std::pair<float, int>> got, want;
        for (unsigned k = 0; k < p.object_num; k++) got.push_back({objs[k].score, objs[k].cls});
        if (c.code >= 0) want.push_back({0.875f, c.code});
        if (c.next_code >= 0) want.push_back({0.75f, c.next_code});
        EXPECT_EQ(got, want) << "network " << c.net << " class " << c.model_class;
    }
}

TEST_F(OdTask, BuiltInTableOfTheObjectDetector) {
    TestDetector det("od_table", kW, kH);
    // Loaded without a class map, so the built-in table decides.
    load_detector(det);
    // Network 7's row: the model class in each column and its code.
    const int model_class[] = {9, 6, 2, 3, 0, 4, 7, 8, 10, 1, 5};
    // Matched to model_class by position; -1 means the detection is skipped and the count is 0.
    const int code[] = {2, 0, 1, 1, 5, 9, 1, 1, 11, -1, -1};
    Frame f(kW, kH, kW);
    for (size_t k = 0; k < sizeof code / sizeof code[0]; k++) {
        det.set_detections({{square(0.2f, 0.2f, 0.4f), 0.875f, model_class[k]}});
        KORA_OBJECT objs[2];
        KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 2);
        ASSERT_EQ(run(p), 0);
        // A skipped class is not an error: the run returns 0 and simply has no object.
        if (code[k] < 0) {
            EXPECT_EQ(p.object_num, 0) << model_class[k];
        } else {
            ASSERT_EQ(p.object_num, 1) << model_class[k];
            EXPECT_EQ(objs[0].cls, code[k]) << model_class[k];
        }
    }
}

TEST_F(OdTask, ClampingAndTheSizeFilter) {
    TestDetector det("od_filter", kW, kH);
    load_detector(det);
    det.set_detections({
        {{-0.1f, 0.6f, 0.25f, 1.2f}, 0.9375f, 2},  // code 1, clamped to 0.25 x 0.4
        {square(0.4f, 0.1f, 0.1f), 0.875f, 3},     // code 1, 0.1 wide: dropped
        {square(0.6f, 0.1f, 0.1f), 0.75f, 9},      // code 2, no minimum
        {{0.7f, 0.5f, 0.95f, 0.55f}, 0.625f, 6},   // code 0, 0.05 high: dropped
    });
    Frame f(kW, kH, kW);
    // Pairs of minimum width and height, one pair for each entry of classes: code 1 needs a width
    // of 0.2, code 0 a height of 0.1, and a 0 sets no limit. So 0.1 < 0.2 drops the second box and
    // 0.05 < 0.1 the fourth, while code 2 is not listed and passes.
    const double sizes[] = {0.2, 0.0, 0.0, 0.1};
    const uint8_t classes[] = {1, 0};
    KORA_OBJECT objs[8];
    KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 8);
    p.min_sizes = sizes;
    p.filter_classes = classes;
    p.filter_num = 2;
    ASSERT_EQ(run(p), 0);
    ASSERT_EQ(p.object_num, 2);
    expect_box(objs[0].box, {0, 0.6f, 0.25f, 1}, "clamped");
    // Clamped edges are exactly 0 and 1, so they are compared without the tolerance.
    EXPECT_EQ(objs[0].box.xmin, 0.f);
    EXPECT_EQ(objs[0].box.ymax, 1.f);
    EXPECT_EQ(objs[1].cls, 2);
    // Without the filter all four stay.
    p.object_num = 8;
    // The pointers stay set; a count of 0 alone turns the filter off.
    p.filter_num = 0;
    ASSERT_EQ(run(p), 0);
    EXPECT_EQ(p.object_num, 4);
}

TEST_F(OdTask, OverlappingBoxesOfClassOneAreThinned) {
    TestDetector det("od_overlap", kW, kH);
    load_detector(det, DetectorDesc{{}, {}, 0.95, 0.1});
    const float s = 0.4f;
    // Squares of side s shifted by d overlap by (s - d) / (s + d).
    const float half = s / 3, forty = 3 * s / 7;
    struct Case {
        const char *what;
        std::vector<TestDetection> dets;
        std::vector<float> kept;  // scores of the results
    } cases[] = {
        {"class 1, IoU 0.5: the lower goes",
         {{square(0.1f, 0.1f, s), 0.875f, 2}, {square(0.1f + half, 0.1f, s), 0.75f, 3}},
         {0.875f}},
        {"class 1, IoU 0.4: both stay",
         {{square(0.1f, 0.1f, s), 0.875f, 2}, {square(0.1f + forty, 0.1f, s), 0.75f, 3}},
         {0.875f, 0.75f}},
        {"class 2, IoU 0.9: both stay",
         {{square(0.1f, 0.1f, s), 0.875f, 9}, {square(0.1f + s / 19, 0.1f, s), 0.75f, 9}},
         {0.875f, 0.75f}},
        {"a removed box removes no other",
         {{square(0.1f, 0.1f, s), 0.875f, 2},
          {square(0.1f + half, 0.1f, s), 0.75f, 3},
          {square(0.1f + 2 * half, 0.1f, s), 0.625f, 7}},
         {0.875f, 0.625f}},
        {"other classes in between keep their place",
         {{square(0.1f, 0.1f, s), 0.875f, 2},
          {square(0.5f, 0.5f, s), 0.8125f, 9},
          {square(0.1f + half, 0.1f, s), 0.75f, 3}},
         {0.875f, 0.8125f}},
    };
    Frame f(kW, kH, kW);
    for (const Case &c : cases) {
        det.set_detections(c.dets);
        KORA_OBJECT objs[8];
        KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 8);
        ASSERT_EQ(run(p), 0) << c.what;
        std::vector<float> got;
        for (unsigned k = 0; k < p.object_num; k++) got.push_back(objs[k].score);
        EXPECT_EQ(got, c.kept) << c.what;
    }
}

class PedFilter : public OdTask {
protected:
    void SetUp() override {
        OdTask::SetUp();
        pcls_.install(net::model_path(kPcls));
        load_detector(det_);
        load(kPcls);
    }
    TestDetector det_{"od_ped", kW, kH};
    TestClassifier pcls_{"pcls_scores", 48, 96};
};

TEST_F(PedFilter, FirstTwoPedestriansAreClassifiedBySoftmax) {
    // Model class 6 on kOd is a pedestrian (code 0), 2 is code 1.
    det_.set_detections({{{0.05f, 0.1f, 0.25f, 0.9f}, 0.9375f, 6},
                         {{0.3f, 0.1f, 0.45f, 0.5f}, 0.875f, 2},
                         {{0.5f, 0.2f, 0.7f, 0.95f}, 0.75f, 6},
                         {{0.75f, 0.05f, 0.95f, 0.6f}, 0.625f, 6}});
    struct Case {
        std::vector<float> first, second;
        uint8_t valid_first, valid_second;
    } cases[] = {
        {{3, 0, 0, 0}, {0, 0.5f, 0, 0}, 1, 1},     // pedestrian; class 1 with p 0.36
        {{0, 3, 0, 0}, {0, 0, 2, 0}, 0, 0},        // class 1 with p 0.87; class 2
        {{1, 1, 0, 0}, {0, 0, 0, 1}, 1, 0},        // a tie goes to the first
        {{0, 1.9f, 0, 0}, {0, 2.0f, 0, 0}, 1, 0},  // class 1 with p 0.690 and 0.711
    };
    Frame f(kW, kH, kW);
    for (const Case &c : cases) {
        pcls_.queue_scores({c.first, c.second});
        const unsigned runs = pcls_.runs();
        KORA_OBJECT objs[8];
        KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 8);
        ASSERT_EQ(run(p), 0);
        ASSERT_EQ(p.object_num, 4);
        EXPECT_EQ(pcls_.runs(), runs + 2);
        EXPECT_EQ(objs[0].valid, c.valid_first) << c.first[1];
        EXPECT_EQ(objs[1].valid, 1);  // not a pedestrian
        EXPECT_EQ(objs[2].valid, c.valid_second) << c.second[1];
        EXPECT_EQ(objs[3].valid, 1);  // the third pedestrian is not classified
    }
}

TEST_F(PedFilter, CropsReachTheClassifierAsIsOrTurned) {
    const KORA_BOX box = {0.1f, 0.2f, 0.35f, 0.9f};
    det_.set_detections({{box, 0.875f, 6}});
    Frame f(kW, kH, kW);
    KORA_OBJECT objs[2];
    KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 2);
    ASSERT_EQ(run(p), 0);
    ASSERT_EQ(p.object_num, 1);
    KORA_IMAGE frame = f.image();
    std::vector<uint8_t> want(48 * 96 * 3 / 2);
    KORA_IMAGE in = {want.data(), 48, 48, 96};
    // The crop uses the reported box and not the one given, because the decoder reproduces edges
    // only within a tolerance and one pixel more or less would change the bytes.
    ASSERT_EQ(image_crop_and_resize(&frame, &objs[0].box, &in, KORA_RESIZE_BL), 0);
    EXPECT_EQ(pcls_.last_frame().bytes, want);

    // Turned a quarter turn, then scaled by nearest neighbour.
    for (uint8_t turn : {KORA_ROTATE_270, KORA_ROTATE_90}) {
        // The run before left its result count of 1 here.
        p.object_num = 2;
        p.ped_rotate = turn;
        ASSERT_EQ(run(p), 0);
        // The cast cuts fractions off: the height of 0.7 * 96 = 67.2 becomes 67 pixels.
        const uint32_t cw = (uint32_t)((objs[0].box.xmax - objs[0].box.xmin) * kW);
        const uint32_t ch = (uint32_t)((objs[0].box.ymax - objs[0].box.ymin) * kH);
        // A quarter turn swaps the sides, so the image is ch wide and cw high, and both are
        // rounded up to even for NV12.
        std::vector<uint8_t> turned((size_t)even_up(ch) * even_up(cw) * 3 / 2);
        KORA_IMAGE t = {turned.data(), even_up(ch), ch, cw};
        ASSERT_EQ(image_crop_and_rotate(&frame, &objs[0].box, &t, (KORA_ROTATE_TYPE)turn), 0);
        // Writes into want again through in, replacing the reference of the turn before.
        ASSERT_EQ(img_resize_nn(&t, &in), 0);
        EXPECT_EQ(pcls_.last_frame().bytes, want) << (int)turn;
    }

    // A turn the primitives do not make fails the check of the pedestrian
    // rather than classifying an unwritten crop.
    p.object_num = 2;
    p.ped_rotate = KORA_ROTATE_180;
    const unsigned runs = pcls_.runs();
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("rotate cls_ped to pcls net input failed.", 3, "task_ped_filter_proc"));
    EXPECT_TRUE(cap.has("task_ped_filter_proc failed.", 1, "task_od_proc"));
    EXPECT_EQ(pcls_.runs(), runs);
    // The detection was finished before the check failed, so its one result is still reported
    // along with the error.
    EXPECT_EQ(p.object_num, 1);
}

TEST_F(PedFilter, FailingForwardReturnsTheResultsSoFar) {
    det_.set_detections({{square(0.05f, 0.1f, 0.3f), 0.9375f, 6},
                         {square(0.4f, 0.1f, 0.3f), 0.875f, 6},
                         {square(0.7f, 0.5f, 0.25f), 0.75f, 2}});
    // The first pedestrian is classified and rejected; the second's run fails.
    pcls_.queue_scores({{0, 3, 0, 0}});
    // One good run and then one failing, so the failure hits the second pedestrian.
    pcls_.fail_runs(1, 1);
    Frame f(kW, kH, kW);
    KORA_OBJECT objs[4];
    KORA_OD_PARAM p = od_param(kOd, f.buf(), f.size, objs, 4);
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("PCLS forward failed.", 3, "task_ped_filter_proc"));
    EXPECT_TRUE(cap.has("task_ped_filter_proc failed.", 1, "task_od_proc"));
    // The failed run is counted as well.
    EXPECT_EQ(pcls_.runs(), 2u);
    // All three detections are returned despite the error.
    ASSERT_EQ(p.object_num, 3);
    // The first verdict is kept, and the second pedestrian keeps the valid 1 it had before its
    // check.
    EXPECT_EQ(objs[0].valid, 0);
    EXPECT_EQ(objs[1].valid, 1);
    EXPECT_EQ(objs[2].valid, 1);
    EXPECT_EQ(objs[2].cls, 1);
}

// Direct calls from other procs on the worker: the test thread plays it,
// with a record that is zero but for the always-read fields and no init.
TEST(OdDirect, ZeroedRecordRunsPlainDetectionAndThePedestrianCheck) {
    ModelRoot root;
    TestDetector det("od_direct", kW, kH);
    TestClassifier pcls("pcls_direct", 48, 96);
    det.install(kOdPath);
    pcls.install(net::model_path(kPcls));
    ASSERT_EQ(network_ctx_init(), 0);
    ASSERT_EQ(network_load(kOd), 0);
    det.set_detections(
        {{{0.1f, 0.2f, 0.35f, 0.9f}, 0.875f, 6}, {square(0.5f, 0.1f, 0.3f), 0.75f, 9}});
    Frame f(320, 180, 320);
    KORA_OBJECT objs[50];
    KORA_OD_PARAM p = {};
    p.net_id = kOd;
    p.score_thresh = 0.5f;
    p.objects = objs;
    p.object_num = 50;
    p.in_buf = f.buf();
    p.img_size = f.size;
    KORA_OD_PARAM q = p;
    ASSERT_EQ(task_od_proc(&p), 0);
    ASSERT_EQ(p.object_num, 2);
    EXPECT_EQ(objs[0].cls, 0);
    EXPECT_EQ(objs[1].cls, 2);
    EXPECT_EQ(pcls.runs(), 0u);  // the classifier is not loaded

    ASSERT_EQ(network_load(kPcls), 0);
    pcls.queue_scores({{0, 0, 3, 0}});
    ASSERT_EQ(task_od_proc(&q), 0);
    ASSERT_EQ(q.object_num, 2);
    EXPECT_EQ(objs[0].valid, 0);
    EXPECT_EQ(objs[1].valid, 1);
    // ped_rotate 0 of a zeroed record is a quarter turn clockwise.
    KORA_IMAGE frame = f.image();
    const uint32_t cw = (uint32_t)((objs[0].box.xmax - objs[0].box.xmin) * 320);
    const uint32_t ch = (uint32_t)((objs[0].box.ymax - objs[0].box.ymin) * 180);
    std::vector<uint8_t> turned((size_t)even_up(ch) * even_up(cw) * 3 / 2), want(48 * 96 * 3 / 2);
    KORA_IMAGE t = {turned.data(), even_up(ch), ch, cw}, in = {want.data(), 48, 48, 96};
    ASSERT_EQ(image_crop_and_rotate(&frame, &objs[0].box, &t, KORA_ROTATE_270), 0);
    ASSERT_EQ(img_resize_nn(&t, &in), 0);
    EXPECT_EQ(pcls.last_frame().bytes, want);
    network_ctx_deinit();
    EXPECT_EQ(task_od_deinit(), 0);
    EXPECT_EQ(task_od_deinit(), 0);
}

}  // namespace
