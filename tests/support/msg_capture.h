// Captures libkora's diagnostics through the support library's test sink.
#ifndef TESTS_SUPPORT_MSG_CAPTURE_H
#define TESTS_SUPPORT_MSG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "tessa.h"

struct CapturedMsg {
    int level;
    std::string function;
    int line;
    std::string raw;     // as passed to msg_debug
    std::string text;    // raw without the "[libkora]" colour wrapper
    std::string colour;  // "31", "33", "36", or "" when raw was not wrapped
    // Where a device path in the message was looked for (the note
    // " (on this machine: HOST)" that follows the text under a model root);
    // text is without it.
    std::string host;
};

// Installs the sink for its lifetime; messages of every thread are kept.
class MsgCapture {
public:
    MsgCapture() { tessa_set_msg_sink(&MsgCapture::sink, this); }
    ~MsgCapture() { tessa_set_msg_sink(nullptr, nullptr); }
    MsgCapture(const MsgCapture &) = delete;
    MsgCapture &operator=(const MsgCapture &) = delete;

    std::vector<CapturedMsg> messages() const {
        std::lock_guard<std::mutex> g(lock_);
        return msgs_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock_);
        msgs_.clear();
    }
    // True when a message with this exact text was logged (and, when given,
    // at this level and under this function tag).
    bool has(const std::string &text, int level = 0, const std::string &function = "") const {
        return count(text, level, function) > 0;
    }
    int count(const std::string &text, int level = 0, const std::string &function = "") const {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const auto &m : msgs_)
            if (m.text == text && (level == 0 || m.level == level) &&
                (function.empty() || m.function == function))
                ++n;
        return n;
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (const auto &m : msgs_) out.push_back(m.text);
        return out;
    }

    static CapturedMsg parse(int level, const char *function, int line, const char *text) {
        static const std::string head = "\033[0;43m[libkora]\033[0m \033[1;";
        static const std::string tail = "\033[0m";
        CapturedMsg m{level, function, line, text, text, "", ""};
        const std::string &r = m.raw;
        if (r.compare(0, head.size(), head) == 0) {
            size_t mpos = r.find('m', head.size());
            if (mpos != std::string::npos && r.size() >= mpos + 1 + tail.size() &&
                r.compare(r.size() - tail.size(), tail.size(), tail) == 0) {
                m.colour = r.substr(head.size(), mpos - head.size());
                m.text = r.substr(mpos + 1, r.size() - tail.size() - mpos - 1);
            }
        }
        static const std::string note = " (on this machine: ";
        size_t at = m.text.rfind(note);
        if (at != std::string::npos && m.text.back() == ')') {
            m.host = m.text.substr(at + note.size(), m.text.size() - at - note.size() - 1);
            m.text.erase(at);
        }
        return m;
    }

private:
    static void sink(int level, const char *function, int line, const char *text, void *user) {
        auto *self = static_cast<MsgCapture *>(user);
        std::lock_guard<std::mutex> g(self->lock_);
        self->msgs_.push_back(parse(level, function, line, text));
    }
    mutable std::mutex lock_;
    std::vector<CapturedMsg> msgs_;
};

#endif
