// Conversion between UTF-8, UCS-2 and GB2312, checked against this
// machine's iconv where it can serve as the oracle.
#include <iconv.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devutil/charset/charset.h"
#include "support/guarded_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ucs2(std::u16string s) {
    Bytes b;
    for (char16_t c : s)
        b.push_back(static_cast<uint8_t>(c)), b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(0), b.push_back(0);
    return b;
}

std::u16string units(const uint8_t *p, int bytes) {
    std::u16string s;
    for (int i = 0; i + 1 < bytes; i += 2) s.push_back(static_cast<char16_t>(p[i] | p[i + 1] << 8));
    return s;
}

// UTF-8 -> UCS-2 through the string function; the units before the terminator.
std::u16string to_ucs2(const std::string &src, int out_len = 512) {
    Bytes out(out_len, 0xCC);
    int n = charsetUTF8ToUCS2String(out.data(), out_len, src.data(), static_cast<int>(src.size()));
    EXPECT_GE(n, 2);
    EXPECT_EQ(out[n - 2], 0);
    EXPECT_EQ(out[n - 1], 0);
    return units(out.data(), n - 2);
}

std::u16string gb_to_ucs2(const std::string &src, int out_len = 512) {
    Bytes out(out_len, 0xCC);
    int n =
        charsetGB2312ToUCS2String(out.data(), out_len, src.data(), static_cast<int>(src.size()));
    EXPECT_GE(n, 2);
    return n >= 2 ? units(out.data(), n - 2) : u"";
}

std::string ucs2_to_gb(std::u16string s, int out_len = 512) {
    std::string out(out_len, '\xCC');
    Bytes in = ucs2(s);
    int n = charsetUCS2ToGB2312String(&out[0], out_len, in.data());
    EXPECT_GE(n, 1);
    EXPECT_EQ(out[n - 1], '\0');
    return out.substr(0, n - 1);
}

using test_support::GuardedBuf;

class Iconv {
public:
    Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // The whole of in converted, or false when iconv refuses any of it.
    bool convert(const std::string &in, std::string &out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string src(in);
        out.assign(in.size() * 4 + 8, '\0');
        char *ip = &src[0], *op = &out[0];
        size_t il = src.size(), ol = out.size();
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
        out.resize(out.size() - ol);
        return true;
    }

private:
    iconv_t cd_;
};

// What a scan of gUCS2Table from its start gives for u: the pair of the
// lowest index holding it, found through the row ranges of gSectionTable
// and the cell of getGB2312SpecialSymbolLocation; FF FF when absent.
std::map<char16_t, std::string> reference_encoder() {
    std::map<char16_t, std::string> m;
    for (int j = 0; j < 7445; ++j) {
        int k = 0;
        while (!(gSectionTable[k][0] <= j && j <= gSectionTable[k][1])) ++k;
        std::string pair{static_cast<char>(0xA1 + k),
                         static_cast<char>(getGB2312SpecialSymbolLocation(k, j))};
        m.emplace(gUCS2Table[j], pair);
    }
    return m;
}

TEST(Charset, SectionTableHasTheRowsOfGB2312) {
    std::map<int, int> count = {{0xA1, 94}, {0xA2, 72}, {0xA3, 94}, {0xA4, 83}, {0xA5, 86},
                                {0xA6, 48}, {0xA7, 66}, {0xA8, 63}, {0xA9, 76}, {0xD7, 89}};
    int next = 0;
    for (int k = 0; k < 87; ++k) {
        const int row = 0xA1 + k;
        if (row >= 0xAA && row <= 0xAF) {
            EXPECT_EQ(gSectionTable[k][0], -1) << std::hex << row;
            EXPECT_EQ(gSectionTable[k][1], -1) << std::hex << row;
            continue;
        }
        const int want = count.count(row) ? count[row] : 94;
        EXPECT_EQ(gSectionTable[k][0], next) << std::hex << row;
        EXPECT_EQ(gSectionTable[k][1] - gSectionTable[k][0] + 1, want) << std::hex << row;
        next = gSectionTable[k][1] + 1;
    }
    EXPECT_EQ(next, 7445);
}

