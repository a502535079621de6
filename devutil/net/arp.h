/* ARP probe of an IPv4 address.
 *
 * Finds out whether another station on the Ethernet segment of an interface
 * uses an address: one ARP request is broadcast, and any reply from that
 * address within the time-out, from a station other than safe_mac, is a
 * conflict.  Blocking calls on the caller's thread; they need the right to
 * open packet sockets (CAP_NET_RAW).  Addresses in network byte order, MAC
 * addresses as 6-byte arrays. */
#ifndef DEVUTIL_NET_ARP_H
#define DEVUTIL_NET_ARP_H

#include <stdint.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* Probes test_ip on interface ifname, asking as source_ip / source_mac, and
 * waits up to timeout_ms milliseconds for a reply from test_ip received on
 * that interface.
 *   0   another station answered: the address is in use;
 *   1   no answer in time, the answer came from safe_mac (may be NULL: then
 *       every answer counts), or an error after the socket was opened (an
 *       error looks like a free address);
 *  -1   the packet socket could not be opened, or source_mac or ifname is
 *       NULL.
 * With timeout_ms 0 the socket is polled once without waiting. */
DEVUTIL_API int arpping(uint32_t test_ip, const uint8_t *safe_mac, uint32_t source_ip,
                        const uint8_t *source_mac, const char *ifname, unsigned timeout_ms);

/* As arpping; when an answer came and out_mac is not NULL, the replying
 * station's MAC is copied there (also when it was safe_mac).  out_mac is
 * left alone when no answer came. */
DEVUTIL_API int arpping_getmac(uint32_t test_ip, const uint8_t *safe_mac, uint8_t *out_mac,
                               uint32_t source_ip, const uint8_t *source_mac, const char *ifname,
                               unsigned timeout_ms);

DEVUTIL_EXTERN_C_END

#endif
