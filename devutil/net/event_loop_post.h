// Work handed to the event loop's thread.  Internal to the library.
#ifndef DEVUTIL_NET_EVENT_LOOP_POST_H
#define DEVUTIL_NET_EVENT_LOOP_POST_H

namespace inet_post {

// Runs fn(arg) on the loop thread at the start of its next pass, with the
// loop's mutex held (as every loop callback runs), and wakes the loop.
// Posting takes only a mutex of its own, never the loop's, so a thread that
// posts is not kept waiting while the loop dispatches.  Items run in the
// order they were posted.  Returns 0, or -1 (nothing queued) when memory
// runs out or the loop is not initialised.
int post(void (*fn)(void *), void *arg);

} // namespace inet_post

#endif
