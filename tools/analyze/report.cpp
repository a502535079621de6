// The tool's outputs: the JSON record of every frame, the annotated
// pictures and the summary lines.
#include <stdio.h>

#include <algorithm>
#include <string>

#include <json-c/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analyze.h"
#include "kora/network/net_table.h"
#include "refkernels.h"

namespace analyze {
namespace {

// Turns finished FrameResult records into what the user sees: a JSON document, a marked-up copy of
// a picture and a line of totals. Summary::add folds frames into running totals, so it has to run
// over them before write_json or summary_line reads the Summary. write_json assembles one tree
// from frame_json, reference_notes and those totals. The JSON helpers each return a new object
// that their caller hands to a parent, so releasing the root releases the whole tree. Class
// numbers get their words here, and a number without a word of its own becomes "object".
const char *class_label(int cls) {
    switch (cls) {
    case 0: return "person";
    case 1: return "vehicle";
    case 2: return "face";
    default: return "object";
    }
}

// Intersection over union of two boxes (x0, y0, x1, y1).
float overlap(const float a[4], const float b[4]) {
    const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
    const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    // Boxes that are apart in both directions give two negative sides, whose product would look
    // like a real intersection. Past this test both boxes have a positive area, so the division
    // below cannot be by zero.
    if (iw <= 0 || ih <= 0) return 0;
    const float i = iw * ih;
    // The shared area is counted in both boxes, so it is taken off once. For (0,0,10,10) and
    // (5,0,15,10) the intersection is 50 and the result 50 / (100 + 100 - 50), about 0.33.
    return i / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i);
}

json_object *num(double v) { return json_object_new_double(v); }

// Keeps the corner order x0, y0, x1, y1 in picture pixels. The floats are widened to double, so a
// value such as 0.1 is written with its float rounding visible.
json_object *box_json(const float b[4]) {
    json_object *a = json_object_new_array();
    for (int k = 0; k < 4; k++) json_object_array_add(a, num(b[k]));
    return a;
}

// Name k belongs to byte k of a face's quality record, so the order here is a contract with
// frame_json. The first five are written only when the record's from_fr is set; a name moved
// across that border would appear or vanish wrongly.
const char *const kGradeNames[12] = {"pitch_score", "yaw_score", "roll_score", "angle_score",
                                     "fas_flag",    "sharpness", "pose",       "brightness",
                                     "symmetry",    "aspect",    "size",       "total"};

json_object *feature_json(const std::vector<float> &v) {
    json_object *a = json_object_new_array();
    for (float x : v) json_object_array_add(a, json_object_new_double(x));
    return a;
}

// Builds the record of one frame; the caller takes ownership of the result. Optional keys are left
// out rather than written as null or zero, so a reader of the JSON must test for them. The
// features switch governs only the long vectors, not the flags that say a vector exists.
json_object *frame_json(const FrameResult &r, bool features) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "input", json_object_new_string(r.input.c_str()));
    json_object_object_add(o, "frame", json_object_new_int64(r.index));
    json_object_object_add(o, "width", json_object_new_int((int)r.width));
    json_object_object_add(o, "height", json_object_new_int((int)r.height));
    json_object_object_add(o, "time_ms", num(r.ms));
    json_object *objs = json_object_new_array();
    for (const Object &ob : r.objects) {
        json_object *j = json_object_new_object();
        json_object_object_add(j, "class", json_object_new_int(ob.cls));
        json_object_object_add(j, "label", json_object_new_string(class_label(ob.cls)));
        json_object_object_add(j, "score", num(ob.score));
        json_object_object_add(j, "box", box_json(ob.box));
        // An empty vector means the object has no feature. The "reid" flag is written even when
        // the vector itself is not asked for.
        if (!ob.feature.empty()) {
            json_object_object_add(j, "reid", json_object_new_boolean(1));
            if (features) json_object_object_add(j, "feature", feature_json(ob.feature));
        }
        json_object_array_add(objs, j);
    }
    json_object_object_add(o, "objects", objs);
    json_object *faces = json_object_new_array();
    for (const Face &f : r.faces) {
        json_object *j = json_object_new_object();
        json_object_object_add(j, "score", num(f.score));
        json_object_object_add(j, "box", box_json(f.box));
        json_object *pts = json_object_new_array();
        for (int k = 0; k < 5; k++) {
            json_object *p = json_object_new_array();
            json_object_array_add(p, num(f.points[k][0]));
            json_object_array_add(p, num(f.points[k][1]));
            json_object_array_add(pts, p);
        }
        json_object_object_add(j, "landmarks", pts);
        json_object_object_add(
            j, "landmarks_from",
            json_object_new_string(f.refined ? "landmark network" : "face detector"));
        // Without a pose the three angles are absent, which keeps "no angles" distinct from a face
        // looking straight ahead at 0.
        if (f.pose) {
            json_object_object_add(j, "yaw", num(f.yaw));
            json_object_object_add(j, "pitch", num(f.pitch));
            json_object_object_add(j, "roll", num(f.roll));
        }
        if (f.quality.valid) {
            json_object *q = json_object_new_object();
            // With from_fr all twelve grades are written; without it the loop starts at 5 and
            // writes the seven from "sharpness" to "total".
            for (int k = f.quality.from_fr ? 0 : 5; k < 12; k++)
                json_object_object_add(q, kGradeNames[k], json_object_new_int(f.quality.bytes[k]));
            json_object_object_add(j, "quality", q);
        }
        if (f.has_feature) {
            json_object_object_add(j, "recognised", json_object_new_boolean(1));
            if (features) json_object_object_add(j, "feature", feature_json(f.feature));
        }
        json_object_array_add(faces, j);
    }
    json_object_object_add(o, "faces", faces);
    // Present only when persons were left out of this frame, unlike the key of the same name in
    // the summary, which is written even when it is 0.
    if (r.unresolved_persons > 0)
        json_object_object_add(o, "persons_left_out", json_object_new_int(r.unresolved_persons));
    if (!r.errors.empty()) {
        json_object *e = json_object_new_array();
        for (const std::string &s : r.errors)
            json_object_array_add(e, json_object_new_string(s.c_str()));
        json_object_object_add(o, "errors", e);
    }
    return o;
}

