#include "devutil/net/dns_parse.h"

#include <cstring>

namespace dns_parse {
namespace {

// A cursor over pkt[0..len): every step either succeeds inside the buffer or
// fails and leaves the cursor failed, so the walk below cannot run past it.
class Reader {
public:
    Reader(const uint8_t *p, size_t len) : p_(p), len_(len) {}

    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }

    bool seek(size_t pos)
    {
        if (!ok_ || pos > len_) return ok_ = false;
        pos_ = pos;
        return true;
    }
    bool skip(size_t n) { return ok_ && n <= len_ - pos_ ? (pos_ += n, true) : (ok_ = false); }
    bool u8(uint8_t *v)
    {
        if (!ok_ || pos_ >= len_) return ok_ = false;
        *v = p_[pos_++];
        return true;
    }
    bool u16(uint16_t *v)
    {
        if (!ok_ || len_ - pos_ < 2) return ok_ = false;
        *v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    // The 4 bytes at pos, as stored, without moving.
    bool peek4(uint32_t *v) const
    {
        if (!ok_ || len_ - pos_ < 4) return false;
        memcpy(v, p_ + pos_, 4);
        return true;
    }

private:
    const uint8_t *p_;
    size_t len_;
    size_t pos_ = 0;
    bool ok_ = true;
};

constexpr uint8_t kPointerBits = 0xC0;
constexpr uint8_t kMaxLabel = 63;

bool skip_name(Reader &r, NameSkip mode)
{
    uint8_t b;
    if (!r.u8(&b)) return false;
    if (b == 0) return true;
    if (mode == NameSkip::kPointerC0First) {
        if (b == kPointerBits) return r.skip(1);
        while (b != 0)
            if (!r.u8(&b)) return false;
        return true;
    }
    // Label by label: the bytes of a label are characters, whatever their
    // value, so only a length byte can end the name or be a pointer.
    for (;;) {
        if ((b & kPointerBits) == kPointerBits) return r.skip(1);
        if (b > kMaxLabel)  // the reserved label types: nothing to follow
            return false;
        if (!r.skip(b) || !r.u8(&b)) return false;
        if (b == 0) return true;
    }
}

}  // namespace

int a_records(const uint8_t *pkt, size_t len, int qlen, NameSkip skip, uint32_t *out, int max)
{
    if (!pkt || !out || max <= 0 || qlen < 0) return 0;
    Reader r(pkt, len);
    uint16_t ancount = 0;
    if (!r.seek(6) || !r.u16(&ancount) || ancount == 0) return 0;
    if (!r.seek(12 + static_cast<size_t>(qlen))) return 0;
    int found = 0;
    for (unsigned i = 0; i < ancount && found < max; ++i) {
        uint16_t type, rdlen;
        if (!skip_name(r, skip) || !r.u16(&type) || !r.skip(2 + 4) || !r.u16(&rdlen)) break;
        const size_t rdata = r.pos();
        if (!r.skip(rdlen)) break;
        if (type == 1) {
            // The class and the length are not checked, but the four bytes
            // must have been received.
            Reader at(pkt, len);
            uint32_t addr;
            if (at.seek(rdata) && at.peek4(&addr)) out[found++] = addr;
        }
    }
    return found;
}

}  // namespace dns_parse
