#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kora/core/kora.h"
#include "support/msg_capture.h"

namespace {

// The same seed gives the same vector. The norm is summed in double so that rounding stays well
// inside the 1e-5 tolerance used below.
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

// The third argument is a length in bytes, not floats: 512 floats are 2048 bytes and 1536 floats
// are 6144. Results are limited to 0 to 1, which leaves -1 free to mean refused input.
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
        // Two unrelated vectors can have a slightly negative product, which the comparison returns
        // as 0.
        EXPECT_NEAR(k.cmp(a.data(), b.data(), bytes), std::max(0.0, dot), 1e-5);

        EXPECT_EQ(k.cmp(a.data(), b.data(), bytes - 1), -1.0f);
        EXPECT_EQ(k.cmp(a.data(), b.data(), bytes + 4), -1.0f);
        EXPECT_EQ(k.cmp(nullptr, b.data(), bytes), -1.0f);
        EXPECT_EQ(k.cmp(a.data(), nullptr, bytes), -1.0f);
    }
    // The two lengths are not interchangeable.
    std::vector<float> big(1536, 0.0f);
    // The buffers hold 1536 floats, so either length would fit in them. The refusal can only come
    // from the length check.
    EXPECT_EQ(kora_cmp_face_feature(big.data(), big.data(), 6144), -1.0f);
    EXPECT_EQ(kora_cmp_person_feature(big.data(), big.data(), 2048), -1.0f);
}

// The sum runs in index order in single precision: 1e8 + 1 is still 1e8,
// so the 1 is lost and the similarity is 0, not 1.
TEST(CompareFeatures, SingleShotIndexOrder) {
    // Near 1e8 neighbouring floats are 8 apart, so adding 1 changes nothing. A sum kept in double
    // would give 1 here, so changing the precision or the order of the additions can break this
    // test.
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

    // A flat grey luma plane, so the picture contributes no detail to the scores.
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
    // A marker in a field the rating does not fill in. It has to come back unchanged.
    p.quality.fas_flag = 7;
    ASSERT_EQ(kora_face_iqa(&p), 0);
    EXPECT_EQ(p.quality.brightness, 55);
    EXPECT_EQ(p.quality.pose, 86);
    EXPECT_EQ(p.quality.aspect, 66);
    EXPECT_EQ(p.quality.fas_flag, 7);
    // The landmarks are both input and output: x goes from 33 to 13. A caller who needs the
    // original positions has to keep a copy.
    EXPECT_EQ(p.landmarks[0].x, 13);  // rewritten to patch pixels

    // The wrapper does not check the size itself. The -1 comes from the routine below it, as the
    // different message shows.
    p.img_h = 0;
    EXPECT_EQ(kora_face_iqa(&p), -1);
    EXPECT_TRUE(cap.has("Input is NULL!!\n", 3));
}

// The wrappers build the frame records from pointer and size, with the
// size's stride, and forward to the NV12 resizes.
TEST(KoraImgResize, ForwardsWithStride) {
    MsgCapture cap;
    // The fields are stride, width and height, so both images have two padding bytes per row.
    const KORA_IMG_SIZE ss{10, 8, 6}, ds{6, 4, 3};
    // NV12 needs 10 * 6 bytes of luma and 10 * 3 of chroma for the source. The target's odd height
    // of 3 needs two chroma rows, giving 6 * 5. The equal fill lets the padding be compared too.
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
        // One message for each null argument, logged under the name of the wrapper that was
        // called.
        EXPECT_EQ(cap.count("Invalid args.", 3, p.name), 4);
        // The primitive's own refusal comes back as it is.
        const KORA_IMG_SIZE empty{6, 0, 3};
        EXPECT_EQ(p.wrapper(src.data(), &ss, got.data(), &empty), -1);
    }
}

// Packed NV12 frames as crop_image addresses them: pitch even_up(width),
// chroma plane at even_up(width) * even_up(height).
std::vector<uint8_t> packed_frame(uint32_t w, uint32_t h, unsigned seed) {
    // Odd sizes are rounded up before the chroma half is added. A 32 x 24 frame takes 1152 bytes.
    std::vector<uint8_t> f(size_t(even_up(w)) * even_up(h) * 3 / 2);
    std::mt19937 rng(seed);
    for (auto &b : f) b = uint8_t(rng());
    return f;
}

