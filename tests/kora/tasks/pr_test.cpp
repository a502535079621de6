// The person re-identification task through the engine, with a network
// whose kernel reports the mean colour of the picture it was given, so that
// each record shows which person reached its run.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/tasks/engine_fixture.h"
#include "kora/tasks/pr_rules.h"
#include "support/colour_model.h"
#include "support/guarded_buffer.h"
#include "support/msg_capture.h"

namespace {

constexpr unsigned kPr = kora::net::kPersonReid;
constexpr const char *kPrPath = kora::net::model_path(kPr);
constexpr uint32_t kNetW = 128, kNetH = 256, kOutputs = KORA_PR_OUTPUT_BYTES / 4;
constexpr uint32_t kFrameW = 1024, kFrameH = 512;
constexpr float kColourTol = 1.f / 4096;

// Person i of the test frame: a rectangle of its own colour.
struct Person {
    uint32_t x0, y0, w, h;
    uint8_t y, u, v;
};
Person person(unsigned i) {
    return Person{64 + 192 * (i % 5),
                  128,
                  96,
                  200,
                  uint8_t(40 + 40 * (i % 5)),
                  uint8_t(80 + 20 * (i % 5)),
                  uint8_t(200 - 20 * (i % 5))};
}

// Outputs of every run but the colour: the feature 0.5, 0.75, 1, 1.25, ...
// (not of unit length), a truncation score of 0.125, and marks beside the
// feature.
std::vector<float> base_outputs() {
    std::vector<float> b(kOutputs, 0.f);
    for (int j = 0; j < KORA_PR_FEATURE_NUM; j++)
        b[KORA_PR_FEATURE_INDEX + j] = 0.5f + 0.25f * (j % 4);
    b[KORA_PR_TRUNCATION_INDEX] = 0.125f;
    b[38] = 0.375f;
    b[551] = 0.625f;
    return b;
}

// Output memory for the records, filled with 0xEE so that untouched bytes can be recognised. The
// buffer it hands out points into its own vector, so the object must outlive the task's run.
struct Records {
    std::vector<uint8_t> bytes;
    explicit Records(size_t n) : bytes(n, 0xEE) {}
    KORA_BUFFER buffer() { return KORA_BUFFER{bytes.data(), 0, (uint32_t)bytes.size()}; }
    // Records start 6144 bytes apart although a run writes 6272, so the last 128 bytes of record k
    // are overwritten by the start of record k + 1. Tests should read the tail of the last record
    // only. The check still asks for 6272 bytes per person.
    const float *record(unsigned k) const { return (const float *)(bytes.data() + 6144 * k); }
};

// Compares the first three floats of a record, where the network reports the mean Y, U and V as
// fractions of 255. A luma of 40 is expected as about 0.157.
void expect_colour(const float *out, const Person &p, const std::string &what) {
    EXPECT_NEAR(out[0], p.y / 255.f, kColourTol) << what;
    EXPECT_NEAR(out[1], p.u / 255.f, kColourTol) << what;
    EXPECT_NEAR(out[2], p.v / 255.f, kColourTol) << what;
}

// Compares what the kernel itself measured. This value is held to 1e-6 instead of an output step,
// so a crop that took in a few background pixels shows up here.
void expect_colour(const MeanColour &m, const Person &p, const std::string &what) {
    EXPECT_NEAR(m.y, p.y / 255.f, 1e-6) << what;
    EXPECT_NEAR(m.u, p.u / 255.f, 1e-6) << what;
    EXPECT_NEAR(m.v, p.v / 255.f, 1e-6) << what;
}

// The feature of a record has unit length and keeps the base's ratios; the
// floats beside it are as the network wrote them.
void expect_normalised(const float *rec, const std::string &what) {
    // Summed in double, so that the rounding of the sum itself does not use up the tolerance of
    // 1e-5.
    double sum = 0;
    for (int j = 0; j < KORA_PR_FEATURE_NUM; j++)
        sum += (double)rec[KORA_PR_FEATURE_INDEX + j] * rec[KORA_PR_FEATURE_INDEX + j];
    EXPECT_NEAR(sum, 1.0, 1e-5) << what;
    // The base holds 0.5 at offset 0 and 1.0 at offset 2. Dividing both by the same length leaves
    // their ratio at 2, whatever that length is.
    EXPECT_FLOAT_EQ(rec[KORA_PR_FEATURE_INDEX + 2] / rec[KORA_PR_FEATURE_INDEX], 2.f) << what;
    // These two marks catch a normalisation that starts too early or runs too far, since scaling
    // would change them.
    EXPECT_FLOAT_EQ(rec[38], 0.375f) << what;
    EXPECT_FLOAT_EQ(rec[551], 0.625f) << what;
}

class PrTask : public EngineTest {
protected:
    // The engine is set up first. The network is prepared but neither installed nor loaded here,
    // because some tests need it missing or need another model at the same path.
    void SetUp() override {
        EngineTest::SetUp();
        net_.set_base(base_outputs());
        for (unsigned i = 0; i < 5; i++) {
            const Person p = person(i);
            frame_.paint(p.x0, p.y0, p.w, p.h, p.y, p.u, p.v);
        }
    }
    // The model file must be in place before the load, which reads it from kPrPath.
    void load_pr() {
        net_.install(kPrPath);
        load(kPr);
    }
    // A mode 1 record for persons 0 .. n-1 (boxes in `boxes`).
    KORA_PR_PARAM no_det(std::vector<KORA_BOX> &boxes, unsigned n, Records &out) {
        // The caller owns the boxes and must neither resize nor drop the vector while the record
        // is in use. The task compacts them in place, so a test that needs the original boxes
        // copies them first.
        boxes.clear();
        for (unsigned i = 0; i < n; i++) {
            const Person p = person(i);
            boxes.push_back(frame_.box(p.x0, p.y0, p.w, p.h));
        }
        KORA_PR_PARAM p = {};
        p.type = TASK_PR_NO_DET;
        // Taken after the loop, since push_back may move the vector's memory while it grows.
        p.bbox = boxes.data();
        // An input and an output: the task replaces the number of boxes given by the number of
        // persons kept. person_buf stays zero, which means no person slots are asked for.
        p.person_num = (uint16_t)n;
        p.in_buf = frame_.buffer();
        p.img_size = frame_.size;
        p.feature_buf = out.buffer();
        return p;
    }
    // Goes through the engine, so the check runs before the proc. Tests that want the check alone
    // call task_pr_check directly.
    int run(KORA_PR_PARAM &p) { return kora_proc_task(KORA_TASK_PR, &p); }