// Notes on the networks packed from the user's own models: where each one
// comes from and how many of its outputs its layers' formats could not hold.
std::vector<std::string> own_notes(const Summary &s) {
    std::vector<std::string> n;
    // One buffer serves every note, since push_back copies it into a string. snprintf cuts a text
    // that does not fit, as a very long model path could cause.
    char line[512];
    for (const Summary::Own &o : s.own) {
        std::string formats;
        for (const std::string &f : o.formats)
            if (formats.find(f) == std::string::npos) formats += (formats.empty() ? "" : "; ") + f;
        // A single value out of range is enough to switch from the "all ... within" wording to the
        // one that gives the count and mentions saturation.
        if (o.out_of_range)
            snprintf(line, sizeof line,
                     "network %u runs your own model (%s, kora_model_pack --onnx): %llu of %llu "
                     "output values over %llu run%s beyond their layers' fixed-point range (%s; "
                     "largest magnitude %.4g), saturated as on the accelerator",
                     o.net, o.onnx.c_str(), (unsigned long long)o.out_of_range,
                     (unsigned long long)o.values, (unsigned long long)o.runs,
                     o.runs == 1 ? "" : "s", formats.c_str(), o.largest);
        else
            snprintf(line, sizeof line,
                     "network %u runs your own model (%s, kora_model_pack --onnx): all %llu "
                     "output values over %llu run%s within their layers' fixed-point range (%s; "
                     "largest magnitude %.4g)",
                     o.net, o.onnx.c_str(), (unsigned long long)o.values,
                     (unsigned long long)o.runs, o.runs == 1 ? "" : "s", formats.c_str(),
                     o.largest);
        n.push_back(line);
    }
    return n;
}

// Used to hold back statements about the built-in reference kernels for a network that the user's
// own model replaces.
bool is_own(const Summary &s, unsigned net) {
    for (const Summary::Own &o : s.own)
        if (o.net == net) return true;
    return false;
}

}  // namespace

