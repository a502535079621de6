#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kora/core/kora.h"
#include "support/msg_capture.h"

namespace {

std::vector<float> unit_vector(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<float> v(n);
    double norm = 0;
    for (float &x : v) {
        x = g(rng);
        norm += double(x) * x;
    }
    for (float &x : v) x = float(x / std::sqrt(norm));
    return v;
}

TEST(CompareFeatures, FaceAndPerson) {
    struct Kind {
        float (*cmp)(const float *, const float *, uint32_t);
        int n;
    } kinds[] = {{kora_cmp_face_feature, 512}, {kora_cmp_person_feature, 1536}};
    for (auto k : kinds) {
        const uint32_t bytes = uint32_t(k.n) * 4;
        auto a = unit_vector(k.n, 1), b = unit_vector(k.n, 2);
        std::vector<float> neg(a), twice(a);
        for (float &x : neg) x = -x;
        for (float &x : twice) x *= 2;
        EXPECT_NEAR(k.cmp(a.data(), a.data(), bytes), 1.0f, 1e-5f);
        EXPECT_EQ(k.cmp(a.data(), neg.data(), bytes), 0.0f);    // clamped from -1
        EXPECT_EQ(k.cmp(a.data(), twice.data(), bytes), 1.0f);  // clamped from 2
        double dot = 0;
        for (int i = 0; i < k.n; ++i) dot += double(a[i]) * b[i];
        EXPECT_NEAR(k.cmp(a.data(), b.data(), bytes), std::max(0.0, dot), 1e-5);

        EXPECT_EQ(k.cmp(a.data(), b.data(), bytes - 1), -1.0f);
        EXPECT_EQ(k.cmp(a.data(), b.data(), bytes + 4), -1.0f);
        EXPECT_EQ(k.cmp(nullptr, b.data(), bytes), -1.0f);
        EXPECT_EQ(k.cmp(a.data(), nullptr, bytes), -1.0f);
    }
    // The two lengths are not interchangeable.
    std::vector<float> big(1536, 0.0f);
    EXPECT_EQ(kora_cmp_face_feature(big.data(), big.data(), 6144), -1.0f);
    EXPECT_EQ(kora_cmp_person_feature(big.data(), big.data(), 2048), -1.0f);
}

// The sum runs in index order in single precision: 1e8 + 1 is still 1e8,
// so the 1 is lost and the similarity is 0, not 1.
TEST(CompareFeatures, SingleShotIndexOrder) {
    std::vector<float> a(512, 0.0f), ones(512, 1.0f);
    a[0] = 1e8f;
    a[1] = 1.0f;
    a[2] = -1e8f;
    EXPECT_EQ(kora_cmp_face_feature(a.data(), ones.data(), 2048), 0.0f);
    a[1] = 0.0f;
    a[3] = 1.0f;  // after the cancellation it counts
    EXPECT_EQ(kora_cmp_face_feature(a.data(), ones.data(), 2048), 1.0f);
}

TEST(KoraFaceIqa, ForwardsTheRecord) {
    MsgCapture cap;
    EXPECT_EQ(kora_face_iqa(nullptr), -1);
    EXPECT_TRUE(cap.has("Invalid args.", 3, "kora_face_iqa"));

    std::vector<uint8_t> img(100 * 100, 180);
    KORA_FACE_IQA_PARAM p;
    std::memset(&p, 0, sizeof(p));
    p.data = img.data();
    p.img_w = p.img_h = 100;
    p.face_w = 100;
    p.face_h = 130;
    p.angles[0] = 10;  // yaw
    const KORA_POINT_U16 lm[5] = {{33, 33}, {46, 33}, {40, 40}, {35, 46}, {45, 46}};
    std::memcpy(p.landmarks, lm, sizeof(lm));
    p.is_luma = 1;
    p.quality.fas_flag = 7;
    ASSERT_EQ(kora_face_iqa(&p), 0);
    EXPECT_EQ(p.quality.brightness, 55);
    EXPECT_EQ(p.quality.pose, 86);
    EXPECT_EQ(p.quality.aspect, 66);
    EXPECT_EQ(p.quality.fas_flag, 7);
    EXPECT_EQ(p.landmarks[0].x, 13);  // rewritten to patch pixels

    p.img_h = 0;
    EXPECT_EQ(kora_face_iqa(&p), -1);
    EXPECT_TRUE(cap.has("Input is NULL!!\n", 3));
}

// The wrappers build the frame records from pointer and size, with the
// size's stride, and forward to the NV12 resizes.
TEST(KoraImgResize, ForwardsWithStride) {
    MsgCapture cap;
    const KORA_IMG_SIZE ss{10, 8, 6}, ds{6, 4, 3};
    std::vector<uint8_t> src(10 * 9), got(6 * 5, 0xcc), want(6 * 5, 0xcc);
    std::mt19937 rng(5);
    for (auto &b : src) b = uint8_t(rng());
    struct {
        int (*wrapper)(const uint8_t *, const KORA_IMG_SIZE *, uint8_t *, const KORA_IMG_SIZE *);
        int (*primitive)(const KORA_IMAGE *, KORA_IMAGE *);
        const char *name;
    } pairs[] = {{kora_img_resize_bl, img_resize_bl, "kora_img_resize_bl"},
                 {kora_img_resize_nn, img_resize_nn, "kora_img_resize_nn"}};
    for (auto p : pairs) {
        KORA_IMAGE s{src.data(), 10, 8, 6}, d{want.data(), 6, 4, 3};
        ASSERT_EQ(p.primitive(&s, &d), 0);
        ASSERT_EQ(p.wrapper(src.data(), &ss, got.data(), &ds), 0);
        EXPECT_EQ(got, want) << p.name;

        cap.clear();
        EXPECT_EQ(p.wrapper(nullptr, &ss, got.data(), &ds), -1);
        EXPECT_EQ(p.wrapper(src.data(), nullptr, got.data(), &ds), -1);
        EXPECT_EQ(p.wrapper(src.data(), &ss, nullptr, &ds), -1);
        EXPECT_EQ(p.wrapper(src.data(), &ss, got.data(), nullptr), -1);
        EXPECT_EQ(cap.count("Invalid args.", 3, p.name), 4);
        // The primitive's own refusal comes back as it is.
        const KORA_IMG_SIZE empty{6, 0, 3};
        EXPECT_EQ(p.wrapper(src.data(), &ss, got.data(), &empty), -1);
    }
}

}  // namespace
