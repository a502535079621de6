// Video as the camera sees it: a capture thread decodes the file with
// FFmpeg's libraries and pushes NV12 frames into a libdevutil ring buffer;
// the analysis thread takes them from a cursor.  Paced at the stream's frame
// rate, the capture side never waits for the analysis: frames it overwrites
// before they were taken are the frames the analysis could not keep up
// with.  Unpaced, the capture side waits until the newest frame was taken,
// so nothing is dropped.
//
// The ring is sized for the stream's frames.  A frame that does not fit (the
// stream's frame size grew) makes the capture side create a larger ring and
// leave a switch unit in the old one that names it; the reader moves over
// when it reaches that unit and destroys the old ring, so every ring has one
// writer and is destroyed by the side that reads it last.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "analyze.h"
#include "devutil/devutil.h"

namespace analyze {
namespace {

// What precedes the NV12 bytes of a unit.
enum UnitKind : uint32_t { kFrameUnit = 1, kSwitchUnit = 2, kEndUnit = 3 };
struct UnitHeader {
    uint32_t kind;
    uint32_t width, height;
    int32_t key;    // switch unit: the key of the ring that follows
    int64_t index;  // frame unit: its number in the stream
};

constexpr uint32_t kRingFrames = 4;
constexpr uint32_t kMaxSide = 8192;  // decoded frames above this are not taken

// Keys of the tool's rings, unique within the process.
std::atomic<int> g_next_key{0x4b410000};

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// FFmpeg's own messages: shown only with --verbose; the last error is kept
// so that a refusal can say what FFmpeg found.
std::mutex g_log_lock;
bool g_log_verbose = false;
std::string g_last_error;
int g_print_prefix = 1;
std::string g_pending;  // the start of a line FFmpeg has not finished

void log_callback(void *avcl, int level, const char *fmt, va_list vl) {
    if (level > AV_LOG_INFO) return;
    std::lock_guard<std::mutex> g(g_log_lock);
    if (level <= AV_LOG_ERROR) {
        // The text alone, without FFmpeg's "[demuxer @ 0x...]" prefix.
        char text[512];
        va_list copy;
        va_copy(copy, vl);
        vsnprintf(text, sizeof text, fmt, copy);
        va_end(copy);
        g_last_error = text;
        while (!g_last_error.empty() && (g_last_error.back() == '\n' || g_last_error.back() == ' '))
            g_last_error.pop_back();
    }
    if (g_log_verbose) {
        // FFmpeg writes some lines in pieces: one prefix per whole line.
        char line[1024];
        av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &g_print_prefix);
        g_pending += line;
        if (!g_pending.empty() && g_pending.back() == '\n') {
            fprintf(stderr, "kora_analyze: ffmpeg: %s", g_pending.c_str());
            g_pending.clear();
        }
    }
}

std::string last_error() {
    std::lock_guard<std::mutex> g(g_log_lock);
    return g_last_error;
}

void clear_last_error() {
    std::lock_guard<std::mutex> g(g_log_lock);
    g_last_error.clear();
}

std::string with_detail(const std::string &why) {
    const std::string e = last_error();
    return e.empty() ? why : why + " (FFmpeg: " + e + ")";
}

// Demuxers that read pictures or render text, not video: FFmpeg's probe
// takes a text file for text art (tty, bin and the like, which render it
// as a "video" of characters), and single pictures for image sequences.
bool is_video_demuxer(const AVInputFormat *f) {
    if (!f || (f->flags & AVFMT_NOFILE)) return false;
    const std::string name = f->name;
    if (name.find("_pipe") != std::string::npos) return false;
    for (const char *no : {"image2", "tty", "bin", "xbin", "adf", "idf"})
        if (name == no) return false;
    return true;
}

bool is_video_codec(AVCodecID id) {
    return id != AV_CODEC_ID_NONE && id != AV_CODEC_ID_ANSI && id != AV_CODEC_ID_BINTEXT &&
           id != AV_CODEC_ID_XBIN && id != AV_CODEC_ID_IDF;
}

// The demuxer FFmpeg's probe names for the start of the file, or null.
// Only a sure guess counts: FFmpeg itself warns of a misdetection below
// AVPROBE_SCORE_RETRY (a short text file named x.avi scores 1 for AVI).
const AVInputFormat *probe_format(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    std::vector<uint8_t> buf(1 << 20);
    const size_t n = fread(buf.data(), 1, buf.size() - AVPROBE_PADDING_SIZE, f);
    fclose(f);
    memset(buf.data() + n, 0, AVPROBE_PADDING_SIZE);
    AVProbeData pd = {};
    pd.filename = path.c_str();
    pd.buf = buf.data();
    pd.buf_size = (int)n;
    int score = 0;
    const AVInputFormat *fmt = n ? av_probe_input_format3(&pd, 1, &score) : nullptr;
    return score >= AVPROBE_SCORE_RETRY ? fmt : nullptr;
}

struct Decoder {
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    SwsContext *sws = nullptr;
    int stream = -1;
    ~Decoder() {
        sws_freeContext(sws);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
    // The demuxer and the video stream, without the decoder.
    VideoProbe probe(const std::string &path, std::string &why) {
        clear_last_error();
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
            // Opened by nobody: a file whose start a video demuxer knows is
            // one it could not read on (an MP4 cut before its index).
            const AVInputFormat *f = probe_format(path);
            if (f && is_video_demuxer(f)) {
                why = with_detail(std::string("a damaged or cut-short ") +
                                  (f->long_name ? f->long_name : f->name) + " file");
                return VideoProbe::damaged;
            }
            why = "no video format FFmpeg knows";
            return VideoProbe::not_video;
        }
        if (!is_video_demuxer(fmt->iformat)) {
            why = std::string("FFmpeg reads it only as ") +
                  (fmt->iformat->long_name ? fmt->iformat->long_name : fmt->iformat->name);
            return VideoProbe::not_video;
        }
        if (avformat_find_stream_info(fmt, nullptr) < 0) {
            if (fmt->probe_score < AVPROBE_SCORE_RETRY) {
                why = "no video format FFmpeg knows";
                return VideoProbe::not_video;
            }
            why = with_detail("cannot read its streams");
            return VideoProbe::damaged;
        }
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream < 0 || !is_video_codec(fmt->streams[stream]->codecpar->codec_id)) {
            why = std::string("a ") + fmt->iformat->name + " file without a video stream";
            stream = -1;
            return VideoProbe::not_video;
        }
        return VideoProbe::video;
    }
    bool open(const std::string &path, std::string &why) {
        if (probe(path, why) != VideoProbe::video) return false;
        const AVCodec *codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
        if (!codec) {
            why = "no decoder for its video stream";
            return false;
        }
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) < 0 ||
            avcodec_open2(dec, codec, nullptr) < 0) {
            why = with_detail("cannot open the video decoder");
            return false;
        }
        return true;
    }
    double fps() const {
        const AVRational r = fmt->streams[stream]->avg_frame_rate;
        return r.num > 0 && r.den > 0 ? av_q2d(r) : 25.0;
    }
};