    TestColourNet net_{"pr_colour", kNetW, kNetH, kOutputs};
    ColourFrame frame_{kFrameW, kFrameH};
};

TEST_F(PrTask, CheckRefusesBadRecordsAndNothingIsWritten) {
    std::vector<KORA_BOX> boxes;
    Records out(3 * 6272);
    std::vector<uint8_t> slots(3 * KORA_PR_PERSON_SLOT);
    std::vector<uint8_t> thumb(100), res(100);
    KORA_ATTR_RESULT results[2] = {{res.data(), 50}, {res.data() + 50, 50}};
    const KORA_PR_PARAM good = no_det(boxes, 3, out);
    struct Case {
        const char *what;
        void (*edit)(KORA_PR_PARAM &, uint8_t *slots, KORA_ATTR_RESULT *, uint8_t *thumb);
        const char *message;  // null: accepted
    } cases[] = {
        {"three persons", [](KORA_PR_PARAM &, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) {},
         nullptr},
        {"mode 4", [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.type = 4; },
         "invalid pr task type."},
        {"no frame",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.in_buf.va = nullptr; },
         "invalid in_buf/feature_buf address."},
        {"no records",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) {
             p.feature_buf.va = nullptr;
         },
         "invalid in_buf/feature_buf address."},
        {"stride below width",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.img_size.stride--; },
         "invalid pr input image size."},
        {"frame a byte short",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.in_buf.size--; },
         "invalid pr input image size."},
        {"empty frame",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.img_size.height = 0; },
         "invalid pr input image size."},
        {"mode 2, 6271 bytes",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) {
             p.type = TASK_PR_ONLY;
             p.feature_buf.size = 6271;
         },
         "invalid feature buffer len for pr only task."},
        {"mode 2, 6272 bytes",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) {
             p.type = TASK_PR_ONLY;
             p.feature_buf.size = 6272;
         },
         nullptr},
        {"no boxes",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.bbox = nullptr; },
         "invalid bbox/socres/person_num."},
        {"no persons",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.person_num = 0; },
         "invalid bbox/socres/person_num."},
        {"records a byte short",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.feature_buf.size--; },
         "feature buf too small."},
        // The slots are 131072 bytes apart: three persons need three.
        {"three slots",
         [](KORA_PR_PARAM &p, uint8_t *s, KORA_ATTR_RESULT *, uint8_t *) {
             p.person_buf = {s, 0, 3 * KORA_PR_PERSON_SLOT};
         },
         nullptr},
        {"three slots a byte short",
         [](KORA_PR_PARAM &p, uint8_t *s, KORA_ATTR_RESULT *, uint8_t *) {
             p.person_buf = {s, 0, 3 * KORA_PR_PERSON_SLOT - 1};
         },
         "person buf too small."},
        {"49152 bytes per person",
         [](KORA_PR_PARAM &p, uint8_t *s, KORA_ATTR_RESULT *, uint8_t *) {
             p.person_buf = {s, 0, 3 * 49152};
         },
         "person buf too small."},
        {"slot size without data",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) {
             p.person_buf = {nullptr, 0, 1};
         },
         nullptr},
        {"box inverted",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) {
             p.bbox[1].xmax = p.bbox[1].xmin;
         },
         "invalid person box 1."},
        {"box beyond the frame",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.bbox[2].ymax = 1.01f; },
         "invalid person box 2."},
        {"box NaN",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) { p.bbox[0].xmin = NAN; },
         "invalid person box 0."},
        {"mode 0 boxes are outputs",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *) {
             p.type = TASK_PR_ALL;
             p.bbox[0].xmin = NAN;
         },
         nullptr},
        {"mode 3",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *r, uint8_t *t) {
             p = KORA_PR_PARAM{};
             p.type = TASK_PR_ATTR;
             p.person_num = 2;
             p.attr_result = r;
             p.person_thumb = t;
             p.person_thumb_size = 50;
         },
         nullptr},
        {"mode 3, no thumbnails",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *r, uint8_t *) {
             p = KORA_PR_PARAM{};
             p.type = TASK_PR_ATTR;
             p.person_num = 2;
             p.attr_result = r;
         },
         "person_thumb buf is NULL."},
        {"mode 3, thumbnails of 0 bytes",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *r, uint8_t *t) {
             p = KORA_PR_PARAM{};
             p.type = TASK_PR_ATTR;
             p.person_num = 2;
             p.attr_result = r;
             p.person_thumb = t;
         },
         "person_thumb buf is NULL."},
        {"mode 3, no results",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *, uint8_t *t) {
             p = KORA_PR_PARAM{};
             p.type = TASK_PR_ATTR;
             p.person_num = 2;
             p.person_thumb = t;
             p.person_thumb_size = 50;
         },
         "attr_result buf is NULL."},
        {"mode 3, three thumbnails, two results",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *r, uint8_t *t) {
             p = KORA_PR_PARAM{};
             p.type = TASK_PR_ATTR;
             p.person_num = 3;  // the third result is the zero terminator below
             p.attr_result = r;
             p.person_thumb = t;
             p.person_thumb_size = 30;
         },
         "attr_result buf is NULL."},
        {"mode 3, no persons",
         [](KORA_PR_PARAM &p, uint8_t *, KORA_ATTR_RESULT *r, uint8_t *t) {
             p = KORA_PR_PARAM{};
             p.type = TASK_PR_ATTR;
             p.attr_result = r;
             p.person_thumb = t;
             p.person_thumb_size = 50;
         },
         "invalid bbox/socres/person_num."},
    };
    load_pr();
    for (const Case &c : cases) {
        KORA_PR_PARAM p = good;
        std::vector<KORA_BOX> b(boxes);
        p.bbox = b.data();
        KORA_ATTR_RESULT r[3] = {results[0], results[1], {nullptr, 0}};
        c.edit(p, slots.data(), r, thumb.data());
        const uint16_t num = p.person_num;
        MsgCapture cap;
        EXPECT_EQ(task_pr_check(&p), c.message ? -1 : 0) << c.what;
        if (c.message) {
            EXPECT_TRUE(cap.has(c.message, 1, "task_pr_check")) << c.what;
            // Refused by the engine before the worker sees it.
            EXPECT_EQ(run(p), -1) << c.what;
            EXPECT_EQ(p.person_num, num) << c.what;
        }
    }
    EXPECT_EQ(net_.runs(), 0u);
    EXPECT_EQ(task_pr_check(nullptr), -1);
    EXPECT_TRUE(
        std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0xEE; }));
}

