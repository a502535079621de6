// The neural reference kernels through libkora's tasks, on photographs that
// ship in Debian packages (scikit-image's data, OpenCV's samples), against
// boxes and points marked by hand, and against the networks called alone.
//
// How the marks were made: each photograph was shown whole with a grid of
// 20 source pixels and, around each face, cropped and scaled up 6x or 8x
// with nearest-neighbour sampling under a grid of 5 source pixels; the
// edges were read off the grid.  Face boxes run from cheek to cheek (the
// ears left out) and from the brows to the chin; a face seen in profile
// from the cheek in front of the ear to the nose tip.  Person boxes run
// from the top of the hair to the lowest point of the body or the picture's
// edge where the body is cut, and from the farthest hand, elbow or foot on
// one side to the other (a ball, a camera or a helmet held is not part of
// the person).  The astronaut's five points (pupils, the nose tip's
// highlight, the outer mouth corners) are those of the tool's own test.
//
// Needs the neural models (scripts/install-models.sh); without them every
// case skips and says so.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analyze.h"
#include "dnn_runner.h"
#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "refkernels.h"
#include "support/temp_dir.h"
#include "tessa.h"

namespace {

const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string kSamples = "/usr/share/doc/opencv-doc/examples/data/";
const std::string kAstronaut = kSkimage + "astronaut.png";

struct Box {
    float x0, y0, x1, y1;
};

// Marked by hand (see the top), in pixels of the photograph.
constexpr Box kAstronautFace = {181, 87, 269, 178};
constexpr float kAstronautPoints[5][2] = {
    {204, 101}, {245, 103}, {223, 127}, {204, 141}, {245, 141}};

struct Photo {
    std::string file;
    std::vector<Box>
        faces;  // every face at least 40 pixels wide, and smaller ones that were marked
    std::vector<Box> persons;  // every person whose body is mostly in the picture
};

const Photo kPhotos[] = {
    // Seated, seen from the waist up, her helmet and a space shuttle beside her.
    {kAstronaut, {kAstronautFace}, {{22, 15, 362, 511}}},
    // Standing in profile behind a camera on a tripod; the picture cuts him
    // at the left and the bottom.
    {kSkimage + "camera.png", {{200, 138, 254, 198}}, {{0, 63, 331, 511}}},
    // Two people: one facing the camera, his face 29 pixels wide and turned
    // to his left; one seen from behind (no face), cut by the right edge.
    {kSamples + "basketball1.png", {{72, 99, 101, 136}}, {{36, 80, 160, 478}, {434, 22, 639, 479}}},
    // A footballer in a crowd, his face 33 pixels wide and lowered; the
    // crowd is blurred and too small to mark.
    {kSamples + "messi5.jpg", {{225, 102, 258, 132}}, {{69, 62, 456, 336}}},
};

// Pictures with nobody in them.
const std::string kNoPerson[] = {kSkimage + "rocket.jpg",      kSkimage + "coffee.png",
                                 kSkimage + "chelsea.png",     kSkimage + "motorcycle_left.png",
                                 kSamples + "detect_blob.png", kSamples + "HappyFish.jpg",
                                 kSamples + "fruits.jpg",      kSamples + "building.jpg"};

constexpr float kPointTolerance = 5;  // pixels; her face is about 90 pixels wide

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

float iou(const Box &a, const Box &b) {
    const float iw = std::min(a.x1, b.x1) - std::max(a.x0, b.x0),
                ih = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    if (iw <= 0 || ih <= 0) return 0;
    const float i = iw * ih;
    return i / ((a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - i);
}

void quiet(int, const char *, int, const char *, void *) {}

std::string g_skip;  // why the suite cannot run, or empty

// What the tasks report on one picture, in its pixels.
struct Found {
    std::vector<Box> persons, object_faces, faces;
    std::vector<std::array<float, 10>> points;  // five (x, y) per face, from the landmark network
    std::vector<std::vector<float>> features;
};

class NeuralKernelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char folder[4096];
        const char *missing = nullptr;
        if (refk_model_folder(nullptr, folder, sizeof folder) != REFK_OK) {
            g_skip = "no model folder (set KORA_MODEL_CACHE or HOME)";
            return;
        }
        if (refk_models_present(folder, &missing) != REFK_OK) {
            g_skip = std::string("neural models missing (") + folder + "/" + missing +
                     "; scripts/install-models.sh)";
            return;
        }
        ASSERT_TRUE(dir_->ok());
        tessa_set_msg_sink(quiet, nullptr);
        ASSERT_EQ(refk_install_pack_set(dir_->path().c_str(), REFK_SET_NEURAL, folder), REFK_OK);
        ASSERT_EQ(refk_pack_set(dir_->path().c_str()), REFK_SET_NEURAL);
        // The kernels read the root's own copies.
        char why[512] = "";
        const std::string own = dir_->path() + REFK_PACK_MODEL_DIR;
        ASSERT_EQ(refk_neural_init(own.c_str(), why, sizeof why), REFK_OK) << why;
        setenv("KORA_MODEL_ROOT", dir_->path().c_str(), 1);
        ASSERT_EQ(kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_MAX) - 1), 0);
        started_ = true;
        for (unsigned id :
             {REFK_NET_DETECTOR, REFK_NET_FACE_LM, REFK_NET_LANDMARK, REFK_NET_FACE_REC}) {
            KORA_LOAD_PARAM p = {};
            p.net_id = id;
            ASSERT_EQ(kora_proc_task(KORA_TASK_LOAD, &p), 0) << id;
        }
    }
    static void TearDownTestSuite() {
        if (started_) kora_ctx_deinit();
        started_ = false;
        refk_shutdown();
        tessa_set_msg_sink(nullptr, nullptr);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        ASSERT_TRUE(started_);
    }

    static analyze::Frame frame_of(const cv::Mat &bgr) {
        analyze::Frame f;
        std::string why;
        EXPECT_TRUE(analyze::frame_from_bgr(bgr, f, why)) << why;
        return f;
    }
    static KORA_BUFFER buffer(const analyze::Frame &f) {
        KORA_BUFFER b = {};
        b.va = const_cast<uint8_t *>(f.nv12.data());
        b.size = (uint32_t)f.nv12.size();
        return b;
    }
    static KORA_IMG_SIZE size(const analyze::Frame &f) { return {f.width, f.width, f.height}; }
    static Box to_picture(const analyze::Frame &f, const KORA_BOX &b) {
        const float sx = (float)(f.width / f.scale), sy = (float)(f.height / f.scale);
        return {b.xmin * sx, b.ymin * sy, b.xmax * sx, b.ymax * sy};
    }

    // Face detection with landmarks on the whole frame, up to 20 faces
    // above the neural threshold.
    struct FaceRun {
        KORA_OBJECT objects[20] = {};
        KORA_BOX boxes[20] = {};
        KORA_FACE_INFO faces[20] = {};
        KORA_FD_LM_PARAM p = {};
    };
    static void face_run(const analyze::Frame &f, FaceRun &r) {
        r.p.net_id = REFK_NET_FACE_LM;
        r.p.objects = r.objects;
        r.p.object_num = 20;
        r.p.boxes = r.boxes;
        r.p.faces = r.faces;
        r.p.score_thresh = REFK_NEURAL_SCORE;
        r.p.face_num = 20;
        r.p.det_buf = r.p.frame_buf = buffer(f);
        r.p.det_size = r.p.frame_size = size(f);
    }

    // Object detection, face detection, face landmarks and (with
    // `features`) face recognition, as the analysis tool runs them.
    static Found analyse(const cv::Mat &bgr, bool features = false) {
        const analyze::Frame f = frame_of(bgr);
        Found out;
        KORA_OBJECT objs[50] = {};
        KORA_OD_PARAM od = {};
        od.net_id = REFK_NET_DETECTOR;
        od.score_thresh = REFK_NEURAL_SCORE;
        od.objects = objs;
        od.object_num = 50;
        od.in_buf = buffer(f);
        od.img_size = size(f);
        EXPECT_EQ(kora_proc_task(KORA_TASK_OD, &od), 0);
        for (int k = 0; k < od.object_num; k++) {
            if (objs[k].cls == 0) out.persons.push_back(to_picture(f, objs[k].box));
            if (objs[k].cls == 2) out.object_faces.push_back(to_picture(f, objs[k].box));
        }
        FaceRun run;
        face_run(f, run);
        KORA_FD_LM_PARAM &fd = run.p;
        KORA_BOX *boxes = run.boxes;
        KORA_FACE_INFO *faces = run.faces;
        fd.head_pose = 1;
        EXPECT_EQ(kora_proc_task(KORA_TASK_FD_LM, &fd), 0);
        if (fd.face_num == 0) return out;
        KORA_FLM_PARAM lm = {};
        lm.boxes = boxes;
        lm.faces = faces;
        lm.face_num = fd.face_num;
        lm.frame_buf = buffer(f);
        lm.frame_size = size(f);
        lm.flm_enable = 1;
        lm.rotate_type = 3;  // upright
        EXPECT_EQ(kora_proc_task(KORA_TASK_FLM, &lm), 0);
        for (int k = 0; k < lm.face_num; k++) {
            out.faces.push_back(to_picture(f, boxes[k]));
            std::array<float, 10> p;
            for (int j = 0; j < 5; j++) {
                p[2 * j] = (float)(faces[k].landmarks[j].x / f.scale);
                p[2 * j + 1] = (float)(faces[k].landmarks[j].y / f.scale);
            }
            out.points.push_back(p);
        }
        if (!features) return out;
        const int n = std::min<int>(lm.face_num, 5);
        std::vector<KORA_FACE_QUALITY> q(n);
        std::vector<float> feat((size_t)n * 512);
        KORA_FR_PARAM fr = {};
        fr.fr_type = 1;
        fr.boxes = boxes;
        fr.faces = faces;
        fr.qualities = q.data();
        fr.face_num = (uint16_t)n;
        fr.frame_buf = buffer(f);
        fr.frame_size = size(f);
        fr.feature_buf.va = (uint8_t *)feat.data();
        fr.feature_buf.size = (uint32_t)(feat.size() * sizeof(float));
        EXPECT_EQ(kora_proc_task(KORA_TASK_FR, &fr), 0);
        for (int k = 0; k < fr.face_num; k++) {
            EXPECT_TRUE((fr.feature_mask >> k) & 1u);
            out.features.emplace_back(feat.begin() + 512 * k, feat.begin() + 512 * (k + 1));
        }
        return out;
    }

    static test_support::TempDir *dir_;
    static bool started_;
};