// Every pair of rows A0..FF and cells A1..FE (and the cells around them):
// valid exactly where iconv's EUC-CN converter has a character, with the
// same character, and back again to the same pair.
TEST(Charset, EveryPairAgreesWithIconvBothWays) {
    Iconv dec("UTF-8", "EUC-CN"), enc("EUC-CN", "UTF-8");
    if (!dec.ok() || !enc.ok()) GTEST_SKIP() << "iconv has no EUC-CN converter here";
    int valid = 0;
    for (int row = 0xA0; row <= 0xFF; ++row)
        for (int cell = 0xA0; cell <= 0xFF; ++cell) {
            const std::string pair{static_cast<char>(row), static_cast<char>(cell)};
            std::string want, back;
            char got[16];
            int n = charsetGB2312ToUTF8String(got, sizeof got, pair.data(), 2);
            ASSERT_GE(n, 1);
            if (!dec.convert(pair, want)) {
                // Not a character: one marker for the pair's first byte, and
                // its second byte alone is cut off by the end.
                EXPECT_EQ(std::string(got, n - 1), "\xEF\xBF\xBF")
                    << std::hex << row << ' ' << cell;
                continue;
            }
            ++valid;
            ASSERT_EQ(std::string(got, n - 1), want) << std::hex << row << ' ' << cell;
            char gb[8];
            n = charsetUTF8ToGB2312String(gb, sizeof gb, want.data(),
                                          static_cast<int>(want.size()));
            ASSERT_TRUE(enc.convert(want, back));
            EXPECT_EQ(std::string(gb, n - 1), pair) << std::hex << row << ' ' << cell;
            EXPECT_EQ(back, pair);
        }
    EXPECT_EQ(valid, 7445);
}

// The encoder's index gives, for every UCS-2 unit, exactly the bytes of the
// linear scan; and iconv encodes precisely the same units the same way.
TEST(Charset, EncoderMatchesTheTableScanForEveryUnit) {
    const auto ref = reference_encoder();
    ASSERT_EQ(ref.size(), 7445u);
    Iconv enc("EUC-CN", "UTF-16LE");
    for (uint32_t u = 1; u <= 0xFFFF; ++u) {
        const std::string got = ucs2_to_gb(std::u16string(1, static_cast<char16_t>(u)));
        auto it = ref.find(static_cast<char16_t>(u));
        const std::string want = u < 0x80          ? std::string(1, static_cast<char>(u))
                                 : it != ref.end() ? it->second
                                                   : std::string("\xFF\xFF");
        ASSERT_EQ(got, want) << std::hex << u;
        if (enc.ok() && (u < 0xD800 || u > 0xDFFF)) {
            std::string in{static_cast<char>(u), static_cast<char>(u >> 8)}, out;
            if (enc.convert(in, out))
                EXPECT_EQ(got, out) << std::hex << u;
            else
                EXPECT_EQ(got, "\xFF\xFF") << std::hex << u;
        }
    }
}

TEST(Charset, ExamplesOfTheMapping) {
    EXPECT_EQ(to_ucs2("\xE4\xB8\xAD"), u"\u4E2D");
    EXPECT_EQ(ucs2_to_gb(u"\u4E2D"), "\xD6\xD0");
    EXPECT_EQ(gb_to_ucs2("\xD6\xD0"), u"\u4E2D");
    EXPECT_EQ(gb_to_ucs2("\xA2\xB1"),
              std::u16string(1, static_cast<char16_t>(gUCS2Table[gSectionTable[1][0]])));
    EXPECT_EQ(ucs2_to_gb(u"\u20AC"), "\xFF\xFF");
    EXPECT_EQ(ucs2_to_gb(u"\u00E9"), "\xA8\xA6");
    EXPECT_EQ(ucs2_to_gb(u"\uFFFF"), "\xFF\xFF");
    EXPECT_EQ(ucs2_to_gb(u"a\u4E2Db"),
              "a\xD6\xD0"
              "b");
    // The two symbols where GB2312 mappings differ follow the EUC-CN one.
    EXPECT_EQ(gb_to_ucs2("\xA1\xA4\xA1\xAA"), u"\u30FB\u2015");
}

