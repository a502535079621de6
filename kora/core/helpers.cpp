// Public utility entry points: argument checks, then the primitives.
#include "kora/core/helpers.h"

#include "kora/core/log.h"
#include "kora/image/image.h"

namespace {

float clamped_dot(const float *a, const float *b, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s < 0.0f ? 0.0f : s > 1.0f ? 1.0f : s;
}

KORA_IMAGE image_of(const uint8_t *data, const KORA_IMG_SIZE &size) {
    // The primitives take non-const records; they never write a source.
    return KORA_IMAGE{const_cast<uint8_t *>(data), size.stride, size.width, size.height};
}

}  // namespace

extern "C" {

KORA_API float kora_cmp_face_feature(const float *a, const float *b, uint32_t len) {
    if (!a || !b || len != KORA_FACE_FEATURE_BYTES) return -1.0f;
    return clamped_dot(a, b, KORA_FACE_FEATURE_NUM);
}

KORA_API float kora_cmp_person_feature(const float *a, const float *b, uint32_t len) {
    if (!a || !b || len != KORA_PERSON_FEATURE_BYTES) return -1.0f;
    return clamped_dot(a, b, KORA_PERSON_FEATURE_NUM);
}

KORA_API int kora_face_iqa(KORA_FACE_IQA_PARAM *p) {
    if (!p) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    return kora_iqa(p->data, p->is_luma, p->face_w, p->face_h, p->img_w, p->img_h, p->landmarks,
                    p->angles, &p->quality);
}

KORA_API int kora_img_resize_bl(const uint8_t *src, const KORA_IMG_SIZE *src_size, uint8_t *dst,
                                const KORA_IMG_SIZE *dst_size) {
    if (!src || !src_size || !dst || !dst_size) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    KORA_IMAGE s = image_of(src, *src_size), d = image_of(dst, *dst_size);
    return img_resize_bl(&s, &d);
}

KORA_API int kora_img_resize_nn(const uint8_t *src, const KORA_IMG_SIZE *src_size, uint8_t *dst,
                                const KORA_IMG_SIZE *dst_size) {
    if (!src || !src_size || !dst || !dst_size) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    KORA_IMAGE s = image_of(src, *src_size), d = image_of(dst, *dst_size);
    return img_resize_nn(&s, &d);
}

}  // extern "C"
