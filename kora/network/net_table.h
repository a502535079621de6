// The network table: every network id the library, its reference kernels,
// tests and benchmarks use, with its model file's device path, what kind of
// network it is and the bytes of output a task reads from it.  Internal to
// libkora (not installed); header-only and constant, so that code outside
// the library (platform/refkernels, tests, bench) reads the same table
// without linking anything.
//
// Adding a network id: one row below (and, for a task that runs it, a
// named constant).  An id without a model file keeps a row with a null path
// when the library uses it: loading it then fails with "network %u has no
// model file." (hw_network_load), instead of a bare size failure.
#ifndef KORA_NETWORK_NET_TABLE_H
#define KORA_NETWORK_NET_TABLE_H

#include <stddef.h>
#include <stdint.h>

namespace kora {
namespace net {

// Named network ids.
constexpr unsigned kMot = 0;                 // detector: persons (code 0), faces (code 2)
constexpr unsigned kObjDetectionConfig = 2;  // detector of the configuration partition
constexpr unsigned kVehicleDetection = 3;    // vehicle detector
constexpr unsigned kDetector4 = 4;           // detector choice of face recognition, no file
constexpr unsigned kObjDetection = 7;        // detector
constexpr unsigned kObjDetection90 = 8;      // detector of frames turned a quarter
constexpr unsigned kObjDetection180 = 9;     // detector of frames turned a half
constexpr unsigned kObjDetection90b = 10;    // the quarter-turn detector under a second id
constexpr unsigned kFaceDetection = 11;      // face detector with five landmarks
constexpr unsigned kFaceDetection90 = 12;
constexpr unsigned kFaceDetection180 = 13;
constexpr unsigned kFaceDetection90b = 14;
constexpr unsigned kDetector16 = 16;       // detector choice of face recognition, no file
constexpr unsigned kFaceClass = 21;        // face classifier "fcls" (KORA_NET_FCLS)
constexpr unsigned kFaceClass2 = 22;       // second face classifier (KORA_NET_FMCLS), no file
constexpr unsigned kFaceLandmark = 23;     // dense face landmarks (KORA_NET_FLM)
constexpr unsigned kAntiSpoof = 25;        // anti-spoof "fas" (KORA_NET_FAS)
constexpr unsigned kFaceRecognition = 26;  // 512-float face feature (KORA_NET_FR)
constexpr unsigned kPedestrianCheck =
    28;                               // person classification "pcls" (object detection's check)
constexpr unsigned kPersonReid = 29;  // person feature with attributes
constexpr unsigned kHead = 30;        // head detectors, no files
constexpr unsigned kHead2 = 31;
constexpr unsigned kPersonClass = 32;  // person classification task, no file
constexpr unsigned kVehicleAttr = 35;  // vehicle attributes

// Number of ids (0 .. kCount - 1); KORA_NET_NUM in network.h.
constexpr unsigned kCount = 44;

enum class Kind : uint8_t {
    kDetector,      // YOLO detector: decoded to YOLO_RESULT records (24 bytes each)
    kFaceDetector,  // 15 floats per face: box, score, five landmarks
    kClassifier,    // a few scores
    kLandmarks,     // points of 2 (+ extra) floats
    kFeature,       // a feature vector (with attributes for person re-identification)
    kAttributes,    // attribute scores
};

// Models that share one block of accelerator memory, sized for the largest
// of them, so that one can take the other's place without a new block.
enum class Block : uint8_t { kOwn, kDetectors, kHeads };

struct Entry {
    unsigned id;
    const char *path;  // device path of the model file; null: the id has no file
    Kind kind;
    uint32_t output_bytes;  // what a task reads from one forward pass (a capacity for detectors)
    Block block;
};

// 50 decoded detections of 24 bytes (YOLO_MAX_RESULTS x sizeof(YOLO_RESULT)).
constexpr uint32_t kDetectorOutput = 50 * 24;

constexpr Entry kTable[] = {
    {kMot, "/etc/plugins/mot.bin", Kind::kDetector, kDetectorOutput, Block::kOwn},
    {kObjDetectionConfig, "/config/obj_detection.bin", Kind::kDetector, kDetectorOutput,
     Block::kOwn},
    {kVehicleDetection, "/config/vehicle_detection.bin", Kind::kDetector, kDetectorOutput,
     Block::kOwn},
    {kDetector4, nullptr, Kind::kDetector, kDetectorOutput, Block::kOwn},
    {kObjDetection, "/etc/plugins/obj_detection.bin", Kind::kDetector, kDetectorOutput,
     Block::kDetectors},
    {kObjDetection90, "/etc/plugins/obj_detection_90.bin", Kind::kDetector, kDetectorOutput,
     Block::kDetectors},
    {kObjDetection180, "/etc/plugins/obj_detection_180.bin", Kind::kDetector, kDetectorOutput,
     Block::kOwn},
    {kObjDetection90b, "/etc/plugins/obj_detection_90.bin", Kind::kDetector, kDetectorOutput,
     Block::kDetectors},
    {kFaceDetection, "/etc/plugins/obj_detection_fd.bin", Kind::kFaceDetector, 50 * 15 * 4,
     Block::kDetectors},
    {kFaceDetection90, "/etc/plugins/obj_detection_fd_90.bin", Kind::kFaceDetector, 50 * 15 * 4,
     Block::kDetectors},
    {kFaceDetection180, "/etc/plugins/obj_detection_fd_180.bin", Kind::kFaceDetector, 50 * 15 * 4,
     Block::kOwn},
    {kFaceDetection90b, "/etc/plugins/obj_detection_fd_90.bin", Kind::kFaceDetector, 50 * 15 * 4,
     Block::kDetectors},
    {kDetector16, nullptr, Kind::kDetector, kDetectorOutput, Block::kOwn},
    {kFaceClass, "/etc/plugins/fcls.bin", Kind::kClassifier, 2 * 4, Block::kOwn},
    {kFaceClass2, nullptr, Kind::kClassifier, 2 * 4, Block::kOwn},
    // 98 points of up to 4 floats, read from a buffer of 393 floats.
    {kFaceLandmark, "/etc/plugins/face_landmark.bin", Kind::kLandmarks, 393 * 4, Block::kOwn},
    {kAntiSpoof, "/etc/plugins/fas.bin", Kind::kClassifier, 3 * 4, Block::kOwn},
    {kFaceRecognition, "/etc/plugins/face_recognition.bin", Kind::kFeature, 512 * 4, Block::kOwn},
    {kPedestrianCheck, "/etc/plugins/pcls.bin", Kind::kClassifier, 4 * 4, Block::kOwn},
    // 39 attribute scores, the truncation score and the 512-float feature,
    // of 1568 floats (KORA_PR_OUTPUT_BYTES).
    {kPersonReid, "/etc/plugins/pedestrain_reid_attr.bin", Kind::kFeature, 1568 * 4, Block::kOwn},
    // Up to 100 head boxes (KORA_HEAD_MAX) of 24 bytes.
    {kHead, nullptr, Kind::kDetector, 100 * 24, Block::kHeads},
    {kHead2, nullptr, Kind::kDetector, 100 * 24, Block::kHeads},
    {kPersonClass, nullptr, Kind::kAttributes, 7 * 4, Block::kOwn},
    // 15 scores; the extended mode of the vehicle task reads 90.
    {kVehicleAttr, "/etc/plugins/vehicle_attribute_classification.bin", Kind::kAttributes, 15 * 4,
     Block::kOwn},
};

// The row of `id`, or null for an id the table does not list.
constexpr const Entry *find(unsigned id) {
    for (const Entry &e : kTable)
        if (e.id == id) return &e;
    return nullptr;
}

// The device path of `id`'s model file, or null.
constexpr const char *model_path(unsigned id) {
    const Entry *e = find(id);
    return e ? e->path : nullptr;
}

// Bytes of output a task reads from `id`, 0 for an id the table does not list.
constexpr uint32_t output_bytes(unsigned id) {
    const Entry *e = find(id);
    return e ? e->output_bytes : 0;
}

constexpr bool ids_in_range() {
    for (const Entry &e : kTable)
        if (e.id >= kCount) return false;
    return true;
}
static_assert(ids_in_range(), "every id of the table is below kCount");

constexpr bool ids_unique() {
    for (size_t i = 0; i < sizeof kTable / sizeof kTable[0]; i++)
        for (size_t j = i + 1; j < sizeof kTable / sizeof kTable[0]; j++)
            if (kTable[i].id == kTable[j].id) return false;
    return true;
}
static_assert(ids_unique(), "one row per id");

}  // namespace net
}  // namespace kora

#endif