test_support::TempDir *NeuralKernelsTest::dir_ = new test_support::TempDir("neural_test");
bool NeuralKernelsTest::started_ = false;

float best_overlap(const std::vector<Box> &found, const Box &marked, size_t *which = nullptr) {
    float best = 0;
    for (size_t k = 0; k < found.size(); k++)
        if (iou(found[k], marked) > best) {
            best = iou(found[k], marked);
            if (which) *which = k;
        }
    return best;
}

std::string describe(const std::vector<Box> &boxes) {
    std::string s;
    char b[96];
    for (const Box &x : boxes) {
        snprintf(b, sizeof b, " [%.0f %.0f %.0f %.0f]", x.x0, x.y0, x.x1, x.y1);
        s += b;
    }
    return s.empty() ? " none" : s;
}

TEST_F(NeuralKernelsTest, FacesAndPersonsAsMarked) {
    for (const Photo &p : kPhotos) {
        if (!exists(p.file))
            GTEST_SKIP() << p.file << " is missing (scripts/install-deps.sh analyze test)";
        const Found f = analyse(cv::imread(p.file));
        // Faces from the face task; the object detector reports the same
        // faces (both networks share one face finder).
        for (const Box &m : p.faces) {
            EXPECT_GE(best_overlap(f.faces, m), 0.4f)
                << p.file << " face; found" << describe(f.faces);
            EXPECT_GE(best_overlap(f.object_faces, m), 0.4f)
                << p.file << " face; found" << describe(f.object_faces);
        }
        EXPECT_EQ(f.faces.size(), p.faces.size()) << p.file << describe(f.faces);
        for (const Box &m : p.persons)
            EXPECT_GE(best_overlap(f.persons, m), 0.5f)
                << p.file << " person; found" << describe(f.persons);
        EXPECT_EQ(f.persons.size(), p.persons.size()) << p.file << describe(f.persons);
    }
}

