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

// The record a primitive changed, back into the caller's pointer and size.
void write_back(const KORA_IMAGE &img, uint8_t **data, KORA_IMG_SIZE *size) {
    *data = img.data;
    *size = KORA_IMG_SIZE{img.stride, img.width, img.height};
}

// Rotation codes the primitives know; others are refused before they are
// turned into the enumeration, which has no room for them.
bool known_rotation(int type) { return type >= KORA_ROTATE_270 && type <= KORA_ROTATE_NONE; }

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

KORA_API int kora_crop_img(const uint8_t *src, const KORA_IMG_SIZE *src_size, uint8_t **dst,
                           KORA_IMG_SIZE *dst_size, const KORA_BOX *box) {
    if (!src || !src_size || !dst || !*dst || !dst_size || !box) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    KORA_IMAGE s = image_of(src, *src_size), d = image_of(*dst, *dst_size);
    crop_image(&s, &d, box);
    write_back(d, dst, dst_size);
    return 0;
}

KORA_API int kora_image_crop_and_rotate(const uint8_t *src, const KORA_IMG_SIZE *src_size,
                                        uint8_t **dst, KORA_IMG_SIZE *dst_size, const KORA_BOX *box,
                                        int type) {
    if (!src || !src_size || !dst || !*dst || !dst_size || !box) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    const int turn = type & 0xff;
    KORA_IMAGE s = image_of(src, *src_size), d = image_of(*dst, *dst_size);
    // The primitive's own result is not passed on: callers learn of a
    // refused region from its message.
    if (known_rotation(turn)) image_crop_and_rotate(&s, box, &d, KORA_ROTATE_TYPE(turn));
    write_back(d, dst, dst_size);
    return 0;
}

KORA_API float kora_get_iou(KORA_BOX a, KORA_BOX b) { return get_iou(&a, &b); }

KORA_API int kora_get_rotate_size(const KORA_IMG_SIZE *size, void *w_out, void *h_out, int type,
                                  uint8_t value_size) {
    // More than four bytes would read past the 32-bit fields of *size.
    if (!size || !w_out || !h_out || value_size > 4) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    // An unknown type writes nothing and, as for the primitive's other
    // refusals, still returns 0.
    if (known_rotation(type))
        get_rotate_size(&size->width, &size->height, w_out, h_out, KORA_ROTATE_TYPE(type),
                        value_size);
    return 0;
}

KORA_API void kora_bbox_expand_auto_pad(const KORA_BOX *src, KORA_BOX *dst, float rx, float ry) {
    if (!src || !dst) {
        KORA_LOGE("Invalid args.");
        return;
    }
    bbox_expand_auto_pad(src, dst, rx, ry, -1.0f, -1.0f, -1.0f);
}

}  // extern "C"