// Each person's box is cut from the frame and scaled to the network's
// geometry; the network sees that person, and the records, the boxes and
// the person slots are compacted past the dropped one.  With a person
// buffer in ordinary memory, in accelerator memory, and without one.
TEST_F(PrTask, EachRunSeesItsPersonAndTheDroppedOneMakesRoom) {
    load_pr();
    enum Slots { kNone, kOrdinary, kAccel };
    for (Slots where : {kNone, kOrdinary, kAccel}) {
        SCOPED_TRACE(where == kNone       ? "no person buffer"
                     : where == kOrdinary ? "ordinary slots"
                                          : "accelerator slots");
        std::vector<KORA_BOX> boxes;
        Records out(3 * 6272);
        KORA_PR_PARAM p = no_det(boxes, 3, out);
        const std::vector<KORA_BOX> given = boxes;
        std::vector<uint8_t> ordinary;
        KORA_BUFFER accel = {nullptr, 0, 3 * KORA_PR_PERSON_SLOT};
        if (where == kOrdinary) {
            ordinary.assign(3 * KORA_PR_PERSON_SLOT, 0x11);
            p.person_buf = {ordinary.data(), 0, (uint32_t)ordinary.size()};
        } else if (where == kAccel) {
            ASSERT_EQ(kora_alloc_buffer(&accel), 0);
            memset(accel.va, 0x11, accel.size);
            p.person_buf = accel;
        }
        const unsigned runs0 = net_.runs();
        const size_t seen0 = net_.seen().size();
        // The second person is rated truncated.
        net_.plan({{}, run_setting({{KORA_PR_TRUNCATION_INDEX, 0.31f}}), {}});
        MsgCapture cap;
        ASSERT_EQ(run(p), 0);
        EXPECT_EQ(cap.count("truncate person...\n", 1, "task_pr_no_det_proc"), 1);
        EXPECT_EQ(net_.runs() - runs0, 3u);
        const std::vector<MeanColour> seen = net_.seen();
        ASSERT_EQ(seen.size() - seen0, 3u);
        for (unsigned i = 0; i < 3; i++)
            expect_colour(seen[seen0 + i], person(i), "run " + std::to_string(i));

        ASSERT_EQ(p.person_num, 2);
        expect_colour(out.record(0), person(0), "record 0");
        expect_colour(out.record(1), person(2), "record 1");
        expect_normalised(out.record(0), "record 0");
        expect_normalised(out.record(1), "record 1");
        EXPECT_EQ(memcmp(&boxes[0], &given[0], sizeof(KORA_BOX)), 0);
        EXPECT_EQ(memcmp(&boxes[1], &given[2], sizeof(KORA_BOX)), 0);
        // The last run's 6272 bytes end at 6144 + 6272; the rest stays.
        EXPECT_EQ(out.bytes[6144 + 6272], 0xEE);

        if (where != kNone) {
            const uint8_t *slot = where == kOrdinary ? ordinary.data() : accel.va;
            // Slot k holds the k-th kept person as the network saw it; the
            // third slot is not touched (the third person used slot 1).
            for (unsigned k = 0; k < 2; k++) {
                const Person want = person(k == 0 ? 0 : 2);
                const uint8_t *s = slot + (size_t)KORA_PR_PERSON_SLOT * k;
                const size_t luma = (size_t)kNetW * kNetH;
                EXPECT_TRUE(std::all_of(s, s + luma, [&](uint8_t b) { return b == want.y; })) << k;
                for (size_t c = 0; c < luma / 2; c += 2) {
                    ASSERT_EQ(s[luma + c], want.u) << k;
                    ASSERT_EQ(s[luma + c + 1], want.v) << k;
                }
                EXPECT_EQ(s[luma * 3 / 2], 0x11) << k;
            }
            EXPECT_EQ(slot[2 * KORA_PR_PERSON_SLOT], 0x11);
        }
        if (accel.va) kora_free_buffer(&accel);
    }
}

