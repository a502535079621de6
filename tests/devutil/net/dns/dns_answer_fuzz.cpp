// Fuzzes both answer parsers: the resolver's length-bounded walk on the
// exact bytes, and the exported parsers on a receive-sized buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "devutil/net/dns.h"
#include "devutil/net/dns_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the question length the walk skips.
    if (size < 1)
        return 0;
    const int qlen = data[0];
    ++data;
    --size;
    uint32_t out[8];
    std::vector<uint8_t> exact(data, data + size);
    for (auto mode :
         {dns_parse::NameSkip::kPointerAnywhere, dns_parse::NameSkip::kPointerC0First}) {
        const int n = dns_parse::a_records(exact.data(), exact.size(), qlen, mode, out, 8);
        if (n < 0 || n > 8)
            __builtin_trap();
    }
    std::vector<uint8_t> buf(DNS_PACKET_MAX, 0);
    memcpy(buf.data(), data, size < buf.size() ? size : buf.size());
    const int n = get_muti_ip_addr_from_response_pkt(buf.data(), qlen, out, 8);
    if (n < 0 || n > 8)
        __builtin_trap();
    (void)dns_query_ip(buf.data(), qlen);
    return 0;
}
