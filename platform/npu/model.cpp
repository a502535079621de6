// Model container: a header, one record per output layer, then the constant
// tensors.  All numbers are little-endian u32 (shift: i32).  The file is
// outside input: every field is read through one bounds-checked reader and
// checked before a network uses it.
#include "model.h"

#include <string.h>

namespace npusim {
namespace {

// Reads little-endian numbers from a byte range; every step reports
// whether it stayed inside.
class Reader {
public:
    // Borrows the bytes without copying, so the buffer must outlive the reader.
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool seek(size_t pos) {
        if (pos > size_) return false;
        pos_ = pos;
        return true;
    }
    bool u32(uint32_t *v) {
        // Written as a subtraction because pos_ + 4 could wrap, while size_ - pos_ cannot as long
        // as pos_ stays within size_. A failed read changes neither *v nor the position.
        if (size_ - pos_ < 4) return false;
        const uint8_t *p = data_ + pos_;
        *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        pos_ += 4;
        return true;
    }
    bool i32(int32_t *v) {
        uint32_t u;
        if (!u32(&u)) return false;
        // Copies the bit pattern instead of converting the value, so FF FF FF FF becomes -1.
        memcpy(v, &u, 4);
        return true;
    }
    bool bytes(void *dst, size_t n) {
        if (size_ - pos_ < n) return false;
        memcpy(dst, data_ + pos_, n);
        pos_ += n;
        return true;
    }

private:
    const uint8_t *data_;
    size_t size_;
    // Never exceeds size_; the remaining-length tests depend on it.
    size_t pos_ = 0;
};

class Writer {
public:
    // Appends to the caller's vector, which must outlive the writer.
    explicit Writer(std::vector<uint8_t> *out) : out_(out) {}
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void i32(int32_t v) {
        uint32_t u;
        memcpy(&u, &v, 4);
        u32(u);
    }
    void bytes(const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        out_->insert(out_->end(), b, b + n);
    }

private:
    std::vector<uint8_t> *out_;
};

// The common reflected CRC-32 that zlib also computes, one bit at a time without a table. Empty
// input gives 0.
uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Position of the checksum field: 8 bytes of magic and three u32 fields, 8 + 12 = 20.
constexpr size_t kCrcOffset = 20;

// Returns false so that a check can store its reason and leave in one statement.
bool bad(std::string *why, const std::string &text) {
    *why = text;
    return false;
}

// Wants a non-empty name of printable ASCII without spaces, ended by a zero inside the field, so
// at most cap - 1 characters. The rest must be zero too, which gives each name exactly one
// encoding.
bool valid_kernel_name(const char *name, size_t cap) {
    size_t n = strnlen(name, cap);
    if (n == 0 || n == cap) return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] < 0x21 || name[i] > 0x7E) return false;
    for (size_t i = n; i < cap; ++i)
        if (name[i] != '\0') return false;
    return true;
}

}  // namespace

