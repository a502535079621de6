// Multi-reader ring buffer.  Locks: g_rb_mutex guards the list of ring
// buffers and every attach count; each ring buffer's own mutex guards its
// slots and callback lists.  No function holds both.  `alive` is atomic
// because destroy writes it under g_rb_mutex while readers test it under the
// ring buffer's mutex.
#include "devutil/buffers/ring_buffer.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

#include "devutil/buffers/ring_buffer_internal.h"
#include "devutil/util/list.h"
#include "devutil/util/guard.h"

namespace {

// Stores variable-length units in one circular byte area and describes them in a separate circle
// of slots, so bytes and slots are reused independently. The writer gets a region, which withdraws
// the units it covers, then pushes it into the slot after the newest. Readers find units through a
// cursor's slot index and sequence number, and each unit taken adds to its slot's reference count
// until it is put back. When a slot is reused while its old unit is still held, the count moves to
// a pinned byte range that the space search also avoids. Destroy and the last detach settle
// between them who frees the memory.
struct RB_UNIT_SLOT {
    uint16_t valid;
    uint16_t ref_cnt;
    uint32_t offset;
    uint32_t len;
    uint32_t seq;
    int32_t time;
    // Bytes of earlier units of this slot that readers still hold after a
    // push gave the slot to a newer unit: [pin_begin, pin_end) stays reserved
    // until pin_cnt of them have been put back.
    uint32_t pin_begin;
    uint32_t pin_end;
    uint32_t pin_cnt;
};

struct RB_CB_NODE {
    struct list_head links;
    RB_CALLBACK cb;
    void *arg;
};

}  // namespace

struct RINGBUFFER {
    struct list_head links;  // membership of g_rb_list
    uint8_t *buf;
    uint32_t size;
    pthread_mutex_t mutex;
    struct list_head push_cbs;
    struct list_head latest_cbs;
    int key;
    int attach_cnt;
    // Slot of the newest unit; a push fills the one after it, modulo unit_num.
    uint16_t latest;
    uint16_t unit_num;
    std::atomic<uint16_t> alive;
    RB_UNIT_SLOT *slots;  // unit_num slots, in the same allocation
};

namespace {

struct list_head g_rb_list = {&g_rb_list, &g_rb_list};
pthread_mutex_t g_rb_mutex = PTHREAD_MUTEX_INITIALIZER;

bool overlaps(uint32_t a_begin, uint32_t a_end, uint32_t b_begin, uint32_t b_end) {
    // Ranges are half-open, so [0, 40) and [40, 60) do not overlap and units may lie back to back.
    return a_begin < b_end && b_begin < a_end;
}

RINGBUFFER *find_key(int key) {
    RINGBUFFER *rb;
    list_for_each_entry (rb, &g_rb_list, links)
        if (rb->key == key) return rb;
    return nullptr;
}

void free_cb_list(struct list_head *head) {
    RB_CB_NODE *node, *next;
    list_for_each_entry_safe (node, next, head, links) free(node);
    INIT_LIST_HEAD(head);
}

// Frees everything of a ring buffer that has left g_rb_list.
void rb_free(RINGBUFFER *rb) {
    free_cb_list(&rb->push_cbs);
    free_cb_list(&rb->latest_cbs);
    pthread_mutex_destroy(&rb->mutex);
    free(rb->buf);
    // The object was built by placement new in calloc memory, so its destructor is called by hand
    // and free follows. The slots share that block and go with it.
    rb->~RINGBUFFER();
    free(rb);
}

int register_cb(RINGBUFFER *rb, struct list_head *head, RB_CALLBACK cb, void *arg) {
    if (!rb || !cb) return -1;
    devutil::MutexGuard g(rb->mutex);
    RB_CB_NODE *node;
    list_for_each_entry (node, head, links)
        if (node->cb == cb) return -1;
    node = static_cast<RB_CB_NODE *>(calloc(1, sizeof(RB_CB_NODE)));
    if (!node) return -1;
    node->cb = cb;
    node->arg = arg;
    list_add(&node->links, head);
    return 0;
}

int unregister_cb(RINGBUFFER *rb, struct list_head *head, RB_CALLBACK cb) {
    if (!rb || !cb) return -1;
    devutil::MutexGuard g(rb->mutex);
    RB_CB_NODE *node;
    list_for_each_entry (node, head, links) {
        if (node->cb == cb) {
            list_del(&node->links);
            free(node);
            return 0;
        }
    }
    return -1;
}

// The first reserved range that overlaps [start, start + len): a unit a
// reader holds, or the pinned bytes of a reused slot.  Returns its end, or 0.
uint32_t first_busy_end(const RINGBUFFER *rb, uint32_t start, uint32_t len) {
    // Slots are visited in index order, not address order, so the range found need not be the
    // lowest one. The caller therefore searches again from the returned end.
    for (uint16_t i = 0; i < rb->unit_num; ++i) {
        const RB_UNIT_SLOT &s = rb->slots[i];
        if (s.valid && s.ref_cnt && overlaps(start, start + len, s.offset, s.offset + s.len))
            return s.offset + s.len;
        if (s.pin_cnt && overlaps(start, start + len, s.pin_begin, s.pin_end)) return s.pin_end;
    }
    return 0;
}

void fill_unit(const RINGBUFFER *rb, uint16_t index, RB_UNIT *out) {
    const RB_UNIT_SLOT &s = rb->slots[index];
    out->len = s.len;
    out->addr = rb->buf + s.offset;
    out->time = s.time;
    out->index = index;
}

}  // namespace

