// Region geometry in normalised 0..10000 coordinates.
#include <stdint.h>

#include <climits>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devutil/schedule/region.h"

namespace {

// Checks rotation, mirroring, bounding-box and convexity helpers, which take coordinates as plain
// ints or 16-bit values. The rotation and flip functions rewrite their arguments in place, so the
// tests work on copies and compare them with the originals. Rect gathers the four values of a
// rectangle so that results can be compared and printed as one. Refused calls return -1 and many
// also print a message, which stdout_of captures for an exact match. The last test goes far
// outside 0..10000 to pin down what happens at the limits of int.
struct Rect {
    int x, y, w, h;
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// gtest finds this operator when a comparison fails; without it a Rect would be shown as raw
// bytes.
std::ostream &operator<<(std::ostream &os, const Rect &r) {
    return os << '(' << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ')';
}

// Works on its by-value copy, so the caller's rectangle is untouched and calls can be nested to
// chain turns.
Rect rotated(Rect r, int type, int inverse) {
    EXPECT_EQ(rotate_xy_width_height(type, &r.x, &r.y, &r.w, &r.h, inverse), 0);
    return r;
}

// gtest allows one stdout capture at a time, so f must not call stdout_of itself. A failing EXPECT
// inside f reports to stdout as well, so its text lands in the returned string.
template <typename F>
std::string stdout_of(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

TEST(Region, ValidQuadrangle) {
    EXPECT_EQ(is_valid_quadrangle(0, 0, 10000, 0, 10000, 10000, 0, 10000), 1);
    // The two nearest values outside the range are put into each of the eight positions in turn,
    // so a check missing for one argument shows up by its index.
    for (int bad : {-1, 10001}) {
        for (int i = 0; i < 8; ++i) {
            int v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            v[i] = bad;
            EXPECT_EQ(is_valid_quadrangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]), 0) << i;
        }
    }
}

TEST(Region, RotateRectangle) {
    const Rect r{1000, 2000, 3000, 4000};
    // Type 0 swaps width and height; the new x is 10000 - 2000 - 4000 = 4000 and the new y is the
    // old x, 1000.
    EXPECT_EQ(rotated(r, 0, 0), (Rect{4000, 1000, 4000, 3000}));
    EXPECT_EQ(rotated(rotated(r, 0, 0), 0, 1), r);
    // Type 1 turns the other way: x becomes the old y, 2000, and y becomes 10000 - 1000 - 3000 =
    // 6000. The inverse flag exchanges types 0 and 1.
    EXPECT_EQ(rotated(r, 1, 0), (Rect{2000, 6000, 4000, 3000}));
    EXPECT_EQ(rotated(r, 1, 1), rotated(r, 0, 0));
    EXPECT_EQ(rotated(rotated(r, 1, 0), 1, 1), r);
    // A half turn keeps the size, and inverse makes no difference: x is 10000 - 1000 - 3000 = 6000
    // and y is 10000 - 2000 - 4000 = 4000.
    EXPECT_EQ(rotated(r, 2, 0), (Rect{6000, 4000, 3000, 4000}));
    EXPECT_EQ(rotated(r, 2, 1), rotated(r, 2, 0));
    EXPECT_EQ(rotated(rotated(r, 2, 0), 2, 0), r);
    EXPECT_EQ(rotated(rotated(rotated(rotated(r, 0, 0), 0, 0), 0, 0), 0, 0), r);
    // An unknown type counts as no rotation and still returns 0.
    EXPECT_EQ(rotated(r, 3, 0), r);
    EXPECT_EQ(rotated(r, -1, 1), r);

    int x = 0, y = 0, w = 0;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(rotate_xy_width_height(0, &x, &y, &w, nullptr, 0), -1); }),
              "rotate_xy_width_height: x or y or width or height is NULL\n");
}