TEST_F(NeuralKernelsTest, AstronautLandmarksAsMarked) {
    if (!exists(kAstronaut))
        GTEST_SKIP() << kAstronaut << " is missing (scripts/install-deps.sh analyze)";
    const Found f = analyse(cv::imread(kAstronaut));
    size_t k = 0;
    ASSERT_GE(best_overlap(f.faces, kAstronautFace, &k), 0.5f);
    for (int j = 0; j < 5; j++)
        EXPECT_LE(hypot(f.points[k][2 * j] - kAstronautPoints[j][0],
                        f.points[k][2 * j + 1] - kAstronautPoints[j][1]),
                  kPointTolerance)
            << "landmark " << j << " at " << f.points[k][2 * j] << ", " << f.points[k][2 * j + 1];
}

TEST_F(NeuralKernelsTest, NoPersonWhereThereIsNone) {
    for (const std::string &p : kNoPerson) {
        if (!exists(p)) GTEST_SKIP() << p << " is missing (scripts/install-deps.sh analyze test)";
        EXPECT_EQ(analyse(cv::imread(p)).persons.size(), 0u) << p;
    }
}

TEST_F(NeuralKernelsTest, SmallFacesOfAPicture) {
    if (!exists(kAstronaut))
        GTEST_SKIP() << kAstronaut << " is missing (scripts/install-deps.sh analyze)";
    // The astronaut's head scaled so that her face is 30 to 64 pixels wide,
    // six times side by side on an 860 x 480 picture; the marked face box
    // scales with it.
    const cv::Mat a = cv::imread(kAstronaut), head = a(cv::Rect(130, 20, 190, 210));
    cv::Mat pic(480, 860, CV_8UC3, cv::Scalar(90, 90, 90));
    std::vector<Box> marked;
    int x = 10;
    for (float width : {30.f, 36.f, 40.f, 48.f, 56.f, 64.f}) {
        const float s = width / (kAstronautFace.x1 - kAstronautFace.x0);
        cv::Mat h;
        cv::resize(head, h, cv::Size(), s, s, cv::INTER_AREA);
        h.copyTo(pic(cv::Rect(x, 150, h.cols, h.rows)));
        marked.push_back({x + (kAstronautFace.x0 - 130) * s, 150 + (kAstronautFace.y0 - 20) * s,
                          x + (kAstronautFace.x1 - 130) * s, 150 + (kAstronautFace.y1 - 20) * s});
        x += h.cols + 20;
    }
    const Found f = analyse(pic);
    for (const Box &m : marked)
        EXPECT_GE(best_overlap(f.faces, m), 0.4f)
            << "face of " << m.x1 - m.x0 << " pixels; found" << describe(f.faces);
}

