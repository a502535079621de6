/* Socket creation, configuration and address validators.
 *
 * Byte order differs between the functions, as each states: the create
 * functions take host order, the multicast functions and the validators take
 * network order (struct in_addr values, as inet_pton gives them), and the
 * getters return host order.  The wrappers return the system call's result
 * and leave errno as the call set it. */
#ifndef DEVUTIL_NET_SOCK_H
#define DEVUTIL_NET_SOCK_H

#include <stdint.h>
#include <sys/select.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* A UDP socket bound to addr:port (both host order), or unbound when port is
 * 0.  -1 on failure, reported through perror("socket()") or
 * perror("bind()"); a socket that fails to bind is closed. */
DEVUTIL_API int sock_create_udp(uint32_t addr, uint16_t port);

/* The same for a TCP socket (not listening yet). */
DEVUTIL_API int sock_create_tcp(uint32_t addr, uint16_t port);

/* A link-layer raw socket (AF_PACKET, SOCK_RAW) for the EtherType protocol
 * (host order), bound to the interface ifname.  -1 on failure; the socket is
 * closed when binding fails. */
DEVUTIL_API int sock_create_raw(uint16_t protocol, const char *ifname);

/* Binds a packet socket to interface ifname (at most 15 characters are
 * used) for the EtherType protocol (host order).  0, or -1 for a negative fd,
 * a NULL name, an unknown interface or a failing bind. */
DEVUTIL_API int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname);

/* Non-blocking and blocking mode (FIONBIO); the ioctl result. */
DEVUTIL_API int sock_non_block(int fd);
DEVUTIL_API int sock_block(int fd);

/* Allows sending to broadcast addresses (SO_BROADCAST); the setsockopt
 * result. */
DEVUTIL_API int sock_broad_cast(int fd);

/* Joins and leaves the multicast group group_addr on the interface that owns
 * interface_addr (both network order; INADDR_ANY lets the kernel choose).
 * The setsockopt result. */
DEVUTIL_API int sock_mcast_group(int fd, uint32_t interface_addr, uint32_t group_addr);
DEVUTIL_API int sock_mcast_leave_group(int fd, uint32_t interface_addr, uint32_t group_addr);

/* The interface (by its address, network order) that outgoing multicast
 * leaves through; the setsockopt result. */
DEVUTIL_API int sock_mcast_if(int fd, uint32_t addr);

/* The time-to-live of outgoing multicast; the setsockopt result. */
DEVUTIL_API int sock_mcast_ttl(int fd, uint8_t ttl);

/* The port the socket is bound to (host order; 0 when unbound), or 0xFFFF
 * when getsockname fails or the socket is not an IP socket. */
DEVUTIL_API uint16_t sock_port_get(int fd);

/* The IPv4 address the socket is bound to (host order), or 0xFFFFFFFF when
 * getsockname fails or the socket is not an IPv4 socket. */
DEVUTIL_API uint32_t sock_addr_get(int fd);

/* Adds fd to set for select and returns the larger of fd and max_fd.  A
 * descriptor below 1, one at or above FD_SETSIZE (which an fd_set cannot
 * hold) or a NULL set is refused: nothing is added and max_fd is returned
 * unchanged, so callers that must not lose a descriptor check it against
 * FD_SETSIZE before they rely on select. */
DEVUTIL_API int sock_fd_add(int fd, int max_fd, fd_set *set);

/* The class letter of an IPv4 address (network order) from its first
 * octet: 'A' below 128, 'B' up to 191, 'C' up to 223, 'D' up to 239, else
 * 'E'. */
DEVUTIL_API char ip_network_id(uint32_t addr);

/* 1 when name is a valid host or domain name: at most 254 characters of
 * letters, digits, '_', '.' and '-' (white space after them is tolerated),
 * labels of 1..63 characters, no empty label and no final dot; else 0. */
DEVUTIL_API int valid_domain(const char *name);

/* 1 when the first octet of addr (network order) is neither 0 nor 127 and
 * at most 239 (multicast passes; see is_multi_ip), else 0. */
DEVUTIL_API int valid_ip_addr(uint32_t addr);

/* 1 for a multicast address (first octet 224..239, network order), else 0. */
DEVUTIL_API int is_multi_ip(uint32_t addr);

/* 1 for a contiguous netmask (network order, 255.255.255.255 included, 0
 * excluded), else 0. */
DEVUTIL_API int valid_mask(uint32_t mask);

/* 1 when addr suits mask as a host address (network order): a valid
 * unicast address whose network and host parts are neither all zeros nor
 * all ones, and whose classful network lies below the mask; else 0. */
DEVUTIL_API int valid_ip_mask_pair(uint32_t addr, uint32_t mask);

/* 0 when the interface settings are acceptable: MTU 576..1500, a valid
 * unicast address suiting a valid mask, and a gateway that is 0 (none) or a
 * valid unicast address; else -1.  The gateway is not checked against the
 * subnet.  Addresses in network order. */
DEVUTIL_API int check_valid_param(unsigned mtu, uint32_t addr, uint32_t mask, uint32_t gateway);

DEVUTIL_EXTERN_C_END

#endif