TEST(KoraCropImg, ForwardsAndWritesBack) {
    MsgCapture cap;
    const KORA_IMG_SIZE ss{32, 32, 24};
    auto src = packed_frame(32, 24, 1);
    std::vector<uint8_t> got(8 * 6 * 3 / 2, 0x11), want(got);
    // On the 32 x 24 source this covers columns 8 to 16 and rows 12 to 18, exactly the 8 x 6 of
    // the target.
    const KORA_BOX box{0.25f, 0.5f, 0.5f, 0.75f};
    KORA_IMAGE s{src.data(), 32, 32, 24}, w{want.data(), 8, 8, 6};
    crop_image(&s, &w, &box);

    uint8_t *dst = got.data();
    KORA_IMG_SIZE ds{8, 8, 6};
    ASSERT_EQ(kora_crop_img(src.data(), &ss, &dst, &ds, &box), 0);
    EXPECT_EQ(got, want);
    // The target is passed as a pointer to a pointer, but the caller's buffer is used and the
    // pointer stays as it was.
    EXPECT_EQ(dst, got.data());
    EXPECT_EQ(ds.width, 8u);
    EXPECT_EQ(ds.height, 6u);
    EXPECT_EQ(ds.stride, 8u);

    // A region past the right edge: the crop says so, the result is 0.
    std::vector<uint8_t> keep(got.size(), 0x22);
    dst = keep.data();
    const KORA_BOX off{0.9f, 0.0f, 1.0f, 0.5f};
    cap.clear();
    // A return of 0 does not mean that pixels were written: the refusal shows only in the log and
    // in the untouched buffer.
    EXPECT_EQ(kora_crop_img(src.data(), &ss, &dst, &ds, &off), 0);
    EXPECT_TRUE(cap.has("Invalid args", 3, "crop_image"));
    EXPECT_EQ(keep, std::vector<uint8_t>(got.size(), 0x22));

    cap.clear();
    uint8_t *null_dst = nullptr;
    // A null buffer behind a valid pointer is refused like a null argument, which makes six
    // refusals in all.
    EXPECT_EQ(kora_crop_img(src.data(), &ss, &null_dst, &ds, &box), -1);
    EXPECT_EQ(kora_crop_img(nullptr, &ss, &dst, &ds, &box), -1);
    EXPECT_EQ(kora_crop_img(src.data(), nullptr, &dst, &ds, &box), -1);
    EXPECT_EQ(kora_crop_img(src.data(), &ss, nullptr, &ds, &box), -1);
    EXPECT_EQ(kora_crop_img(src.data(), &ss, &dst, nullptr, &box), -1);
    EXPECT_EQ(kora_crop_img(src.data(), &ss, &dst, &ds, nullptr), -1);
    EXPECT_EQ(cap.count("Invalid args.", 3, "kora_crop_img"), 6);
}