// The user's own models come first, then what the chosen kernel set does in place of the camera's
// networks. Most statements depend on a task being on and its network not being replaced, so a new
// kernel or network needs its condition here too. write_json puts the list under "notes".
std::vector<std::string> reference_notes(const Tasks &t, const Summary &s, KernelSet k) {
    std::vector<std::string> n = own_notes(s);
    char line[256];
    // A network of the user's own is not described by the reference notes.
    const bool own_od = is_own(s, REFK_NET_DETECTOR);
    // True if at least one of the networks named in the neural note below is the user's own; that
    // note then ends with a remark that sets such networks aside.
    const bool own_rest = is_own(s, REFK_NET_REID) || is_own(s, REFK_NET_FAS) ||
                          is_own(s, REFK_NET_FCLS) || is_own(s, kora::net::kPedestrianCheck) ||
                          is_own(s, kora::net::kVehicleAttr);
    // This branch returns at its end, so the notes after it describe the classical kernels only.
    if (k == KernelSet::neural) {
        // With an own detector the sentence starts with "the other detections" and drops the
        // NanoDet-m part, because persons and vehicles then come from the user's model.
        n.push_back(std::string(own_od ? "the other detections" : "detections") +
                    " come from open neural models run by the reference kernels (" +
                    (own_od ? "" : "NanoDet-m persons and vehicles, ") +
                    "BlazeFace faces, Face Mesh landmarks, FaceRes face features), not from the "
                    "camera's networks");
        using std::to_string;
        n.push_back("no open model stands for person re-identification and attributes (network " +
                    to_string(REFK_NET_REID) + ": colour histograms, attribute scores 0), " +
                    "anti-spoofing (" + to_string(REFK_NET_FAS) + ": every face is live) or " +
                    "the face classifier (" + to_string(REFK_NET_FCLS) +
                    ": every face is frontal); the pedestrian check (" +
                    to_string(kora::net::kPedestrianCheck) + ") and vehicle attributes (" +
                    to_string(kora::net::kVehicleAttr) + ") are not in the pack" +
                    (own_rest ? " (networks of your own models aside)" : ""));
        // The similarity threshold is printed from the constant, so the note follows when the
        // constant changes.
        if (t.fr && !is_own(s, REFK_NET_FACE_REC)) {
            snprintf(line, sizeof line,
                     "face features: FaceRes's 1024-value embedding, adjacent pairs summed, less "
                     "their mean; same person at similarity >= %.2f",
                     REFK_NEURAL_FACE_MATCH);
            n.push_back(line);
        }
        return n;
    }
    n.push_back(std::string(own_od ? "the other detections" : "detections") +
                " come from the classical reference kernels (" +
                (own_od ? "" : "HOG people detector, ") +
                "dlib face detector and shape predictor), not from the camera's networks");
    if (t.od && !own_od)
        n.push_back(
            "persons: the HOG detector finds whole standing people, at least 128 pixels and about "
            "a sixth of the frame tall; seated, cut-off and upper-body persons are not found");
    // Reached for the classical kernels only. One gives "1 person detection left out", three give
    // "3 person detections left out".
    if (s.unresolved_persons > 0)
        n.push_back(std::to_string(s.unresolved_persons) + " person detection" +
                    (s.unresolved_persons == 1 ? "" : "s") +
                    " left out: less than 128 pixels tall in the picture itself, found in pixels "
                    "interpolated when the picture was scaled up to the detector's input");
    if (t.pr && !is_own(s, REFK_NET_REID))
        n.push_back(
            "person features: YUV colour histograms of eight body stripes; truncation and "
            "attribute scores are a fixed reference answer (0)");
    // The two networks of this task are tested separately: replacing one leaves the note about the
    // other in place.
    if (t.fr) {
        if (!is_own(s, REFK_NET_FAS))
            n.push_back("anti-spoof network (fas): fixed reference answer, every face is live");
        if (!is_own(s, REFK_NET_FACE_REC)) {
            snprintf(line, sizeof line,
                     "face features: rotation-invariant uniform LBP histograms of the aligned "
                     "face, same person at similarity >= %.2f",
                     REFK_FACE_MATCH);
            n.push_back(line);
        }
    }
    return n;
}

