// Small single-precision linear algebra for the face alignment fit.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kora/core/log.h"
#include "kora/geometry/geometry.h"

namespace {

// Element count of the inclusive range lo..hi, or 0 when it is empty or too
// large to allocate with one spare element.
size_t range_len(int lo, int hi) {
    // The subtraction is done in 64 bits because hi - lo can overflow an int, for example when lo
    // is INT_MIN and hi is INT_MAX.
    int64_t n = int64_t(hi) - int64_t(lo) + 1;
    // Halving the limit leaves room for the spare element and keeps the row-pointer array of
    // kora_dmatrix in range too, even with 8-byte pointers.
    if (n < 1 || uint64_t(n) >= SIZE_MAX / sizeof(float) / 2) return 0;
    return size_t(n);
}

// Magnitude of a with the sign of b. A zero b counts as positive, so the result is never 0 merely
// because b is.
inline float sign_of(float a, float b) { return b >= 0.0f ? std::fabs(a) : -std::fabs(a); }

// |x| is negligible beside the matrix norm when adding it changes nothing in
// float; the volatile keeps the sum from being held in a wider register.
inline bool negligible(float x, float anorm) {
    volatile float s = std::fabs(x) + anorm;
    return s == anorm;
}

}  // namespace

extern "C" {

KORA_API float *kora_dvector(int nl, int nh) {
    size_t n = range_len(nl, nh);
    if (n == 0) return nullptr;
    float *block = static_cast<float *>(malloc((n + 1) * sizeof(float)));
    if (!block) return nullptr;
    // One spare float in front, so that v[nl] is the block's second element.
    return block + 1 - nl;
}

KORA_API void free_dvector(float *v, int nl) {
    // Undoes the offset applied at allocation. For the range 1..2 the block holds three floats and
    // v equals block, so v[1] is block[1]. A matrix row start m[nrl] carries the same offset with
    // ncl, so it can be passed here with that index.
    if (v) free(v + nl - 1);
}

KORA_API float **kora_dmatrix(int nrl, int nrh, int ncl, int nch) {
    size_t nrow = range_len(nrl, nrh), ncol = range_len(ncl, nch);
    // Dividing by ncol instead of multiplying keeps the test itself from wrapping, and it
    // guarantees that nrow * ncol + 1 floats fit in size_t.
    if (nrow == 0 || ncol == 0 || nrow > (SIZE_MAX / sizeof(float) - 1) / ncol) return nullptr;
    float **rows = static_cast<float **>(malloc((nrow + 1) * sizeof(float *)));
    if (!rows) return nullptr;
    float *block = static_cast<float *>(malloc((nrow * ncol + 1) * sizeof(float)));
    if (!block) {
        free(rows);
        return nullptr;
    }
    float **m = rows + 1 - nrl;
    m[nrl] = block + 1 - ncl;
    // For a 1..2 by 1..2 matrix the block holds five floats: m[1] is block and m[2] is block + 2,
    // so m[1][1] is block[1] and m[2][2] is block[4].
    for (int i = nrl + 1; i <= nrh; ++i) m[i] = m[i - 1] + ncol;
    return m;
}

KORA_API void free_dmatrix(float **m, int nrl) {
    if (m) free(m + nrl - 1);
}

KORA_API float sqrt_sum_sq(float a, float b) {
    float absa = std::fabs(a), absb = std::fabs(b);
    // Only the ratio of the smaller to the larger magnitude is squared, and it stays within 0..1.
    // For 3 and 4, r = 0.75 and the result is 4 * sqrt(1.5625) = 5.
    if (absa > absb) {
        float r = absb / absa;
        return absa * std::sqrt(1.0f + r * r);
    }
    if (absb == 0.0f) return 0.0f;
    float r = absa / absb;
    return absb * std::sqrt(1.0f + r * r);
}

// Works in three stages that hand over state in shared variables. The reduction leaves the
// diagonal in w, the superdiagonal in rv1 and the reflection vectors in a; these vectors are then
// accumulated into v and a; finally rotations drive rv1 to zero while being applied to both. n
// below 1 also returns -1, since kora_dvector refuses the empty range, and a is still unchanged
// then.
KORA_API int cal_svd(float **a, int m, int n, float *w, float **v) {
    if (!a || !w || !v) {
        KORA_LOGE("invalid param for cal_svd");
        return -1;
    }
    float *rv1 = kora_dvector(1, n);
    if (!rv1) {
        KORA_LOGE("kora_dvector rv1 failed");
        return -1;
    }

    // Householder reduction to upper bidiagonal form.
    float g = 0.0f, scale = 0.0f, anorm = 0.0f;
    int l = 1;
    for (int i = 1; i <= n; ++i) {
        l = i + 1;
        // scale and g still hold the result of the previous pass's row step, so rv1[i] is the
        // element joining columns i - 1 and i. On the first pass both are 0.
        rv1[i] = scale * g;
        g = scale = 0.0f;
        float s = 0.0f;
        if (i <= m) {
            // Scaling by the sum of magnitudes protects the squares from overflow and underflow. A
            // column (3, 4) has scale 7, s = 25/49 and g = -5/7, so w[i] becomes -5; the sign is
            // corrected once the value has converged.
            for (int k = i; k <= m; ++k) scale += std::fabs(a[k][i]);
            if (scale != 0.0f) {
                for (int k = i; k <= m; ++k) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                float f = a[i][i];
                // g takes the sign opposite to f, so f - g adds magnitudes without cancellation,
                // and h comes out negative, never zero, before it is divided by.
                g = -sign_of(std::sqrt(s), f);
                float h = f * g - s;
                a[i][i] = f - g;
                for (int j = l; j <= n; ++j) {
                    s = 0.0f;
                    for (int k = i; k <= m; ++k) s += a[k][i] * a[k][j];
                    f = s / h;
                    for (int k = i; k <= m; ++k) a[k][j] += f * a[k][i];
                }
                for (int k = i; k <= m; ++k) a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        g = s = scale = 0.0f;
        if (i <= m && i != n) {
            for (int k = l; k <= n; ++k) scale += std::fabs(a[i][k]);
            if (scale != 0.0f) {
                for (int k = l; k <= n; ++k) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                float f = a[i][l];
                g = -sign_of(std::sqrt(s), f);
                float h = f * g - s;
                a[i][l] = f - g;
                // rv1[l..n] serves as scratch here; each of these entries is overwritten with its
                // real value at the start of its own pass.
                for (int k = l; k <= n; ++k) rv1[k] = a[i][k] / h;
                for (int j = l; j <= m; ++j) {
                    s = 0.0f;
                    for (int k = l; k <= n; ++k) s += a[j][k] * a[i][k];
                    for (int k = l; k <= n; ++k) a[j][k] += s * rv1[k];
                }
                for (int k = l; k <= n; ++k) a[i][k] *= scale;
            }
        }
        // anorm ends as the largest such sum and is the yardstick for every negligible() test
        // below.
        float t = std::fabs(w[i]) + std::fabs(rv1[i]);
        if (t > anorm) anorm = t;
    }

    // Right-hand transformations, growing V from its bottom-right corner.
    for (int i = n; i >= 1; --i) {
        // l and g come from the previous pass: l is i + 1 and g is rv1[i + 1]. A zero g means row
        // i needs no reflection, so only the identity row and column are written.
        if (i < n) {
            if (g != 0.0f) {
                // Two divisions rather than one product: avoids underflow.
                for (int j = l; j <= n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
                for (int j = l; j <= n; ++j) {
                    float s = 0.0f;
                    for (int k = l; k <= n; ++k) s += a[i][k] * v[k][j];
                    for (int k = l; k <= n; ++k) v[k][j] += s * v[k][i];
                }
            }
            for (int j = l; j <= n; ++j) v[i][j] = v[j][i] = 0.0f;
        }
        v[i][i] = 1.0f;
        g = rv1[i];
        l = i;
    }

    // Left-hand transformations, turning a into U in place.
    for (int i = m < n ? m : n; i >= 1; --i) {
        l = i + 1;
        g = w[i];
        for (int j = l; j <= n; ++j) a[i][j] = 0.0f;
        // A zero diagonal element cannot be inverted. Its column is cleared instead, and the 1
        // added below turns it into a unit vector.
        if (g != 0.0f) {
            g = 1.0f / g;
            for (int j = l; j <= n; ++j) {
                float s = 0.0f;
                for (int k = l; k <= m; ++k) s += a[k][i] * a[k][j];
                float f = (s / a[i][i]) * g;
                for (int k = i; k <= m; ++k) a[k][j] += f * a[k][i];
            }
            for (int j = i; j <= m; ++j) a[j][i] *= g;
        } else {
            for (int j = i; j <= m; ++j) a[j][i] = 0.0f;
        }
        a[i][i] += 1.0f;
    }

    // Diagonalisation of the bidiagonal form by implicit-shift QR sweeps.
    for (int k = n; k >= 1; --k) {
        for (int its = 1; its <= 30; ++its) {
            bool cancel = true;
            int nm = 0;
            // Looks upward for the start of the block ending at k. A negligible rv1[l] splits the
            // matrix there; a negligible w[l - 1] also allows a split, but rv1[l] must first be
            // rotated away.
            for (l = k; l >= 1; --l) {
                nm = l - 1;
                // rv1[1] is always 0, so the scan stops at l = 1 before it
                // would read w[0].
                if (negligible(rv1[l], anorm)) {
                    cancel = false;
                    break;
                }
                if (negligible(w[nm], anorm)) break;
            }
            if (cancel) {
                // With c = 0 and s = 1 the first pass moves rv1[l] into f and clears it. Each
                // rotation then pushes the remainder further along the row, mixing columns nm and
                // i of U; V is not involved.
                float c = 0.0f, s = 1.0f;
                for (int i = l; i <= k; ++i) {
                    float f = s * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (negligible(f, anorm)) break;
                    g = w[i];
                    float h = sqrt_sum_sq(f, g);
                    w[i] = h;
                    h = 1.0f / h;
                    c = g * h;
                    s = -f * h;
                    for (int j = 1; j <= m; ++j) {
                        float y = a[j][nm], z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            float z = w[k];
            // The block has shrunk to one element, so w[k] is final. Negating column k of V along
            // with it leaves the product U * diag(w) * V^T unchanged.
            if (l == k) {
                if (z < 0.0f) {
                    w[k] = -z;
                    for (int j = 1; j <= n; ++j) v[j][k] = -v[j][k];
                }
                break;
            }
            // The last sweep still runs after the warning; then the loop moves on to the next k
            // with whatever values it has.
            if (its == 30) KORA_LOGW("no convergence in 30 cal_svd iterations");
            float x = w[l];
            nm = k - 1;
            float y = w[nm];
            g = rv1[nm];
            float h = rv1[k];
            // The shift is derived from the trailing 2 x 2 part of the block, built from w[k - 1],
            // w[k], rv1[k - 1] and rv1[k].
            float f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0f * h * y);
            g = sqrt_sum_sq(f, 1.0f);
            f = ((x - z) * (x + z) + h * ((y / (f + sign_of(g, f))) - h)) / x;
            float c = 1.0f, s = 1.0f;
            // Each step applies two rotations to columns j and j + 1: the first goes into V and
            // the second into U, moving the unwanted off-diagonal element down until it leaves the
            // block.
            for (int j = l; j <= nm; ++j) {
                int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = sqrt_sum_sq(f, h);
                rv1[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 1; jj <= n; ++jj) {
                    float xv = v[jj][j], zv = v[jj][i];
                    v[jj][j] = xv * c + zv * s;
                    v[jj][i] = zv * c - xv * s;
                }
                z = sqrt_sum_sq(f, h);
                w[j] = z;
                // When z is 0, f and h are both 0 and any rotation will do, so c and s keep their
                // values from the first rotation.
                if (z != 0.0f) {
                    z = 1.0f / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 1; jj <= m; ++jj) {
                    float ya = a[jj][j], za = a[jj][i];
                    a[jj][j] = ya * c + za * s;
                    a[jj][i] = za * c - ya * s;
                }
            }
            // The first step stored a value in rv1[l], which must be 0 for the block to stay
            // separate from the columns before it.
            rv1[l] = 0.0f;
            rv1[k] = f;
            w[k] = x;
        }
    }

    free_dvector(rv1, 1);
    return 0;
}

KORA_API int cal_std(const float *values, int count, float *out) {
    if (!values || !out) return -1;
    // Two passes, mean first. For 1 and 3 the mean is 2, the squares sum to 2, and the result is
    // sqrt(2 / 2) = 1.
    float sum = 0.0f;
    for (int i = 0; i < count; ++i) sum += values[i];
    float mean = sum / float(count);
    float sq = 0.0f;
    for (int i = 0; i < count; ++i) {
        float d = values[i] - mean;
        sq += d * d;
    }
    *out = std::sqrt(sq / float(count));
    return 0;
}

KORA_API int kora_matrix_multiply(const float *a, const float *b, float *p, int m, int n, int q) {
    if (!a || !b || !p) return -1;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < q; ++j) {
            // The sum is built up directly in the output, which is why p may not overlap the
            // inputs. With n <= 0 the elements are left at 0.
            float *dst = &p[i * q + j];
            *dst = 0.0f;
            for (int k = 0; k < n; ++k) *dst += a[i * n + k] * b[k * q + j];
        }
    return 0;
}

KORA_API int kora_matrix_transpose(const float *src, float *dst, int rows, int cols) {
    if (!src || !dst) return -1;
    // With rows = 5 and cols = 2, as for five x, y pairs, src[7] (k = 3, i = 1) lands in dst[8],
    // so all x come first and then all y.
    for (int i = 0; i < cols; ++i)
        for (int k = 0; k < rows; ++k) dst[i * rows + k] = src[k * cols + i];
    return 0;
}

}  // extern "C"
