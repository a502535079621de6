// kora_analyze: runs libkora's tasks on photographs, camera NV12 dumps and
// video on a PC, with the reference kernels standing in for the camera's
// networks.  The pieces: frames (frames.cpp: decoding, NV12, the 16:9
// canvas), the pipeline (pipeline.cpp: engine, models, tasks), the report
// (report.cpp: JSON, annotated pictures, summary), video (video.cpp: FFmpeg
// decoding on a capture thread, frames through libdevutil's ring buffer)
// and the annotated video (video_out.cpp: FFmpeg encoding).
#ifndef TOOLS_ANALYZE_ANALYZE_H
#define TOOLS_ANALYZE_ANALYZE_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// FFmpeg's records, held by the video writer.
struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct SwsContext;
struct AVFrame;
struct AVPacket;

namespace analyze {

// Exit statuses.
constexpr int kExitOk = 0, kExitInput = 1, kExitUsage = 2;

// What to run on each frame.
struct Tasks {
    bool od = false;   // object detection (network 0): persons and faces
    bool fd = false;   // face detection with five landmarks and head pose (network 11)
    bool flm = false;  // face landmarks (network 23) on the detected faces
    bool fr = false;   // face recognition: quality grades and features (network 26)
    bool pr = false;   // person re-identification features of the detected persons (network 29)
};

// A frame as the tasks take it: NV12 on a 16:9 canvas of at most 1920 x
// 1080 pixels, the picture at the top left scaled by `scale`, black beside
// it.  Results are mapped back to pixels of the picture.
struct Frame {
    std::vector<uint8_t> nv12;               // stride = width, chroma at width x height
    uint32_t width = 0, height = 0;          // canvas
    uint32_t pic_width = 0, pic_height = 0;  // the picture as given
    double scale = 1.0;                      // canvas pixels per picture pixel
};

// What a file's first bytes say it is: PNG, JPEG, another picture format
// OpenCV reads, or none of these (also for a file that cannot be opened).
enum class PictureKind { none, png, jpeg, other };
PictureKind picture_kind(const std::string &path);
// Decodes a picture file into BGR.  PNG goes through libpng, the others
// through OpenCV; the decoders' warnings (harmless for the picture) are
// handed back in `warnings` instead of being printed.  False, with the
// reason, for a file that cannot be opened or decoded, and for a JPEG cut
// short (libjpeg would fill its missing rows with grey).
bool read_picture(const std::string &path, cv::Mat &bgr, std::vector<std::string> &warnings,
                  std::string &why);
// Whether a picture of this size can be analysed: at least 24 pixels on
// each side once fitted into 1920 x 1080.  `why` says why not.
bool picture_size_ok(uint32_t width, uint32_t height, std::string &why);
// OpenCV's own log lines: shown only with `verbose`.
void set_opencv_logging(bool verbose);
// Makes the frame of a BGR picture.  False when the picture is too small
// (below 24 pixels on a side once fitted) or empty.
bool frame_from_bgr(const cv::Mat &bgr, Frame &out, std::string &why);
// Makes the frame of an NV12 picture (rows `stride` apart, chroma after
// `height` rows).  Same limits.
bool frame_from_nv12(const uint8_t *data, uint32_t width, uint32_t height, uint32_t stride,
                     Frame &out, std::string &why);
// The picture of a frame as BGR, at its own size (for annotation).
cv::Mat picture_of(const Frame &f);

struct Object {
    int cls;  // class code
    float score;
    float box[4];                // x0, y0, x1, y1 in picture pixels
    std::vector<float> feature;  // persons with re-identification: 512 floats
};

struct Quality {
    bool valid = false;
    bool from_fr = false;  // all twelve grades (face recognition); else bytes 5..11 only
    uint8_t bytes[12];     // the grades in the order of KORA_FACE_QUALITY
};

struct Face {
    float score;
    float box[4];        // picture pixels
    float points[5][2];  // picture pixels
    float yaw = 0, pitch = 0, roll = 0;
    bool pose = false;
    bool refined = false;  // landmarks and pose from the landmark network
    Quality quality;
    bool has_feature = false;
    std::vector<float> feature;  // 512 floats
};

struct FrameResult {
    std::string input;
    long index = 0;  // frame number within the input (video, NV12 dumps)
    double ms = 0;   // time of the tasks on this frame
    uint32_t width = 0, height = 0;
    std::vector<Object> objects;
    std::vector<Face> faces;
    std::vector<std::string> errors;  // tasks that failed on this frame
    int unresolved_persons = 0;  // person detections left out as below the picture's resolution
};

// The reference kernels that stand for the camera's networks: the
// classical set (HOG, dlib, LBP histograms) or the neural set (open models
// through OpenCV's DNN module, platform/refkernels/neural.cpp).
enum class KernelSet { classical, neural };
const char *kernel_set_name(KernelSet k);  // "classical", "neural"

// The set a run uses and where its models are.
struct KernelChoice {
    KernelSet set = KernelSet::classical;
    std::string root;    // model root; empty: a temporary one, removed at the end
    std::string folder;  // neural set: the folder of the model files
    std::string notice;  // one line when the classical set runs for want of the models
};
// Chooses from --kernels (`asked`: "", "classical" or "neural") and
// --models (`models`, may be empty).  `models` is a model folder when it
// holds the neural model files (the pack then goes to a temporary root),
// else a model root; the model files are then the root's own copies when
// it holds a neural pack, else those of the model folder (KORA_MODEL_CACHE,
// else the cache folder scripts/install-models.sh fills).  Unasked, the
// neural set runs when the model files are there, else the classical set
// with `notice` saying why.  False, with the reason, when the neural set is
// asked for and its models are missing, or `asked` names no set.
bool choose_kernels(const std::string &asked, const std::string &models, KernelChoice &c,
                    std::string &why);
// The lowest detection score worth reporting, and the similarity at which
// two face features show the same person, of each set.
float default_threshold(KernelSet k);
float face_match_threshold(KernelSet k);

// The engine with the reference pack loaded.  One instance per process.
class Pipeline {
public:
    // Starts the engine on the pack of `k.set` below `k.root` (installed
    // there when the root holds no pack or the other set's; a root whose
    // detector is a model of neither set is used as it is) and loads the
    // networks of `t`.  `verbose`: pass libkora's info messages through.
    bool start(const Tasks &t, const KernelChoice &k, bool verbose, std::string &why);
    void stop();
    KernelSet kernels() const { return kernels_; }
    // Whether the object detector (network 0) is a model of the user's own
    // (kora_model_pack --onnx).
    bool own_detector() const { return own_detector_; }
    // Runs the tasks on one frame.
    FrameResult run(const Frame &f, float od_thresh, float face_thresh);
    // Which task families this build of libkora offers.
    static bool has_od();
    static bool has_fd();
    static bool has_flm();
    static bool has_fr();
    static bool has_pr();

private:
    Tasks tasks_;
    KernelSet kernels_ = KernelSet::classical;
    std::string root_, temp_root_;
    bool started_ = false;
    bool own_detector_ = false, own_any_ = false;
};

// Report.
struct Summary {
    long frames = 0;
    long objects = 0, persons = 0, object_faces = 0;  // object detector: all, class codes 0 and 2
    long faces = 0;                                   // face detector
    long dropped = 0;                                 // video frames the analysis missed
    long unresolved_persons = 0;  // person detections left out, below the picture's resolution
    double ms_total = 0, wall_s = 0;
    // The networks packed from the user's own models (kora_model_pack
    // --onnx), with their counts of outputs beyond their layers'
    // fixed-point formats over the run.
    struct Own {
        unsigned net = 0;
        std::string onnx;  // the model's copy below the root
        uint64_t runs = 0, values = 0, out_of_range = 0;
        float largest = 0;                 // largest magnitude written
        std::vector<std::string> formats;  // each layer's
    };
    std::vector<Own> own;
    void add(const FrameResult &r);
};
// The similarity of the best faces of two pictures (--compare).
struct Comparison {
    std::string inputs[2];
    float similarity = 0;
    float match_at = 0;  // the kernel set's face match threshold
    bool same_person = false;
};
// `features`: write the face and person features too; `cmp`: the
// comparison, when there was one.
bool write_json(const std::string &path, const std::vector<FrameResult> &frames, const Summary &s,
                const Tasks &t, KernelSet k, bool features, const Comparison *cmp,
                std::string &why);
// The picture with the results drawn on it.
cv::Mat annotated(const cv::Mat &picture, const FrameResult &r);
bool write_annotated(const std::string &path, const cv::Mat &picture, const FrameResult &r,
                     std::string &why);
// One line: frames, what each detector found, time per frame (and, for
// video, the rate and the frames dropped).
std::string summary_line(const Summary &s, const Tasks &t, bool video);
// Notes on where the answers come from: the kernel set, the networks that
// keep stand-ins or fixed answers, the detections left out.
std::vector<std::string> reference_notes(const Tasks &t, const Summary &s, KernelSet k);

// Video: decodes `path` on a capture thread at the stream's own pace and
// hands frames through a ring buffer to `analyse`, which runs on the
// calling thread; frames the analysis could not keep up with are dropped
// and counted.  False, with the reason, when the file cannot be opened as
// video, its frames are outside the tool's limits, or no frame of it
// decodes.  Frames it decoded but could not analyse (damaged, or of a size
// outside the limits) and a stream that ends in damage are listed in
// `problems`.
struct VideoStats {
    long decoded = 0, analysed = 0, dropped = 0;
    long refused = 0;  // of a size the tool cannot take
    long damaged = 0;  // decoded with errors
    double wall_s = 0;
    double fps = 0;  // the stream's frame rate, known before the first frame is analysed
    std::vector<std::string> problems;
};
// What FFmpeg makes of a file: a video with a video stream, something else
// (a picture, text, audio; `why` says what), or a video file it cannot read
// (cut short, damaged; `why` says so).
enum class VideoProbe { video, not_video, damaged };
VideoProbe probe_video(const std::string &path, std::string &why);
bool run_video(const std::string &path, bool paced,
               const std::function<void(const Frame &, long index)> &analyse, VideoStats &stats,
               std::string &why);
// FFmpeg's own log lines: shown only with `verbose` (installs FFmpeg's log
// callback; the last error it logged goes into the reasons above).
void set_ffmpeg_logging(bool verbose);

// The extension of a file name, in lower case ("" when the last part of
// the path has none).
std::string file_extension(const std::string &path);

// The annotated video (--annotate FILE.mp4 or .mkv): H.264 by libx264 in
// the container the name's extension names.  The first frame sets the size
// (others are scaled to it) and the frame rate; a frame is shown from `ms`
// for `duration_ms` (milliseconds; times that do not grow are moved up).
class VideoWriter {
public:
    explicit VideoWriter(const std::string &path) : path_(path) {}
    ~VideoWriter();
    VideoWriter(const VideoWriter &) = delete;
    VideoWriter &operator=(const VideoWriter &) = delete;
    bool add(const cv::Mat &bgr, int64_t ms, int64_t duration_ms, double fps, std::string &why);
    // Writes what the encoder still holds and the container's index.
    bool finish(std::string &why);
    bool started() const { return oc_ != nullptr; }
    // Whether a file name asks for a video (.mp4, .mkv).
    static bool wants_video(const std::string &path);

private:
    bool open(int w, int h, double fps, std::string &why);
    bool drain(bool flush, std::string &why);
    std::string path_;
    ::AVFormatContext *oc_ = nullptr;
    ::AVCodecContext *enc_ = nullptr;
    ::AVStream *st_ = nullptr;
    ::SwsContext *sws_ = nullptr;
    ::AVFrame *frame_ = nullptr;
    ::AVPacket *pkt_ = nullptr;
    int64_t last_ms_ = -1;
    std::map<int64_t, int64_t> durations_;  // of the frames the encoder still holds, by time
    bool failed_ = false;
};

}  // namespace analyze

#endif
