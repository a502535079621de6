// Face background buffer pool: one static pool guarded by one mutex.
#include "devutil/buffers/fbgb.h"
#include "devutil/util/guard.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

// Passes fixed-size buffers from a producer to readers through one list of units, with all state
// in a single static object. A unit leaves the list while the producer fills it, returns at the
// tail with one reference, and can be reused once its count is back to zero. Readers change only
// the count and leave the unit in place, so published units stay in publication order. The memory
// goes once the init flag is cleared and no user is attached, so either destroy or the last detach
// may free it.
struct FBGB {
    uint32_t count;
    uint32_t size;
    struct list_head list;  // published and free units, oldest first
    pthread_mutex_t mutex;
    uint8_t *data;
    FBGB_UNIT *units;
    uint8_t attach_cnt;
    uint8_t inited;
};

namespace {

FBGB g_fbgb = {0, 0, {&g_fbgb.list, &g_fbgb.list}, PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr,
               0, 0};

// Mutex held.
void print_units() {
    FBGB_UNIT *u;
    list_for_each_entry (u, &g_fbgb.list, list)
        printf("frame_id %llu ref_cnt %u\n", static_cast<unsigned long long>(u->frame_id),
               u->ref_cnt);
}

// Mutex held.
void release() {
    FBGB_UNIT *u, *next;
    list_for_each_entry_safe (u, next, &g_fbgb.list, list) list_del(&u->list);
    INIT_LIST_HEAD(&g_fbgb.list);
    free(g_fbgb.data);
    free(g_fbgb.units);
    g_fbgb.data = nullptr;
    g_fbgb.units = nullptr;
    g_fbgb.count = 0;
    g_fbgb.size = 0;
}

// A unit of the live pool that the producer has taken off the list.
bool is_taken_unit(const FBGB_UNIT *u) {
    if (!g_fbgb.units || u < g_fbgb.units || u >= g_fbgb.units + g_fbgb.count) return false;
    if ((reinterpret_cast<const uint8_t *>(u) - reinterpret_cast<const uint8_t *>(g_fbgb.units)) %
            sizeof(FBGB_UNIT) !=
        0)
        return false;
    return list_empty(&u->list);
}

}  // namespace

extern "C" {

FBGB *fbgb_init(unsigned count, unsigned size) {
    if (count == 0 || size == 0) return nullptr;
    devutil::MutexGuard g(g_fbgb.mutex);
    if (g_fbgb.attach_cnt || g_fbgb.inited) {
        printf("face background buffer has init\n");
        return nullptr;
    }
    uint64_t total = uint64_t{count} * size;
    uint8_t *data =
        total <= SIZE_MAX ? static_cast<uint8_t *>(calloc(1, static_cast<size_t>(total))) : nullptr;
    auto *units = static_cast<FBGB_UNIT *>(calloc(count, sizeof(FBGB_UNIT)));
    if (!data || !units) {
        printf("fbg malloc failed\n");
        free(data);
        free(units);
        return nullptr;
    }
    g_fbgb.data = data;
    g_fbgb.units = units;
    INIT_LIST_HEAD(&g_fbgb.list);
    for (unsigned i = 0; i < count; ++i) {
        units[i].data = data + uint64_t{i} * size;
        list_add(&units[i].list, &g_fbgb.list);
    }
    g_fbgb.count = count;
    g_fbgb.size = size;
    g_fbgb.inited = 1;
    return &g_fbgb;
}

void fbgb_destroy(FBGB *h) {
    if (h != &g_fbgb) return;
    devutil::MutexGuard g(g_fbgb.mutex);
    // Clearing the flag stops new attaches, gets and takes at once, even while attached users keep
    // the memory alive.
    g_fbgb.inited = 0;
    if (g_fbgb.attach_cnt == 0) release();
}

FBGB *fbgb_attach(void) {
    devutil::MutexGuard g(g_fbgb.mutex);
    if (!g_fbgb.inited || g_fbgb.attach_cnt == UINT8_MAX) return nullptr;
    g_fbgb.attach_cnt++;
    return &g_fbgb;
}

void fbgb_detach(FBGB *h) {
    if (h != &g_fbgb) return;
    devutil::MutexGuard g(g_fbgb.mutex);
    if (g_fbgb.attach_cnt) g_fbgb.attach_cnt--;
    if (g_fbgb.attach_cnt == 0 && !g_fbgb.inited && g_fbgb.units) release();
}

FBGB_UNIT *fbgb_get_buffer(FBGB *h, uint64_t frame_id) {
    if (h != &g_fbgb || frame_id == 0) return nullptr;
    devutil::MutexGuard g(g_fbgb.mutex);
    FBGB_UNIT *taken = nullptr;
    FBGB_UNIT *first_free = nullptr;
    bool occupied = false;
    if (g_fbgb.inited) {
        FBGB_UNIT *u;
        list_for_each_entry (u, &g_fbgb.list, list) {
            if (u->frame_id == frame_id) {
                if (u->ref_cnt == 0)
                    taken = u;
                else
                    occupied = true;
                break;
            }
            if (!first_free && u->ref_cnt == 0) first_free = u;
        }
        if (!taken && !occupied) taken = first_free;
    }
    if (!taken) {
        printf("face background buffer full or frame_id occupied\n");
        print_units();
        return nullptr;
    }
    // Unlinked as an empty list, so that fbgb_put_buffer can tell a taken unit.
    list_del_init(&taken->list);
    taken->frame_id = frame_id;
    return taken;
}

int fbgb_put_buffer(FBGB *h, FBGB_UNIT *unit) {
    if (h != &g_fbgb || !unit) return 1;
    devutil::MutexGuard g(g_fbgb.mutex);
    if (!is_taken_unit(unit)) return 1;
    unit->ref_cnt = 1;
    list_add_tail(&unit->list, &g_fbgb.list);
    return 0;
}

FBGB_UNIT *fbgb_get_unit(FBGB *h, uint64_t frame_id) {
    // Frame id 0 marks a unit that never held a frame: nothing to hand out.
    if (h != &g_fbgb || frame_id == 0) return nullptr;
    devutil::MutexGuard g(g_fbgb.mutex);
    if (!g_fbgb.inited) return nullptr;
    FBGB_UNIT *u;
    list_for_each_entry (u, &g_fbgb.list, list) {
        if (u->frame_id == frame_id) {
            u->ref_cnt++;
            return u;
        }
    }
    return nullptr;
}

void fbgb_put_unit(FBGB *h, uint64_t frame_id) {
    if (h != &g_fbgb) return;
    devutil::MutexGuard g(g_fbgb.mutex);
    FBGB_UNIT *u;
    list_for_each_entry (u, &g_fbgb.list, list)
        if (u->frame_id == frame_id && u->ref_cnt > 0) u->ref_cnt--;
}

void fbgb_debug(FBGB *h, uint64_t frame_id) {
    printf("want to get frame_id: %llu \n", static_cast<unsigned long long>(frame_id));
    if (!h) return;
    devutil::MutexGuard g(g_fbgb.mutex);
    print_units();
}

void fbgb_ubus_print(void) {
    devutil::MutexGuard g(g_fbgb.mutex);
    print_units();
}

}  // extern "C"
