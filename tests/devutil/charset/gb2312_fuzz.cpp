// GB2312 decoding and detection, and UCS-2 encoding, on arbitrary bytes:
// no access outside the buffers, terminators in place, and text that
// decodes without a marker encodes back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "devutil/charset/charset.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const int len = static_cast<int>(size);
    std::vector<char> exact(data, data + size);

    isGB2312Bytes(exact.data(), len);
    for (int i = 0; i < len; ++i) isGB2312Byte(exact.data() + i, len - 1 - i);

    const int out_len = data[0] % 16 == 0 ? 2 * len + 2 : 2 + data[0] % 32;
    std::vector<uint8_t> ucs2(static_cast<size_t>(out_len));
    int n = charsetGB2312ToUCS2String(ucs2.data(), out_len, exact.data(), len);
    check(n >= 2 && n <= out_len && n % 2 == 0 && ucs2[n - 2] == 0 && ucs2[n - 1] == 0);

    bool marked = false;
    for (int i = 0; i + 1 < n; i += 2) marked |= ucs2[i] == 0xFF && ucs2[i + 1] == 0xFF;
    std::vector<char> gb(size + 1);
    int g = charsetUCS2ToGB2312String(gb.data(), static_cast<int>(gb.size()), ucs2.data());
    check(g >= 1 && g <= static_cast<int>(gb.size()) && gb[g - 1] == '\0');
    if (out_len == 2 * len + 2 && !marked && memchr(data, 0, size) == nullptr) {
        // All of it back, or all but a lead byte cut off by the end.
        bool whole = g - 1 == len && memcmp(gb.data(), data, size) == 0;
        bool cut =
            g - 1 == len - 1 && data[size - 1] >= 0x80 && memcmp(gb.data(), data, size - 1) == 0;
        check(whole || cut);
    }

    std::vector<char> utf8(static_cast<size_t>(1 + data[size - 1] % 400));
    int u =
        charsetGB2312ToUTF8String(utf8.data(), static_cast<int>(utf8.size()), exact.data(), len);
    check(u == 0 || (u <= static_cast<int>(utf8.size()) && utf8[u - 1] == '\0'));

    // The input read as UCS-2, terminated.
    std::vector<uint8_t> units(data, data + (size & ~size_t(1)));
    units.push_back(0), units.push_back(0);
    std::vector<char> out(static_cast<size_t>(2 + data[0] % 64));
    g = charsetUCS2ToGB2312String(out.data(), static_cast<int>(out.size()), units.data());
    check(g >= 1 && g <= static_cast<int>(out.size()) && out[g - 1] == '\0');
    return 0;
}
