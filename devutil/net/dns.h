/* Asynchronous DNS resolver on the event loop.
 *
 * dns_query_start() sends one A query over UDP to every known server at once
 * (up to three from the application's supplier, plus the two default
 * resolvers), from one socket that the event loop watches.  The addresses of
 * all answers are merged into a cache of at most eight per request; the
 * first one goes to success_cb, and a numbered failure goes to fail_cb when
 * no address could be had.  Later calls for the same request hand out the
 * cached addresses one by one, for an hour at most, before a new lookup goes
 * on the wire.  A request is identified by the whole tuple (name, success_cb,
 * fail_cb, arg).
 *
 * Threads and locks: the entry points may be called from any thread, also
 * from inside the callbacks.  Answers, time-outs and the sweep run on the
 * loop thread, where success_cb and fail_cb are called with the resolver's
 * mutex held; results that are known at once (a literal address, a cached
 * address, a failure to start) are delivered on the calling thread before
 * dns_query_start() returns, with no lock of the library held.  Once
 * dns_query_stop() or dns_query_free() has returned, no callback of that
 * request is running or will be called for its attempt.
 *
 * Addresses are IPv4 in network byte order (as inet_pton() gives them).
 * inet_init() and dns_list_init() must have run before the first lookup. */
#ifndef DEVUTIL_NET_DNS_H
#define DEVUTIL_NET_DNS_H

#include <stdint.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* Codes passed to fail_cb. */
#define DNS_ERR_NO_MEMORY 1000  /* no memory for a request or a receive buffer */
#define DNS_ERR_NO_SERVER 1001  /* no supplier, the supplier failed, or it gave no server */
#define DNS_ERR_PARAM 1002      /* NULL name or success_cb, or a name that cannot be asked */
#define DNS_ERR_RECV 1003       /* reading an answer failed */
#define DNS_ERR_RESPONSE 1004   /* not a response, or an error RCODE (NXDOMAIN, REFUSED, ...) */
#define DNS_ERR_NO_ADDRESS 1005 /* a good response without any A address */
#define DNS_ERR_TIMEOUT 1006    /* five seconds passed without an address */
#define DNS_ERR_SEND 1007       /* no query could be sent */
#define DNS_ERR_ADD_SOCKET 1008 /* the event loop refused the socket */
#define DNS_ERR_ADD_TIMER 1009  /* the event loop refused the time-out ticker */

/* Size of a DNS datagram buffer: the parsers below never read beyond it. */
#define DNS_PACKET_MAX 1512

typedef void (*dns_success_cb_t)(uint32_t addr, void *arg);
/* Note the argument order: arg first. */
typedef void (*dns_fail_cb_t)(void *arg, int code);
/* Writes up to three server addresses (0 for none) and returns 0, or
 * returns non-zero when it has none to give. */
typedef int (*dns_get_server_cb_t)(uint32_t *dns1, uint32_t *dns2, uint32_t *dns3);

/* Creates the request list and registers a sweep with the event loop that
 * frees idle, used-up requests every 300 s.  Returns 0; a second call does
 * nothing.  Needs inet_init() first.  From then on the loop thread keeps up
 * to four UDP sockets open (close-on-exec) and registered ahead of the
 * lookups that will use them, one each: a lookup then only sends, and its
 * answer is read as soon as it comes.  Each is used by one lookup only and
 * gets its source port at its first send. */
DEVUTIL_API int dns_list_init(void);

/* Stores the application's server supplier (NULL unregisters it); 0.  It
 * is called on the thread of each dns_query_start(), without locks held. */
DEVUTIL_API int register_get_dns_server_handle(dns_get_server_cb_t handle);

/* Sets the two default resolvers, queried besides the supplier's servers
 * unless one of those equals them; primary first.  Each is a dotted quad,
 * or NULL for none.  Returns 0, or -1 (nothing changed) when a string does
 * not parse.  Affects lookups started afterwards. */
DEVUTIL_API int dns_set_default_servers(const char *primary, const char *secondary);

/* Starts a lookup of name; host/path asks for host.  success_cb is required,
 * fail_cb may be NULL.  A dotted quad whose first octet is neither 0 nor
 * 127 and is below 240 goes to success_cb at once, without traffic.
 * Returns 0 always: the outcome arrives through the callbacks, possibly
 * before this call returns.  A name of more than 253 characters before the
 * '/', or with an empty label or one longer than 63, fails with
 * DNS_ERR_PARAM. */
DEVUTIL_API int dns_query_start(const char *name, dns_success_cb_t success_cb,
                                dns_fail_cb_t fail_cb, void *arg);

/* The next cached address of the request, each handed out once, or 0 when
 * there is none left, the cache is an hour old, the request is unknown, or
 * name or success_cb is NULL.  Sends nothing. */
DEVUTIL_API uint32_t dns_get_next_ip(const char *name, dns_success_cb_t success_cb,
                                     dns_fail_cb_t fail_cb, void *arg);

/* Ends the request's open attempt (socket, loop registration and ticker);
 * its cache stays.  0 when the request was found, -1 otherwise. */
DEVUTIL_API int dns_query_stop(const char *name, dns_success_cb_t success_cb, dns_fail_cb_t fail_cb,
                               void *arg);

/* dns_query_stop(), and the request is forgotten. */
DEVUTIL_API int dns_query_free(const char *name, dns_success_cb_t success_cb, dns_fail_cb_t fail_cb,
                               void *arg);

/* Opens a non-blocking UDP socket and sends one A query for name to
 * server:53 from it.  0 with the socket in *fd_out (the caller owns it), or
 * -1 with nothing left open. */
DEVUTIL_API int dns_query_async(const char *name, uint32_t server, int *fd_out);

/* Sends one A query for name to server:53 from fd, with a fresh random
 * transaction id.  0 when sendto() succeeded, -1 otherwise (also for a
 * name that cannot be encoded, a zero server or a negative fd). */
DEVUTIL_API int send_dns_query_packet(const char *name, uint32_t server, int fd);

/* Length of the question section of name: 0 for NULL or empty, else the
 * characters before the end or the first '/' plus 6. */
DEVUTIL_API int dns_query_field_length(const char *name);

/* Copies up to max A addresses (network order) from the answer section of a
 * response whose question is qlen bytes long.  pkt must point to a buffer of
 * DNS_PACKET_MAX bytes (the rest of a shorter datagram zeroed, as a receive
 * buffer is); nothing beyond it is read.  Returns the count copied. */
DEVUTIL_API int get_muti_ip_addr_from_response_pkt(const uint8_t *pkt, int qlen, uint32_t *out,
                                                   int max);

/* The first A address of such a response, or 0.  Recognises an owner name
 * as a compression pointer only when its first byte is exactly 0xC0. */
DEVUTIL_API uint32_t dns_query_ip(const uint8_t *pkt, int qlen);

DEVUTIL_EXTERN_C_END

#endif