// Frame, person slots and records each exactly of the size the check asks,
// against an inaccessible page; the last person touches the frame's
// bottom-right corner.
TEST_F(PrTask, BuffersOfTheCheckedSizeAreEnough) {
    load_pr();
    ColourFrame f(kFrameW, kFrameH);
    // The rectangle covers x 928 to 1024 and y 312 to 512, so reading one row or column too many
    // leaves the frame.
    f.paint(kFrameW - 96, kFrameH - 200, 96, 200, 70, 90, 110);
    // An access past the end of any of the three faults at once, where a vector might hide it.
    test_support::GuardedBuf frame(f.bytes()), slots(5 * KORA_PR_PERSON_SLOT), records(5 * 6272);
    memcpy(frame.data(), f.data(), f.bytes());
    std::vector<KORA_BOX> boxes;
    // no_det() wants a Records object, but its buffer is replaced below by the guarded one, so an
    // empty one will do.
    Records unused(0);
    KORA_PR_PARAM p = no_det(boxes, 5, unused);
    // Only the last person is moved to the corner. The other four boxes show this frame's plain
    // background, and their records are not compared.
    boxes[4] = f.box(kFrameW - 96, kFrameH - 200, 96, 200);
    p.in_buf = {frame.data(), 0, (uint32_t)frame.size()};
    p.person_buf = {slots.data(), 0, (uint32_t)slots.size()};
    p.feature_buf = {records.data(), 0, (uint32_t)records.size()};
    ASSERT_EQ(task_pr_check(&p), 0);
    ASSERT_EQ(run(p), 0);
    ASSERT_EQ(p.person_num, 5);
    // Record 4 starts at byte 24576 and ends at 30848, within the 31360 bytes that the check asks
    // for.
    const float *last = (const float *)(records.data() + 4 * 6144);
    expect_colour(last, Person{0, 0, 0, 0, 70, 90, 110}, "the corner person");
}

