// Normalised polygon and region geometry.
#include "devutil/schedule/region.h"

#include <stdint.h>
#include <stdio.h>

#include <initializer_list>

#include "devutil/schedule/schedule.h"

namespace {

// Maps rectangles and point lists on a 0..10000 grid through quarter turns, half turns and
// mirrorings, and compares or tests polygons by bounding box and strict convexity. A rotation type
// and its inverse flag are first reduced to a Turn, which the rectangle and point functions then
// apply with their own formulas. Both compute in 64 bits and write back after the results are
// known to fit an int, so a refused call leaves the caller's values alone. Flips work directly on
// the 16-bit values instead.
enum class Turn { kNone, kClockwise, kCounterClockwise, kHalf };

// The inverse of a half turn is the same half turn, so inverse matters for the quarter turns
// alone. An unknown type becomes kNone, which callers treat as a successful turn that changes
// nothing.
Turn turn_of(int type, int inverse) {
    switch (type) {
    case REGION_ROTATE_CW: return inverse ? Turn::kCounterClockwise : Turn::kClockwise;
    case REGION_ROTATE_CCW: return inverse ? Turn::kClockwise : Turn::kCounterClockwise;
    case REGION_ROTATE_180: return Turn::kHalf;
    default: return Turn::kNone;
    }
}

// Coordinates come from callers as any int: turns are computed in 64 bits
// and refused when the result does not fit an int.
bool fits_int(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Turns point (X, Y) into (*x, *y); false, with nothing written, when the
// result does not fit.
bool turn_point(Turn t, int64_t X, int64_t Y, int *x, int *y) {
    int64_t tx = X, ty = Y;
    switch (t) {
    // The two quarter turns undo each other: clockwise takes (2000, 1000) to (9000, 2000), and
    // counter-clockwise takes that back to (2000, 1000).
    case Turn::kClockwise: tx = REGION_COORD_MAX - Y, ty = X; break;
    case Turn::kCounterClockwise: tx = Y, ty = REGION_COORD_MAX - X; break;
    case Turn::kHalf: tx = REGION_COORD_MAX - X, ty = REGION_COORD_MAX - Y; break;
    case Turn::kNone: break;
    }
    if (!fits_int(tx) || !fits_int(ty)) return false;
    *x = static_cast<int>(tx), *y = static_cast<int>(ty);
    return true;
}

// Values above 10000 wrap: 10001 becomes 65535, and a second flip gives 10001 again.
void region_flip_convert(int flip, uint16_t &x, uint16_t &y) {
    if (flip == REGION_FLIP_LEFT_RIGHT || flip == REGION_FLIP_BOTH)
        x = static_cast<uint16_t>(REGION_COORD_MAX - x);
    if (flip == REGION_FLIP_TOP_BOTTOM || flip == REGION_FLIP_BOTH)
        y = static_cast<uint16_t>(REGION_COORD_MAX - y);
}

struct Bounds {
    uint16_t min_x, max_x, min_y, max_y;
    bool operator==(const Bounds &o) const {
        return min_x == o.min_x && max_x == o.max_x && min_y == o.min_y && max_y == o.max_y;
    }
};

// Smallest and largest x and y of n points; the order of the points does not matter.
Bounds bounds_of(unsigned n, const uint16_t *xs, const uint16_t *ys) {
    if (n == 0) return {0, 0, 0, 0};
    // The first point seeds all four limits, so the loop starts at 1 and needs no sentinel values.
    Bounds b{xs[0], xs[0], ys[0], ys[0]};
    for (unsigned i = 1; i < n; ++i) {
        if (xs[i] < b.min_x) b.min_x = xs[i];
        if (xs[i] > b.max_x) b.max_x = xs[i];
        if (ys[i] < b.min_y) b.min_y = ys[i];
        if (ys[i] > b.max_y) b.max_y = ys[i];
    }
    return b;
}

int sgn(int64_t v) { return (v > 0) - (v < 0); }
uint64_t magnitude(int64_t v) {
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Sign of a * b - c * d for |a|, |b|, |c|, |d| below 2^32.  The products can
// pass 2^63, so each is taken as a sign and a 64-bit magnitude and the two
// are compared exactly.
int cross_sign(int64_t a, int64_t b, int64_t c, int64_t d) {
    const int s1 = sgn(a) * sgn(b), s2 = sgn(c) * sgn(d);
    // Different signs settle the order without looking at the magnitudes.
    if (s1 != s2) return s1 > s2 ? 1 : -1;
    if (s1 == 0) return 0;
    // Factors below 2^32 give products below 2^64, so neither multiplication wraps.
    const uint64_t m1 = magnitude(a) * magnitude(b), m2 = magnitude(c) * magnitude(d);
    // Between two negative products the larger magnitude is the smaller value, so s1 reverses the
    // result: -6 against -4 gives -1.
    return s1 * ((m1 > m2) - (m1 < m2));
}

}  // namespace

extern "C" {

int is_valid_quadrangle(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4) {
    for (int v : {x1, y1, x2, y2, x3, y3, x4, y4})
        if (!integer_in_range(v, 0, REGION_COORD_MAX)) return 0;
    return 1;
}

int rotate_xy_width_height(int type, int *x, int *y, int *w, int *h, int inverse) {
    if (!x || !y || !w || !h) {
        printf("%s: x or y or width or height is NULL\n", __func__);
        return -1;
    }
    const int64_t X = *x, Y = *y, W = *w, H = *h;
    int64_t tx = X, ty = Y, tw = W, th = H;
    switch (turn_of(type, inverse)) {
    // A rectangle is named by its top-left corner, and after a turn another corner takes that
    // place: the old bottom-left for clockwise, top-right for counter-clockwise, bottom-right for
    // a half turn. Clockwise, (1000, 2000) sized 3000 x 500 becomes (7500, 1000) sized 500 x 3000.
    case Turn::kClockwise: tx = REGION_COORD_MAX - H - Y, ty = X, tw = H, th = W; break;
    case Turn::kCounterClockwise: tx = Y, ty = REGION_COORD_MAX - X - W, tw = H, th = W; break;
    case Turn::kHalf: tx = REGION_COORD_MAX - X - W, ty = REGION_COORD_MAX - Y - H; break;
    case Turn::kNone: break;
    }
    // Width and height are at most swapped, so they still fit and need no check.
    if (!fits_int(tx) || !fits_int(ty)) {
        printf("%s: coordinates out of range\n", __func__);
        return -1;
    }
    *x = static_cast<int>(tx), *y = static_cast<int>(ty), *w = static_cast<int>(tw),
    *h = static_cast<int>(th);
    return 0;
}

int rotate_points(int type, int *xs, int *ys, int capacity, int n, int inverse) {
    if (!xs || !ys || capacity <= 0 || n < 1 || n > REGION_MAX_POINTS) {
        printf("%s: x or y is NULL\n", __func__);
        return -1;
    }
    if (capacity < n) {
        printf("%s: the points size is too small!", __func__);
        return -1;
    }
    // Results are collected here first, so a point refused halfway through does not leave the
    // lists partly turned. The limit on n keeps the loop inside these arrays.
    int tx[REGION_MAX_POINTS], ty[REGION_MAX_POINTS];
    const Turn t = turn_of(type, inverse);
    for (int i = 0; i < n; ++i) {
        if (!turn_point(t, xs[i], ys[i], &tx[i], &ty[i])) {
            printf("%s: coordinates out of range\n", __func__);
            return -1;
        }
    }
    for (int i = 0; i < n; ++i) xs[i] = tx[i], ys[i] = ty[i];
    return 0;
}

int check_polygon_sync(unsigned n, const uint16_t *px, const uint16_t *py, const uint16_t rx[4],
                       const uint16_t ry[4]) {
    if (!px || !py || !rx || !ry) {
        printf("%s: polygon or region coor is NULL\n", __func__);
        return -1;
    }
    // Equal boxes are enough: the polygon may have another shape or number of points than the
    // region.
    return bounds_of(n, px, py) == bounds_of(4, rx, ry) ? 0 : -1;
}

int polygon_region_flip_convert(unsigned n, uint16_t *xs, uint16_t *ys, int flip1, int flip2) {
    if (!xs || !ys) {
        printf("%s:param is null", __func__);
        return -1;
    }
    if (n > REGION_MAX_POINTS) {
        printf("%s:points num[%d] is exceed max", __func__, static_cast<int>(n));
        return -1;
    }
    // Flips combine: two equal ones cancel, and left-right followed by both leaves just
    // top-bottom.
    for (unsigned i = 0; i < n; ++i) {
        region_flip_convert(flip1, xs[i], ys[i]);
        region_flip_convert(flip2, xs[i], ys[i]);
    }
    return 0;
}

int is_convex(const int xs[4], const int ys[4]) {
    if (!xs || !ys) {
        printf("%s: polygon coor is NULL\n", __func__);
        return -1;
    }
    // The turn at P[i+1] on the way from P[i] to P[i+2], by its exact sign:
    // differences of ints need 33 bits and their products 65.
    int positive = 0, negative = 0;
    for (int i = 0; i < 4; ++i) {
        const int a = i, b = (i + 1) % 4, c = (i + 2) % 4;
        // For the square (0,0), (10,0), (10,10), (0,10) the first turn is 10 * 10 - 10 * 0, which
        // is positive, as are the other three.
        const int t = cross_sign(int64_t(xs[b]) - xs[a], int64_t(ys[c]) - ys[a],
                                 int64_t(xs[c]) - xs[a], int64_t(ys[b]) - ys[a]);
        positive += t > 0;
        negative += t < 0;
    }
    // A straight corner counts in neither total, so it fails both tests, as do mixed signs.
    return positive == 4 || negative == 4 ? 0 : -1;
}

}  // extern "C"
