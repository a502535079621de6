// UTF-8, UCS-2 and GB2312 conversion.
//
// gUCS2Table is the one source of the GB2312 mapping.  The decoder's
// (row, cell) -> index table and the encoder's UCS-2 -> (row, cell) index
// are both derived from it and from the row layout at compile time, so the
// three can never disagree and nothing is built or locked at run time.
#include "devutil/charset/charset.h"

#include <stdio.h>
#include <string.h>

#include "devutil/charset/gb2312_table.inc"

static_assert(GB2312_CHAR_COUNT == 7445 && GB2312_ROW_COUNT == 87, "GB2312 table shape");

extern "C" {
constexpr uint16_t gUCS2Table[7445] = {GB2312_UCS2_VALUES};
constexpr int16_t gSectionTable[87][2] = {GB2312_SECTION_VALUES};
}

namespace {

constexpr int kRows = 87;
constexpr int kCells = 94;  // 0xA1..0xFE
constexpr uint8_t kFirstByte = 0xA1;

// Indexed by a lead byte's high nibble: 0 for a continuation byte.
constexpr uint8_t kUTF8Length[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

// The cell byte of the n-th character of row 0xA1 + k.  Rows whose
// characters are not contiguous from 0xA1 skip the cells GB2312 leaves
// unassigned.  Unsigned so that any (k, n) a caller passes stays defined;
// only the low 8 bits are meaningful.
constexpr unsigned cell_of(int k, unsigned n) {
    switch (k) {
    case 0xA2 - kFirstByte: return n < 50 ? 0xB1 + n : n < 60 ? 0xB3 + n : 0xB5 + n;
    case 0xA6 - kFirstByte: return n < 24 ? 0xA1 + n : 0xA9 + n;
    case 0xA7 - kFirstByte: return n < 33 ? 0xA1 + n : 0xB0 + n;
    case 0xA8 - kFirstByte: return n < 26 ? 0xA1 + n : 0xAB + n;
    case 0xA9 - kFirstByte: return 0xA4 + n;
    default: return 0xA1 + n;
    }
}

constexpr int row_count(int k) {
    return gSectionTable[k][0] < 0 ? 0 : gSectionTable[k][1] - gSectionTable[k][0] + 1;
}

// Decoder: the position in its row of the character at (row 0xA1 + k,
// cell 0xA1 + c), kNoCell for a cell without one.
constexpr uint8_t kNoCell = 0xFF;
struct CellOffsets {
    uint8_t offset[kRows][kCells];
};

constexpr CellOffsets build_cell_offsets() {
    CellOffsets t{};
    for (int k = 0; k < kRows; ++k)
        for (int c = 0; c < kCells; ++c) t.offset[k][c] = kNoCell;
    for (int k = 0; k < kRows; ++k)
        for (int n = 0; n < row_count(k); ++n)
            t.offset[k][cell_of(k, static_cast<unsigned>(n)) - 0xA1] = static_cast<uint8_t>(n);
    return t;
}

constexpr CellOffsets kCellOffsets = build_cell_offsets();

constexpr bool layout_is_consistent() {
    int seen = 0;
    for (int k = 0; k < kRows; ++k) {
        if (row_count(k) == 0) continue;
        if (gSectionTable[k][0] != seen) return false;  // rows follow each other
        for (int n = 0; n < row_count(k); ++n) {
            unsigned cell = cell_of(k, static_cast<unsigned>(n));
            if (cell < 0xA1 || cell > 0xFE) return false;
            if (kCellOffsets.offset[k][cell - 0xA1] != n) return false;  // no two share a cell
        }
        seen += row_count(k);
    }
    return seen == GB2312_CHAR_COUNT;
}
static_assert(layout_is_consistent(), "row layout and section table disagree");

// Encoder: UCS-2 -> GB2312 pair (row << 8 | cell), 0 for none.  A bitmap
// of the codes that have a pair, in 32-code blocks, each with the number of
// set bits before it; the pairs are stored in code order, so a code's pair
// sits at its rank.  About 27 KB, one lookup per character.  Where a code
// occurs twice in gUCS2Table the lower index wins, as a scan of the table
// from its start would find.
struct Reverse {
    uint32_t bits[65536 / 32];
    uint16_t rank[65536 / 32];
    uint16_t pair[GB2312_CHAR_COUNT];
};

// Bit count without a library call: neither ARMv7 nor baseline x86-64 has
// an instruction for it, and __builtin_popcount becomes a call there.
constexpr int popcount32(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return static_cast<int>((v * 0x01010101u) >> 24);
}

constexpr Reverse build_reverse() {
    Reverse r{};
    for (uint16_t u : gUCS2Table) r.bits[u >> 5] |= 1u << (u & 31);
    int total = 0;
    for (int b = 0; b < 65536 / 32; ++b) {
        r.rank[b] = static_cast<uint16_t>(total);
        total += popcount32(r.bits[b]);
    }
    for (int k = 0; k < kRows; ++k)
        for (int n = 0; n < row_count(k); ++n) {
            uint16_t u = gUCS2Table[gSectionTable[k][0] + n];
            uint32_t below = r.bits[u >> 5] & ((1u << (u & 31)) - 1u);
            uint16_t &slot = r.pair[r.rank[u >> 5] + popcount32(below)];
            if (slot == 0)
                slot =
                    static_cast<uint16_t>((0xA1 + k) << 8 | cell_of(k, static_cast<unsigned>(n)));
        }
    return r;
}

constexpr Reverse kReverse = build_reverse();

inline uint16_t gb2312_pair_of(uint16_t u) {
    uint32_t bits = kReverse.bits[u >> 5];
    uint32_t bit = 1u << (u & 31);
    if (!(bits & bit)) return 0;
    return kReverse.pair[kReverse.rank[u >> 5] + popcount32(bits & (bit - 1u))];
}

// gUCS2Table index of the pair (row, cell), or -1.
inline int gb2312_index_of(uint8_t row, uint8_t cell) {
    unsigned k = row - 0xA1u, c = cell - 0xA1u;
    if (k >= kRows || c >= kCells || kCellOffsets.offset[k][c] == kNoCell) return -1;
    return gSectionTable[k][0] + kCellOffsets.offset[k][c];
}

inline bool has_bom(const uint8_t *s) { return s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF; }

inline void put_unit(uint8_t *out, uint16_t u) {
    out[0] = static_cast<uint8_t>(u);
    out[1] = static_cast<uint8_t>(u >> 8);
}

struct Decoded {
    uint16_t unit;
    int used;  // bytes consumed
    bool cut;  // the sequence ended early at a NUL or at the end of the input
};

// Decodes the character at s, of which avail (>= 1) bytes may be read.  The
// continuation bytes are taken as they come, unchecked, but a NUL or the
// end of the input inside a sequence ends it there: a caller walking a
// string by the returned lengths never steps over its terminator.
inline Decoded decode_utf8(const uint8_t *s, int avail) {
    const unsigned b0 = s[0];
    if (b0 < 0x80) return {static_cast<uint16_t>(b0), 1, false};
    // Branches in the order of Chinese text, rather than one jump on the length.
    switch (kUTF8Length[b0 >> 4]) {
    case 3:
        if (avail < 2 || s[1] == 0) return {0xFFFF, 1, true};
        if (avail < 3 || s[2] == 0) return {0xFFFF, 2, true};
        return {static_cast<uint16_t>((b0 << 12) | ((s[1] ^ 0x80u) << 6) | (s[2] ^ 0x80u)), 3,
                false};
    case 2:
        if (avail < 2 || s[1] == 0) return {0xFFFF, 1, true};
        return {static_cast<uint16_t>(((b0 << 6) & 0x7C0u) | (s[1] ^ 0x80u)), 2, false};
    case 4: {
        int n = 1;
        while (n < 4 && n < avail && s[n] != 0) ++n;
        return {0xFFFF, n, n < 4};
    }
    default: return {0xFFFF, 1, false};
    }
}

inline int utf8_size(uint16_t code) { return code <= 0x7F ? 1 : code < 0x800 ? 2 : 3; }

// Writes the size bytes (utf8_size(code)) of code.
inline void put_utf8(char *out, uint16_t code, int size) {
    switch (size) {
    case 1: out[0] = static_cast<char>(code); break;
    case 2:
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        break;
    default:
        out[0] = static_cast<char>(0xE0 | (code >> 12));
        out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code & 0x3F));
        break;
    }
}

}  // namespace

