// Head pose from five landmarks: the first, scaled-orthographic step of
// POSIT against a four-point face model whose origin is the nose tip.
#include <cmath>
#include <cstdlib>

#include "kora/core/log.h"
#include "kora/geometry/geometry.h"
#include "kora/geometry/head_pose.h"

namespace {

constexpr int kPoints = 4;

// Model points in the order the estimate uses them (landmarks 1, 2, 4, 5):
// x to the image's right, y up, z toward the viewer, nose tip at the origin.
constexpr float kModel[3][kPoints] = {
    {-225.0f, 225.0f, -150.0f, 150.0f},
    {170.0f, 170.0f, -150.0f, -150.0f},
    {-135.0f, -135.0f, -125.0f, -125.0f},
};

// The pseudo-inverse B = (A^T A)^-1 A^T of the 4 x 3 model matrix A (rows
// = model points), row-major 3 x 4.  A constant: computed once, by the
// compiler, in the float steps that hp_init's definition names.
struct PoseModel {
    float object_inv[3 * kPoints];
};

constexpr PoseModel make_model() {
    const float *X = kModel[0], *Y = kModel[1], *Z = kModel[2];
    float sxx = 0, syy = 0, szz = 0, sxy = 0, syz = 0, sxz = 0;
    for (int i = 0; i < kPoints; ++i) {
        sxx += X[i] * X[i];
        syy += Y[i] * Y[i];
        szz += Z[i] * Z[i];
        sxy += X[i] * Y[i];
        syz += Y[i] * Z[i];
        sxz += X[i] * Z[i];
    }
    // N^-1 of the symmetric normal matrix N = A^T A by cofactors.
    const float c00 = syy * szz - syz * syz;
    const float c01 = sxz * syz - szz * sxy;
    const float c02 = sxy * syz - syy * sxz;
    const float c11 = sxx * szz - sxz * sxz;
    const float c12 = sxy * sxz - sxx * syz;
    const float c22 = sxx * syy - sxy * sxy;
    const float det = sxx * c00 + sxy * c01 + sxz * c02;
    const float inv[3][3] = {{c00 / det, c01 / det, c02 / det},
                             {c01 / det, c11 / det, c12 / det},
                             {c02 / det, c12 / det, c22 / det}};
    PoseModel m = {};
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < kPoints; ++i)
            m.object_inv[r * kPoints + i] = inv[r][0] * X[i] + inv[r][1] * Y[i] + inv[r][2] * Z[i];
    return m;
}

constexpr PoseModel kPoseModel = make_model();

struct HP_MODEL {
    int32_t point_count;
    float *object_inv;     // 3 x 4 pseudo-inverse of the model, row-major
    float *model_points;   // 3 x 4: all x, then all y, then all z
    float *image_vectors;  // 2 x 4: x offsets, then y offsets from the nose
    float storage[12 + 12 + 8];
};

// The model of hp_init and hp_estimate_head_pose, owned by their callers'
// thread (the worker).  The tasks estimate with the constant instead
// (kora::estimate_head_pose), so that no task depends on another task's
// init or deinit.
HP_MODEL *g_hp_model = nullptr;
bool g_hp_inited = false;

// The estimate proper: object_inv is B, xv and yv the image vectors (work
// area of four floats each).
void pose_step(const float *object_inv, const KORA_POINT_U16 *points, float *xv, float *yv,
               float *angles) {
    float px[5], py[5];
    for (int i = 0; i < 5; ++i) {
        px[i] = float(points[i].x);
        py[i] = float(points[i].y);
    }
    static constexpr int kLandmark[kPoints] = {0, 1, 3, 4};
    for (int i = 0; i < kPoints; ++i) {
        xv[i] = px[kLandmark[i]] - px[2];
        yv[i] = py[kLandmark[i]] - py[2];
    }
    float I[3], J[3];
    for (int r = 0; r < 3; ++r) {
        const float *b = object_inv + r * kPoints;
        I[r] = J[r] = 0.0f;
        for (int c = 0; c < kPoints; ++c) {
            I[r] += b[c] * xv[c];
            J[r] += b[c] * yv[c];
        }
    }
    float inv_i = float(1.0 / std::sqrt(double(I[0] * I[0] + I[1] * I[1] + I[2] * I[2])));
    float inv_j = float(1.0 / std::sqrt(double(J[0] * J[0] + J[1] * J[1] + J[2] * J[2])));
    float i[3], j[3];
    for (int r = 0; r < 3; ++r) {
        i[r] = I[r] * inv_i;
        j[r] = J[r] * inv_j;
    }
    float k1 = i[2] * j[0] - i[0] * j[2];

    constexpr double kDeg = 57.29577951308232;
    auto deg = [](double rad) { return float(double(float(rad)) * kDeg); };
    if (i[2] < -0.998f) {
        angles[0] = deg(-std::atan2(double(j[0]), double(j[1])));
        angles[1] = -90.0f;
        angles[2] = 0.0f;
    } else if (i[2] > 0.998f) {
        angles[0] = deg(std::atan2(double(j[0]), double(j[1])));
        angles[1] = 90.0f;
        angles[2] = 0.0f;
    } else {
        angles[0] = deg(std::atan2(double(-j[1]), double(k1)));
        angles[1] = deg(std::asin(double(i[2])));
        angles[2] = deg(std::atan2(double(-i[1]), double(i[0])));
    }
}

}  // namespace

extern "C" {

KORA_API int hp_init(void) {
    if (g_hp_inited) {
        KORA_LOGI("hp has been inited.");
        return 0;
    }
    if (g_hp_model) return -1;
    auto *hp = static_cast<HP_MODEL *>(calloc(1, sizeof(HP_MODEL)));
    if (!hp) return -1;
    hp->point_count = kPoints;
    hp->object_inv = hp->storage;
    hp->model_points = hp->storage + 12;
    hp->image_vectors = hp->storage + 24;
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < kPoints; ++i) hp->model_points[r * kPoints + i] = kModel[r][i];

    for (int k = 0; k < 3 * kPoints; ++k) hp->object_inv[k] = kPoseModel.object_inv[k];

    g_hp_model = hp;
    g_hp_inited = true;
    return 0;
}

KORA_API int hp_free(void) {
    free(g_hp_model);
    g_hp_model = nullptr;
    g_hp_inited = false;
    return 0;
}

KORA_API int hp_estimate_head_pose(const KORA_POINT_U16 *points, uint16_t img_width,
                                   float *angles) {
    HP_MODEL *hp = g_hp_model;
    if (!points || !angles || !hp) {
        KORA_LOGE("hp_estimate_head_pose have NULL pointer.");
        return -1;
    }
    if (img_width == 0) {
        KORA_LOGE("hp_estimate_head_pose hp_posit fail.");
        return -1;
    }
    pose_step(hp->object_inv, points, hp->image_vectors, hp->image_vectors + kPoints, angles);
    return 0;
}

}  // extern "C"

int kora::estimate_head_pose(const KORA_POINT_U16 *points, uint16_t img_width, float *angles) {
    if (!points || !angles || img_width == 0) return -1;
    float xv[kPoints], yv[kPoints];
    pose_step(kPoseModel.object_inv, points, xv, yv, angles);
    return 0;
}