// A failed run is treated like a truncated person: its place is reused, the count drops and the
// task still returns 0.
TEST_F(PrTask, AFailedRunDropsItsPersonAndTheTaskSucceeds) {
    load_pr();
    std::vector<KORA_BOX> boxes;
    Records out(3 * 6272);
    KORA_PR_PARAM p = no_det(boxes, 3, out);
    const std::vector<KORA_BOX> given = boxes;
    // Empty entries are ordinary runs, so only the second person fails.
    net_.plan({{}, failing_run(), {}});
    MsgCapture cap;
    ASSERT_EQ(run(p), 0);
    EXPECT_EQ(cap.count("get person feature failed.", 1, "task_pr_one_person"), 1);
    ASSERT_EQ(p.person_num, 2);
    expect_colour(out.record(0), person(0), "record 0");
    // The third person moves up to record 1, and its box moves with it.
    expect_colour(out.record(1), person(2), "record 1");
    EXPECT_EQ(memcmp(&boxes[1], &given[2], sizeof(KORA_BOX)), 0);
}

TEST_F(PrTask, TruncationAbovePointThreeDrops) {
    // 0.3 itself is not a float: the nearest one (0.300000012) is above it,
    // the next one below is not.  Network outputs are fixed point, so the
    // exact floats are tried on the rule itself.
    EXPECT_TRUE(pr_truncated(0.3f));
    // The neighbouring float just below 0.3f, the largest value that is still kept.
    EXPECT_FALSE(pr_truncated(nextafterf(0.3f, 0.f)));
    EXPECT_TRUE(pr_truncated(0.31f));
    EXPECT_FALSE(pr_truncated(0.f));
    // Through the network: the quantised scores either side of 0.3.
    load_pr();
    std::vector<KORA_BOX> boxes;
    Records out(3 * 6272);
    KORA_PR_PARAM p = no_det(boxes, 3, out);
    // 1229 / 4096 is about 0.30005 and drops its person, while 1228 / 4096 is about 0.29980 and
    // keeps it. The two are a single output step apart, which pins the limit as closely as the
    // network can express it.
    net_.plan({run_setting({{KORA_PR_TRUNCATION_INDEX, 1229 / 4096.f}}),
               run_setting({{KORA_PR_TRUNCATION_INDEX, 1228 / 4096.f}}),
               run_setting({{KORA_PR_TRUNCATION_INDEX, 0.31f}})});
    ASSERT_EQ(run(p), 0);
    ASSERT_EQ(p.person_num, 1);
    // The first person was dropped, so the second one is in record 0.
    expect_colour(out.record(0), person(1), "the kept person");
    EXPECT_NEAR(out.record(0)[KORA_PR_TRUNCATION_INDEX], 1228 / 4096.f, 1e-7);
}