struct Shared {
    std::mutex lock;
    std::condition_variable cond;
    long pushes = 0;           // units pushed, to wake the reader
    int64_t last_pushed = -1;  // index of the newest frame unit pushed
    int64_t last_taken = -1;   // index of the newest frame unit the reader took
    // Written by the capture thread, read after it ended.
    long decoded = 0, refused = 0, damaged = 0;
    std::string refused_why, stream_why;
};

void on_push(void *arg) {
    Shared *s = static_cast<Shared *>(arg);
    std::lock_guard<std::mutex> g(s->lock);
    s->pushes++;
    s->cond.notify_all();
}

// A ring for units of up to `unit` bytes, with `sh` woken by its pushes.
RINGBUFFER *make_ring(uint32_t unit, Shared &sh, int &key) {
    key = g_next_key.fetch_add(1);
    RINGBUFFER *rb = ringbuffer_create(key, unit * kRingFrames, kRingFrames);
    if (rb) ringbuffer_register_push_cb(rb, on_push, &sh);
    return rb;
}

// Pushes a unit that carries only its header, waiting for room (a reader
// may hold a region).
void push_marker(RINGBUFFER *rb, const UnitHeader &hdr, std::atomic<bool> &stop) {
    RB_BUFFER b;
    while (ringbuffer_get_empty_buffer(rb, sizeof hdr, &b) != 0)
        if (stop.load())
            return;
        else
            usleep(1000);
    memcpy(b.addr, &hdr, sizeof hdr);
    ringbuffer_push_unit(rb, &b);
}

