/* Process-wide event loop of timers and sockets.
 *
 * One thread of the application runs inet_start_loop(), which never returns.
 * Any thread may add and delete timers and descriptors at any time; every
 * callback runs on the loop thread with the loop's recursive mutex held, so a
 * callback may call every inet_* function, but must stay short: a thread that
 * adds or deletes a record while a callback runs waits until the walk ends.
 *
 * Deletion is lazy: the delete calls only mark a record, and the loop frees it
 * on its next walk.  After inet_del_timer() or inet_del_socket() has returned,
 * the record's callback is never called again.
 *
 * inet_init() must have run before any other call; until then the add and
 * delete calls fail with -1. */
#ifndef DEVUTIL_NET_EVENT_LOOP_H
#define DEVUTIL_NET_EVENT_LOOP_H

#include <stdint.h>
#include <sys/select.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* Called with a registered descriptor when select() found it readable or
 * writable. */
typedef void (*inet_sock_cb_t)(int fd);

/* Lets a socket's owner add further descriptors (read or write) before the
 * loop waits.  Gets the highest descriptor so far and returns the new
 * highest one.  Every descriptor added must be below FD_SETSIZE; a result of
 * FD_SETSIZE or more is ignored with a message. */
typedef int (*inet_fill_fds_cb_t)(int max_fd, fd_set *read_set, fd_set *write_set);

/* Called after every dispatch pass with the read set that select() returned,
 * whether or not the owner's descriptor fired. */
typedef void (*inet_post_cb_t)(fd_set *read_set);

typedef void (*inet_timer_cb_t)(void *arg);

/* Initialises the lists and the mutex, then creates the trigger socket
 * "/tmp/inet_triger_<pid>" that wakes the loop when a timer is added.
 * Returns 0, also on a second call (which prints a notice); -1 when the
 * trigger socket could not be set up, in which case the loop still works but
 * a new timer may wait up to one second to be noticed.  Call it once, before
 * any other inet_* call and before starting the loop. */
DEVUTIL_API int inet_init(void);

/* Runs the loop on the calling thread, which it names "inet_loop".  Never
 * returns.  Initialises the module first if inet_init() has not run. */
DEVUTIL_API void inet_start_loop(void) __attribute__((noreturn));

/* Adds a timer due interval_ms milliseconds from now.  repeat is -1 for a
 * periodic timer (which stays on the grid of its first due time: a late walk
 * calls it once for every period it missed) or 1 for a one-shot (freed right
 * after its call).  arg is passed to cb unchanged.  Returns a non-negative
 * timer id, or -1 for a NULL cb, a zero interval, a repeat other than -1 or 1,
 * or no memory.  Wakes the loop so that a short timer is not held up by a
 * long wait. */
DEVUTIL_API int inet_add_high_precision_timer(inet_timer_cb_t cb, void *arg, uint64_t interval_ms,
                                              int repeat);

/* inet_add_high_precision_timer() with the interval given in seconds. */
DEVUTIL_API int inet_add_timer(inet_timer_cb_t cb, void *arg, uint32_t interval_s, int repeat);

/* Stops a timer: 0 when a live timer with that id was found, -1 otherwise
 * (also for a one-shot that has already fired).  Safe inside the timer's own
 * callback, where it also ends the catch-up calls of a late periodic timer. */
DEVUTIL_API int inet_del_timer(int timer_id);

/* Registers fd (0 <= fd < FD_SETSIZE) for readability.  sock_cb is required,
 * fill_fds_cb and post_cb may be NULL.  Returns a non-negative socket id, or
 * -1 for bad arguments, no memory, or an fd that is already registered (which
 * prints "inet_add_socket():sock <fd> add failed, duplicate.").  The new
 * descriptor joins the wait at the loop's next pass (within one second).
 * Descriptor 0 is accepted but never waited on. */
DEVUTIL_API int inet_add_socket(int fd, inet_sock_cb_t sock_cb, inet_fill_fds_cb_t fill_fds_cb,
                                inet_post_cb_t post_cb);

/* Unregisters the record with this socket id (not the descriptor): 0 when
 * found, -1 otherwise.  The descriptor is not closed: its owner closes it,
 * after this call, so that the loop never waits on a closed descriptor.  The
 * same descriptor may be registered again at once. */
DEVUTIL_API int inet_del_socket(int sock_id);

/* printf with a "[function()]:[line]:" prefix; the message is cut to 498
 * characters and no newline is added.  Returns 0, or -1 (printing nothing)
 * when func or fmt is NULL. */
DEVUTIL_API int inetd_debug(const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

DEVUTIL_EXTERN_C_END

#endif