// Collects everything in a local Model and moves it to *out only after the last check, so a
// rejected file leaves *out untouched.
bool model_parse(const uint8_t *data, size_t size, Model *out, std::string *why) {
    if (!data || size < kModelHeaderSize) return bad(why, "shorter than a model header");
    Reader r(data, size);
    char magic[8];
    uint32_t version, header_size, file_size, crc, fmt, channels, out_num, flags, rsv, table,
        data_start;
    Model m;
    char kernel[32];
    // The order of these reads is the file layout. They add up to 96 bytes: 24 up to the checksum,
    // 32 for eight fields, 32 for the kernel name and 8 for the two offsets.
    if (!r.bytes(magic, 8) || !r.u32(&version) || !r.u32(&header_size) || !r.u32(&file_size) ||
        !r.u32(&crc) || !r.u32(&m.input_width) || !r.u32(&m.input_height) || !r.u32(&fmt) ||
        !r.u32(&channels) || !r.u32(&m.work_size) || !r.u32(&out_num) || !r.u32(&flags) ||
        !r.u32(&rsv) || !r.bytes(kernel, sizeof kernel) || !r.u32(&table) || !r.u32(&data_start))
        return bad(why, "truncated header");
    if (memcmp(magic, kModelMagic, 8) != 0) return bad(why, "not a model file (magic)");
    if (version != kModelVersion)
        return bad(why, "unsupported container version " + std::to_string(version));
    if (header_size != kModelHeaderSize || table != kModelHeaderSize)
        return bad(why, "bad header size");
    // A buffer longer than the file is accepted. From here on file_size is the limit, and the
    // extra bytes are neither checksummed nor kept.
    if (file_size > size)
        return bad(why, "file size " + std::to_string(file_size) + " beyond the " +
                            std::to_string(size) + " bytes given");
    // Must precede the checksum, whose length file_size - 24 would wrap for a smaller value.
    if (file_size < kModelHeaderSize) return bad(why, "file size below the header");
    // Covers the bytes from 24 to the end of the file. The fields before the checksum are not
    // covered and have their own checks above.
    if (crc32(data + kCrcOffset + 4, file_size - kCrcOffset - 4) != crc)
        return bad(why, "checksum mismatch");
    // The OR has its low bit set if either side is odd, so 640 by 481 is refused. NV12 stores
    // chroma at half resolution in both directions.
    if (m.input_width < 2 || m.input_width > kModelMaxSide || m.input_height < 2 ||
        m.input_height > kModelMaxSide || (m.input_width | m.input_height) & 1)
        return bad(why, "input geometry must be even, 2.." + std::to_string(kModelMaxSide));
    if (fmt != VENDOR_AI_BUF_FMT_NV12 || channels != 2) return bad(why, "input is not NV12");
    if (out_num < 1 || out_num > VENDOR_AI_MAX_OUT_LAYERS)
        return bad(why, "output layer count out of range");
    if ((flags & ~kModelFlagKernel) != 0 || rsv != 0) return bad(why, "unknown flags");
    if (m.work_size < 1 || m.work_size > kModelMaxWork) return bad(why, "work size out of range");
    bool has_kernel = (flags & kModelFlagKernel) != 0;
    if (has_kernel) {
        if (!valid_kernel_name(kernel, sizeof kernel)) return bad(why, "bad kernel name");
        m.kernel.assign(kernel, strnlen(kernel, sizeof kernel));
    } else {
        for (char c : kernel)
            if (c != '\0') return bad(why, "kernel name in a constant model");
    }
    // out_num is already bounded, so the product is small. The tensors must follow the table
    // directly: two layers give 96 + 2 * 48 = 192. A kernel model may end right there.
    if (data_start != kModelHeaderSize + out_num * kModelLayerSize || data_start > file_size)
        return bad(why, "bad data offset");
    for (uint32_t i = 0; i < out_num; ++i) {
        ModelLayer l;
        uint32_t rsv0, rsv1, rsv2;
        if (!r.u32(&l.width) || !r.u32(&l.height) || !r.u32(&l.channels) || !r.u32(&l.batch) ||
            !r.u32(&l.kind) || !r.i32(&l.shift) || !r.u32(&l.work_offset) || !r.u32(&l.size) ||
            !r.u32(&l.data_offset) || !r.u32(&rsv0) || !r.u32(&rsv1) || !r.u32(&rsv2))
            return bad(why, "truncated layer table");
        std::string at = "layer " + std::to_string(i) + ": ";
        if (rsv0 | rsv1 | rsv2) return bad(why, at + "reserved fields set");
        uint64_t count = 1;
        for (uint32_t d : {l.width, l.height, l.channels, l.batch}) {
            if (d == 0) return bad(why, at + "zero dimension");
            count *= d;
            // Testing after each factor keeps the product from wrapping: count is at most 2^26
            // before it is multiplied by a 32-bit value. It also means that ModelLayer::count()
            // fits in 32 bits.
            if (count > kModelMaxElements) return bad(why, at + "too many elements");
        }
        // Has to come before the size check, because elem_size() takes any kind other than int8 as
        // two bytes.
        if (l.kind != VENDOR_AI_ELEM_INT8 && l.kind != VENDOR_AI_ELEM_INT16)
            return bad(why, at + "element kind is neither int8 nor int16");
        if (l.shift < -static_cast<int32_t>(kModelMaxShift) ||
            l.shift > static_cast<int32_t>(kModelMaxShift))
            return bad(why, at + "shift out of range");
        if (l.size != count * l.elem_size())
            return bad(why, at + "size does not match the dimensions");
        // The sum is taken in 64 bits so that a large offset cannot wrap back into the buffer.
        if (l.work_offset % kWorkAlign != 0 ||
            static_cast<uint64_t>(l.work_offset) + l.size > m.work_size)
            return bad(why, at + "not inside the work buffer");
        // Ranges are half open, so touching layers do not overlap. The 32-bit sums cannot wrap, as
        // both layers were already checked against a work size of at most kModelMaxWork.
        for (const ModelLayer &o : m.layers)
            if (l.work_offset < o.work_offset + o.size && o.work_offset < l.work_offset + l.size)
                return bad(why, at + "overlaps another layer");
        if (has_kernel) {
            if (l.data_offset != 0) return bad(why, at + "constant tensor in a kernel model");
        } else if (l.data_offset < data_start ||
                   static_cast<uint64_t>(l.data_offset) + l.size > file_size) {
            return bad(why, at + "constant tensor outside the file");
        }
        m.layers.push_back(l);
    }
    m.file_size = file_size;
    // A copy, so the caller may release its buffer after parsing.
    m.bytes.assign(data, data + file_size);
    *out = std::move(m);
    return true;
}

