// The networks a user's ONNX model may be packed as: the ids of libkora's
// network table (kora/network/net_table.h) that have a model file, with
// what the task that runs each one needs of its output.
#ifndef PLATFORM_REFKERNELS_OWN_NETS_H
#define PLATFORM_REFKERNELS_OWN_NETS_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <utility>

#include "kora/network/net_table.h"

namespace refk {

using OwnKind = kora::net::Kind;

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

namespace own_nets_detail {

namespace n = kora::net;

constexpr const char *what(const n::Entry &e) {
    switch (e.id) {
    case n::kVehicleDetection: return "the vehicle detector";
    case n::kObjDetection90:
    case n::kObjDetection90b: return "the detector of frames turned a quarter";
    case n::kObjDetection180: return "the detector of frames turned a half";
    case n::kFaceClass: return "the face classifier";
    case n::kFaceLandmark: return "the face landmark network";
    case n::kAntiSpoof: return "the anti-spoof classifier";
    case n::kFaceRecognition: return "the face feature network";
    case n::kPedestrianCheck: return "the pedestrian classifier";
    case n::kPersonReid: return "the person feature network";
    case n::kVehicleAttr: return "the vehicle attribute classifier";
    default:
        return e.kind == n::Kind::kFaceDetector ? "the face detector with landmarks" : "a detector";
    }
}

// The face detection task reads up to 50 records of 15 floats, the
// landmark task 98 points of 2 to 4 values (in a 393-float buffer), the
// person task 1568 floats of which it needs the 512-float feature at
// 39..550 (the truncation score at 37 is 0 when not written: not
// truncated); the others read their whole output.
constexpr OwnNet row(const n::Entry &e) {
    const uint32_t most = e.output_bytes / 4;
    switch (e.kind) {
    case n::Kind::kDetector: return {e.id, e.path, e.kind, what(e), 0, 0, 0, 1, 0, 0};
    case n::Kind::kFaceDetector: return {e.id, e.path, e.kind, what(e), most, 15, most, 15, 0, 15};
    case n::Kind::kLandmarks: return {e.id, e.path, e.kind, what(e), 196, 196, most, 1, 0, 196};
    default:
        if (e.id == n::kPersonReid)
            return {e.id, e.path, e.kind, what(e), most, most, most, 1, 39, 551};
        return {e.id, e.path, e.kind, what(e), most, most, most, 1, 0, 0};
    }
}

template <size_t... I>
constexpr std::array<OwnNet, sizeof...(I)> rows(std::index_sequence<I...>) {
    return {{row(n::kTable[I])...}};
}

}  // namespace own_nets_detail

// Every row of the network table; those with a null path have no model
// file and cannot be packed.
constexpr std::array<OwnNet, sizeof kora::net::kTable / sizeof kora::net::kTable[0]> kOwnNets =
    own_nets_detail::rows(
        std::make_index_sequence<sizeof kora::net::kTable / sizeof kora::net::kTable[0]>());

// The network `id` as a model may be packed, or null when the table has no
// model file for it.
constexpr const OwnNet *own_net(unsigned id) {
    for (const OwnNet &n : kOwnNets)
        if (n.id == id && n.path) return &n;
    return nullptr;
}

}  // namespace refk

#endif
