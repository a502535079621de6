// Face alignment pieces shared inside libkora (and with its tests): the
// landmark templates, their conversion to pixels, and the similarity fit.
// Not installed.
#ifndef KORA_GEOMETRY_ALIGN_INTERNAL_H
#define KORA_GEOMETRY_ALIGN_INTERNAL_H

#include <cmath>
#include <cstdint>

#include "kora/core/log.h"
#include "kora/geometry/geometry.h"

// The face detection task's template: the nose and mouth heights of
// g_dst_flm_norm, with the eyes higher and the outer points wider apart.
inline constexpr float fd_lm_dst_norm[5][2] = {
    {0.305f, 0.4f},         {0.692f, 0.4f},         {0.500262f, 0.640505f},
    {0.349472f, 0.824692f}, {0.653436f, 0.823251f},
};

// A normalised template in pixels of a width x height image: each
// coordinate scaled in float and truncated toward zero.
inline void fcr_template_to_points(const float (*norm)[2], uint32_t width, uint32_t height,
                                   KORA_POINT_U16 *out) {
    for (int i = 0; i < 5; ++i) {
        out[i].x = uint16_t(uint32_t(float(width) * norm[i][0]));
        out[i].y = uint16_t(uint32_t(float(height) * norm[i][1]));
    }
}

// Least-squares similarity transform from template points `dst` (output
// pixels) to landmarks `src` (frame pixels), as the six floats
// [a, b, tx, d, e, ty]: output (x, y) samples the frame at
// (a x + b y + tx, d x + e y + ty).  Returns 0, or -1 (logged under
// fcr_face_correction) when either point set has no spread or an allocation
// or the decomposition fails.
inline int fcr_fit_similarity(const KORA_POINT_U16 *src, const KORA_POINT_U16 *dst, float mat[6]) {
    int32_t sum[4] = {0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        sum[0] += src[i].x;
        sum[1] += src[i].y;
        sum[2] += dst[i].x;
        sum[3] += dst[i].y;
    }
    const float msx = 0.2f * float(sum[0]), msy = 0.2f * float(sum[1]);
    const float mdx = 0.2f * float(sum[2]), mdy = 0.2f * float(sum[3]);

    float s[10], d[10];
    for (int i = 0; i < 5; ++i) {
        s[2 * i] = float(src[i].x) - msx;
        s[2 * i + 1] = float(src[i].y) - msy;
        d[2 * i] = float(dst[i].x) - mdx;
        d[2 * i + 1] = float(dst[i].y) - mdy;
    }
    float std_s = 0.0f, std_d = 0.0f;
    cal_std(s, 10, &std_s);
    cal_std(d, 10, &std_d);
    // Five coincident points have no spread: neither scale nor rotation is
    // defined, and dividing by the spread would only spread not-a-numbers.
    if (!(std_s > 0.0f) || !(std_d > 0.0f)) {
        KORA_LOGE_TAG("fcr_face_correction", "landmarks or template points all coincide.");
        return -1;
    }
    for (int i = 0; i < 10; ++i) {
        s[i] /= std_s;
        d[i] /= std_d;
    }

    float dt[10], cross[4];
    kora_matrix_transpose(d, dt, 5, 2);
    kora_matrix_multiply(dt, s, cross, 2, 5, 2);

    float **u = kora_dmatrix(1, 2, 1, 2);
    if (!u) {
        KORA_LOGE_TAG("fcr_face_correction", "kora_dmatrix p_lm_mul failed");
        return -1;
    }
    float *w = kora_dvector(1, 2);
    if (!w) {
        KORA_LOGE_TAG("fcr_face_correction", "kora_dvector sigma failed");
        free_dvector(u[1], 1);
        free_dmatrix(u, 1);
        return -1;
    }
    float **v = kora_dmatrix(1, 2, 1, 2);
    auto release = [&] {
        if (v) {
            free_dvector(v[1], 1);
            free_dmatrix(v, 1);
        }
        free_dvector(w, 1);
        free_dvector(u[1], 1);
        free_dmatrix(u, 1);
    };
    if (!v) {
        KORA_LOGE_TAG("fcr_face_correction", "kora_dmatrix p_vt failed");
        release();
        return -1;
    }
    u[1][1] = cross[0];
    u[1][2] = cross[1];
    u[2][1] = cross[2];
    u[2][2] = cross[3];
    if (cal_svd(u, 2, 2, w, v) != 0) {
        release();
        return -1;
    }

    auto swap_cols = [](float **m) {
        for (int r = 1; r <= 2; ++r) {
            float t = m[r][1];
            m[r][1] = m[r][2];
            m[r][2] = t;
        }
    };
    auto negate_col2 = [&] {
        for (int r = 1; r <= 2; ++r) {
            u[r][2] = -u[r][2];
            v[r][2] = -v[r][2];
        }
    };
    if (w[1] < w[2]) {
        float t = w[1];
        w[1] = w[2];
        w[2] = t;
        swap_cols(u);
        swap_cols(v);
    }
    int negatives = 0;
    for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= 2; ++c) negatives += u[r][c] < 0.0f;
    if (negatives != 1) negate_col2();
    if (u[1][1] * v[1][1] + u[1][2] * v[2][1] < 0.0f) negate_col2();

    const float uu[4] = {u[1][1], u[1][2], u[2][1], u[2][2]};
    const float vv[4] = {v[1][1], v[1][2], v[2][1], v[2][2]};
    release();
    float uv[4], r[4];
    kora_matrix_multiply(uu, vv, uv, 2, 2, 2);
    kora_matrix_transpose(uv, r, 2, 2);

    const float k = std_s / std_d;
    mat[0] = k * r[0];
    mat[1] = k * r[1];
    mat[2] = msx - k * (r[0] * mdx + r[1] * mdy);
    mat[3] = k * r[2];
    mat[4] = k * r[3];
    mat[5] = msy - k * (r[2] * mdx + r[3] * mdy);
    return 0;
}

#endif
