// Bounds-checked reading of DNS answers.  Internal to the library; the
// parsers take the datagram's real length, so that nothing beyond the bytes
// received is read, whatever the counts and lengths inside claim.
#ifndef DEVUTIL_NET_DNS_PARSE_H
#define DEVUTIL_NET_DNS_PARSE_H

#include <stddef.h>
#include <stdint.h>

namespace dns_parse {

// How the owner name of an answer record is skipped.
enum class NameSkip {
    // Label by label: a zero length ends the name, a length byte with both
    // top bits set is a pointer (the name ends two bytes after it), first or
    // after written-out labels; the reserved label types (length bytes 0x40
    // to 0xBF) end the walk.
    kPointerAnywhere,
    // Only a first byte of exactly 0xC0 is a pointer; any other name is
    // skipped up to and including its zero byte.
    kPointerC0First,
};

// Copies up to max A addresses (the 4 RDATA bytes as stored) from the answer
// section of pkt[0..len).  The question, qlen bytes after the 12-byte
// header, is skipped by that length, not parsed.  A record whose fixed part
// or RDATA would end beyond len ends the walk.  Returns the count copied.
int a_records(const uint8_t *pkt, size_t len, int qlen, NameSkip skip, uint32_t *out, int max);

}  // namespace dns_parse

#endif