TEST(KoraImageCropAndRotate, ForwardsLowByteOfType) {
    MsgCapture cap;
    const KORA_IMG_SIZE ss{32, 32, 24};
    std::vector<uint8_t> src(32 * 24 * 3 / 2);
    std::mt19937 rng(2);
    for (auto &b : src) b = uint8_t(rng());
    const KORA_BOX box{0.25f, 0.25f, 0.5f, 0.75f};  // 8 x 12, turned 12 x 8
    std::vector<uint8_t> want(12 * 8 * 3 / 2, 0x33), got(want);
    KORA_IMAGE s{src.data(), 32, 32, 24}, w{want.data(), 12, 12, 8};
    ASSERT_EQ(image_crop_and_rotate(&s, &box, &w, KORA_ROTATE_90), 0);

    uint8_t *dst = got.data();
    KORA_IMG_SIZE ds{12, 12, 8};
    EXPECT_EQ(kora_image_crop_and_rotate(src.data(), &ss, &dst, &ds, &box, 0x100 | KORA_ROTATE_90),
              0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(dst, got.data());
    EXPECT_EQ(ds.width, 12u);

    // Unknown turns and refused regions still give 0, with nothing written.
    std::vector<uint8_t> keep(got.size(), 0x44);
    dst = keep.data();
    EXPECT_EQ(kora_image_crop_and_rotate(src.data(), &ss, &dst, &ds, &box, 5), 0);
    const KORA_BOX outside{1.5f, 0.0f, 2.0f, 0.5f};
    EXPECT_EQ(kora_image_crop_and_rotate(src.data(), &ss, &dst, &ds, &outside, KORA_ROTATE_90), 0);
    EXPECT_EQ(keep, std::vector<uint8_t>(got.size(), 0x44));

    cap.clear();
    uint8_t *null_dst = nullptr;
    EXPECT_EQ(kora_image_crop_and_rotate(src.data(), &ss, &null_dst, &ds, &box, 1), -1);
    EXPECT_EQ(kora_image_crop_and_rotate(src.data(), &ss, &dst, &ds, nullptr, 1), -1);
    EXPECT_EQ(cap.count("Invalid args.", 3, "kora_image_crop_and_rotate"), 2);
}

TEST(KoraBoxHelpers, IouAndExpansion) {
    // The boxes overlap in an area of 1 and together cover 4 + 4 - 1 = 7.
    EXPECT_FLOAT_EQ(kora_get_iou(KORA_BOX{0, 0, 2, 2}, KORA_BOX{1, 1, 3, 3}), 1.0f / 7.0f);
    // Boxes that only share an edge have no common area.
    EXPECT_EQ(kora_get_iou(KORA_BOX{0, 0, 1, 1}, KORA_BOX{1, 0, 2, 1}), 0.0f);

    const KORA_BOX edge{0.875f, 0.25f, 1.0f, 0.5f};
    KORA_BOX out{};
    // The width doubles from 0.125 to 0.25. Centred, the box would span 0.8125 to 1.0625, so it
    // moves left by 0.0625 to end at 1.0 with its full width.
    kora_bbox_expand_auto_pad(&edge, &out, 0.5f, 0.0f);  // shifted left, not cut
    EXPECT_FLOAT_EQ(out.xmin, 0.75f);
    EXPECT_FLOAT_EQ(out.xmax, 1.0f);
    EXPECT_FLOAT_EQ(out.ymin, 0.25f);
    EXPECT_FLOAT_EQ(out.ymax, 0.5f);
    const KORA_BOX inner{0.25f, 0.25f, 0.375f, 0.5f};
    kora_bbox_expand_auto_pad(&inner, &out, 0.0f, 0.0f);  // no aspect: unchanged
    // Compared byte for byte, so not even a rounding difference is allowed.
    EXPECT_EQ(std::memcmp(&out, &inner, sizeof(out)), 0);

    MsgCapture cap;
    kora_bbox_expand_auto_pad(nullptr, &out, 0.5f, 0.5f);
    kora_bbox_expand_auto_pad(&inner, nullptr, 0.5f, 0.5f);
    EXPECT_EQ(cap.count("Invalid args.", 3, "kora_bbox_expand_auto_pad"), 2);
}

TEST(KoraGetRotateSize, SwapsForQuarterTurns) {
    // The stride of 648 differs from the width so that using it by mistake would show. The height
    // needs more than 16 bits for the narrow case below.
    const KORA_IMG_SIZE size{648, 640, 0x12345};
    uint32_t w = 0, h = 0;
    // The last argument is the size in bytes of each output integer, because the outputs are
    // untyped.
    EXPECT_EQ(kora_get_rotate_size(&size, &w, &h, KORA_ROTATE_270, 4), 0);
    EXPECT_EQ(w, 0x12345u);
    EXPECT_EQ(h, 640u);
    EXPECT_EQ(kora_get_rotate_size(&size, &w, &h, KORA_ROTATE_180, 4), 0);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 0x12345u);

    // The second elements are guards: writing four bytes instead of two would overwrite them.
    uint16_t w16[2] = {0xaaaa, 0xbbbb}, h16[2] = {0xaaaa, 0xbbbb};
    EXPECT_EQ(kora_get_rotate_size(&size, w16, h16, KORA_ROTATE_90, 2), 0);
    EXPECT_EQ(w16[0], 0x2345);  // the low 16 bits
    EXPECT_EQ(h16[0], 640);
    EXPECT_EQ(w16[1], 0xbbbb);

    w = h = 7;
    // An unknown turn returns 0 and leaves both outputs alone, so a caller should set them
    // beforehand.
    EXPECT_EQ(kora_get_rotate_size(&size, &w, &h, 5, 4), 0);
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(h, 7u);

    MsgCapture cap;
    uint64_t wide = 0;
    // Output sizes of 2 and 4 bytes work, while 8 is refused.
    EXPECT_EQ(kora_get_rotate_size(&size, &wide, &wide, KORA_ROTATE_NONE, 8), -1);
    EXPECT_EQ(kora_get_rotate_size(nullptr, &w, &h, KORA_ROTATE_NONE, 4), -1);
    EXPECT_EQ(cap.count("Invalid args.", 3, "kora_get_rotate_size"), 2);
}

}  // namespace