// Call once for each frame; a second call with the same result counts it twice. The wall time, the
// dropped frames and the list of own models are not touched here and must be set by the caller.
void Summary::add(const FrameResult &r) {
    frames++;
    ms_total += r.ms;
    objects += (long)r.objects.size();
    for (const Object &o : r.objects) {
        // Each comparison adds 1 or 0. Classes other than 0 and 2 are counted in objects alone,
        // and summary_line finds them by subtraction.
        persons += o.cls == 0;
        object_faces += o.cls == 2;
    }
    unresolved_persons += r.unresolved_persons;
    // Faces of the face task are kept apart from the detector's class 2 objects. The same face can
    // be in both counts, so their sum is not a number of faces.
    faces += (long)r.faces.size();
}

// Builds the whole document in memory, then writes it in one go. A null cmp leaves out the
// "compare" part. On failure it returns false and puts the reason in why; on success why is left
// as it was.
bool write_json(const std::string &path, const std::vector<FrameResult> &frames, const Summary &s,
                const Tasks &t, KernelSet k, bool features, const Comparison *cmp,
                std::string &why) {
    json_object *root = json_object_new_object();
    json_object_object_add(root, "kernels", json_object_new_string(kernel_set_name(k)));
    json_object *tasks = json_object_new_array();
    // The enabled tasks are listed in this fixed order, so od and fr together give ["od", "fr"].
    const std::pair<bool, const char *> names[] = {
        {t.od, "od"}, {t.fd, "fd"}, {t.flm, "flm"}, {t.fr, "fr"}, {t.pr, "pr"}};
    for (const auto &n : names)
        if (n.first) json_object_array_add(tasks, json_object_new_string(n.second));
    json_object_object_add(root, "tasks", tasks);
    json_object *notes = json_object_new_array();
    for (const std::string &n : reference_notes(t, s, k))
        json_object_array_add(notes, json_object_new_string(n.c_str()));
    json_object_object_add(root, "notes", notes);
    json_object *arr = json_object_new_array();
    for (const FrameResult &r : frames) json_object_array_add(arr, frame_json(r, features));
    json_object_object_add(root, "frames", arr);
    json_object *sum = json_object_new_object();
    json_object_object_add(sum, "frames", json_object_new_int64(s.frames));
    json_object_object_add(sum, "objects", json_object_new_int64(s.objects));
    json_object_object_add(sum, "persons", json_object_new_int64(s.persons));
    json_object_object_add(sum, "object_faces", json_object_new_int64(s.object_faces));
    json_object_object_add(sum, "faces", json_object_new_int64(s.faces));
    json_object_object_add(sum, "persons_left_out", json_object_new_int64(s.unresolved_persons));
    json_object_object_add(sum, "dropped", json_object_new_int64(s.dropped));
    // With no frames the mean is written as 0 instead of dividing by zero; 120 ms over 4 frames
    // gives 30.
    json_object_object_add(sum, "ms_per_frame", num(s.frames ? s.ms_total / s.frames : 0));
    // Without a measured wall time there is no rate to state, so the key is missing rather than 0.
    if (s.wall_s > 0) json_object_object_add(sum, "fps", num(s.frames / s.wall_s));
    json_object_object_add(root, "summary", sum);
    if (!s.own.empty()) {
        json_object *own = json_object_new_array();
        for (const Summary::Own &o : s.own) {
            json_object *j = json_object_new_object();
            json_object_object_add(j, "net", json_object_new_int((int)o.net));
            json_object_object_add(j, "onnx", json_object_new_string(o.onnx.c_str()));
            json_object_object_add(j, "runs", json_object_new_int64((int64_t)o.runs));
            json_object_object_add(j, "values", json_object_new_int64((int64_t)o.values));
            json_object_object_add(j, "out_of_range",
                                   json_object_new_int64((int64_t)o.out_of_range));
            json_object_object_add(j, "largest", num(o.largest));
            json_object *f = json_object_new_array();
            for (const std::string &x : o.formats)
                json_object_array_add(f, json_object_new_string(x.c_str()));
            json_object_object_add(j, "formats", f);
            json_object_array_add(own, j);
        }
        json_object_object_add(root, "own_models", own);
    }
    if (cmp) {
        json_object *c = json_object_new_object();
        json_object *in = json_object_new_array();
        for (const std::string &i : cmp->inputs)
            json_object_array_add(in, json_object_new_string(i.c_str()));
        json_object_object_add(c, "inputs", in);
        json_object_object_add(c, "similarity", num(cmp->similarity));
        json_object_object_add(c, "same_person", json_object_new_boolean(cmp->same_person));
        json_object_object_add(c, "match_at", num(cmp->match_at));
        json_object_object_add(root, "compare", c);
    }
    const int rc = json_object_to_file_ext(path.c_str(), root, JSON_C_TO_STRING_PRETTY);
    // Released before the result is looked at, so both ways out free the tree. The children belong
    // to the root since they were added and must not be released on their own.
    json_object_put(root);
    if (rc != 0) {
        why = "cannot write " + path;
        return false;
    }
    return true;
}