// An invalid pair leaves one 0xFFFF unit and only its first byte is
// skipped; a lead byte cut off by the end of the text ends it.
TEST(Charset, GB2312DecoderOnInvalidInput) {
    struct Case {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"\xA2\xA1"
         "a",
         u"\uFFFF\uFFFFa"},       // unassigned cell, then A1 'a' is no pair
        {"\xAA\xA1", u"\uFFFF"},  // row without characters
        {"\xAF\xFE"
         "b",
         u"\uFFFF\uFFFFb"},
        {"\xA0\xA1"
         "c",
         u"\uFFFF\uFFFFc"},  // lead below the rows; A1 'c' no pair
        {"\xF8\x41"
         "d",
         u"\uFFFFAd"},  // lead above the rows
        {"\xB0\x41"
         "A",
         u"\uFFFFAA"},                              // cell out of range: resync on it
        {"\xA2\xA1\xA2", u"\uFFFF\u3001"},          // A1 A2 is a character of its own
        {"x\xB0", u"x"},                            // cut off by the end
        {std::string("y\xB0\0\xB0\xA1", 5), u"y"},  // cut off by the NUL
        {"\x80\x80"
         "e",
         u"\uFFFF\uFFFFe"},
    };
    for (const auto &c : cases) EXPECT_EQ(gb_to_ucs2(c.in), c.want) << c.in;
}

TEST(Charset, GB2312DecoderRefusalsAndRoom) {
    uint8_t out[16];
    EXPECT_EQ(charsetGB2312ToUCS2String(nullptr, 16, "a", 1), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 16, nullptr, 1), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 16, "a", 0), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 1, "a", 1), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 2, "a", 1), 2);
    // Room is out_len - 2 rounded down to even: 5 bytes hold one unit.
    EXPECT_EQ(gb_to_ucs2("ab\xD6\xD0", 5), u"a");
    EXPECT_EQ(gb_to_ucs2("ab\xD6\xD0", 8), u"ab\u4E2D");
    EXPECT_EQ(gb_to_ucs2("ab\xD6\xD0", 7), u"ab");
    // src_len ends the text before its NUL.
    EXPECT_EQ(gb_to_ucs2(std::string("\xD6\xD0\xD6\xD0", 4).substr(0, 3)), u"\u4E2D");
}

TEST(Charset, UTF8StringLen) {
    EXPECT_EQ(charsetUTF8StringLen(nullptr), 0);
    EXPECT_EQ(charsetUTF8StringLen(""), 0);
    EXPECT_EQ(charsetUTF8StringLen("\xEF\xBB\xBF"
                                   "a\xE4\xB8\xAD"),
              2);
    EXPECT_EQ(charsetUTF8StringLen("a\xE4\xB8"), 1);  // cut short
    EXPECT_EQ(charsetUTF8StringLen("ab\x80"
                                   "cd"),
              2);  // a continuation byte ends it
    EXPECT_EQ(charsetUTF8StringLen("\xC3\xA9\xF0\x9F\x98\x80"), 2);
}