// The similarity of two features, as libkora compares them.
float similarity(const std::vector<float> &a, const std::vector<float> &b) {
    return kora_cmp_face_feature(a.data(), b.data(), 2048);
}

TEST_F(NeuralKernelsTest, SameFaceMatchesDifferentPeopleDoNot) {
    // The match threshold REFK_NEURAL_FACE_MATCH (0.5) lies between the
    // scores measured here: the same face mirrored, rescaled to 400 pixels
    // and shifted scored 0.79 and more against each other, the four people
    // (the astronaut, the cameraman, the basketball player, the footballer)
    // 0.20 and less against each other.
    const std::string files[] = {kAstronaut, kSkimage + "camera.png", kSamples + "basketball1.png",
                                 kSamples + "messi5.jpg"};
    std::vector<std::vector<std::vector<float>>>
        people;  // per person, the features of each variant
    for (const std::string &file : files) {
        if (!exists(file))
            GTEST_SKIP() << file << " is missing (scripts/install-deps.sh analyze test)";
        const cv::Mat a = cv::imread(file);
        cv::Mat mirrored, rescaled,
            shifted(a.rows + 60, a.cols + 90, CV_8UC3, cv::Scalar(70, 70, 70));
        cv::flip(a, mirrored, 1);
        const double s = 400.0 / a.cols;
        cv::resize(a, rescaled, cv::Size(), s, s, s < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        a.copyTo(shifted(cv::Rect(90, 60, a.cols, a.rows)));
        std::vector<std::vector<float>> v;
        for (const cv::Mat *m : {&a, (const cv::Mat *)&mirrored, (const cv::Mat *)&rescaled,
                                 (const cv::Mat *)&shifted}) {
            const Found f = analyse(*m, true);
            // The picture's one face (the basketball player's, 29 pixels
            // wide, is below the recognition task's 24 pixels once scaled
            // to 400: that variant has none).
            if (f.features.size() == 1) v.push_back(f.features[0]);
            EXPECT_LE(f.features.size(), 1u) << file;
        }
        ASSERT_GE(v.size(), 3u) << file;
        people.push_back(v);
    }
    float same_min = 1, other_max = 0;
    for (size_t p = 0; p < people.size(); p++)
        for (size_t i = 0; i < people[p].size(); i++) {
            for (size_t j = i + 1; j < people[p].size(); j++) {
                const float s = similarity(people[p][i], people[p][j]);
                EXPECT_GE(s, REFK_NEURAL_FACE_MATCH)
                    << files[p] << " variants " << i << " and " << j;
                same_min = std::min(same_min, s);
            }
            for (size_t q = p + 1; q < people.size(); q++)
                for (size_t j = 0; j < people[q].size(); j++) {
                    const float s = similarity(people[p][i], people[q][j]);
                    EXPECT_LT(s, REFK_NEURAL_FACE_MATCH)
                        << files[p] << " " << i << " against " << files[q] << " " << j;
                    other_max = std::max(other_max, s);
                }
        }
    RecordProperty("same_face_min", std::to_string(same_min));
    RecordProperty("different_people_max", std::to_string(other_max));
}

// What the tasks decode is what the networks, called alone, found: boxes
// within the layers' fixed-point steps, the same scores and classes.  The
// frame has the detectors' input geometry, so the tasks hand it to the
// networks unchanged and both sides see the same pixels.
TEST_F(NeuralKernelsTest, TasksDecodeWhatTheNetworksFind) {
    const std::string other = kSamples + "basketball1.png";
    if (!exists(kAstronaut) || !exists(other))
        GTEST_SKIP() << "photographs missing (scripts/install-deps.sh analyze test)";
    cv::Mat canvas(REFK_DET_HEIGHT, REFK_DET_WIDTH, CV_8UC3, cv::Scalar(128, 128, 128)), as, bs;
    cv::resize(cv::imread(kAstronaut), as, cv::Size(720, 720), 0, 0, cv::INTER_LINEAR);
    cv::resize(cv::imread(other), bs, cv::Size(560, 420), 0, 0, cv::INTER_LINEAR);
    as.copyTo(canvas(cv::Rect(0, 0, 720, 720)));
    bs.copyTo(canvas(cv::Rect(720, 150, 560, 420)));
    const analyze::Frame f = frame_of(canvas);
    ASSERT_EQ(f.width, (uint32_t)REFK_DET_WIDTH);
    REFK_DET d[64];
    const int n = refk_neural_detect(f.nv12.data(), f.width, f.height, f.width,
                                     REFK_DETECT_PEOPLE | REFK_DETECT_FACES, d, 64);
    ASSERT_GE(n, 3);
    KORA_OBJECT objs[50] = {};
    KORA_OD_PARAM od = {};
    od.net_id = REFK_NET_DETECTOR;
    od.score_thresh = REFK_NEURAL_SCORE;
    od.objects = objs;
    od.object_num = 50;
    od.in_buf = buffer(f);
    od.img_size = size(f);
    ASSERT_EQ(kora_proc_task(KORA_TASK_OD, &od), 0);
    static const int code[5] = {0, 2, 1, 1, 1};  // the pack's class map
    int matched = 0;
    for (int k = 0; k < od.object_num; k++) {
        bool found = false;
        for (int j = 0; j < n; j++)
            found |= objs[k].cls == code[d[j].cls] && fabsf(objs[k].score - d[j].score) <= 1e-3f &&
                     fabsf(objs[k].box.xmin - d[j].x0 / f.width) <= 2e-3f &&
                     fabsf(objs[k].box.ymin - d[j].y0 / f.height) <= 2e-3f &&
                     fabsf(objs[k].box.xmax - d[j].x1 / f.width) <= 2e-3f &&
                     fabsf(objs[k].box.ymax - d[j].y1 / f.height) <= 2e-3f;
        EXPECT_TRUE(found) << "result " << k << " class " << objs[k].cls << " score "
                           << objs[k].score;
        matched += found;
    }
    int above = 0;
    for (int j = 0; j < n; j++) above += d[j].score >= REFK_NEURAL_SCORE;
    EXPECT_EQ(od.object_num, above);
    EXPECT_GE(matched, 3);  // two persons and at least one face

    const int faces =
        refk_neural_detect(f.nv12.data(), f.width, f.height, f.width, REFK_DETECT_FACES, d, 64);
    ASSERT_GE(faces, 1);
    FaceRun run;
    face_run(f, run);
    KORA_FD_LM_PARAM &fd = run.p;
    const KORA_OBJECT *fo = run.objects;
    const KORA_BOX *boxes = run.boxes;
    const KORA_FACE_INFO *info = run.faces;
    ASSERT_EQ(kora_proc_task(KORA_TASK_FD_LM, &fd), 0);
    int want = 0;
    for (int j = 0; j < faces; j++) want += d[j].score >= REFK_NEURAL_SCORE;
    ASSERT_EQ(fd.face_num, want);
    for (int k = 0; k < fd.face_num; k++) {
        EXPECT_NEAR(fo[k].score, d[k].score, 1e-3f);
        EXPECT_NEAR(boxes[k].xmin, d[k].x0 / f.width, 1e-3f);
        EXPECT_NEAR(boxes[k].ymax, d[k].y1 / f.height, 1e-3f);
        for (int j = 0; j < 5; j++) {
            EXPECT_NEAR(info[k].landmarks[j].x, d[k].points[j][0], 1.0f) << k << "/" << j;
            EXPECT_NEAR(info[k].landmarks[j].y, d[k].points[j][1], 1.0f) << k << "/" << j;
        }
    }
}

}  // namespace

