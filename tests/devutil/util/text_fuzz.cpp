// User-entered text through the parsers and the truncation: no read past the
// terminating NUL, results within their contracts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "devutil/net/sock.h"
#include "devutil/util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size heap copy, so that reading past the NUL is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t len = strlen(text.data());

    int valid = valid_domain(text.data());
    if (valid != 0 && valid != 1) abort();
    if (valid && (len == 0 || len > 254 || text[0] == '.')) abort();

    uint8_t mac[6];
    if (mac_to_hex(text.data(), mac) == 0) {
        char back[18];
        if (hex_to_mac(back, sizeof back, mac) != 0 || strlen(back) != 17) abort();
    }

    uint8_t bytes[64];
    int n = static_cast<int>(size % 65);
    if (hex_str_to_bytes(bytes, text.data(), n) == 0) {
        char hex[129];
        if (bytes_to_hex_str(bytes, n, hex, sizeof hex) != 0) abort();
        if (strncasecmp(hex, text.data(), 2 * static_cast<size_t>(n)) != 0) abort();
    }

    unsigned max_len = size ? data[0] : 0;
    unsigned cut = utf8_truncate(text.data(), max_len);
    if (cut != strlen(text.data()) || cut > len || (len > max_len && cut > max_len)) abort();
    return 0;
}
