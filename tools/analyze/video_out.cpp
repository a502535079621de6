// The annotated video: every analysed frame, with its results drawn, encoded
// as H.264 by libx264 (Debian's FFmpeg carries it) into an MP4 or Matroska
// file.  A video of the results is easier to look at than hundreds of
// numbered pictures.
#include <algorithm>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "analyze.h"

namespace analyze {
namespace {

// av_strerror fills in a generic text even for a code it does not know, so its own result can be
// ignored.
std::string av_error(int rc) {
    char err[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, err, sizeof err);
    return err;
}

}  // namespace

// Lower-cased text after the last dot, without the dot. A dot before the last slash belongs to a
// directory: "out.d/clip" gives "", "out.d/Clip.MP4" gives "mp4".
std::string file_extension(const std::string &path) {
    const size_t slash = path.rfind('/'), dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot + 1);
    std::transform(e.begin(), e.end(), e.begin(), ::tolower);
    return e;
}

bool VideoWriter::wants_video(const std::string &path) {
    const std::string e = file_extension(path);
    return e == "mp4" || e == "mkv";
}

// avformat_free_context does not close the output file, so pb is closed first. After a successful
// finish() pb is already null and the close is skipped. The stream st_ belongs to oc_ and goes
// with it.
VideoWriter::~VideoWriter() {
    if (oc_ && oc_->pb) avio_closep(&oc_->pb);
    avformat_free_context(oc_);
    avcodec_free_context(&enc_);
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
}

// Called by add() for the first frame, whose size and rate then hold for the whole file. On
// failure the members made so far stay for the destructor, and add() sets failed_ so that open is
// not tried again.
bool VideoWriter::open(int w, int h, double fps, std::string &why) {
    // 4:2:0 needs even sides: the last odd column or row is left out.
    w &= ~1;
    h &= ~1;
    const std::string e = file_extension(path_);
    if (avformat_alloc_output_context2(&oc_, nullptr, e == "mkv" ? "matroska" : "mp4",
                                       path_.c_str()) < 0 ||
        !oc_) {
        why = "cannot make a " + e + " file";
        return false;
    }
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        why = "this FFmpeg has no H.264 encoder (libx264) for " + path_;
        return false;
    }
    st_ = avformat_new_stream(oc_, nullptr);
    enc_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (!st_ || !enc_ || !frame_ || !pkt_) {
        why = "no memory for the video encoder";
        return false;
    }
    enc_->width = w;
    enc_->height = h;
    enc_->pix_fmt = AV_PIX_FMT_YUV420P;
    enc_->time_base = AVRational{1, 1000};  // frame times in milliseconds
    enc_->framerate = av_d2q(fps > 0 ? fps : 1, 1000);
    // Such containers keep the H.264 parameter sets in their header. The flag has to be set before
    // avcodec_open2, and the parameters copied to the stream after it, for the sets to get there.
    if (oc_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(enc_->priv_data, "preset", "veryfast", 0);
    av_opt_set(enc_->priv_data, "crf", "23", 0);
    int rc = avcodec_open2(enc_, codec, nullptr);
    if (rc < 0 || avcodec_parameters_from_context(st_->codecpar, enc_) < 0) {
        why = "cannot open the H.264 encoder (" + av_error(rc) + ")";
        return false;
    }
    // Only a request: avformat_write_header may choose another time base, which is why drain()
    // rescales each packet.
    st_->time_base = enc_->time_base;
    frame_->format = enc_->pix_fmt;
    frame_->width = w;
    frame_->height = h;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        why = "no memory for the video frame";
        return false;
    }
    // The output file is created last, so a missing or refused encoder leaves no empty file
    // behind.
    if ((rc = avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (rc = avformat_write_header(oc_, nullptr)) < 0) {
        why = "cannot write " + path_ + " (" + av_error(rc) + ")";
        return false;
    }
    return true;
}

