// Work handed to the event loop's thread.  Internal to the library.
#ifndef DEVUTIL_NET_EVENT_LOOP_POST_H
#define DEVUTIL_NET_EVENT_LOOP_POST_H

#include <stdint.h>

#include "devutil/net/event_loop.h"

namespace inet_post {

// Runs fn(arg) on the loop thread at the start of its next pass, with the
// loop's mutex held (as every loop callback runs), and wakes the loop.
// Posting takes only a mutex of its own, never the loop's, so a thread that
// posts is not kept waiting while the loop dispatches.  Items run in the
// order they were posted.  Returns 0, or -1 (nothing queued) when memory
// runs out or the loop is not initialised.
int post(void (*fn)(void *), void *arg);

// As post(), without waking the loop: the item runs when the loop's current
// wait ends for any reason, at the latest when it is over (at most one
// second from when it began, sooner when a timer is due).
int post_quiet(void (*fn)(void *), void *arg);

// inet_add_high_precision_timer() with the first due time given, in
// microseconds of ovra_get_us(); later periods follow on its grid.
int add_timer_at(inet_timer_cb_t cb, void *arg, uint64_t interval_ms, int repeat,
                 uint64_t first_due_us);

}  // namespace inet_post

#endif
