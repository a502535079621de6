/*
 * Checks the core numeric helpers by value: the root of a sum of two squares, vectors and matrices
 * with a chosen first index, standard deviation, flat matrix products and transposes, and the
 * singular value decomposition. Two small owners hold the indexed allocations, so a test that
 * stops at a failed assertion still releases them, and hand their raw pointers to the library. In
 * the decomposition tests cal_svd overwrites its input with the left vectors, so a test that
 * rebuilds the matrix keeps its own copy of the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kora/core/kora.h"
#include "support/msg_capture.h"

namespace {

// Owns a one-based matrix and releases it the documented way.
struct DMatrix {
    float **m;
    int nrl, ncl;
    DMatrix(int nrl_, int nrh, int ncl_, int nch)
        : m(kora_dmatrix(nrl_, nrh, ncl_, nch)), nrl(nrl_), ncl(ncl_) {}
    // The data block goes first, because its address is read from the row table that the second
    // call frees. The null check is needed for that read of m[nrl], not for the release functions.
    ~DMatrix() {
        if (m) {
            free_dvector(m[nrl], ncl);
            free_dmatrix(m, nrl);
        }
    }
    float *operator[](int i) const { return m[i]; }
};

struct DVector {
    float *v;
    int nl;
    DVector(int nl_, int nh) : v(kora_dvector(nl_, nh)), nl(nl_) {}
    // A failed allocation needs no check here: free_dvector takes null, as the OneBased test
    // confirms.
    ~DVector() { free_dvector(v, nl); }
    float &operator[](int i) const { return v[i]; }
};

TEST(SqrtSumSq, Values) {
    EXPECT_EQ(sqrt_sum_sq(0.0f, 0.0f), 0.0f);
    // The larger magnitude comes once as each argument, and each leg is negative once, so neither
    // order nor sign may change the 5.
    EXPECT_FLOAT_EQ(sqrt_sum_sq(3.0f, -4.0f), 5.0f);
    EXPECT_FLOAT_EQ(sqrt_sum_sq(-4.0f, 3.0f), 5.0f);
    const float big = 3e38f;  // squaring would overflow
    EXPECT_FLOAT_EQ(sqrt_sum_sq(big, big), big * std::sqrt(2.0f));
    const float tiny = 1e-30f;  // squaring would underflow to 0
    EXPECT_FLOAT_EQ(sqrt_sum_sq(tiny, tiny), tiny * std::sqrt(2.0f));
}

TEST(OneBased, RangesAndLayout) {
    DMatrix m(0, 2, -1, 1);  // any index base
    ASSERT_NE(m.m, nullptr);
    for (int i = 0; i <= 2; ++i)
        for (int j = -1; j <= 1; ++j) m[i][j] = float(10 * i + j);
    // Columns -1 to 1 make three floats per row, so consecutive row pointers lie 3 apart.
    EXPECT_EQ(m[1], m[0] + 3);  // rows follow each other in one block
    EXPECT_EQ(m[2], m[1] + 3);
    EXPECT_EQ(m[2][1], 21.0f);

    DVector v(3, 7);
    ASSERT_NE(v.v, nullptr);
    for (int i = 3; i <= 7; ++i) v[i] = float(i);
    EXPECT_EQ(v[7], 7.0f);

    // Empty ranges are refused.
    EXPECT_EQ(kora_dvector(2, 1), nullptr);
    // The first call has no rows (1 to 0), the second no columns.
    EXPECT_EQ(kora_dmatrix(1, 0, 1, 2), nullptr);
    EXPECT_EQ(kora_dmatrix(1, 2, 1, 0), nullptr);
    free_dvector(nullptr, 1);
    free_dmatrix(nullptr, 1);
    // The leak check of the sanitizer build proves the split release frees
    // both blocks of DMatrix.
}

TEST(CalStd, Values) {
    float ten[10];
    for (float &x : ten) x = 7.5f;
    float out = -1.0f;
    // out starts at -1, so the 0 expected next must have been written by the call.
    EXPECT_EQ(cal_std(ten, 10, &out), 0);
    EXPECT_EQ(out, 0.0f);
    const float two[2] = {1.0f, 3.0f};
    EXPECT_EQ(cal_std(two, 2, &out), 0);
    // The mean is 2 and both squared deviations are 1, so dividing by n gives 1; dividing by n - 1
    // would give about 1.414.
    EXPECT_FLOAT_EQ(out, 1.0f);  // population, not sample, deviation
    // A count of zero is no error: the call returns 0 and reports the undefined result as NaN.
    EXPECT_EQ(cal_std(two, 0, &out), 0);
    EXPECT_TRUE(std::isnan(out));
    EXPECT_EQ(cal_std(nullptr, 2, &out), -1);
    EXPECT_EQ(cal_std(two, 2, nullptr), -1);
}

TEST(MatrixMultiplyTranspose, Values) {
    const float a[6] = {1, 2, 3, 4, 5, 6};     // 2 x 3
    const float b[6] = {7, 8, 9, 10, 11, 12};  // 3 x 2
    float p[4] = {-1, -1, -1, -1};
    EXPECT_EQ(kora_matrix_multiply(a, b, p, 2, 3, 2), 0);
    // The first element is 1*7 + 2*9 + 3*11 = 58.
    EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{58, 64, 139, 154}));

    float untouched[4] = {-1, -1, -1, -1};
    // With zero rows the call succeeds and leaves the output alone.
    EXPECT_EQ(kora_matrix_multiply(a, b, untouched, 0, 3, 2), 0);
    EXPECT_EQ(untouched[0], -1.0f);
    EXPECT_EQ(kora_matrix_multiply(nullptr, b, p, 2, 3, 2), -1);
    EXPECT_EQ(kora_matrix_multiply(a, nullptr, p, 2, 3, 2), -1);
    EXPECT_EQ(kora_matrix_multiply(a, b, nullptr, 2, 3, 2), -1);

    const float pairs[10] = {1, 10, 2, 20, 3, 30, 4, 40, 5, 50};  // five (x, y)
    float t[10];
    EXPECT_EQ(kora_matrix_transpose(pairs, t, 5, 2), 0);
    EXPECT_EQ(std::vector<float>(t, t + 10),
              (std::vector<float>{1, 2, 3, 4, 5, 10, 20, 30, 40, 50}));
    float keep[2] = {-1, -1};
    EXPECT_EQ(kora_matrix_transpose(pairs, keep, 5, 0), 0);
    EXPECT_EQ(keep[0], -1.0f);
    EXPECT_EQ(kora_matrix_transpose(nullptr, t, 5, 2), -1);
    EXPECT_EQ(kora_matrix_transpose(pairs, nullptr, 5, 2), -1);
}

TEST(CalSvd, DiagonalKeepsOrderAndFlipsSigns) {
    DMatrix a(1, 2, 1, 2), v(1, 2, 1, 2);
    DVector w(1, 2);
    a[1][1] = 1;
    a[1][2] = 0;
    a[2][1] = 0;
    a[2][2] = 3;
    // The values stay in column order rather than sorted. Both factors come out as minus the
    // identity, and the signs cancel: (-1) * 3 * (-1) = 3.
    ASSERT_EQ(cal_svd(a.m, 2, 2, w.v, v.m), 0);
    EXPECT_FLOAT_EQ(w[1], 1.0f);
    EXPECT_FLOAT_EQ(w[2], 3.0f);
    for (int i = 1; i <= 2; ++i)
        for (int j = 1; j <= 2; ++j) {
            EXPECT_FLOAT_EQ(a[i][j], i == j ? -1.0f : 0.0f) << i << j;
            EXPECT_FLOAT_EQ(v[i][j], i == j ? -1.0f : 0.0f) << i << j;
        }
}

TEST(CalSvd, TwoByTwoSmallerValueFirst) {
    DMatrix a(1, 2, 1, 2), v(1, 2, 1, 2);
    DVector w(1, 2);
    a[1][1] = 1;
    a[1][2] = 2;
    a[2][1] = 3;
    a[2][2] = 4;
    ASSERT_EQ(cal_svd(a.m, 2, 2, w.v, v.m), 0);
    // The two values must multiply to |det| = 2, and their squares must add up to 1 + 4 + 9 + 16 =
    // 30.
    EXPECT_NEAR(w[1], 0.366f, 1e-3f);
    EXPECT_NEAR(w[2], 5.465f, 1e-3f);
}

// A = U diag(w) V^T, U^T U = I and V^T V = I on random matrices of several
// shapes, including wide ones and rank-deficient ones.
TEST(CalSvd, ReconstructsRandomMatrices) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> val(-10.0f, 10.0f);
    const int shapes[][2] = {{2, 2}, {3, 3}, {5, 2}, {2, 5}, {6, 4}, {8, 8}, {4, 7}};
    for (auto [m, n] : shapes)
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> ref(size_t(m) * n);
            for (float &x : ref) x = val(rng);
            if (trial % 5 == 4)  // duplicate a column: rank deficient
                for (int i = 0; i < m; ++i) ref[size_t(i) * n + n - 1] = ref[size_t(i) * n];
            DMatrix a(1, m, 1, n), v(1, n, 1, n);
            DVector w(1, n);
            for (int i = 1; i <= m; ++i)
                for (int j = 1; j <= n; ++j) a[i][j] = ref[size_t(i - 1) * n + j - 1];
            ASSERT_EQ(cal_svd(a.m, m, n, w.v, v.m), 0);
            for (int j = 1; j <= n; ++j) EXPECT_GE(w[j], 0.0f);
            for (int i = 1; i <= m; ++i)
                for (int j = 1; j <= n; ++j) {
                    double s = 0;
                    // v holds V itself, not its transpose, hence v[j][k] for column j of the
                    // result.
                    for (int k = 1; k <= n; ++k) s += double(a[i][k]) * w[k] * v[j][k];
                    EXPECT_NEAR(s, ref[size_t(i - 1) * n + j - 1], 1e-3) << m << "x" << n;
                }
            for (int i = 1; i <= n; ++i)
                for (int j = 1; j <= n; ++j) {
                    double vv = 0;
                    for (int k = 1; k <= n; ++k) vv += double(v[k][i]) * v[k][j];
                    EXPECT_NEAR(vv, i == j ? 1.0 : 0.0, 1e-4);
                    // U can have n orthonormal columns only when m >= n, and a column with a
                    // singular value near zero is not fixed by the input, so those pairs are left
                    // out.
                    if (m >= n && w[i] > 1e-3f && w[j] > 1e-3f) {
                        double uu = 0;
                        for (int k = 1; k <= m; ++k) uu += double(a[k][i]) * a[k][j];
                        EXPECT_NEAR(uu, i == j ? 1.0 : 0.0, 1e-4);
                    }
                }
        }
}

TEST(CalSvd, Failures) {
    MsgCapture cap;
    DMatrix a(1, 2, 1, 2), v(1, 2, 1, 2);
    DVector w(1, 2);
    EXPECT_EQ(cal_svd(nullptr, 2, 2, w.v, v.m), -1);
    EXPECT_EQ(cal_svd(a.m, 2, 2, nullptr, v.m), -1);
    EXPECT_EQ(cal_svd(a.m, 2, 2, w.v, nullptr), -1);
    // One message for each null argument refused above.
    EXPECT_EQ(cap.count("invalid param for cal_svd", 3, "cal_svd"), 3);
    // A work vector over an empty range cannot be made.
    EXPECT_EQ(cal_svd(a.m, 2, 0, w.v, v.m), -1);
    EXPECT_TRUE(cap.has("kora_dvector rv1 failed", 3, "cal_svd"));
}

}  // namespace
