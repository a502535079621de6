// Intrusive lists.  Every operation is a handful of pointer stores; the
// unlink and join steps are shared by the public operations below.
#include "devutil/util/list.h"

namespace {

// Links node between two known consecutive entries.
inline void link_between(list_head *node, list_head *prev, list_head *next) {
    // The node's old links are not read, so it needs no initialisation. In an empty list prev and
    // next are both the head, and the four stores leave head and node pointing at each other.
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

// Makes prev and next neighbours, dropping whatever was between them.
inline void unlink_between(list_head *prev, list_head *next) {
    // The removed entry keeps its own links; callers reset them. For a self-linked entry this
    // changes nothing.
    next->prev = prev;
    prev->next = next;
}

inline void unlink_entry(list_head *entry) { unlink_between(entry->prev, entry->next); }

// Joins the entries of a non-empty list between prev and next.
inline void join_between(const list_head *list, list_head *prev, list_head *next) {
    // The list's head is left out of the chain but still points at its old entries. With an empty
    // list, first would be the head itself, hence the callers' checks.
    list_head *first = list->next;
    list_head *last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

// pprev holds the address of the pointer that leads to this node, either the head's first or the
// previous node's next, so removing the first node needs no special case.
inline void unlink_hnode(hlist_node *node) {
    hlist_node *next = node->next;
    hlist_node **pprev = node->pprev;
    *pprev = next;
    if (next) next->pprev = pprev;
}

}  // namespace

extern "C" {

// An empty list is a head linked to itself, which spares the other operations null checks.
void INIT_LIST_HEAD(list_head *head) {
    head->next = head;
    head->prev = head;
}

void list_add(list_head *node, list_head *head) { link_between(node, head, head->next); }

void list_add_tail(list_head *node, list_head *head) { link_between(node, head->prev, head); }

void list_del(list_head *entry) {
    unlink_entry(entry);
    // After this the entry may be added again, but must not be deleted again before it is relinked
    // or initialised.
    entry->next = static_cast<list_head *>(LIST_POISON1);
    entry->prev = static_cast<list_head *>(LIST_POISON2);
}

// The entry ends up self-linked, so list_empty on it is true and deleting it again is harmless.
void list_del_init(list_head *entry) {
    unlink_entry(entry);
    INIT_LIST_HEAD(entry);
}

// old keeps stale links. If old is an empty head, the order of the stores leaves node self-linked,
// thus empty too.
void list_replace(list_head *old, list_head *node) {
    node->next = old->next;
    node->next->prev = node;
    node->prev = old->prev;
    node->prev->next = node;
}

void list_replace_init(list_head *old, list_head *node) {
    list_replace(old, node);
    INIT_LIST_HEAD(old);
}

// Unlinking comes first so that list_add reads head->next afterwards; this also works when entry
// is already the first one.
void list_move(list_head *entry, list_head *head) {
    unlink_entry(entry);
    list_add(entry, head);
}

void list_move_tail(list_head *entry, list_head *head) {
    unlink_entry(entry);
    list_add_tail(entry, head);
}

int list_is_last(const list_head *entry, const list_head *head) { return entry->next == head; }

int list_empty(const list_head *head) { return head->next == head; }

// Both links must lead back to the head, so a head with just one of them reset does not count as
// empty.
int list_empty_careful(const list_head *head) {
    const list_head *next = head->next;
    return next == head && next == head->prev;
}

// Moves the first entry to the end: A, B, C becomes B, C, A.
void list_rotate_left(list_head *head) {
    if (!list_empty(head)) list_move_tail(head->next, head);
}

int list_is_singular(const list_head *head) {
    // An empty head also has equal links, so it is excluded first.
    return !list_empty(head) && head->next == head->prev;
}

// Moves the entries from the first through entry into list, whose former content is overwritten.
// With A, B, C and entry B, list gets A, B and head keeps C. entry must be on head's list or be
// head itself.
void list_cut_position(list_head *list, list_head *head, list_head *entry) {
    // Here, and in the mismatch case below, list is left untouched, not initialised.
    if (list_empty(head)) return;
    if (list_is_singular(head) && head->next != entry && head != entry) return;
    if (entry == head) {
        INIT_LIST_HEAD(list);
        return;
    }
    // When entry is the last one this is head itself, and the final two stores make head empty.
    list_head *new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}

// Puts the entries at the front: A, B spliced into X gives A, B, X. list must be initialised
// before it is used again.
void list_splice(const list_head *list, list_head *head) {
    if (!list_empty(list)) join_between(list, head, head->next);
}

void list_splice_tail(const list_head *list, list_head *head) {
    if (!list_empty(list)) join_between(list, head->prev, head);
}

void list_splice_init(list_head *list, list_head *head) {
    if (list_empty(list)) return;
    join_between(list, head, head->next);
    INIT_LIST_HEAD(list);
}

void list_splice_tail_init(list_head *list, list_head *head) {
    if (list_empty(list)) return;
    join_between(list, head->prev, head);
    INIT_LIST_HEAD(list);
}

void INIT_HLIST_NODE(hlist_node *node) {
    node->next = nullptr;
    node->pprev = nullptr;
}

int hlist_unhashed(const hlist_node *node) { return node->pprev == nullptr; }

int hlist_empty(const hlist_head *head) { return head->first == nullptr; }

void hlist_del(hlist_node *node) {
    unlink_hnode(node);
    node->next = static_cast<hlist_node *>(LIST_POISON1);
    node->pprev = static_cast<hlist_node **>(LIST_POISON2);
}

// INIT_HLIST_NODE clears pprev, so a repeated call returns at the check.
void hlist_del_init(hlist_node *node) {
    if (hlist_unhashed(node)) return;
    unlink_hnode(node);
    INIT_HLIST_NODE(node);
}

void hlist_add_head(hlist_node *node, hlist_head *head) {
    hlist_node *first = head->first;
    node->next = first;
    // The old first node is now reached through node->next, so its back pointer must move there.
    if (first) first->pprev = &node->next;
    head->first = node;
    node->pprev = &head->first;
}

void hlist_add_before(hlist_node *node, hlist_node *next) {
    // next->pprev must be copied before it is redirected, since it is the way to the pointer that
    // has to lead to node. next must already be linked.
    node->pprev = next->pprev;
    node->next = next;
    next->pprev = &node->next;
    *node->pprev = node;
}

// The argument roles differ from hlist_add_before: next is the new element here, and node the one
// already linked.
void hlist_add_after(hlist_node *node, hlist_node *next) {
    next->next = node->next;
    node->next = next;
    next->pprev = &node->next;
    if (next->next) next->next->pprev = &next->next;
}

// Pointing pprev at the node's own next makes it count as hashed, and hlist_del then works without
// a head.
void hlist_add_fake(hlist_node *node) { node->pprev = &node->next; }

void hlist_move_list(hlist_head *old, hlist_head *dst) {
    dst->first = old->first;
    // The first node's back pointer still refers to the old head and must follow the move. Nodes
    // previously on dst are dropped from it.
    if (dst->first) dst->first->pprev = &dst->first;
    old->first = nullptr;
}

}  // extern "C"