// The corners of a turned rectangle are the turned corners of the rectangle.
TEST(Region, PointsTurnWithTheRectangles) {
    const Rect r{1000, 2000, 3000, 4000};
    for (int type : {0, 1, 2, 3})
        for (int inverse : {0, 1}) {
            int xs[4] = {r.x, r.x + r.w, r.x + r.w, r.x}, ys[4] = {r.y, r.y, r.y + r.h, r.y + r.h};
            ASSERT_EQ(rotate_points(type, xs, ys, 4, 4, inverse), 0);
            Rect t = rotated(r, type, inverse);
            // The bounds start at opposite ends of the coordinate range, so the first corner
            // replaces them.
            int min_x = 10000, min_y = 10000, max_x = 0, max_y = 0;
            for (int i = 0; i < 4; ++i) {
                min_x = std::min(min_x, xs[i]), max_x = std::max(max_x, xs[i]);
                min_y = std::min(min_y, ys[i]), max_y = std::max(max_y, ys[i]);
            }
            // Compares bounding boxes because a turn changes which corner comes first: with type
            // 0, (1000, 2000) goes to (8000, 1000), the top right corner of the new rectangle.
            EXPECT_EQ((Rect{min_x, min_y, max_x - min_x, max_y - min_y}), t)
                << type << ' ' << inverse;
        }
}

TEST(Region, RotatePoints) {
    int xs[5] = {100, 2000, 9000, 1, 77}, ys[5] = {200, 3000, 10000, 2, 88};
    // The arrays hold 5 entries but only 3 are to be turned, so the last two must keep their
    // values. Type 0 maps (x, y) to (10000 - y, x): (100, 200) becomes (9800, 100).
    ASSERT_EQ(rotate_points(0, xs, ys, 5, 3, 0), 0);
    EXPECT_EQ(std::vector<int>(xs, xs + 5), (std::vector<int>{9800, 7000, 0, 1, 77}));
    EXPECT_EQ(std::vector<int>(ys, ys + 5), (std::vector<int>{100, 2000, 9000, 2, 88}));
    ASSERT_EQ(rotate_points(1, xs, ys, 5, 3, 0), 0);  // counter-clockwise undoes it
    EXPECT_EQ(std::vector<int>(xs, xs + 3), (std::vector<int>{100, 2000, 9000}));
    EXPECT_EQ(std::vector<int>(ys, ys + 3), (std::vector<int>{200, 3000, 10000}));
    ASSERT_EQ(rotate_points(2, xs, ys, 5, 1, 0), 0);
    EXPECT_EQ(xs[0], 9900);
    EXPECT_EQ(ys[0], 9800);
    ASSERT_EQ(rotate_points(7, xs, ys, 5, 5, 0), 0);
    EXPECT_EQ(xs[0], 9900);

    // The arrays are one longer than the 16 points allowed per call. Counts of 17 and 0 and an
    // array size of 0 share the message for null pointers; a count above the array size has its
    // own. The final call shows that the limit applies to the count, not to the array size.
    int big[17] = {}, big_y[17] = {};
    const std::string null_msg = "rotate_points: x or y is NULL\n";
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(rotate_points(0, big, big_y, 17, 17, 0), -1); }), null_msg);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(rotate_points(0, big, big_y, 17, 0, 0), -1); }), null_msg);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(rotate_points(0, nullptr, big_y, 17, 1, 0), -1); }),
              null_msg);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(rotate_points(0, big, big_y, 0, 1, 0), -1); }), null_msg);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(rotate_points(0, big, big_y, 4, 5, 0), -1); }),
              "rotate_points: the points size is too small!");
    EXPECT_EQ(rotate_points(0, big, big_y, 17, 16, 0), 0);
}

TEST(Region, PolygonSync) {
    const uint16_t rx[4] = {1000, 5000, 5000, 1000}, ry[4] = {2000, 2000, 6000, 6000};
    uint16_t px[6] = {1000, 3000, 5000, 4000, 2000, 1500},
             py[6] = {4000, 2000, 3000, 6000, 5000, 3000};
    // The polygon must span exactly the region: x from 1000 to 5000 and y from 2000 to 6000. Its
    // corners need not coincide with those of the region.
    EXPECT_EQ(check_polygon_sync(6, px, py, rx, ry), 0);
    px[2] = 4999;  // no longer reaches the right side
    EXPECT_EQ(check_polygon_sync(6, px, py, rx, ry), -1);
    // Restores the right side first, so the one remaining mismatch is a point that sticks out
    // above the region.
    px[2] = 5000, py[1] = 1999;
    EXPECT_EQ(check_polygon_sync(6, px, py, rx, ry), -1);
    const uint16_t zero[4] = {0, 0, 0, 0};
    // With no points the polygon has no extent, and it agrees with a region of zeros but not with
    // a real one.
    EXPECT_EQ(check_polygon_sync(0, px, py, zero, zero), 0);
    EXPECT_EQ(check_polygon_sync(0, px, py, rx, ry), -1);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(check_polygon_sync(6, px, nullptr, rx, ry), -1); }),
              "check_polygon_sync: polygon or region coor is NULL\n");
}