namespace {

// The packs and the model folder, on stand-in files (no models needed).
class NeuralPackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        tessa_set_msg_sink(quiet, nullptr);
    }
    void TearDown() override { tessa_set_msg_sink(nullptr, nullptr); }
    // A model folder holding every model file (a few bytes each, not a model).
    std::string folder(bool manifest = true) {
        const std::string f = dir_.file("folder");
        mkdir(f.c_str(), 0700);
        for (int k = 0; refk_model_file(k); k++) {
            FILE *out = fopen((f + "/" + refk_model_file(k)).c_str(), "w");
            fputs("not a model", out);
            fclose(out);
        }
        if (manifest) {
            FILE *out = fopen((f + "/MANIFEST.sha256").c_str(), "w");
            fclose(out);
        }
        return f;
    }
    test_support::TempDir dir_{"neural_pack_test"};
};

TEST_F(NeuralPackTest, NeuralPackHoldsItsModelFiles) {
    const std::string f = folder(), root = dir_.file("root");
    ASSERT_EQ(refk_install_pack_set(root.c_str(), REFK_SET_NEURAL, f.c_str()), REFK_OK);
    EXPECT_EQ(refk_pack_set(root.c_str()), REFK_SET_NEURAL);
    for (int k = 0; refk_model_file(k); k++) {
        struct stat a, b;
        ASSERT_EQ(stat((root + REFK_PACK_MODEL_DIR "/" + refk_model_file(k)).c_str(), &a), 0)
            << refk_model_file(k);
        ASSERT_EQ(stat((f + "/" + refk_model_file(k)).c_str(), &b), 0);
        EXPECT_EQ(a.st_size, b.st_size);
    }
    EXPECT_TRUE(exists(root + REFK_PACK_MODEL_DIR "/MANIFEST.sha256"));
    for (unsigned id : {REFK_NET_DETECTOR, REFK_NET_FACE_LM, REFK_NET_LANDMARK, REFK_NET_FACE_REC,
                        REFK_NET_REID, REFK_NET_FCLS, REFK_NET_FAS})
        EXPECT_TRUE(exists(root + kora::net::model_path(id) + ".dsc")) << id;
    // Installed again from the root's own copies (its own model folder): kept.
    EXPECT_EQ(
        refk_install_pack_set(root.c_str(), REFK_SET_NEURAL, (root + REFK_PACK_MODEL_DIR).c_str()),
        REFK_OK);
    EXPECT_EQ(refk_models_present((root + REFK_PACK_MODEL_DIR).c_str(), nullptr), REFK_OK);
    // The classical pack over it: the root now holds that set.
    ASSERT_EQ(refk_install_pack_set(root.c_str(), REFK_SET_CLASSICAL, nullptr), REFK_OK);
    EXPECT_EQ(refk_pack_set(root.c_str()), REFK_SET_CLASSICAL);
    EXPECT_EQ(refk_pack_set(dir_.file("empty").c_str()), REFK_ERR_PACK);
    EXPECT_EQ(refk_install_pack_set(root.c_str(), 7, nullptr), REFK_ERR_ARG);
}