// Moves finished packets from the encoder to the file. EAGAIN means the encoder wants more frames,
// the normal end after add(); end of stream is a normal end only when flushing.
bool VideoWriter::drain(bool flush, std::string &why) {
    for (;;) {
        int rc = avcodec_receive_packet(enc_, pkt_);
        if (rc == AVERROR(EAGAIN) || (flush && rc == AVERROR_EOF)) return true;
        if (rc < 0) {
            why = "the H.264 encoder failed (" + av_error(rc) + ")";
            return false;
        }
        // The encoder reorders frames and gives packets no duration; without
        // one the container's edit list would end before the last frame.
        const auto d = durations_.find(pkt_->pts);
        if (d != durations_.end()) {
            pkt_->duration = d->second;
            durations_.erase(d);
        }
        // The duration lookup has to come first, because its keys are milliseconds and this
        // changes pts. With a stream time base of 1/16000, 40 ms becomes 640.
        av_packet_rescale_ts(pkt_, enc_->time_base, st_->time_base);
        pkt_->stream_index = st_->index;
        // Takes over the packet's data and leaves pkt_ blank for the next round, so no unref is
        // needed.
        rc = av_interleaved_write_frame(oc_, pkt_);
        if (rc < 0) {
            why = "cannot write " + path_ + " (" + av_error(rc) + ")";
            return false;
        }
    }
}

bool VideoWriter::add(const cv::Mat &bgr, int64_t ms, int64_t duration_ms, double fps,
                      std::string &why) {
    // After a failure every later call returns false and leaves why as it is.
    if (failed_) return false;
    if (!oc_ && !open(bgr.cols, bgr.rows, fps, why)) {
        failed_ = true;
        return false;
    }
    // The context is reused until the picture size changes. The encoder's size stays fixed, so a
    // later picture of another size is scaled to it.
    sws_ =
        sws_getCachedContext(sws_, bgr.cols, bgr.rows, AV_PIX_FMT_BGR24, enc_->width, enc_->height,
                             AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The encoder may still hold the previous picture's buffer; frame_ then gets a new one instead
    // of overwriting it.
    if (!sws_ || av_frame_make_writable(frame_) < 0) {
        why = "cannot convert the picture for the encoder";
        failed_ = true;
        return false;
    }
    const uint8_t *src[1] = {bgr.data};
    const int src_stride[1] = {(int)bgr.step};
    sws_scale(sws_, src, src_stride, 0, bgr.rows, frame_->data, frame_->linesize);
    // Times only grow, also across inputs of different rates.
    last_ms_ = std::max(ms, last_ms_ + 1);
    frame_->pts = last_ms_;
    durations_[last_ms_] = std::max<int64_t>(1, duration_ms);
    int rc = avcodec_send_frame(enc_, frame_);
    if (rc < 0) {
        why = "the H.264 encoder failed (" + av_error(rc) + ")";
        failed_ = true;
        return false;
    }
    if (!drain(false, why)) {
        failed_ = true;
        return false;
    }
    return true;
}

// Needed once after the last add(): the null frame puts the encoder into draining, after which it
// takes no more pictures. With no frame added there is no file, and that counts as success.
bool VideoWriter::finish(std::string &why) {
    if (!oc_ || failed_) return !failed_;
    int rc = avcodec_send_frame(enc_, nullptr);
    if (rc < 0 || !drain(true, why)) {
        if (rc < 0) why = "the H.264 encoder failed (" + av_error(rc) + ")";
        failed_ = true;
        return false;
    }
    // The trailer needs the file still open. Closing writes out what is buffered, so a full disk
    // may show only here.
    if ((rc = av_write_trailer(oc_)) < 0 || (rc = avio_closep(&oc_->pb)) < 0) {
        why = "cannot write " + path_ + " (" + av_error(rc) + ")";
        failed_ = true;
        return false;
    }
    return true;
}

}  // namespace analyze