TEST(Region, FlipConvert) {
    const std::vector<uint16_t> x0 = {0, 2500, 10000}, y0 = {100, 5000, 9000};
    // Flip 1 mirrors x, 2 mirrors y and 3 both, each as 10000 - v, so 2500 becomes 7500. The two
    // flips combine: 1 with 2 mirrors both axes, while two equal flips cancel. The values 0, 4 and
    // -1 change nothing.
    struct Case {
        int flip1, flip2;
        std::vector<uint16_t> x, y;
    } cases[] = {
        {1, 1, x0, y0},
        {1, 0, {10000, 7500, 0}, y0},
        {2, 4, x0, {9900, 5000, 1000}},
        {1, 2, {10000, 7500, 0}, {9900, 5000, 1000}},
        {3, 0, {10000, 7500, 0}, {9900, 5000, 1000}},
        {3, 3, x0, y0},
        {0, -1, x0, y0},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> x = x0, y = y0;
        ASSERT_EQ(polygon_region_flip_convert(3, x.data(), y.data(), c.flip1, c.flip2), 0);
        EXPECT_EQ(x, c.x) << c.flip1 << ' ' << c.flip2;
        EXPECT_EQ(y, c.y) << c.flip1 << ' ' << c.flip2;
    }
    uint16_t x[17] = {12000}, y[17] = {7};
    ASSERT_EQ(polygon_region_flip_convert(1, x, y, 1, 0), 0);
    // -2000 wraps to 65536 - 2000 = 63536; coordinates above 10000 are neither refused nor
    // clamped.
    EXPECT_EQ(x[0], static_cast<uint16_t>(10000 - 12000));  // 16-bit arithmetic
    ASSERT_EQ(polygon_region_flip_convert(0, x, y, 3, 3), 0);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(polygon_region_flip_convert(17, x, y, 1, 0), -1); }),
              "polygon_region_flip_convert:points num[17] is exceed max");
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(polygon_region_flip_convert(1, x, nullptr, 1, 0), -1); }),
              "polygon_region_flip_convert:param is null");
    // y has kept its value throughout: flip 1 touches x only, a count of 0 covers no points, and
    // the other two calls were refused.
    EXPECT_EQ(y[0], 7);
}

TEST(Region, Convexity) {
    // 0 means convex: the outline must turn the same way at all four corners, in either winding,
    // and a corner with no turn fails. With sides of 200000 a product reaches 40000000000, far
    // past the 32-bit maximum of 2147483647.
    struct Case {
        std::vector<int> xs, ys;
        int want;
    } cases[] = {
        {{0, 100, 100, 0}, {0, 0, 100, 100}, 0},              // square
        {{0, 0, 100, 100}, {0, 100, 100, 0}, 0},              // the other winding
        {{0, 100, 100, 0}, {0, 100, 0, 100}, -1},             // bow-tie
        {{0, 50, 100, 0}, {0, 0, 0, 100}, -1},                // three collinear corners
        {{0, 100, 30, 0}, {0, 0, 30, 100}, -1},               // concave corner
        {{0, 100, 100, 100}, {0, 0, 0, 100}, -1},             // a repeated corner
        {{0, 200000, 200000, 0}, {0, 0, 200000, 200000}, 0},  // products beyond 32 bits
        {{0, 200000, 0, 200000}, {0, 200000, 200000, 0}, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(is_convex(c.xs.data(), c.ys.data()), c.want);
    const int sq[4] = {0, 1, 1, 0};
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(is_convex(sq, nullptr), -1); }),
              "is_convex: polygon coor is NULL\n");
}

}  // namespace

