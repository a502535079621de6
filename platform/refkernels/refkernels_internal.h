// Inside the reference kernels: the detectors (detectors.cpp, the only unit
// that includes dlib and OpenCV's detector headers), the kernels and the
// output encoders (kernels.cpp), the model pack (pack.cpp).
#ifndef PLATFORM_REFKERNELS_INTERNAL_H
#define PLATFORM_REFKERNELS_INTERNAL_H

#include <array>
#include <vector>

#include "refkernels.h"

namespace refk {

struct Point2 {
    float x, y;
};
using Shape68 = std::array<Point2, 68>;

// An 8-bit plane in memory, rows `stride` bytes apart.
struct Plane {
    const uint8_t *data;
    uint32_t width, height, stride;
};

int load(const char *shape_predictor);
void unload();
// People (HOG) and faces (dlib, with their five points) in pixels of the
// plane, each group by descending score.  A count or REFK_ERR_DATA.
int detect(const Plane &p, bool people, bool faces, std::vector<REFK_DET> &out);
// The 68 points of the face inside the given rectangle (pixels).
int shape_in(const Plane &p, float x0, float y0, float x1, float y1, Shape68 &out);
// Eye centres, nose tip and mouth corners of a 68-point shape.
void five_points(const Shape68 &s, float out[5][2]);

// The 98-point layout of the landmark network from a 68-point shape.
std::array<Point2, 98> layout98(const Shape68 &s);
// The 512-float face feature of an aligned face (luma plane).
void face_feature(const Plane &p, float out[512]);
// The 512-float re-identification feature of a person picture (NV12).
void body_feature(const Plane &luma, const uint8_t *chroma, uint32_t chroma_stride, float out[512]);

int register_kernels();
void unregister_kernels();

}  // namespace refk

#endif