TEST(Charset, UTF8ToUCS2OneCharacter) {
    struct Case {
        std::string in;
        uint16_t unit;
        int used;
    } cases[] = {
        {"A", 'A', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE4\xB8\xAD", 0x4E2D, 3},
        {"\xEF\xBF\xBF", 0xFFFF, 3},
        {"\xF0\x9F\x98\x80", 0xFFFF, 4},
        {"\x80"
         "a",
         0xFFFF, 1},
        // Cut short by the string's end: never consumes its NUL.
        {"\xC3", 0xFFFF, 1},
        {"\xE4", 0xFFFF, 1},
        {"\xE4\xB8", 0xFFFF, 2},
        {"\xF0\x9F", 0xFFFF, 2},
    };
    for (const auto &c : cases) {
        uint8_t out[2];
        EXPECT_EQ(charsetUTF8ToUCS2(out, c.in.c_str()), c.used) << c.in;
        EXPECT_EQ(out[0] | out[1] << 8, c.unit) << c.in;
    }
    char buf[4];
    EXPECT_EQ(charsetUCS2ToUTF8(buf, 0x7F), 1);
    EXPECT_EQ(charsetUCS2ToUTF8(buf, 0x80), 2);
    EXPECT_EQ(std::string(buf, 2), "\xC2\x80");
    EXPECT_EQ(charsetUCS2ToUTF8(buf, 0x7FF), 2);
    EXPECT_EQ(charsetUCS2ToUTF8(buf, 0x800), 3);
    EXPECT_EQ(std::string(buf, 3), "\xE0\xA0\x80");
}

TEST(Charset, UTF8ToUCS2StringRules) {
    struct Case {
        std::string in;
        std::u16string want;
    } cases[] = {
        {"\xEF\xBB\xBF"
         "ab",
         u"ab"},  // byte order mark skipped
        {"\xEF\xBB\xBF", u""},
        {"a\xE4\xB8", u"a"},            // cut short at the end: dropped
        {"a\xEF\xBF\xBF", u"a\uFFFF"},  // a real U+FFFF at the end: kept
        {"a\x80"
         "b",
         u"a\uFFFFb"},  // undecodable inside: kept as 0xFFFF
        {"a\xF0\x9F\x98\x80"
         "b",
         u"a\uFFFFb"},  // 4-byte sequence consumes 4
        {"a\xF0\x9F\x98\x80", u"a"},
        {std::string("a\0b", 3), u"a"},             // NUL ends the text
        {std::string("a\xE4\0\xB8\xAD", 5), u"a"},  // NUL inside a sequence ends it too
    };
    for (const auto &c : cases) EXPECT_EQ(to_ucs2(c.in), c.want) << c.in;

    Bytes out(16, 0xCC);
    const std::string abc = "abc";
    EXPECT_EQ(charsetUTF8ToUCS2String(out.data(), 7, abc.data(), 3), 6);  // as with 6
    EXPECT_EQ(units(out.data(), 6), std::u16string(u"ab\0", 3));
    EXPECT_EQ(out[6], 0xCC);
    EXPECT_EQ(charsetUTF8ToUCS2String(out.data(), 1, abc.data(), 3), 0);
    EXPECT_EQ(charsetUTF8ToUCS2String(out.data(), 3, abc.data(), 3), 2);
    EXPECT_EQ(charsetUTF8ToUCS2String(out.data(), 16, abc.data(), 0), 2);
    EXPECT_EQ(charsetUTF8ToUCS2String(out.data(), 16, "", 5), 2);
    EXPECT_EQ(to_ucs2("ab\xE4\xB8\xAD", 8), u"ab\u4E2D");
    EXPECT_EQ(to_ucs2("ab\xE4\xB8\xAD", 7), u"ab");
}

TEST(Charset, UTF8ToUCS2StringReadsNothingPastSrcLen) {
    for (std::string tail : {"\xC3", "\xE4", "\xE4\xB8", "\xF0", "\xF0\x9F\x98", "\xEF\xBB"}) {
        GuardedBuf in("a" + tail);
        uint8_t out[16];
        int n =
            charsetUTF8ToUCS2String(out, sizeof out, in.chars(), static_cast<int>(tail.size()) + 1);
        EXPECT_EQ(units(out, n - 2), u"a");
    }
    GuardedBuf gb(std::string("a\xD6"));
    uint8_t out[16];
    EXPECT_EQ(charsetGB2312ToUCS2String(out, sizeof out, gb.chars(), 2), 4);
    EXPECT_EQ(isUTF8Bytes(gb.chars(), 2), 1);
    EXPECT_EQ(isGB2312Bytes(gb.chars(), 2), 0);
}

TEST(Charset, UCS2ToUTF8StringRoom) {
    const Bytes src = ucs2(u"a\u00E9\u4E2D");  // 1 + 2 + 3 bytes of UTF-8
    struct Case {
        int out_len;
        int src_bytes;
        std::string want;
    } cases[] = {
        {16, 8, "a\xC3\xA9\xE4\xB8\xAD"},
        {7, 8, "a\xC3\xA9\xE4\xB8\xAD"},  // exactly fits with the NUL
        {6, 8, "a\xC3\xA9"},              // the 3-byte character does not
        {3, 8, "a"},
        {1, 8, ""},
        {16, 4, "a\xC3\xA9"},  // src_bytes ends the input
        {16, 5, "a\xC3\xA9"},  // a lone trailing byte is no unit
    };
    for (const auto &c : cases) {
        std::string out(16, '\xCC');
        int n = charsetUCS2ToUTF8String(&out[0], c.out_len, src.data(), c.src_bytes);
        EXPECT_EQ(n, static_cast<int>(c.want.size()) + 1) << c.out_len;
        EXPECT_EQ(out.substr(0, n), c.want + '\0') << c.out_len;
        EXPECT_EQ(out[n], '\xCC');
    }
    char out[4];
    EXPECT_EQ(charsetUCS2ToUTF8String(out, 0, src.data(), 8), 0);
}

TEST(Charset, UCS2ToGB2312StringRoom) {
    EXPECT_EQ(ucs2_to_gb(u"a\u4E2Db", 5),
              "a\xD6\xD0"
              "b");
    EXPECT_EQ(ucs2_to_gb(u"a\u4E2Db", 4), "a\xD6\xD0");
    EXPECT_EQ(ucs2_to_gb(u"a\u4E2Db", 3), "a");  // a pair needs 2 bytes plus the NUL
    EXPECT_EQ(ucs2_to_gb(u"a\u20ACb", 4), "a\xFF\xFF");
    const Bytes src = ucs2(u"a");
    char out[4];
    EXPECT_EQ(charsetUCS2ToGB2312String(out, 1, src.data()), 0);
    EXPECT_EQ(charsetUCS2ToGB2312String(nullptr, 4, src.data()), 0);
    EXPECT_EQ(charsetUCS2ToGB2312String(out, 4, nullptr), 0);
}

TEST(Charset, StringConversionsThroughTheUCS2Buffer) {
    // At most 127 characters pass the 256-byte intermediate buffer.
    const std::string ascii(200, 'x');
    std::string out(512, '\0');
    EXPECT_EQ(charsetUTF8ToGB2312String(&out[0], 512, ascii.data(), 200), 128);
    EXPECT_EQ(out.substr(0, 128), std::string(127, 'x') + '\0');
    EXPECT_EQ(charsetGB2312ToUTF8String(&out[0], 512, ascii.data(), 200), 128);

    const std::string gb = "\xD6\xD0\xCE\xC4 OK";
    EXPECT_EQ(charsetGB2312ToUTF8String(&out[0], 512, gb.data(), static_cast<int>(gb.size())), 10);
    EXPECT_EQ(out.substr(0, 10), std::string("\xE4\xB8\xAD\xE6\x96\x87 OK", 9) + '\0');
    EXPECT_EQ(
        charsetUTF8ToGB2312String(&out[0], 512, "\xEF\xBB\xBF\xE4\xB8\xAD\xE6\x96\x87 OK", 12), 8);
    EXPECT_EQ(out.substr(0, 8), gb + '\0');
    EXPECT_EQ(charsetGB2312ToUTF8String(&out[0], 512, gb.data(), 0), 0);
}

TEST(Charset, Detectors) {
    struct Case {
        std::string bytes;
        int following;
        int utf8;
        int gb2312;
    } bytes[] = {
        {"a", 1, 1, 0},
        {"a", 0, 0, 0},  // nothing readable after it
        {"\x7F"
         "a",
         1, 0, 0},
        {"\xC3\xA9", 1, 2, 2},  // both ranges hold it
        {"\xC0\x80", 1, 0, 0},  // overlong NUL
        {"\xC1\xBF", 1, 0, 2},  // overlong UTF-8, a GB2312 pair
        {"\xE4\xB8\xAD", 2, 3, 2},
        {"\xE4\xB8\xAD", 1, 0, 2},
        {"\xE0\x9F\xBF", 2, 0, 0},  // overlong 3-byte
        {"\xF0\x9F\x98\x80", 3, 0, 0},
        {"\xD6\xD0", 1, 0, 2},
        {"\xA9\xA1", 1, 0, 2},
        {"\xAA\xA1", 1, 0, 0},
        {"\xB0\xFE", 1, 0, 2},
        {"\xF7\xFE", 1, 0, 2},
        {"\xF8\xA1", 1, 0, 0},
        {"\xB0\xFF", 1, 0, 0},
        {"\xB0\xA0", 1, 0, 0},
    };
    for (const auto &c : bytes) {
        EXPECT_EQ(isUTF8Byte(c.bytes.data(), c.following), c.utf8) << c.bytes;
        EXPECT_EQ(isGB2312Byte(c.bytes.data(), c.following), c.gb2312) << c.bytes;
    }
    struct Buffer {
        std::string bytes;
        int utf8;
        int gb2312;
    } buffers[] = {
        {"abcd", 1, 0},
        {"a", 0, 0},
        {"\xEF\xBB\xBF"
         "\xD6\xD0",
         1, 0},  // byte order mark
        {"\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", 0, 1},
        {"\xD6\xD0\xE4\xB8\xAD\xCE\xC4", 1, 0},  // one 3-byte UTF-8 character
        {"\xE4\xB8\xAD\xE6\x96\x87", 1, 0},
        {"\x80\x80\x80\x80\x80\x80\x80\x80", 0, 0},
    };
    for (const auto &b : buffers) {
        EXPECT_EQ(isUTF8Bytes(b.bytes.data(), static_cast<int>(b.bytes.size())), b.utf8) << b.bytes;
        EXPECT_EQ(isGB2312Bytes(b.bytes.data(), static_cast<int>(b.bytes.size())), b.gb2312)
            << b.bytes;
    }
}

TEST(Charset, SpecialSymbolLocation) {
    // The cell of the n-th character of the rows with gaps.
    struct Case {
        int row, n, cell;
    } cases[] = {{0xA2, 0, 0xB1},  {0xA2, 49, 0xE2}, {0xA2, 50, 0xE5}, {0xA2, 59, 0xEE},
                 {0xA2, 60, 0xF1}, {0xA2, 71, 0xFC}, {0xA6, 23, 0xB8}, {0xA6, 24, 0xC1},
                 {0xA7, 32, 0xC1}, {0xA7, 33, 0xD1}, {0xA8, 25, 0xBA}, {0xA8, 26, 0xC5},
                 {0xA9, 0, 0xA4},  {0xA1, 93, 0xFE}, {0xD7, 88, 0xF9}};
    for (const auto &c : cases) {
        const int k = c.row - 0xA1;
        EXPECT_EQ(getGB2312SpecialSymbolLocation(k, gSectionTable[k][0] + c.n), c.cell)
            << std::hex << c.row << ' ' << c.n;
    }
    for (int k : {87, -1}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(getGB2312SpecialSymbolLocation(k, 0), 0xFF);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "keyLocation is NULL or section_id " + std::to_string(k) + " error\n");
    }
}

}  // namespace
