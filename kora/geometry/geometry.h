/* Matrices, SVD, face alignment and head pose.
 *
 * Two styles of matrix live here and are kept apart: one-based matrices and
 * vectors with caller-chosen index ranges (kora_dmatrix, kora_dvector), used
 * by cal_svd, and plain zero-based row-major float arrays, used by
 * kora_matrix_multiply, kora_matrix_transpose and cal_std.  All arithmetic
 * is single precision.  Apart from the head pose model, nothing here keeps
 * state or takes a lock, so every function may run on any thread. */
#ifndef KORA_GEOMETRY_GEOMETRY_H
#define KORA_GEOMETRY_GEOMETRY_H

#include "kora/core/records.h"

KORA_EXTERN_C_BEGIN

/* ---- One-based matrices and vectors ------------------------------------ */

/* A float vector valid at v[nl] .. v[nh], carved from one malloc'd block of
 * nh - nl + 2 floats (v[nl] is the block's second element).  Null when the
 * range is empty or the allocation fails.  Release with free_dvector(v, nl). */
KORA_API float *kora_dvector(int nl, int nh);

/* A matrix valid at m[i][j] for nrl <= i <= nrh, ncl <= j <= nch, made of two
 * allocations: the row-pointer array and one element block in which the
 * rows follow each other (m[i + 1] == m[i] + ncol).  The elements are not
 * zeroed.  Null when a range is empty or an allocation fails (nothing is
 * then left allocated).  The owner releases the element block with
 * free_dvector(m[nrl], ncl) first, then the row pointers with
 * free_dmatrix(m, nrl). */
KORA_API float **kora_dmatrix(int nrl, int nrh, int ncl, int nch);

/* Releases a vector from kora_dvector, or a matrix's element block when
 * given (m[nrl], ncl).  Null is ignored. */
KORA_API void free_dvector(float *v, int nl);

/* Releases only the row-pointer array of a matrix from kora_dmatrix.  Null
 * is ignored. */
KORA_API void free_dmatrix(float **m, int nrl);

/* sqrt(a * a + b * b) without overflow or underflow in the squares. */
KORA_API float sqrt_sum_sq(float a, float b);

/* Singular value decomposition A = U * diag(w) * V^T (Golub-Reinsch) of the
 * m x n matrix a[1..m][1..n], which is overwritten with U.  w[1..n] receives
 * the singular values (non-negative, not sorted) and v[1..n][1..n] the
 * matrix V itself, not its transpose: column j of U and of V belong to w[j].
 * The sizes are not validated; m and n must describe the matrices passed.
 * Non-convergence after 30 iterations is logged as a warning, not reported.
 * Returns 0, or -1 for a null argument or when the work vector cannot be
 * allocated. */
KORA_API int cal_svd(float **a, int m, int n, float *w, float **v);

/* ---- Zero-based row-major arrays --------------------------------------- */

/* Population standard deviation of count values into *out.  A count of 0
 * gives not-a-number (0 / 0), not an error.  Returns 0, or -1 when values or
 * out is null. */
KORA_API int cal_std(const float *values, int count, float *out);

/* P (m x q) = A (m x n) * B (n x q), all row-major.  P must not share storage with A or B.
 * m <= 0 writes nothing.  Returns 0, or -1 when an array is null. */
KORA_API int kora_matrix_multiply(const float *a, const float *b, float *p, int m, int n, int q);

/* dst (cols x rows) = transpose of src (rows x cols).  dst must not share
 * storage with src.  cols <= 0 writes nothing.  Returns 0, or -1 when an
 * array is null. */
KORA_API int kora_matrix_transpose(const float *src, float *dst, int rows, int cols);

/* ---- Face alignment ---------------------------------------------------- */

/* The alignment template: where the five landmarks (left eye, right eye,
 * nose tip, left and right mouth corner, as seen in the image) land in an
 * aligned face, as {x, y} fractions of the output width and height.  The
 * face landmark and recognition tasks read it at every alignment, so a host
 * may overwrite it, while no task runs, to change their template. */
KORA_API extern float g_dst_flm_norm[5][2];

/* Cuts an upright, normalised face out of the NV12 frame `src` into the NV12
 * image `dst` (whose buffer the caller allocated for its width and height;
 * it is filled completely).  The similarity transform (uniform scale,
 * rotation, shift) that maps the template points `dst_points` (pixels of
 * dst) onto the face's landmarks `src_points` (pixels of src) is fitted by
 * least squares; the frame is then resampled bilinearly through it, with
 * black outside the frame.  Rotations beyond 90 degrees are not recovered:
 * a face turned by t, 90 < |t| < 180, comes out turned by
 * sign(t) * (180 - |t|); straighten such frames by quarter turns first.
 * Returns 0, or -1 for a null argument, point sets whose five points all
 * coincide, an allocation failure or a failed warp.  dst is untouched on
 * every failure before the warp. */
KORA_API int fcr_face_correction(const KORA_IMAGE *src, KORA_IMAGE *dst,
                                 const KORA_POINT_U16 *src_points,
                                 const KORA_POINT_U16 *dst_points);

/* ---- Head pose --------------------------------------------------------- */

/* Builds the shared head pose model once.  Returns 0 (also when it exists
 * already, with an info message), or -1 when the allocation fails.  The
 * model is a process global without a lock: call from the worker thread. */
KORA_API int hp_init(void);

/* Releases the model for every user at once (there is no use count).
 * Returns 0. */
KORA_API int hp_free(void);

/* Head orientation from five landmarks (pixels, landmark order) by one
 * scaled-orthographic pose step against the model.  angles[0] = pitch + 90
 * (90 for a frontal face), angles[1] = yaw, angles[2] = roll, in degrees;
 * written on success only.  img_width must be non-zero.  Degenerate
 * landmarks give not-a-number angles without an error.  Returns 0, or -1
 * for a null argument, a missing model or img_width 0.  Not re-entrant: the
 * model holds the estimate's work area. */
KORA_API int hp_estimate_head_pose(const KORA_POINT_U16 *points, uint16_t img_width, float *angles);

KORA_EXTERN_C_END

#endif