extern "C" {

int charsetUTF8StringLen(const char *str) {
    if (!str) return 0;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(str);
    size_t left = strlen(str);
    if (left > 2 && has_bom(s)) {
        s += 3;
        left -= 3;
    }
    int count = 0;
    while (left > 0) {
        size_t n = kUTF8Length[*s >> 4];
        if (n == 0 || n > left) break;
        ++count;
        s += n;
        left -= n;
    }
    return count;
}

int charsetUTF8ToUCS2(uint8_t out[2], const char *src) {
    Decoded d = decode_utf8(reinterpret_cast<const uint8_t *>(src), 4);
    put_unit(out, d.unit);
    return d.used;
}

int charsetUCS2ToUTF8(char *out, uint16_t code) {
    const int size = utf8_size(code);
    put_utf8(out, code, size);
    return size;
}

int charsetUTF8ToUCS2String(uint8_t *out, int out_len, const char *src, int src_len) {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    if (src_len > 2 && has_bom(s)) {
        s += 3;
        src_len -= 3;
    }
    if (out_len < 2) return 0;
    const int room = (out_len & ~1) - 2;
    int pos = 0;
    if (src_len > 0 && s[0] != 0 && room > 0) {
        int used = 0;
        for (;;) {
            Decoded d = decode_utf8(s + used, src_len - used);
            used += d.used;
            const bool end = used >= src_len || s[used] == 0;
            // An undecodable character that runs into the end of the text is
            // a truncated one: drop it rather than mark it.  A real U+FFFF
            // (EF BF BF) is kept.
            if (d.unit == 0xFFFF && (d.cut || used >= src_len) &&
                !(d.used == 3 && s[used - 3] == 0xEF && s[used - 2] == 0xBF && s[used - 1] == 0xBF))
                break;
            put_unit(out + pos, d.unit);
            pos += 2;
            if (end || pos + 2 > room) break;
        }
    }
    put_unit(out + pos, 0);
    return pos + 2;
}

int charsetUCS2ToUTF8String(char *out, int out_len, const uint8_t *src, int src_bytes) {
    if (out_len < 1) return 0;
    int pos = 0;
    // A character stops when it and the NUL would not fit, which also stops
    // the loop once pos reaches out_len - 1.
    for (int i = 0; i + 2 <= src_bytes; i += 2) {
        const uint16_t u = static_cast<uint16_t>(src[i] | src[i + 1] << 8);
        const int size = utf8_size(u);
        if (u == 0 || pos + size >= out_len) break;
        put_utf8(out + pos, u, size);
        pos += size;
    }
    out[pos] = 0;
    return pos + 1;
}

int isUTF8Byte(const char *p, int following) {
    if (following <= 0) return 0;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(p);
    const unsigned b0 = s[0];
    if (b0 <= 0x7E) return 1;
    if ((b0 & 0xF0) == 0xE0) {
        if (following < 2 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
        unsigned v = (b0 & 0x0F) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
        return v >= 0x800 ? 3 : 0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if ((s[1] & 0xC0) != 0x80) return 0;
        unsigned v = (b0 & 0x1F) << 6 | (s[1] & 0x3Fu);
        return v >= 0x80 ? 2 : 0;
    }
    return 0;
}

int isUTF8Bytes(const char *p, int len) {
    if (len < 2) return 0;
    if (len > 3 && has_bom(reinterpret_cast<const uint8_t *>(p))) return 1;
    int score = 0;
    for (int pos = 0; pos < len;) {
        int n = isUTF8Byte(p + pos, len - 1 - pos);
        score += n;
        pos += n ? n : 1;
    }
    return score > len / 4 ? 1 : 0;
}

int isGB2312Byte(const char *p, int following) {
    if (following <= 0) return 0;
    const uint8_t row = static_cast<uint8_t>(p[0]), cell = static_cast<uint8_t>(p[1]);
    bool row_ok = (row >= 0xA1 && row <= 0xA9) || (row >= 0xB0 && row <= 0xF7);
    return row_ok && cell >= 0xA1 && cell <= 0xFE ? 2 : 0;
}

int isGB2312Bytes(const char *p, int len) {
    if (len < 2) return 0;
    if (len > 3 && has_bom(reinterpret_cast<const uint8_t *>(p))) return 0;
    bool pair_seen = false;
    for (int pos = 0; pos < len;) {
        if (static_cast<uint8_t>(p[pos]) <= 0x7E) {
            ++pos;
            continue;
        }
        if (len - pos > 2 && isUTF8Byte(p + pos, len - 1 - pos) == 3) return 0;
        if (isGB2312Byte(p + pos, len - 1 - pos) == 2) {
            pos += 2;
            pair_seen = true;
        } else {
            ++pos;
        }
    }
    return pair_seen ? 1 : 0;
}

int charsetGB2312ToUCS2String(uint8_t *out, int out_len, const char *src, int src_len) {
    if (!out || !src || src_len <= 0 || out_len < 2) return 0;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    const int room = (out_len - 2) & ~1;
    int pos = 0;
    for (int i = 0; i < src_len && s[i] != 0 && pos + 2 <= room;) {
        if (s[i] < 0x80) {
            put_unit(out + pos, s[i]);
            pos += 2;
            ++i;
            continue;
        }
        if (src_len - i < 2 || s[i + 1] == 0) break;  // a lead byte cut off by the end
        int index = gb2312_index_of(s[i], s[i + 1]);
        if (index < 0) {
            // Not a character: mark it, and resynchronise on the next byte,
            // which may itself start a pair.
            put_unit(out + pos, 0xFFFF);
            pos += 2;
            ++i;
            continue;
        }
        put_unit(out + pos, gUCS2Table[index]);
        pos += 2;
        i += 2;
    }
    put_unit(out + pos, 0);
    return pos + 2;
}

uint8_t getGB2312SpecialSymbolLocation(int section_id, int index) {
    if (section_id < 0 || section_id > 86) {
        printf("keyLocation is NULL or section_id %d error\n", section_id);
        return 0xFF;
    }
    unsigned n = static_cast<unsigned>(index) - static_cast<unsigned>(gSectionTable[section_id][0]);
    return static_cast<uint8_t>(cell_of(section_id, n));
}

int charsetUCS2ToGB2312String(char *out, int out_len, const uint8_t *src) {
    if (!out || !src || out_len < 2) return 0;
    int pos = 0;
    for (const uint8_t *s = src;; s += 2) {
        uint16_t u = static_cast<uint16_t>(s[0] | s[1] << 8);
        if (u == 0) break;
        if (u < 0x80) {
            if (pos + 2 > out_len) break;
            out[pos++] = static_cast<char>(u);
            continue;
        }
        if (pos + 3 > out_len) break;
        uint16_t pair = gb2312_pair_of(u);
        if (pair == 0) pair = 0xFFFF;
        out[pos++] = static_cast<char>(pair >> 8);
        out[pos++] = static_cast<char>(pair & 0xFF);
    }
    out[pos] = 0;
    return pos + 1;
}

int charsetUTF8ToGB2312String(char *out, int out_len, const char *src, int src_len) {
    uint8_t ucs2[256] = {0};
    if (charsetUTF8ToUCS2String(ucs2, sizeof ucs2, src, src_len) <= 0) return 0;
    return charsetUCS2ToGB2312String(out, out_len, ucs2);
}

int charsetGB2312ToUTF8String(char *out, int out_len, const char *src, int src_len) {
    uint8_t ucs2[256] = {0};
    int n = charsetGB2312ToUCS2String(ucs2, sizeof ucs2, src, src_len);
    if (n <= 0) return 0;
    return charsetUCS2ToUTF8String(out, out_len, ucs2, n);
}

}  // extern "C"
