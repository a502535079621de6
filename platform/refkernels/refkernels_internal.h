// Inside the reference kernels: the detectors (detectors.cpp, the only unit
// that includes dlib and OpenCV's detector headers), the kernels and the
// output encoders (kernels.cpp), the model pack (pack.cpp).
#ifndef PLATFORM_REFKERNELS_INTERNAL_H
#define PLATFORM_REFKERNELS_INTERNAL_H

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "npusim.h"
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

// Writes one detection (pixels of a network input of w x h) of model class
// d.cls (below `classes`) into the YOLOV5 layers `out` (three, strides 8,
// 16, 32, records of classes + 5 floats): into the record of the anchor
// whose shape fits it best, in the grid cell of its centre, so that the
// decoder gives the box back: centre (2 p - 0.5 + cell) x stride, size
// 4 p^2 x anchor, score = objectness x class score.  False when every
// fitting record is taken.
bool place_yolo(const REFK_DET &d, int classes, uint32_t w, uint32_t h, NPUSIM_TENSOR *out);
// The face detector's output: 50 records of 15 floats (box, score, five
// points, normalised to the w x h input and clamped to 0..1) by the order
// of `dets`; records after the last face stay zero (score 0).
void write_face_records(const std::vector<REFK_DET> &dets, uint32_t w, uint32_t h,
                        NPUSIM_TENSOR &out);

int register_kernels();
void unregister_kernels();
// The re-identification stand-in alone (the neural pack keeps it).
int register_body_kernel();

// Kernel names the pack's model files carry.
#define REFK_KERNEL_DETECTOR "ref_detector"
#define REFK_KERNEL_FACE_LM "ref_face_lm"
#define REFK_KERNEL_LANDMARK98 "ref_landmark98"
#define REFK_KERNEL_FACE_FEATURE "ref_face_lbp"
#define REFK_KERNEL_BODY "ref_body_colour"
#define REFK_KERNEL_NN_DETECTOR "nn_detector"
#define REFK_KERNEL_NN_FACE_LM "nn_face_lm"
#define REFK_KERNEL_NN_LANDMARK98 "nn_landmark98"
#define REFK_KERNEL_NN_FACE_FEATURE "nn_face_feature"

// The neural set (neural.cpp).  Number of model classes of its detector,
// and each one's class code and COCO class (-1: faces).
int neural_classes();
int neural_class_code(int model_class);
int neural_coco_class(int model_class);
// The k-th model file name, null past the last.
const char *neural_model_file(int k);
// Reads every model of `dir`; REFK_OK or REFK_ERR_MODELS with `why`.
int neural_load(const char *dir, std::string &why);
int register_neural_kernels();
void unregister_neural_kernels();
// What the detector (objects: true) or the face detector kernel finds on
// an NV12 frame; a count or REFK_ERR_MODELS.
int neural_detect(const NPUSIM_FRAME *in, bool objects, std::vector<REFK_DET> &out);

}  // namespace refk

#endif