extern "C" {

RINGBUFFER *ringbuffer_create(int key, uint32_t size, uint32_t count) {
    if (size == 0 || count == 0 || count > 65535) return nullptr;
    devutil::MutexGuard g(g_rb_mutex);
    if (find_key(key)) return nullptr;
    void *mem = calloc(1, sizeof(RINGBUFFER) + sizeof(RB_UNIT_SLOT) * count);
    if (!mem) return nullptr;
    auto *rb = new (mem) RINGBUFFER();
    // The slot array starts right behind the header in the zeroed block, so every slot begins
    // invalid, unreferenced and unpinned.
    rb->slots = reinterpret_cast<RB_UNIT_SLOT *>(static_cast<uint8_t *>(mem) + sizeof(RINGBUFFER));
    rb->buf = static_cast<uint8_t *>(calloc(1, size));
    if (!rb->buf || pthread_mutex_init(&rb->mutex, nullptr) != 0) {
        free(rb->buf);
        rb->~RINGBUFFER();
        free(mem);
        return nullptr;
    }
    rb->size = size;
    rb->key = key;
    rb->unit_num = static_cast<uint16_t>(count);
    // With 4 slots latest starts at 3, so the first push lands in slot 0. That last slot has
    // offset size and length 0, which makes the first search start at size % size = 0.
    rb->latest = static_cast<uint16_t>(count - 1);
    rb->slots[count - 1].offset = size;
    rb->alive.store(1);
    INIT_LIST_HEAD(&rb->push_cbs);
    INIT_LIST_HEAD(&rb->latest_cbs);
    list_add(&rb->links, &g_rb_list);
    return rb;
}

void ringbuffer_destroy(RINGBUFFER *rb) {
    if (!rb) return;
    bool free_now;
    {
        devutil::MutexGuard g(g_rb_mutex);
        // The flag, the unlinking and the count test share one critical section with attach and
        // detach. No new cursor can arrive afterwards, and either this call sees a count of zero
        // or the last detach sees alive at 0, so exactly one of them frees.
        rb->alive.store(0);
        list_del(&rb->links);
        free_now = rb->attach_cnt == 0;
    }
    if (free_now) rb_free(rb);
}

int ringbuffer_register_push_cb(RINGBUFFER *rb, RB_CALLBACK cb, void *arg) {
    return rb ? register_cb(rb, &rb->push_cbs, cb, arg) : -1;
}
int ringbuffer_unregister_push_cb(RINGBUFFER *rb, RB_CALLBACK cb) {
    return rb ? unregister_cb(rb, &rb->push_cbs, cb) : -1;
}
int ringbuffer_register_latest_cb(RINGBUFFER *rb, RB_CALLBACK cb, void *arg) {
    return rb ? register_cb(rb, &rb->latest_cbs, cb, arg) : -1;
}
int ringbuffer_unregister_latest_cb(RINGBUFFER *rb, RB_CALLBACK cb) {
    return rb ? unregister_cb(rb, &rb->latest_cbs, cb) : -1;
}

int ringbuffer_get_empty_buffer(RINGBUFFER *rb, uint32_t len, RB_BUFFER *out) {
    if (!rb || !out || len == 0) return RB_ERR_PARAM;
    if (len > rb->size) return RB_ERR_NO_SPACE;
    devutil::MutexGuard g(rb->mutex);
    const RB_UNIT_SLOT &newest = rb->slots[rb->latest];
    // The sum is taken in 64 bits to avoid wrapping. In a 100-byte area, a newest unit at 60 with
    // length 30 gives start 90, and one ending exactly at 100 gives 0.
    uint32_t start = static_cast<uint32_t>((uint64_t{newest.offset} + newest.len) % rb->size);
    bool wrapped = false;
    for (;;) {
        // A unit is kept contiguous: at start 90 of 100, a request for 20 bytes skips the last 10
        // and tries 0. If a reader holds [0, 15), the next try is 15. A second run off the end
        // means no gap fits.
        if (rb->size - start < len) {
            if (wrapped) return RB_ERR_NO_SPACE;
            start = 0;
            wrapped = true;
        }
        uint32_t end = first_busy_end(rb, start, len);
        if (end == 0) break;
        start = end;  // strictly forward, so the search ends
    }
    for (uint16_t i = 0; i < rb->unit_num; ++i) {
        RB_UNIT_SLOT &s = rb->slots[i];
        // No unit withdrawn here has a reader, since the search has already stepped past the held
        // ones. Clearing valid before the writer fills the region keeps readers from taking
        // half-written bytes.
        if (overlaps(start, start + len, s.offset, s.offset + s.len)) s.valid = 0;
    }
    out->addr = rb->buf + start;
    out->len = len;
    out->offset = start;
    return 0;
}

void ringbuffer_push_unit(RINGBUFFER *rb, const RB_BUFFER *unit) {
    if (!rb || !unit) return;
    devutil::MutexGuard g(rb->mutex);
    uint16_t next = static_cast<uint16_t>((rb->latest + 1u) % rb->unit_num);
    RB_UNIT_SLOT &s = rb->slots[next];
    if (s.ref_cnt) {
        // Readers still hold the unit this slot described: keep its bytes
        // reserved until they put it back.
        uint32_t begin = s.offset, end = s.offset + s.len;
        if (s.pin_cnt) {
            begin = begin < s.pin_begin ? begin : s.pin_begin;
            end = end > s.pin_end ? end : s.pin_end;
        }
        s.pin_begin = begin;
        s.pin_end = end;
        s.pin_cnt += s.ref_cnt;
        s.ref_cnt = 0;
    }
    s.offset = unit->offset;
    s.len = unit->len;
    s.valid = 1;
    s.seq = rb_next_seq(rb->slots[rb->latest].seq);
    s.time = static_cast<int32_t>(time(nullptr));
    rb->latest = next;
    RB_CB_NODE *node;
    list_for_each_entry (node, &rb->push_cbs, links) node->cb(node->arg);
}

int ringbuffer_attach(int key, RB_CURSOR *cursor) {
    if (!cursor) return RB_ERR_PARAM;
    devutil::MutexGuard g(g_rb_mutex);
    RINGBUFFER *rb = find_key(key);
    if (!rb) return -1;
    cursor->rb = rb;
    // A new cursor holds no unit. Before the first push, its 0 equals the zeroed number of the
    // newest slot, so ringbuffer_get_next_unit reports RB_ERR_NO_NEW.
    cursor->seq = 0;
    cursor->index = 0;
    rb->attach_cnt++;
    return 0;
}

void ringbuffer_detach(RB_CURSOR *cursor) {
    if (!cursor) return;
    RINGBUFFER *rb = cursor->rb;
    if (!rb) {
        printf("[WARNING][ringbuffer_detach]cursor->rb is null\n");
        return;
    }
    bool free_now;
    {
        devutil::MutexGuard g(g_rb_mutex);
        rb->attach_cnt--;
        // The result is kept in a local because, once the mutex is released, another thread's
        // detach may free rb.
        free_now = rb->attach_cnt == 0 && rb->alive.load() == 0;
    }
    if (free_now) rb_free(rb);
}

int ringbuffer_get_latest_unit(RB_CURSOR *cursor, RB_UNIT *out) {
    if (!cursor || !out || !cursor->rb) return RB_ERR_PARAM;
    RINGBUFFER *rb = cursor->rb;
    RB_CB_NODE *calls = nullptr;
    size_t ncalls = 0;
    {
        devutil::MutexGuard g(rb->mutex);
        if (!rb->alive.load()) return RB_ERR_DESTROYED;
        RB_UNIT_SLOT &s = rb->slots[rb->latest];
        if (s.valid) {
            s.ref_cnt++;
            cursor->seq = s.seq;
            cursor->index = rb->latest;
            fill_unit(rb, rb->latest, out);
            return 0;
        }
        // Nothing to hand out: collect the latest callbacks registered now
        // and call them once the mutex is released.
        RB_CB_NODE *node;
        list_for_each_entry (node, &rb->latest_cbs, links) ncalls++;
        if (ncalls) calls = static_cast<RB_CB_NODE *>(calloc(ncalls, sizeof(RB_CB_NODE)));
        size_t i = 0;
        if (calls)
            list_for_each_entry (node, &rb->latest_cbs, links) calls[i++] = *node;
    }
    if (calls) {
        for (size_t i = 0; i < ncalls; ++i) calls[i].cb(calls[i].arg);
        free(calls);
    }
    return RB_ERR_NOT_READY;
}

int ringbuffer_get_next_unit(RB_CURSOR *cursor, RB_UNIT *out) {
    if (!cursor || !out || !cursor->rb) return RB_ERR_PARAM;
    RINGBUFFER *rb = cursor->rb;
    devutil::MutexGuard g(rb->mutex);
    if (!rb->alive.load()) return RB_ERR_DESTROYED;
    if (cursor->index >= rb->unit_num) return RB_ERR_PARAM;
    if (cursor->seq == rb->slots[rb->latest].seq) return RB_ERR_NO_NEW;
    uint16_t next = static_cast<uint16_t>((cursor->index + 1u) % rb->unit_num);
    uint32_t want = rb_next_seq(cursor->seq);
    RB_UNIT_SLOT &s = rb->slots[next];
    // With 4 slots, a cursor at number 5 in slot 0 wants 6 in slot 1. If the writer has gone round
    // again, slot 1 holds 10 and the call fails. The cursor changes only on success.
    if (s.seq != want || !s.valid) return RB_ERR_NOT_READY;
    cursor->seq = want;
    cursor->index = next;
    s.ref_cnt++;
    fill_unit(rb, next, out);
    return 0;
}

int ringbuffer_get_current_unit(RB_CURSOR *cursor, RB_UNIT *out) {
    if (!cursor || !out || !cursor->rb) return RB_ERR_PARAM;
    RINGBUFFER *rb = cursor->rb;
    devutil::MutexGuard g(rb->mutex);
    if (!rb->alive.load()) return RB_ERR_DESTROYED;
    if (cursor->index >= rb->unit_num) return RB_ERR_PARAM;
    RB_UNIT_SLOT &s = rb->slots[cursor->index];
    // The number tells whether the slot still describes the cursor's unit; a unit withdrawn for
    // its bytes keeps its number but is no longer valid.
    if (s.seq != cursor->seq || !s.valid) return RB_ERR_NOT_READY;
    s.ref_cnt++;
    fill_unit(rb, cursor->index, out);
    return 0;
}

int ringbuffer_put_unit(RB_CURSOR *cursor, const RB_UNIT *unit) {
    if (!cursor || !unit || !cursor->rb) return RB_ERR_PARAM;
    RINGBUFFER *rb = cursor->rb;
    if (unit->index >= rb->unit_num) return RB_ERR_PARAM;
    devutil::MutexGuard g(rb->mutex);
    RB_UNIT_SLOT &s = rb->slots[unit->index];
    // A reused slot is recognised by address and length. The bytes of a held unit stay reserved,
    // so the newer unit in its slot cannot start at the same address.
    bool is_current = unit->addr == rb->buf + s.offset && unit->len == s.len;
    if (!is_current && s.pin_cnt) {
        // A unit whose slot a newer unit took over: its bytes were pinned.
        if (--s.pin_cnt == 0) s.pin_begin = s.pin_end = 0;
    } else if (s.ref_cnt) {
        // Testing the count first keeps an extra put from wrapping the 16-bit counter to 65535,
        // which would reserve the bytes indefinitely.
        s.ref_cnt--;
    }
    return 0;
}

}  // extern "C"
