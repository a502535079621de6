// The networks a user's ONNX model may be packed as: libkora's network ids
// that have a model file, what kind of network each one is and what the
// task that runs it reads from its output.
#ifndef PLATFORM_REFKERNELS_OWN_NETS_H
#define PLATFORM_REFKERNELS_OWN_NETS_H

#include <stdint.h>

namespace refk {

enum class OwnKind {
    kDetector,      // YOLOV5 or YOLOV6 heads, decoded by the library
    kFaceDetector,  // face records of 15 floats (box, score, five points), decoded by the network
    kClassifier,    // a few scores
    kLandmarks,     // 98 points of x, y (and up to 2 more values each)
    kFeature,       // a feature vector
    kAttributes,    // attribute scores
};

struct OwnNet {
    unsigned id;
    const char *path;  // device path of the model file
    OwnKind kind;
    const char *what;  // for messages
    // Plain outputs: floats the network writes (default, least, most, and a
    // multiple they come in) and the floats the task needs filled
    // [need_lo, need_hi) (need_hi 0: the whole output); floats outside
    // what the model fills are written as 0.
    uint32_t length, min_length, max_length, multiple;
    uint32_t need_lo, need_hi;
};

// Detectors take the whole YOLO_RESULT buffer of the object detection task;
// the face detection task reads 50 records of 15 floats, the landmark task
// up to 393 floats (98 points of 2 to 4 values), the person task 1568 floats
// of which it needs the 512-float feature at 39..550 (the truncation score
// at 37 is 0 when not written: not truncated).
constexpr OwnNet kOwnNets[] = {
    {0, "/etc/plugins/mot.bin", OwnKind::kDetector, "a detector", 0, 0, 0, 1, 0, 0},
    {2, "/config/obj_detection.bin", OwnKind::kDetector, "a detector", 0, 0, 0, 1, 0, 0},
    {3, "/config/vehicle_detection.bin", OwnKind::kDetector, "the vehicle detector", 0, 0, 0, 1, 0,
     0},
    {7, "/etc/plugins/obj_detection.bin", OwnKind::kDetector, "a detector", 0, 0, 0, 1, 0, 0},
    {8, "/etc/plugins/obj_detection_90.bin", OwnKind::kDetector,
     "the detector of frames turned a quarter", 0, 0, 0, 1, 0, 0},
    {9, "/etc/plugins/obj_detection_180.bin", OwnKind::kDetector,
     "the detector of frames turned a half", 0, 0, 0, 1, 0, 0},
    {10, "/etc/plugins/obj_detection_90.bin", OwnKind::kDetector,
     "the detector of frames turned a quarter", 0, 0, 0, 1, 0, 0},
    {11, "/etc/plugins/obj_detection_fd.bin", OwnKind::kFaceDetector,
     "the face detector with landmarks", 750, 15, 750, 15, 0, 15},
    {12, "/etc/plugins/obj_detection_fd_90.bin", OwnKind::kFaceDetector,
     "the face detector with landmarks", 750, 15, 750, 15, 0, 15},
    {13, "/etc/plugins/obj_detection_fd_180.bin", OwnKind::kFaceDetector,
     "the face detector with landmarks", 750, 15, 750, 15, 0, 15},
    {14, "/etc/plugins/obj_detection_fd_90.bin", OwnKind::kFaceDetector,
     "the face detector with landmarks", 750, 15, 750, 15, 0, 15},
    {21, "/etc/plugins/fcls.bin", OwnKind::kClassifier, "the face classifier", 2, 2, 2, 1, 0, 0},
    {23, "/etc/plugins/face_landmark.bin", OwnKind::kLandmarks, "the face landmark network", 196,
     196, 393, 1, 0, 196},
    {25, "/etc/plugins/fas.bin", OwnKind::kClassifier, "the anti-spoof classifier", 3, 3, 3, 1, 0,
     0},
    {26, "/etc/plugins/face_recognition.bin", OwnKind::kFeature, "the face feature network", 512,
     512, 512, 1, 0, 0},
    {28, "/etc/plugins/pcls.bin", OwnKind::kClassifier, "the pedestrian classifier", 4, 4, 4, 1, 0,
     0},
    {29, "/etc/plugins/pedestrain_reid_attr.bin", OwnKind::kFeature, "the person feature network",
     1568, 1568, 1568, 1, 39, 551},
    {35, "/etc/plugins/vehicle_attribute_classification.bin", OwnKind::kAttributes,
     "the vehicle attribute classifier", 15, 15, 15, 1, 0, 0},
};

constexpr const OwnNet *own_net(unsigned id) {
    for (const OwnNet &n : kOwnNets)
        if (n.id == id) return &n;
    return nullptr;
}

}  // namespace refk

#endif