// Capture thread: decode, convert, push, into `rb` of units up to `unit`
// bytes and the rings that follow it.
void capture(Decoder &d, RINGBUFFER *rb, uint32_t unit, Shared &sh, bool paced,
             std::atomic<bool> &stop) {
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    long seen = 0;
    const double t0 = now_s(), period = 1.0 / d.fps();
    // Waits until the reader took the newest frame pushed.
    auto wait_taken = [&] {
        std::unique_lock<std::mutex> g(sh.lock);
        sh.cond.wait(g, [&] { return sh.last_taken == sh.last_pushed || stop.load(); });
    };
    auto emit = [&](AVFrame *f) {
        const long index = seen++;
        {
            std::lock_guard<std::mutex> g(sh.lock);
            sh.decoded = seen;
        }
        if ((f->flags & AV_FRAME_FLAG_CORRUPT) || f->decode_error_flags) {
            std::lock_guard<std::mutex> g(sh.lock);
            sh.damaged++;
            return;
        }
        const uint32_t w = (uint32_t)f->width & ~1u, h = (uint32_t)f->height & ~1u;
        std::string why;
        if (w > kMaxSide || h > kMaxSide)
            why = "frames of " + std::to_string(f->width) + "x" + std::to_string(f->height) +
                  " pixels are outside the tool's limits (at most 8192 pixels on a side)";
        else if (!picture_size_ok(w, h, why))
            why = "frames of " + std::to_string(f->width) + "x" + std::to_string(f->height) +
                  " pixels are outside the tool's limits: " + why;
        if (why.empty()) {
            d.sws = sws_getCachedContext(d.sws, f->width, f->height, (AVPixelFormat)f->format,
                                         (int)w, (int)h, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr);
            if (!d.sws) why = "frames in a pixel format that cannot be converted";
        }
        if (!why.empty()) {
            std::lock_guard<std::mutex> g(sh.lock);
            if (sh.refused++ == 0) sh.refused_why = why;
            return;
        }
        if (paced) {
            const double due = t0 + index * period, t = now_s();
            if (due > t) usleep((useconds_t)((due - t) * 1e6));
        } else {
            wait_taken();
        }
        const uint32_t len = (uint32_t)(sizeof(UnitHeader) + (size_t)w * h * 3 / 2);
        if (len > unit) {
            int key = 0;
            RINGBUFFER *bigger = make_ring(len, sh, key);
            if (!bigger) {
                std::lock_guard<std::mutex> g(sh.lock);
                if (sh.refused++ == 0)
                    sh.refused_why = "no memory for a ring buffer of frames of " +
                                     std::to_string(w) + "x" + std::to_string(h);
                return;
            }
            // The old ring is the reader's to destroy from here on.
            push_marker(rb, UnitHeader{kSwitchUnit, 0, 0, key, 0}, stop);
            rb = bigger;
            unit = len;
        }
        RB_BUFFER b;
        if (ringbuffer_get_empty_buffer(rb, len, &b) != 0) return;  // every region held: dropped
        const UnitHeader hdr = {kFrameUnit, w, h, 0, index};
        memcpy(b.addr, &hdr, sizeof hdr);
        uint8_t *dst[2] = {b.addr + sizeof hdr, b.addr + sizeof hdr + (size_t)w * h};
        int dst_stride[2] = {(int)w, (int)w};
        sws_scale(d.sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
        {
            // Before the push, so that the reader never takes a frame newer
            // than last_pushed.
            std::lock_guard<std::mutex> g(sh.lock);
            sh.last_pushed = index;
        }
        ringbuffer_push_unit(rb, &b);
    };
    // Signs of a file cut short or damaged: the demuxer stopping with an
    // error, packets it marks incomplete, packets the decoder refuses, and
    // fewer packets than the container's index lists (an MP4 cut after its
    // index ends with a plain end of file).
    long packets = 0, incomplete = 0, refused_packets = 0;
    auto drain = [&](AVPacket *p) {
        if (avcodec_send_packet(d.dec, p) < 0 && p) {
            refused_packets++;  // the decoder goes on with the next one
            return;
        }
        while (!stop.load() && avcodec_receive_frame(d.dec, frame) == 0) {
            emit(frame);
            av_frame_unref(frame);
        }
    };
    int rc = AVERROR_EOF;
    while (!stop.load() && (rc = av_read_frame(d.fmt, pkt)) >= 0) {
        if (pkt->stream_index == d.stream) {
            packets++;
            incomplete += (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
            drain(pkt);
        }
        av_packet_unref(pkt);
    }
    drain(nullptr);  // flush the decoder
    if (!stop.load()) {
        std::vector<std::string> signs;
        if (rc != AVERROR_EOF) {
            char err[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(rc, err, sizeof err);
            signs.push_back(std::string("reading stopped: ") + err);
        }
        const int64_t listed = d.fmt->streams[d.stream]->nb_frames;
        if (listed > packets)
            signs.push_back("its index lists " + std::to_string(listed) +
                            " frames, the file holds " + std::to_string(packets));
        if (incomplete)
            signs.push_back(std::to_string(incomplete) + " incomplete packet" +
                            (incomplete == 1 ? "" : "s"));
        if (refused_packets)
            signs.push_back(std::to_string(refused_packets) + " packet" +
                            (refused_packets == 1 ? "" : "s") + " the decoder refused");
        std::string why;
        for (const std::string &x : signs) why += (why.empty() ? "" : "; ") + x;
        std::lock_guard<std::mutex> g(sh.lock);
        if (!why.empty()) sh.stream_why = "the file is cut short or damaged (" + why + ")";
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    // The end marker may not overtake the last frame: the stream's last
    // frame stays on screen until the end, time enough for an idle reader.
    wait_taken();
    push_marker(rb, UnitHeader{kEndUnit, 0, 0, 0, seen}, stop);
}

}  // namespace

void set_ffmpeg_logging(bool verbose) {
    {
        std::lock_guard<std::mutex> g(g_log_lock);
        g_log_verbose = verbose;
    }
    av_log_set_callback(log_callback);
}

VideoProbe probe_video(const std::string &path, std::string &why) {
    Decoder d;
    return d.probe(path, why);
}

bool run_video(const std::string &path, bool paced,
               const std::function<void(const Frame &, long)> &analyse, VideoStats &stats,
               std::string &why) {
    Decoder d;
    if (!d.open(path, why)) return false;
    stats.fps = d.fps();
    // The stream's stated size: refused at once when the tool cannot take
    // it; unknown (0) until frames come, when the first frame sizes the ring.
    const uint32_t w = (uint32_t)d.dec->width & ~1u, h = (uint32_t)d.dec->height & ~1u;
    if (w && h) {
        std::string size_why;
        if (w > kMaxSide || h > kMaxSide) {
            why = "frames of " + std::to_string(d.dec->width) + "x" +
                  std::to_string(d.dec->height) +
                  " pixels are outside the tool's limits (at most 8192 pixels on a side)";
            return false;
        }
        if (!picture_size_ok(w, h, size_why)) {
            why = "frames of " + std::to_string(d.dec->width) + "x" +
                  std::to_string(d.dec->height) +
                  " pixels are outside the tool's limits: " + size_why;
            return false;
        }
    }
    const uint32_t unit = (uint32_t)(sizeof(UnitHeader) + (size_t)w * h * 3 / 2);
    Shared sh;
    int key = 0;
    RINGBUFFER *first = make_ring(unit, sh, key);
    if (!first) {
        why = "cannot create the frame ring buffer";
        return false;
    }
    RB_CURSOR cur;
    ringbuffer_attach(key, &cur);
    std::atomic<bool> stop{false};
    const double t0 = now_s();
    std::thread cap([&] { capture(d, first, unit, sh, paced, stop); });

    bool fresh = true;
    long seen_pushes = 0;
    long reader_refused = 0;
    std::string reader_why;
    for (;;) {
        RB_UNIT u;
        int rc = fresh ? ringbuffer_get_latest_unit(&cur, &u) : ringbuffer_get_next_unit(&cur, &u);
        if (rc == RB_ERR_NOT_READY && !fresh)
            rc = ringbuffer_get_latest_unit(&cur, &u);  // units lost
        if (rc != 0) {
            // Nothing new: wait for the next push.
            std::unique_lock<std::mutex> g(sh.lock);
            sh.cond.wait_for(g, std::chrono::milliseconds(100),
                             [&] { return sh.pushes != seen_pushes; });
            seen_pushes = sh.pushes;
            continue;
        }
        fresh = false;
        UnitHeader hdr;
        memcpy(&hdr, u.addr, sizeof hdr);
        Frame f;
        std::string frame_why;
        const bool ok =
            hdr.kind == kFrameUnit &&
            frame_from_nv12(u.addr + sizeof hdr, hdr.width, hdr.height, hdr.width, f, frame_why);
        ringbuffer_put_unit(&cur, &u);
        if (hdr.kind == kFrameUnit) {
            std::lock_guard<std::mutex> g(sh.lock);
            sh.last_taken = hdr.index;
            sh.cond.notify_all();
        }
        if (hdr.kind == kEndUnit) break;
        if (hdr.kind == kSwitchUnit) {
            RINGBUFFER *old = cur.rb;
            ringbuffer_detach(&cur);
            ringbuffer_unregister_push_cb(old, on_push);
            ringbuffer_destroy(old);
            ringbuffer_attach(hdr.key, &cur);
            fresh = true;
            continue;
        }
        if (ok) {
            analyse(f, (long)hdr.index);
            stats.analysed++;
        } else if (reader_refused++ == 0) {
            reader_why = frame_why;
        }
    }
    stop.store(true);
    {
        std::lock_guard<std::mutex> g(sh.lock);
        sh.cond.notify_all();
    }
    cap.join();
    stats.wall_s = now_s() - t0;
    RINGBUFFER *last = cur.rb;
    ringbuffer_detach(&cur);
    ringbuffer_unregister_push_cb(last, on_push);
    ringbuffer_destroy(last);

    stats.decoded = sh.decoded;
    stats.refused = sh.refused + reader_refused;
    stats.damaged = sh.damaged;
    stats.dropped = stats.decoded - stats.analysed - stats.refused - stats.damaged;
    auto frames = [](long n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
    if (stats.decoded == 0) {
        why = sh.stream_why.empty() ? with_detail("no frame of it could be decoded")
                                    : "no frame of it could be decoded: " + sh.stream_why;
        return false;
    }
    if (sh.refused)
        stats.problems.push_back(frames(sh.refused) + " not analysed: " + sh.refused_why);
    if (reader_refused)
        stats.problems.push_back(frames(reader_refused) + " not analysed: " + reader_why);
    if (stats.damaged)
        stats.problems.push_back(frames(stats.damaged) +
                                 " decoded with errors (damaged or cut-short data), not analysed");
    if (!sh.stream_why.empty()) stats.problems.push_back(sh.stream_why);
    return true;
}

}  // namespace analyze
