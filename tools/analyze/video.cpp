// Video as the camera sees it: a capture thread decodes the file with
// FFmpeg's libraries and pushes NV12 frames into a libdevutil ring buffer;
// the analysis thread takes them from a cursor.  Paced at the stream's frame
// rate, the capture side never waits for the analysis: frames it overwrites
// before they were taken are the frames the analysis could not keep up
// with.  Unpaced, the capture side waits until the newest frame was taken,
// so nothing is dropped.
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

// What precedes the NV12 bytes of a unit; width 0 marks the end of the stream.
struct UnitHeader {
    // The even-rounded size of the picture that follows, not necessarily the decoder's own size.
    uint32_t width, height;
    int64_t index;
};

// Serves both as the number of units and as the factor for the ring's size in bytes.
constexpr uint32_t kRingFrames = 4;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Owns the FFmpeg contexts. The free functions accept null, so the destructor also cleans up after
// an open() that failed halfway.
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
    bool open(const std::string &path, std::string &why) {
        if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
            why = "cannot open it as a video file";
            return false;
        }
        if (avformat_find_stream_info(fmt, nullptr) < 0) {
            why = "cannot read its streams";
            return false;
        }
        const AVCodec *codec = nullptr;
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream < 0 || !codec) {
            why = "no video stream that can be decoded";
            return false;
        }
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) < 0 ||
            avcodec_open2(dec, codec, nullptr) < 0) {
            why = "cannot open the video decoder";
            return false;
        }
        return true;
    }
    // Needs a successful open(). A stream that states no usable rate is paced at 25; 30000/1001
    // gives about 29.97.
    double fps() const {
        const AVRational r = fmt->streams[stream]->avg_frame_rate;
        return r.num > 0 && r.den > 0 ? av_q2d(r) : 25.0;
    }
};

struct Shared {
    std::mutex lock;
    std::condition_variable cond;
    // Starts true so that the first unpaced frame goes out without waiting for a reader.
    bool taken = true;  // the reader has taken the newest unit (unpaced hand-off)
    long pushed = 0;
};

// Takes the lock itself, so capture() must not hold it while pushing. Both threads wait on the one
// condition, hence notify_all.
void on_push(void *arg) {
    Shared *s = static_cast<Shared *>(arg);
    std::lock_guard<std::mutex> g(s->lock);
    s->pushed++;
    s->cond.notify_all();
}

// Capture thread: decode, convert, push.  Returns the frames decoded.
long capture(Decoder &d, RINGBUFFER *rb, Shared &sh, bool paced, std::atomic<bool> &stop) {
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    long decoded = 0;
    const double t0 = now_s(), period = 1.0 / d.fps();
    std::vector<uint8_t> nv12;
    auto emit = [&](AVFrame *f) {
        // NV12 has one chroma pair per 2 x 2 pixels, so both sides are rounded down to even: 641 x
        // 481 becomes 640 x 480.
        const uint32_t w = (uint32_t)f->width & ~1u, h = (uint32_t)f->height & ~1u;
        if (w == 0 || h == 0) return;
        // Reuses the converter while size and format stay the same and replaces it if they change
        // within the stream.
        d.sws = sws_getCachedContext(d.sws, f->width, f->height, (AVPixelFormat)f->format, (int)w, (int)h,
                                     AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!d.sws) return;
        const size_t bytes = (size_t)w * h * 3 / 2;
        const uint32_t len = (uint32_t)(sizeof(UnitHeader) + bytes);
        if (paced) {
            // Due times count from the start, not from the previous frame, so one late frame does
            // not delay the rest: at 25 frames per second, frame 50 is due 2 s after t0. A late
            // frame goes out without sleeping.
            const double due = t0 + decoded * period, t = now_s();
            if (due > t) usleep((useconds_t)((due - t) * 1e6));
        } else {
            std::unique_lock<std::mutex> g(sh.lock);
            sh.cond.wait(g, [&] { return sh.taken || stop.load(); });
            // Cleared before the push; clearing it afterwards could wipe out the reader's answer
            // to this very unit.
            sh.taken = false;
        }
        // Counted before a region is requested, so a frame that finds no room still counts as
        // decoded and leaves a gap in the indices.
        decoded++;
        RB_BUFFER b;
        if (ringbuffer_get_empty_buffer(rb, len, &b) != 0) return;  // every region held: dropped
        UnitHeader hdr = {w, h, decoded - 1};
        memcpy(b.addr, &hdr, sizeof hdr);
        // The luma plane comes first and the interleaved chroma follows after w * h bytes, 307200
        // for 640 x 480. The conversion writes straight into the ring region.
        uint8_t *dst[2] = {b.addr + sizeof hdr, b.addr + sizeof hdr + (size_t)w * h};
        int dst_stride[2] = {(int)w, (int)w};
        sws_scale(d.sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
        ringbuffer_push_unit(rb, &b);
    };
    auto drain = [&](AVPacket *p) {
        if (avcodec_send_packet(d.dec, p) < 0) return;
        // One packet may yield no frame or several, so the decoder is read until it has nothing
        // more to give.
        while (!stop.load() && avcodec_receive_frame(d.dec, frame) == 0) {
            emit(frame);
            av_frame_unref(frame);
        }
    };
    while (!stop.load() && av_read_frame(d.fmt, pkt) >= 0) {
        if (pkt->stream_index == d.stream) drain(pkt);
        av_packet_unref(pkt);
    }
    drain(nullptr);  // flush the decoder
    av_frame_free(&frame);
    av_packet_free(&pkt);
    // The end marker; wait for room if readers still hold every region.
    RB_BUFFER b;
    while (ringbuffer_get_empty_buffer(rb, sizeof(UnitHeader), &b) != 0 && !stop.load()) usleep(1000);
    // After a stop the wait above may have ended without a region, so b is used only if no stop
    // was asked for.
    if (!stop.load()) {
        const UnitHeader end = {0, 0, decoded};
        memcpy(b.addr, &end, sizeof end);
        ringbuffer_push_unit(rb, &b);
    }
    return decoded;
}

}  // namespace