TEST_F(NeuralPackTest, MissingOrUnreadableModels) {
    const std::string f = folder(false), root = dir_.file("root");
    const std::string gone = f + "/" + refk_model_file(2);
    ASSERT_EQ(unlink(gone.c_str()), 0);
    const char *missing = nullptr;
    EXPECT_EQ(refk_models_present(f.c_str(), &missing), REFK_ERR_MODELS);
    EXPECT_STREQ(missing, refk_model_file(2));
    EXPECT_EQ(refk_install_pack_set(root.c_str(), REFK_SET_NEURAL, f.c_str()), REFK_ERR_MODELS);
    EXPECT_EQ(refk_pack_set(root.c_str()), REFK_ERR_PACK);  // no detector written
    // A file that is not a model, and none at all: the runner refuses
    // both, naming the file.
    refk::OnnxNet net;
    std::string why;
    const std::string bad = folder(false) + "/" + refk_model_file(0);
    EXPECT_FALSE(net.load(bad, why));
    EXPECT_NE(why.find(bad), std::string::npos) << why;
    EXPECT_FALSE(net.loaded());
    EXPECT_FALSE(net.load(dir_.file("none.onnx"), why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    std::vector<cv::Mat> outs;
    EXPECT_FALSE(net.run(cv::Mat(), outs));
}

TEST_F(NeuralPackTest, ModelFolderFromArgumentSettingOrHome) {
    char out[4096];
    const char *cache = getenv("KORA_MODEL_CACHE"), *xdg = getenv("XDG_CACHE_HOME"),
               *home = getenv("HOME");
    const std::string saved[3] = {cache ? cache : "", xdg ? xdg : "", home ? home : ""};
    setenv("KORA_MODEL_CACHE", "/c", 1);
    setenv("XDG_CACHE_HOME", "/x", 1);
    setenv("HOME", "/h", 1);
    ASSERT_EQ(refk_model_folder("/given", out, sizeof out), REFK_OK);
    EXPECT_STREQ(out, "/given");
    ASSERT_EQ(refk_model_folder(nullptr, out, sizeof out), REFK_OK);
    EXPECT_STREQ(out, "/c");
    unsetenv("KORA_MODEL_CACHE");
    ASSERT_EQ(refk_model_folder("", out, sizeof out), REFK_OK);
    EXPECT_STREQ(out, "/x/kora/models");
    unsetenv("XDG_CACHE_HOME");
    ASSERT_EQ(refk_model_folder(nullptr, out, sizeof out), REFK_OK);
    EXPECT_STREQ(out, "/h/.cache/kora/models");
    EXPECT_EQ(refk_model_folder(nullptr, out, 5), REFK_ERR_ARG);
    unsetenv("HOME");
    EXPECT_EQ(refk_model_folder(nullptr, out, sizeof out), REFK_ERR_ARG);
    const char *names[3] = {"KORA_MODEL_CACHE", "XDG_CACHE_HOME", "HOME"};
    for (int k = 0; k < 3; k++)
        if (!saved[k].empty()) setenv(names[k], saved[k].c_str(), 1);
}

}  // namespace
