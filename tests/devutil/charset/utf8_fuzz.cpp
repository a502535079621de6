// UTF-8 decoding and detection on arbitrary bytes: no read outside the input,
// no write outside the output, terminators always in place, and text made
// only of valid characters comes back unchanged from UCS-2.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "devutil/charset/charset.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const int len = static_cast<int>(size);
    std::vector<char> exact(data, data + size);  // exactly the input: no NUL after it
    std::string str(exact.data(), size);         // the same, NUL-terminated

    charsetUTF8StringLen(str.c_str());
    isUTF8Bytes(exact.data(), len);
    for (int i = 0; i < len; ++i) isUTF8Byte(exact.data() + i, len - 1 - i);

    // Walking the string by the lengths consumed stops exactly at its NUL.
    size_t pos = 0;
    while (pos < str.size() && str[pos] != '\0') {
        uint8_t unit[2];
        pos += static_cast<size_t>(charsetUTF8ToUCS2(unit, str.c_str() + pos));
    }
    check(pos == strnlen(str.c_str(), str.size()));

    const int out_len = data[0] % 16 == 0 ? 2 * len + 2 : 2 + data[0] % 32;
    std::vector<uint8_t> ucs2(static_cast<size_t>(out_len));
    int n = charsetUTF8ToUCS2String(ucs2.data(), out_len, exact.data(), len);
    check(n >= 2 && n <= (out_len & ~1) && n % 2 == 0);
    check(ucs2[n - 2] == 0 && ucs2[n - 1] == 0);

    std::vector<char> utf8(size + 1);
    int m = charsetUCS2ToUTF8String(utf8.data(), static_cast<int>(utf8.size()), ucs2.data(), n);
    check(m >= 1 && m <= static_cast<int>(utf8.size()) && utf8[m - 1] == '\0');

    // Valid shortest-form characters only, no byte order mark, all converted:
    // the round trip is exact.
    bool valid = out_len == 2 * len + 2 && !(len >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0);
    for (int i = 0; valid && i < len;) {
        int c = isUTF8Byte(str.c_str() + i, len - i);  // the NUL after the input may be read
        valid = c > 0 && str[i] != '\0';
        i += c;
    }
    if (valid) check(m == len + 1 && memcmp(utf8.data(), data, size) == 0);

    std::vector<char> gb(static_cast<size_t>(1 + data[size - 1] % 300));
    int g = charsetUTF8ToGB2312String(gb.data(), static_cast<int>(gb.size()), exact.data(), len);
    check(g == 0 || (g <= static_cast<int>(gb.size()) && gb[g - 1] == '\0'));
    return 0;
}