// Needs at least 24 bytes, and size must equal the file size field, since model_parse checksums
// that many bytes.
void model_seal(uint8_t *data, size_t size) {
    uint32_t crc = crc32(data + kCrcOffset + 4, size - kCrcOffset - 4);
    for (int i = 0; i < 4; ++i) data[kCrcOffset + i] = static_cast<uint8_t>(crc >> (8 * i));
}

int model_build(const NPUSIM_MODEL_SPEC *spec, std::vector<uint8_t> *out, std::string *why) {
    if (!spec || !out) {
        *why = "null argument";
        return NPUSIM_ERR_ARG;
    }
    if (spec->out_num < 1 || spec->out_num > VENDOR_AI_MAX_OUT_LAYERS || !spec->layers) {
        *why = "output layer count out of range";
        return NPUSIM_ERR_ARG;
    }
    // A null or empty name both mean a model with constant outputs, and then each layer must bring
    // its data.
    bool has_kernel = spec->kernel && spec->kernel[0];
    char kernel[32] = {};
    if (has_kernel) {
        // Leaves room for the closing zero. The array starts zeroed, which gives the padding that
        // valid_kernel_name requires.
        if (strlen(spec->kernel) >= sizeof kernel) {
            *why = "kernel name too long";
            return NPUSIM_ERR_ARG;
        }
        memcpy(kernel, spec->kernel, strlen(spec->kernel));
    }
    // Work buffer: layers one after the other, each on a cache line.
    std::vector<uint32_t> offs, sizes;
    uint64_t work = 0, data_total = 0;
    for (uint32_t i = 0; i < spec->out_num; ++i) {
        const NPUSIM_LAYER_SPEC &l = spec->layers[i];
        uint64_t count = uint64_t(l.width) * l.height * l.channels * l.batch;
        // Any other kind counts as one byte here and is turned down by model_parse at the end.
        uint32_t elem = l.kind == VENDOR_AI_ELEM_INT16 ? 2 : 1;
        if (count == 0 || count > kModelMaxElements) {
            *why = "layer " + std::to_string(i) + ": element count out of range";
            return NPUSIM_ERR_ARG;
        }
        if (!has_kernel && !l.data) {
            *why = "layer " + std::to_string(i) + ": no constant tensor";
            return NPUSIM_ERR_ARG;
        }
        // Rounds up to the next multiple of 64: after a 100-byte layer at 0 the next one starts at
        // 128.
        work = (work + kWorkAlign - 1) / kWorkAlign * kWorkAlign;
        offs.push_back(static_cast<uint32_t>(work));
        sizes.push_back(static_cast<uint32_t>(count * elem));
        work += count * elem;
        if (!has_kernel) data_total += count * elem;
    }
    // 0 asks for the tightest fit. A given size that is too small for the layers fails in
    // model_parse.
    uint64_t work_size = spec->work_size ? spec->work_size : work;
    uint32_t data_start = kModelHeaderSize + spec->out_num * kModelLayerSize;
    if (work_size > kModelMaxWork || data_start + data_total > 0xFFFFFFFFull) {
        *why = "model too large";
        return NPUSIM_ERR_ARG;
    }
    std::vector<uint8_t> f;
    Writer w(&f);
    w.bytes(kModelMagic, 8);
    w.u32(kModelVersion);
    w.u32(kModelHeaderSize);
    w.u32(static_cast<uint32_t>(data_start + data_total));
    // The checksum covers bytes that are not written yet, so model_seal fills this in once the
    // file is complete.
    w.u32(0);  // checksum, below
    w.u32(spec->input_width);
    w.u32(spec->input_height);
    w.u32(VENDOR_AI_BUF_FMT_NV12);
    w.u32(2);
    w.u32(static_cast<uint32_t>(work_size));
    w.u32(spec->out_num);
    w.u32(has_kernel ? kModelFlagKernel : 0);
    w.u32(0);
    w.bytes(kernel, sizeof kernel);
    w.u32(kModelHeaderSize);
    w.u32(data_start);
    // Advances by the tensor sizes without padding, so the loop that stores the tensors must keep
    // the same layer order.
    uint32_t data_at = data_start;
    for (uint32_t i = 0; i < spec->out_num; ++i) {
        const NPUSIM_LAYER_SPEC &l = spec->layers[i];
        w.u32(l.width);
        w.u32(l.height);
        w.u32(l.channels);
        w.u32(l.batch);
        w.u32(l.kind);
        w.i32(l.shift);
        w.u32(offs[i]);
        w.u32(sizes[i]);
        w.u32(has_kernel ? 0 : data_at);
        w.u32(0);
        w.u32(0);
        w.u32(0);
        if (!has_kernel) data_at += sizes[i];
    }
    if (!has_kernel)
        for (uint32_t i = 0; i < spec->out_num; ++i) {
            // Constant tensors are stored little-endian, element by element.
            const NPUSIM_LAYER_SPEC &l = spec->layers[i];
            if (l.kind == VENDOR_AI_ELEM_INT16) {
                const auto *p = static_cast<const uint8_t *>(l.data);
                for (uint32_t k = 0; k < sizes[i] / 2; ++k) {
                    int16_t v;
                    // Goes through memcpy because the caller's data may not be aligned for int16.
                    // The value -2 is stored as FE FF.
                    memcpy(&v, p + 2 * k, 2);
                    uint16_t u = static_cast<uint16_t>(v);
                    f.push_back(static_cast<uint8_t>(u));
                    f.push_back(static_cast<uint8_t>(u >> 8));
                }
            } else {
                w.bytes(l.data, sizes[i]);
            }
        }
    model_seal(f.data(), f.size());
    // Shift, input geometry and the characters of the kernel name are checked only here, by the
    // same rules a loaded file meets. *out is replaced only if they hold.
    Model check;
    if (!model_parse(f.data(), f.size(), &check, why)) return NPUSIM_ERR_ARG;
    *out = std::move(f);
    return NPUSIM_OK;
}

}  // namespace npusim