// Labels go above their box where there is room, else below it, else
// inside its top edge, always within the picture, taking the first place
// that covers no label drawn before.
cv::Mat annotated(const cv::Mat &picture, const FrameResult &r) {
    // Copying a cv::Mat shares its pixels; the clone keeps the drawing out of the caller's
    // picture.
    cv::Mat out = picture.clone();
    // Line width and font size follow the shorter side: 1920x1080 gives a thickness of 3 and a
    // font scale of 1.2. The lower limits keep lines and text visible in small pictures, where 240
    // / 300 would be 0.
    const int thick = std::max(1, std::min(out.cols, out.rows) / 300);
    const double font = std::max(0.4, std::min(out.cols, out.rows) / 900.0);
    // Every label drawn so far in this picture; the lambda below reads it to find free room and
    // adds to it.
    std::vector<cv::Rect> placed;
    auto label = [&](const std::string &text, const float box[4], const cv::Scalar &colour) {
        int base = 0;
        const cv::Size sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, font, 1, &base);
        // The base is the depth below the text's baseline, which the size's height does not
        // include. Limiting both sides to the picture keeps the upper bounds of the clamps below
        // from going negative.
        const int w = std::min(sz.width + 2, out.cols),
                  h = std::min(sz.height + base + 2, out.rows);
        // Moves the label left when it would stick out: in a picture 640 wide, a label of 100 for
        // a box starting at 600 goes to 540.
        const int x = std::max(0, std::min((int)box[0], out.cols - w));
        // Candidate top edges in order of preference, the last being inside the bottom edge. A box
        // from 50 to 200 with a label 20 high gives 30, 201, 51 and 180.
        const int tops[] = {(int)box[1] - h, (int)box[3] + 1, (int)box[1] + 1, (int)box[3] - h};
        // The fallback if none of the four places lies within the picture: above the box, pushed
        // back inside.
        cv::Rect at(x, std::max(0, std::min(tops[0], out.rows - h)), w, h);
        bool first = true;
        for (int top : tops) {
            if (top < 0 || top + h > out.rows) continue;
            const cv::Rect c(x, top, w, h);
            // Remembers the first place that fits. If all that fit are taken, the label goes there
            // and covers an earlier one rather than being left out.
            if (first) at = c;
            first = false;
            bool free = true;
            for (const cv::Rect &p : placed) free &= (p & c).area() == 0;
            if (free) {
                at = c;
                break;
            }
        }
        // Recorded wherever it landed, so later labels avoid it. The order of the calls therefore
        // decides who gets the better place, and faces are labelled before objects.
        placed.push_back(at);
        cv::rectangle(out, at, colour, cv::FILLED);
        // putText takes the left end of the baseline, not the top corner, hence the text height is
        // added to y; the extra 1 is the margin within the filled rectangle.
        cv::putText(out, text, cv::Point(at.x + 1, at.y + sz.height + 1), cv::FONT_HERSHEY_SIMPLEX,
                    font, cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
    };
    auto frame_box = [&](const float b[4], const cv::Scalar &c) {
        cv::rectangle(out, cv::Point((int)b[0], (int)b[1]), cv::Point((int)b[2], (int)b[3]), c,
                      thick);
    };
    // A face that the face task reported is drawn once, from its record.
    auto has_face_record = [&](const float b[4]) {
        // At 0.5 a box of 10x10 shifted sideways by 2 counts as the same face (80 / 120, about
        // 0.67), while one shifted by 5 does not (about 0.33).
        for (const Face &f : r.faces)
            if (overlap(f.box, b) >= 0.5f) return true;
        return false;
    };
    char text[96];
    for (const Object &o : r.objects) {
        // The label loop further down repeats this test. The two must agree, or a box would lose
        // its label or a label would stand without a box.
        if (o.cls == 2 && has_face_record(o.box)) continue;
        // OpenCV orders colours blue, green, red: persons get a blue, other objects an amber. The
        // label loop uses the same choice so that label and box match.
        frame_box(o.box, o.cls == 0 ? cv::Scalar(255, 160, 0) : cv::Scalar(0, 200, 255));
    }
    for (const Face &f : r.faces) {
        frame_box(f.box, cv::Scalar(0, 255, 0));
        for (int k = 0; k < 5; k++)
            cv::circle(out, cv::Point((int)f.points[k][0], (int)f.points[k][1]), thick + 1,
                       cv::Scalar(0, 0, 255), cv::FILLED);
    }
    // Labels after every box, so that no box line runs across a label.
    for (const Face &f : r.faces) {
        if (f.pose)
            snprintf(text, sizeof text, "face %.2f yaw %.0f pitch %.0f roll %.0f", f.score, f.yaw,
                     f.pitch, f.roll);
        else
            snprintf(text, sizeof text, "face %.2f", f.score);
        label(text, f.box, cv::Scalar(0, 255, 0));
    }
    for (const Object &o : r.objects) {
        if (o.cls == 2 && has_face_record(o.box)) continue;
        snprintf(text, sizeof text, "%s %.2f", class_label(o.cls), o.score);
        label(text, o.box, o.cls == 0 ? cv::Scalar(255, 160, 0) : cv::Scalar(0, 200, 255));
    }
    return out;
}

