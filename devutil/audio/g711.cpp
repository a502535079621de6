// G.711 coders, law conversion and the PCM sample helpers.
#include "devutil/audio/g711.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Highest magnitude in each of the eight A-law segments, on the sample >> 3 scale of linear2alaw.
// The first bound not below the magnitude gives the segment number.
constexpr int16_t seg_aend[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
// The same for mu-law, on the sample >> 2 scale and after linear2ulaw has added its bias of 33.
constexpr int16_t seg_uend[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

// XOR with 0x55 undoes the even-bit inversion and leaves the sign bit alone; a set sign bit means
// positive. The result is the middle of the step, so zero is not a level: 0xD5 decodes to 8 and
// 0x55 to -8.
constexpr int16_t alaw_decode(uint8_t code) {
    int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    int seg = (a >> 4) & 7;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((code & 0x80) ? t : -t);
}

// All bits are inverted, so a clear top bit in the code means negative. The bias 0x84 is added
// before the shift and removed after it: 0xFF gives 0x84 - 0x84 = 0, and 0x80 gives (252 << 7) -
// 132 = 32124.
constexpr int16_t ulaw_decode(uint8_t code) {
    int u = static_cast<uint8_t>(~code);
    int t = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7);
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// Evaluated at compile time for the two tables below, so decoding needs no initialisation step.
template <int16_t (*Decode)(uint8_t)>
constexpr std::array<int16_t, 256> make_decode_table() {
    std::array<int16_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = Decode(static_cast<uint8_t>(i));
    return t;
}

constexpr auto alaw_table = make_decode_table<alaw_decode>();
constexpr auto ulaw_table = make_decode_table<ulaw_decode>();

// Maps (sample + 32768) >> 2 to the code whose decoded level is nearest:
// the boundaries are the midpoints between neighbouring levels.
using EncodeTable = std::array<uint8_t, 16384>;

// Fills the table outwards from index 8192, which stands for sample 0, writing positive and
// negative codes in mirrored pairs. mask is the code of the smallest positive level; flipping 0x80
// gives its negative twin.
void build_xlaw_table(EncodeTable &table, int16_t (*decode)(uint8_t), int mask) {
    table[8192] = static_cast<uint8_t>(mask);
    // Carries on across the levels, so each entry is written once by the first level whose upper
    // boundary lies above it.
    int j = 1;
    for (int i = 0; i < 127; ++i) {
        int lo = decode(static_cast<uint8_t>(i ^ mask));
        int hi = decode(static_cast<uint8_t>((i + 1) ^ mask));
        // Midpoint of two levels in table steps of 4, rounded. For A-law levels 8 and 24 this is
        // 36 >> 3 = 4, so offsets 1 to 3 take the first level and offset 4, which starts at sample
        // 16, takes the second.
        int v = (lo + hi + 4) >> 3;
        for (; j < v; ++j) {
            table[8192 - j] = static_cast<uint8_t>(i ^ mask ^ 0x80);
            table[8192 + j] = static_cast<uint8_t>(i ^ mask);
        }
    }
    // What lies beyond the last midpoint gets the outermost code, 127.
    for (; j < 8192; ++j) {
        table[8192 - j] = static_cast<uint8_t>(127 ^ mask ^ 0x80);
        table[8192 + j] = static_cast<uint8_t>(127 ^ mask);
    }
    // The mirrored fill reaches down to index 1 only, so the lowest four sample values copy their
    // neighbour.
    table[0] = table[1];
}

struct EncodeTables {
    EncodeTable alaw;
    EncodeTable ulaw;
    EncodeTables() {
        build_xlaw_table(alaw, alaw_decode, 0xD5);
        build_xlaw_table(ulaw, ulaw_decode, 0xFF);
    }
};

// Built once, on first use by any thread (a function-local static is
// initialised exactly once even under concurrent first calls), so no caller
// can encode with empty tables.
const EncodeTables &encode_tables() {
    static const EncodeTables tables;
    return tables;
}

int encode_buffer(const int16_t *in, uint8_t *out, int count, const EncodeTable &table) {
    if (!in || !out || count <= 0) return 0;
    // The offset makes the index non-negative: -32768 maps to 0 and 32767 to 16383, the last
    // entry.
    for (int i = 0; i < count; ++i) out[i] = table[(in[i] + 32768) >> 2];
    return count;
}

template <typename Out, typename Table>
int map_buffer(const uint8_t *in, Out *out, unsigned count, const Table &table) {
    if (!in || !out || count == 0) return 0;
    // A byte index cannot leave a 256-entry table, so no range check is needed.
    for (unsigned i = 0; i < count; ++i) out[i] = static_cast<Out>(table[in[i]]);
    return static_cast<int>(count);
}

}  // namespace

extern "C" {

const uint8_t _a2u[128] = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,
    27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,
    42,  43,  44,  45,  46,  47,  48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,
    59,  60,  61,  62,  63,  64,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,
    77,  78,  79,  80,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

// Entries are stored one higher than the A-law magnitude, from 1 to 128; ulaw2alaw subtracts the
// 1.
const uint8_t _u2a[128] = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,
    12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,
    35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,
    56,  57,  58,  59,  60,  61,  62,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
    76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
    115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};

int16_t alaw2linear(uint8_t code) { return alaw_decode(code); }
int16_t ulaw2linear(uint8_t code) { return ulaw_decode(code); }

// For 1000, x is 125, which falls in segment 2; the four bits are (125 >> 2) & 15 = 15, so the
// code is 0x2F ^ 0xD5 = 0xFA, decoding to 1008.
uint8_t linear2alaw(int16_t sample) {
    int x = sample >> 3;
    int mask = 0xD5;
    if (x < 0) {
        mask = 0x55;
        // One's complement, because the right shift rounds down: samples -8 to -1 all shift to -1
        // and become magnitude 0, mirroring 0 to 7.
        x = -x - 1;
    }
    int seg = 0;
    while (seg < 8 && x > seg_aend[seg]) ++seg;
    if (seg == 8) return static_cast<uint8_t>(0x7F ^ mask);
    // Segments 0 and 1 share the same step size, hence the same shift.
    int code = (seg << 4) | ((seg < 2 ? x >> 1 : x >> seg) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

uint8_t linear2ulaw(int16_t sample) {
    int x = sample >> 2;
    int mask = 0xFF;
    if (x < 0) {
        x = -x;
        mask = 0x7F;
    }
    if (x > 8159) x = 8159;
    // The bias makes every segment start at a power of two. For 1000, x is 250 + 33 = 283, in
    // segment 3, with bits (283 >> 4) & 15 = 1; the code is 0x31 ^ 0xFF = 0xCE.
    x += 33;
    int seg = 0;
    while (seg < 8 && x > seg_uend[seg]) ++seg;
    // Reached by clipped magnitudes, as 8159 + 33 = 8192 is one above the last bound; they take
    // the outermost code.
    if (seg == 8) return static_cast<uint8_t>(0x7F ^ mask);
    int code = (seg << 4) | ((x >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

uint8_t alaw2ulaw(uint8_t code) {
    // The XOR removes inversion and sign together, leaving an index of 0 to 127. 0xD5 gives index
    // 0, entry 1 and the result 0xFE.
    if (code & 0x80) return static_cast<uint8_t>(0xFF ^ _a2u[code ^ 0xD5]);
    return static_cast<uint8_t>(0x7F ^ _a2u[code ^ 0x55]);
}

uint8_t ulaw2alaw(uint8_t code) {
    // Reverse direction with the sign kept: 0xFF gives index 0, entry 1, less 1 is 0, and so 0xD5.
    if (code & 0x80) return static_cast<uint8_t>(0xD5 ^ (_u2a[code ^ 0xFF] - 1));
    return static_cast<uint8_t>(0x55 ^ (_u2a[code ^ 0x7F] - 1));
}

// Each of the three calls builds both laws' tables, since they share one static object.
void pcm_alaw_tableinit(void) { (void)encode_tables(); }
void pcm_ulaw_tableinit(void) { (void)encode_tables(); }
void pcm_xlaw_tableinit(void) { (void)encode_tables(); }

int pcm_to_alaw(const int16_t *in, uint8_t *out, int count) {
    return encode_buffer(in, out, count, encode_tables().alaw);
}

int pcm_to_ulaw(const int16_t *in, uint8_t *out, int count) {
    return encode_buffer(in, out, count, encode_tables().ulaw);
}

int alaw_to_pcm(const uint8_t *in, int16_t *out, unsigned count) {
    return map_buffer(in, out, count, alaw_table);
}

int ulaw_to_pcm(const uint8_t *in, int16_t *out, unsigned count) {
    return map_buffer(in, out, count, ulaw_table);
}

int alaw_to_ulaw(const uint8_t *in, uint8_t *out, unsigned count) {
    if (!in || !out || count == 0) return 0;
    // Uses the single-code function, so buffer and single conversions give the same results.
    for (unsigned i = 0; i < count; ++i) out[i] = alaw2ulaw(in[i]);
    return static_cast<int>(count);
}

int ulaw_to_alaw(const uint8_t *in, uint8_t *out, unsigned count) {
    if (!in || !out || count == 0) return 0;
    for (unsigned i = 0; i < count; ++i) out[i] = ulaw2alaw(in[i]);
    return static_cast<int>(count);
}

}  // extern "C"