namespace {

// Coordinates from a caller are any int: turns whose result does not fit an
// int are refused with the data untouched, and convexity keeps its sign.
TEST(Region, ExtremeCoordinates) {
    const int lo = INT32_MIN, hi = INT32_MAX;
    // A side can be hi - lo = 4294967295 long, and the product of two such sides is about 1.8e19,
    // beyond the signed 64-bit limit of about 9.2e18. The sign of the turn must be right even
    // then.
    struct Quad {
        std::vector<int> xs, ys;
        int want;
    } quads[] = {
        {{lo, hi, hi, lo}, {lo, lo, hi, hi}, 0},   // the whole int plane
        {{hi, lo, lo, hi}, {lo, lo, hi, hi}, 0},   // the other winding
        {{lo, hi, lo, hi}, {lo, hi, hi, lo}, -1},  // bow-tie
        {{lo, 0, hi, 0}, {lo, 0, hi, hi}, -1},     // three collinear corners
        {{lo, hi, hi - 1, lo}, {lo, lo + 1, hi, hi}, 0}, {{0, hi, hi, 1}, {0, 1, hi, hi}, 0},
        {{0, hi, 1, hi - 1}, {0, hi, 0, hi}, -1},  // self-crossing, nearly collinear sides
    };
    for (const auto &q : quads) EXPECT_EQ(is_convex(q.xs.data(), q.ys.data()), q.want);

    const std::string range_msg = "rotate_points: coordinates out of range\n";
    // 10000 - lo is 2147493648, just too big for an int, while 10000 - (lo + 10001) is exactly hi
    // and fits. In the first row only the second point overflows, so the range must be checked for
    // both points before either is written.
    struct Points {
        int type, inverse;
        std::vector<int> xs, ys;
        bool fits;
    } points[] = {
        {0, 0, {5, 0}, {0, lo}, false},  // 10000 - y
        {1, 0, {lo, 0}, {0, 0}, false},  // 10000 - x
        {2, 0, {0, 0}, {0, lo}, false},
        {0, 1, {lo, 0}, {0, 0}, false},  // type 0 with inverse is type 1
        {0, 0, {7, 7}, {lo + 10001, hi}, true},
        {1, 0, {lo + 10001, 3}, {hi, 3}, true},
        {3, 0, {lo, hi}, {lo, hi}, true},
    };
    for (const auto &p : points) {
        std::vector<int> xs = p.xs, ys = p.ys;
        std::string out = stdout_of([&] {
            EXPECT_EQ(rotate_points(p.type, xs.data(), ys.data(), 2, 2, p.inverse),
                      p.fits ? 0 : -1);
        });
        if (p.fits) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out, range_msg) << p.type;
            // A refused call must not leave some points turned and others not.
            EXPECT_EQ(xs, p.xs) << p.type;
            EXPECT_EQ(ys, p.ys) << p.type;
        }
    }

    // What counts is whether the final value fits, not the steps on the way: 10000 - lo overflows,
    // but 10000 - lo - 20000 = 2147473648 does not. Evaluating the sum in plain int would break
    // such rows.
    struct Rects {
        int type, inverse;
        Rect r;
        bool fits;
    } rects[] = {
        {0, 0, {0, 0, 0, lo}, false},  // 10000 - H - Y
        {0, 0, {0, -hi, 0, 0}, false},
        {0, 0, {0, 20000, 0, lo}, true},  // 10000 - H overflows, the sum does not
        {1, 0, {0, 0, lo, 0}, false},     // 10000 - X - W
        {2, 0, {hi, 0, -hi, 0}, true},    // 10000 - X - W fits
        {2, 0, {0, lo, 0, 0}, false},
        {1, 1, {0, lo, 0, 0}, false},  // type 1 with inverse is type 0
        {3, 0, {lo, lo, lo, lo}, true},
        {0, 0, {lo, hi, 0, 0}, true},  // x = 10000 - 0 - hi
    };
    for (const auto &c : rects) {
        Rect r = c.r;
        std::string out = stdout_of([&] {
            EXPECT_EQ(rotate_xy_width_height(c.type, &r.x, &r.y, &r.w, &r.h, c.inverse),
                      c.fits ? 0 : -1);
        });
        if (!c.fits) {
            EXPECT_EQ(out, "rotate_xy_width_height: coordinates out of range\n") << c.r;
            // x, y, width and height must all survive a refusal, even when only one result is out
            // of range.
            EXPECT_EQ(r, c.r);
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

}  // namespace