bool write_annotated(const std::string &path, const cv::Mat &picture, const FrameResult &r,
                     std::string &why) {
    const cv::Mat out = annotated(picture, r);
    // imwrite can fail in two ways: it returns false, or it throws, as it does for a file
    // extension it has no encoder for. Both end as false with a reason in why, so no OpenCV
    // exception from the writing reaches the caller.
    try {
        if (!cv::imwrite(path, out)) {
            why = "cannot write " + path;
            return false;
        }
    } catch (const cv::Exception &) {
        why = "cannot write " + path + " (unknown picture format)";
        return false;
    }
    return true;
}

// Joins one part for each detection task that was on, then the timing, for example "3 frames:
// object detector 2 persons, 1 face; face detector 1 face; 12.5 ms of analysis per frame". The
// parts bring their own leading space and closing semicolon.
std::string summary_line(const Summary &s, const Tasks &t, bool video) {
    auto count = [](long n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string line = count(s.frames, "frame", "frames") + ":";
    if (t.od) {
        line += " object detector " + count(s.persons, "person", "persons") + ", " +
                count(s.object_faces, "face", "faces");
        // What is neither person nor face: 7 objects with 4 persons and 1 face add "2 other
        // objects". Nothing is added when the remainder is 0.
        if (s.objects > s.persons + s.object_faces)
            line += ", " +
                    count(s.objects - s.persons - s.object_faces, "other object", "other objects");
        line += ";";
    }
    if (t.fd) line += " face detector " + count(s.faces, "face", "faces") + ";";
    char tail[128];
    snprintf(tail, sizeof tail, " %.1f ms of analysis per frame",
             s.frames ? s.ms_total / s.frames : 0.0);
    line += tail;
    // Rate and dropped frames are given for video only. A wall time of 0 prints as 0.0 frames per
    // second instead of dividing by it.
    if (video) {
        snprintf(tail, sizeof tail, "; %.1f frames per second, %ld dropped",
                 s.wall_s > 0 ? s.frames / s.wall_s : 0.0, s.dropped);
        line += tail;
    }
    return line;
}

}  // namespace analyze
