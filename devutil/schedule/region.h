/* Regions and polygons on the camera image, in coordinates normalised to
 * 0..10000 across the frame's width and height (origin top-left, y down),
 * and how they follow a rotated, mirrored or flipped sensor image.  Point
 * lists are parallel arrays of x and y values, at most REGION_MAX_POINTS.
 * No state is kept; any thread may call. */
#ifndef DEVUTIL_SCHEDULE_REGION_H
#define DEVUTIL_SCHEDULE_REGION_H

#include <stdint.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

#define REGION_COORD_MAX 10000
#define REGION_MAX_POINTS 16

/* Rotation types; with the inverse flag set the two quarter turns swap. */
#define REGION_ROTATE_CW 0  /* a quarter turn clockwise as displayed */
#define REGION_ROTATE_CCW 1 /* a quarter turn counter-clockwise */
#define REGION_ROTATE_180 2

/* Flip types. */
#define REGION_FLIP_LEFT_RIGHT 1 /* x = 10000 - x */
#define REGION_FLIP_TOP_BOTTOM 2 /* y = 10000 - y */
#define REGION_FLIP_BOTH 3

/* 1 when all eight values lie within 0..10000, else 0. */
DEVUTIL_API int is_valid_quadrangle(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4);

/* Turns the rectangle (*x, *y, *w, *h) in place; another type leaves it as it
 * is.  0, or -1 after a message when a pointer is NULL or when the turned
 * rectangle does not fit in int (then nothing is written). */
DEVUTIL_API int rotate_xy_width_height(int type, int *x, int *y, int *w, int *h, int inverse);

/* Turns the first n (1..16) points of xs, ys (capacity entries each) in
 * place.  0, or -1 after a message on bad arguments or when a turned point
 * does not fit in int (then no point is written). */
DEVUTIL_API int rotate_points(int type, int *xs, int *ys, int capacity, int n, int inverse);

/* 0 when the bounding box of the n-point polygon px, py (all zero for n 0)
 * equals that of the 4-point region rx, ry; -1 otherwise or, after a
 * message, for a NULL pointer. */
DEVUTIL_API int check_polygon_sync(unsigned n, const uint16_t *px, const uint16_t *py,
                                   const uint16_t rx[4], const uint16_t ry[4]);

/* Applies flip1, then flip2, to the n (at most 16) points in place, in 16-bit
 * arithmetic; other flip values do nothing.  0, or -1 after a message on
 * bad arguments. */
DEVUTIL_API int polygon_region_flip_convert(unsigned n, uint16_t *xs, uint16_t *ys, int flip1,
                                            int flip2);

/* 0 when the quadrangle P0..P3 is strictly convex in either winding; -1 when
 * it is not (three collinear corners, a concave corner or crossing sides)
 * or, after a message, for a NULL pointer.  Exact for any int coordinates. */
DEVUTIL_API int is_convex(const int xs[4], const int ys[4]);

DEVUTIL_EXTERN_C_END

#endif