bool is_video(const std::string &path) {
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    bool video = false;
    // FFmpeg also opens still pictures, under format names such as png_pipe or image2; these are
    // turned away before the streams are probed.
    const std::string name = fmt->iformat->name;
    if (name.find("_pipe") == std::string::npos && name != "image2" &&
        avformat_find_stream_info(fmt, nullptr) >= 0)
        video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) >= 0;
    avformat_close_input(&fmt);
    return video;
}

bool run_video(const std::string &path, bool paced, const std::function<void(const Frame &, long)> &analyse,
               VideoStats &stats, std::string &why) {
    Decoder d;
    if (!d.open(path, why)) return false;
    const uint32_t w = (uint32_t)d.dec->width, h = (uint32_t)d.dec->height;
    if (w < 24 || h < 24 || w > 8192 || h > 8192) {
        why = "video frames of " + std::to_string(w) + "x" + std::to_string(h) +
              " (24 to 8192 pixels on a side are taken)";
        return false;
    }
    // For 1920 x 1080 this is 16 + 3110400 bytes. The limit of 8192 pixels a side keeps four such
    // units within 32 bits.
    const uint32_t unit = (uint32_t)(sizeof(UnitHeader) + (size_t)w * h * 3 / 2);
    // The low bits of the process number keep runs side by side apart; the cursor is attached with
    // the same key.
    const int key = 0x4b410000 | (getpid() & 0xFFFF);
    RINGBUFFER *rb = ringbuffer_create(key, unit * kRingFrames, kRingFrames);
    if (!rb) {
        why = "cannot create the frame ring buffer";
        return false;
    }
    Shared sh;
    // Registered before the capture thread starts, so that the first push is already counted.
    ringbuffer_register_push_cb(rb, on_push, &sh);
    RB_CURSOR cur;
    ringbuffer_attach(key, &cur);
    std::atomic<bool> stop{false};
    long decoded = 0;
    const double t0 = now_s();
    // The thread works on locals of this function by reference, so it must be joined before they
    // go; decoded is read only after that.
    std::thread cap([&] { decoded = capture(d, rb, sh, paced, stop); });

    bool fresh = true;
    long seen_pushes = 0;
    for (;;) {
        RB_UNIT u;
        // The first read takes the newest unit; later ones follow the cursor in order.
        int rc = fresh ? ringbuffer_get_latest_unit(&cur, &u) : ringbuffer_get_next_unit(&cur, &u);
        if (rc == RB_ERR_NOT_READY && !fresh) rc = ringbuffer_get_latest_unit(&cur, &u);  // units lost
        if (rc != 0) {
            // Nothing new: wait for the next push.
            std::unique_lock<std::mutex> g(sh.lock);
            // Comparing counts catches a push that came between the failed read and this wait. The
            // timeout makes the loop look again in any case.
            sh.cond.wait_for(g, std::chrono::milliseconds(100), [&] { return sh.pushed != seen_pushes; });
            seen_pushes = sh.pushed;
            continue;
        }
        fresh = false;
        UnitHeader hdr;
        memcpy(&hdr, u.addr, sizeof hdr);
        Frame f;
        std::string frame_why;
        const bool end = hdr.width == 0;
        const bool ok = !end && frame_from_nv12(u.addr + sizeof hdr, hdr.width, hdr.height, hdr.width, f, frame_why);
        // Returned before the analysis, so that a slow analysis does not hold a ring region;
        // u.addr is not read after this.
        ringbuffer_put_unit(&cur, &u);
        {
            std::lock_guard<std::mutex> g(sh.lock);
            // Set before the analysis too, so unpaced capture can prepare the next frame
            // meanwhile.
            sh.taken = true;
            sh.cond.notify_all();
        }
        if (end) break;
        if (ok) {
            analyse(f, (long)hdr.index);
            stats.analysed++;
        }
    }
    stop.store(true);
    {
        // Taking the lock after setting stop means a waiting capture thread either sees the flag
        // or is already asleep and gets this wake-up.
        std::lock_guard<std::mutex> g(sh.lock);
        sh.cond.notify_all();
    }
    cap.join();
    stats.wall_s = now_s() - t0;
    ringbuffer_detach(&cur);
    ringbuffer_unregister_push_cb(rb, on_push);
    ringbuffer_destroy(rb);
    stats.decoded = decoded;
    // Everything decoded but not analysed counts, including frames that frame_from_nv12 refused:
    // 300 decoded and 280 analysed give 20.
    stats.dropped = decoded - stats.analysed;
    return true;
}

}  // namespace analyze