TEST_F(PrTask, AtMostFivePersonsAreDescribed) {
    load_pr();
    std::vector<KORA_BOX> boxes;
    Records out(9 * 6272);
    KORA_PR_PARAM p = no_det(boxes, 9, out);
    ASSERT_EQ(run(p), 0);
    EXPECT_EQ(net_.runs(), 5u);
    ASSERT_EQ(p.person_num, 5);
    for (unsigned k = 0; k < 5; k++)
        expect_colour(out.record(k), person(k), "record " + std::to_string(k));
    EXPECT_EQ(out.bytes[4 * 6144 + 6272], 0xEE);
}

TEST_F(PrTask, WithoutTheNetworkNothingIsWritten) {
    std::vector<KORA_BOX> boxes;
    Records out(2 * 6272);
    KORA_PR_PARAM p = no_det(boxes, 2, out);
    const std::vector<KORA_BOX> given = boxes;
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("get pr network input desc failed.", 1, "task_pr_no_det_proc"));
    EXPECT_EQ(p.person_num, 2);
    EXPECT_EQ(memcmp(boxes.data(), given.data(), 2 * sizeof(KORA_BOX)), 0);
    EXPECT_TRUE(
        std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST_F(PrTask, APersonSlotMustHoldTheNetworkInput) {
    // 256 x 512 NV12 is 196608 bytes, more than a slot.
    TestColourNet big("pr_big", 256, 512, kOutputs);
    big.install(kPrPath);
    load(kPr);
    std::vector<KORA_BOX> boxes;
    Records out(6272);
    std::vector<uint8_t> slots(KORA_PR_PERSON_SLOT, 0x11);
    KORA_PR_PARAM p = no_det(boxes, 1, out);
    p.person_buf = {slots.data(), 0, (uint32_t)slots.size()};
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(
        cap.has("pr network input of 196608 bytes does not fit a person slot of 131072 bytes.", 1));
    EXPECT_EQ(big.runs(), 0u);
    EXPECT_TRUE(std::all_of(slots.begin(), slots.end(), [](uint8_t b) { return b == 0x11; }));
    // Without a person buffer the network's own input takes the picture.
    p.person_buf = {};
    big.set_base(base_outputs());
    EXPECT_EQ(run(p), 0);
    EXPECT_EQ(p.person_num, 1);
    expect_colour(out.record(0), person(0), "record 0");
}

// Mode 2: the whole frame, used as it is when it has the network's
// geometry, else scaled; the output normalised.
TEST_F(PrTask, OnlyModeRunsOnTheWholeFrame) {
    load_pr();
    ColourFrame exact(kNetW, kNetH, 0, true);
    exact.paint(0, 0, kNetW, kNetH, 90, 100, 110);
    // Neither side matches the network, so this frame has to be scaled. Its single colour leaves
    // the mean unchanged by that.
    ColourFrame other(300, 200);
    other.paint(0, 0, 300, 200, 30, 140, 150);
    struct Case {
        ColourFrame *frame;
        Person colour;
    } cases[] = {{&exact, {0, 0, 0, 0, 90, 100, 110}}, {&other, {0, 0, 0, 0, 30, 140, 150}}};
    for (const Case &c : cases) {
        Records out(6272);
        // No boxes and no person count are set, as this mode uses neither.
        KORA_PR_PARAM p = {};
        p.type = TASK_PR_ONLY;
        p.in_buf = c.frame->buffer();
        p.img_size = c.frame->size;
        p.feature_buf = out.buffer();
        ASSERT_EQ(run(p), 0);
        expect_colour(out.record(0), c.colour, "whole frame");
        expect_normalised(out.record(0), "whole frame");
    }
}

// Mode 3: every thumbnail (no limit of five), raw outputs; the first failure
// ends the task with the results before it written.
TEST_F(PrTask, AttributeModeRunsEveryThumbnailAndStopsAtTheFirstFailure) {
    load_pr();
    constexpr unsigned kThumbs = 7;
    constexpr uint32_t kThumb = kNetW * kNetH * 3 / 2;
    std::vector<uint8_t> thumbs((size_t)kThumbs * kThumb);
    for (unsigned i = 0; i < kThumbs; i++) {
        uint8_t *t = thumbs.data() + (size_t)i * kThumb;
        memset(t, 20 + 30 * i, kNetW * kNetH);
        memset(t + kNetW * kNetH, 100 + 10 * i, kNetW * kNetH / 2);
    }
    for (bool fourth_fails : {false, true}) {
        SCOPED_TRACE(fourth_fails ? "the fourth fails" : "all succeed");
        std::vector<std::vector<uint8_t>> bufs(kThumbs, std::vector<uint8_t>(6400, 0xEE));
        std::vector<KORA_ATTR_RESULT> results;
        for (auto &b : bufs) results.push_back({b.data(), (uint32_t)b.size()});
        KORA_PR_PARAM p = {};
        p.type = TASK_PR_ATTR;
        p.person_num = kThumbs;
        p.attr_result = results.data();
        p.person_thumb = thumbs.data();
        p.person_thumb_size = kThumb;
        if (fourth_fails) net_.plan({{}, {}, {}, failing_run()});
        MsgCapture cap;
        EXPECT_EQ(run(p), fourth_fails ? -1 : 0);
        EXPECT_EQ(cap.has("kora do one person attribute recognize failed!", 3, "task_attr_proc"),
                  fourth_fails);
        const unsigned done = fourth_fails ? 3 : kThumbs;
        for (unsigned i = 0; i < kThumbs; i++) {
            const float *r = (const float *)bufs[i].data();
            if (i < done) {
                EXPECT_EQ(results[i].size, 6272u) << i;
                EXPECT_NEAR(r[0], (20 + 30 * i) / 255.f, kColourTol) << i;
                EXPECT_NEAR(r[1], (100 + 10 * i) / 255.f, kColourTol) << i;
                // Raw: the feature is as the network wrote it.
                EXPECT_FLOAT_EQ(r[KORA_PR_FEATURE_INDEX], 0.5f) << i;
            } else {
                EXPECT_EQ(results[i].size, 6400u) << i;
                EXPECT_EQ(bufs[i][0], 0xEE) << i;
            }
        }
    }
}

TEST_F(PrTask, AThumbnailLargerThanTheNetworkInputIsRefused) {
    load_pr();
    constexpr uint32_t kThumb = kNetW * kNetH * 3 / 2 + 1;
    std::vector<uint8_t> thumb(kThumb, 50), res(6400, 0xEE);
    KORA_ATTR_RESULT r = {res.data(), (uint32_t)res.size()};
    KORA_PR_PARAM p = {};
    p.type = TASK_PR_ATTR;
    p.person_num = 1;
    p.attr_result = &r;
    p.person_thumb = thumb.data();
    p.person_thumb_size = kThumb;
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(
        cap.has("person thumb of 49153 bytes is larger than the pr network input of 49152 bytes.",
                3, "task_one_person_attr"));
    EXPECT_EQ(net_.runs(), 0u);
    EXPECT_EQ(r.size, 6400u);
    EXPECT_EQ(res[0], 0xEE);
    // An output buffer too small for the run is refused by the runtime.
    p.person_thumb_size = kThumb - 1;
    r.size = 6271;
    EXPECT_EQ(run(p), -1);
    EXPECT_EQ(r.size, 6271u);
    EXPECT_EQ(res[0], 0xEE);
}

// Mode 0: the detector's persons (class code 0), in detection order and up
// to the caller's capacity, then each described as in mode 1.
class PrDetect : public PrTask {
protected:
    void SetUp() override {
        PrTask::SetUp();
        // Network 0 has no class map: model class 2 is a person, 1 a face.
        for (unsigned i = 0; i < 3; i++) {
            const Person q = person(i);
            dets_.push_back({frame_.box(q.x0 + 4, q.y0 + 4, q.w - 8, q.h - 8), 0.9f - 0.1f * i, 2});
        }
        const Person f = person(3);
        dets_.push_back({frame_.box(f.x0 + 4, f.y0 + 4, f.w - 8, f.h - 8), 0.85f, 1});
        det_.set_detections(dets_);
    }
    KORA_PR_PARAM all(std::vector<KORA_BOX> &boxes, uint16_t capacity, Records &out) {
        boxes.assign(capacity, KORA_BOX{-1, -1, -1, -1});
        KORA_PR_PARAM p = {};
        p.type = TASK_PR_ALL;
        p.score_thresh = 0.5f;
        p.bbox = boxes.data();
        p.person_num = capacity;
        p.in_buf = frame_.buffer();
        p.img_size = frame_.size;
        p.feature_buf = out.buffer();
        return p;
    }
    void load_all() {
        det_.install(kora::net::model_path(kora::net::kMot));
        load(kora::net::kMot);
        load_pr();
    }
    TestDetector det_{"pr_det", 256, 128};
    std::vector<TestDetection> dets_;
};

TEST_F(PrDetect, PersonsInDetectionOrderUpToTheCapacity) {
    load_all();
    struct Case {
        uint16_t capacity;
        float thresh;
        unsigned want;
    } cases[] = {{5, 0.5f, 3}, {2, 0.5f, 2}, {5, 0.75f, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", threshold " +
                     std::to_string(c.thresh));
        std::vector<KORA_BOX> boxes;
        Records out(c.capacity * 6272);
        KORA_PR_PARAM p = all(boxes, c.capacity, out);
        p.score_thresh = c.thresh;
        const unsigned runs0 = net_.runs();
        ASSERT_EQ(run(p), 0);
        ASSERT_EQ(p.person_num, c.want);
        EXPECT_EQ(net_.runs() - runs0, c.want);
        for (unsigned k = 0; k < c.want; k++) {
            expect_colour(out.record(k), person(k), "record " + std::to_string(k));
            EXPECT_NEAR(boxes[k].xmin, dets_[k].box.xmin, DetectorTolerance);
            EXPECT_NEAR(boxes[k].ymax, dets_[k].box.ymax, DetectorTolerance);
        }
        for (unsigned k = c.want; k < c.capacity; k++) EXPECT_EQ(boxes[k].xmin, -1.f);
    }
}

// A pedestrian that the person classification network (kPedestrianCheck) rejects is
// no person to describe; the detector checks the first two.
TEST_F(PrDetect, PedestriansRejectedByTheFilterAreSkipped) {
    TestClassifier pcls("pr_pcls", 48, 96);
    pcls.install(kora::net::model_path(kora::net::kPedestrianCheck));
    load(kora::net::kPedestrianCheck);
    load_all();
    // First pedestrian: class 1 at p >= 0.7, rejected; second: class 0.
    pcls.queue_scores({{0.f, 3.f, 0.f, 0.f}, {3.f, 0.f, 0.f, 0.f}});
    std::vector<KORA_BOX> boxes;
    Records out(5 * 6272);
    KORA_PR_PARAM p = all(boxes, 5, out);
    ASSERT_EQ(run(p), 0);
    EXPECT_EQ(pcls.runs(), 2u);
    ASSERT_EQ(p.person_num, 2);
    expect_colour(out.record(0), person(1), "record 0");
    expect_colour(out.record(1), person(2), "record 1");
    EXPECT_NEAR(boxes[0].xmin, dets_[1].box.xmin, DetectorTolerance);
}

TEST_F(PrDetect, NoPersonIsNoFailure) {
    load_all();
    // Replaces the four detections of SetUp, so the detector still answers, but with nothing to
    // describe.
    det_.set_detections({dets_[3]});  // a face only
    std::vector<KORA_BOX> boxes;
    Records out(3 * 6272);
    KORA_PR_PARAM p = all(boxes, 3, out);
    EXPECT_EQ(run(p), 0);
    // The capacity of 3 is replaced by 0, which the caller must read as an empty result, as the
    // return value reports success.
    EXPECT_EQ(p.person_num, 0);
    EXPECT_EQ(net_.runs(), 0u);
}

TEST_F(PrDetect, FailedDetectionLeavesTheBoxes) {
    load_pr();  // no detector
    std::vector<KORA_BOX> boxes;
    Records out(3 * 6272);
    KORA_PR_PARAM p = all(boxes, 3, out);
    MsgCapture cap;
    EXPECT_EQ(run(p), -1);
    EXPECT_TRUE(cap.has("do object detect failed.", 1, "task_pr_all"));
    // On failure the caller's capacity remains in place, unlike the 0 of a successful search that
    // found nobody.
    EXPECT_EQ(p.person_num, 3);
    EXPECT_EQ(boxes[0].xmin, -1.f);
    EXPECT_EQ(net_.runs(), 0u);
}

}  // namespace
