/* Intrusive doubly linked lists and hash lists.
 *
 * The links are embedded in the user's record, normally as its first member,
 * so that a link pointer is also a pointer to the record.  No operation
 * allocates or locks: the owner of a list serialises access to it.  Walks
 * are the caller's, with list_for_each_entry (the records in order) and
 * list_for_each_entry_safe (which takes the next record first, so that the
 * current one may be removed or freed). */
#ifndef DEVUTIL_UTIL_LIST_H
#define DEVUTIL_UTIL_LIST_H

#include <stddef.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* A circular list: the head is a sentinel node, and an empty list is a head
 * whose next and prev point to itself. */
typedef struct list_head {
    struct list_head *next;
    struct list_head *prev;
} list_head;

/* A hash bucket: one pointer, NULL when empty. */
typedef struct hlist_node {
    struct hlist_node *next;   /* NULL at the end of the bucket */
    struct hlist_node **pprev; /* the previous node's next field, or the
                                  head's first field; NULL when unhashed */
} hlist_node;

typedef struct hlist_head {
    struct hlist_node *first;
} hlist_head;

/* Written into unlinked nodes by list_del and hlist_del so that a use after
 * removal faults at a recognisable address instead of walking a live list. */
#define LIST_POISON1 ((void *)0x00100100)
#define LIST_POISON2 ((void *)0x00200200)

/* Static initialiser of an empty list: struct list_head h = LIST_HEAD_INIT(h); */
#define LIST_HEAD_INIT(name) \
    { &(name), &(name) }

/* The record of type `type` whose member `member` is the link at ptr. */
#define list_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* The first record of a list that is not empty. */
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)

/* Walks the records of the list at head from front to back: pos, a pointer
 * to the record type, names each in turn; member is the name of the link in
 * the record.  The body must not unlink pos (see list_for_each_entry_safe).
 * After a complete walk pos does not point to a record. */
#define list_for_each_entry(pos, head, member)                                                   \
    for ((pos) = list_entry((head)->next, __typeof__(*(pos)), member); &(pos)->member != (head); \
         (pos) = list_entry((pos)->member.next, __typeof__(*(pos)), member))

/* As list_for_each_entry, with n (of the same type as pos) holding the next
 * record before the body runs, so that the body may unlink or free pos.  It
 * must leave n in the list. */
#define list_for_each_entry_safe(pos, n, head, member)                    \
    for ((pos) = list_entry((head)->next, __typeof__(*(pos)), member),    \
        (n) = list_entry((pos)->member.next, __typeof__(*(pos)), member); \
         &(pos)->member != (head);                                        \
         (pos) = (n), (n) = list_entry((n)->member.next, __typeof__(*(n)), member))

/* Makes head an empty list (next = prev = head). */
DEVUTIL_API void INIT_LIST_HEAD(struct list_head *head);

/* Inserts node right after head, at the front of the list: adding to the
 * head gives a stack. */
DEVUTIL_API void list_add(struct list_head *node, struct list_head *head);

/* Inserts node right before head, at the back of the list: adding to the
 * tail gives a queue. */
DEVUTIL_API void list_add_tail(struct list_head *node, struct list_head *head);

/* Unlinks entry from its neighbours and poisons its links (next =
 * LIST_POISON1, prev = LIST_POISON2).  The entry is in no valid state
 * afterwards until it is added or initialised again. */
DEVUTIL_API void list_del(struct list_head *entry);

/* Unlinks entry and makes it an empty list, so that list_empty(entry) holds
 * and a second removal is harmless. */
DEVUTIL_API void list_del_init(struct list_head *entry);

/* Puts node in old's place between old's neighbours.  old keeps its stale
 * links; use list_replace_init when it must be reusable. */
DEVUTIL_API void list_replace(struct list_head *old, struct list_head *node);

/* list_replace, then old becomes an empty list. */
DEVUTIL_API void list_replace_init(struct list_head *old, struct list_head *node);

/* Unlinks entry from its list and adds it at the front of head's list. */
DEVUTIL_API void list_move(struct list_head *entry, struct list_head *head);

/* Unlinks entry from its list and adds it at the back of head's list. */
DEVUTIL_API void list_move_tail(struct list_head *entry, struct list_head *head);

/* 1 when entry is the last entry of head's list (its next is head), else 0. */
DEVUTIL_API int list_is_last(const struct list_head *entry, const struct list_head *head);

/* 1 when the list holds no entry, else 0. */
DEVUTIL_API int list_empty(const struct list_head *head);

/* 1 when both links of head point to head, else 0.  Guards against a
 * concurrent list_del_init that has updated only one link so far; it is no
 * substitute for locking when entries are added as well. */
DEVUTIL_API int list_empty_careful(const struct list_head *head);

/* Moves the first entry to the back; an empty list is left alone. */
DEVUTIL_API void list_rotate_left(struct list_head *head);

/* 1 when the list holds exactly one entry, else 0. */
DEVUTIL_API int list_is_singular(const struct list_head *head);

/* Moves the entries of head from its first one up to and including entry
 * into list, overwriting whatever list held.  entry must be in head's list,
 * or be head itself, which leaves head unchanged and list empty.  Nothing
 * happens when head is empty, or when head holds one entry that is neither
 * entry nor head. */
DEVUTIL_API void list_cut_position(struct list_head *list, struct list_head *head,
                                   struct list_head *entry);

/* Joins list's entries in front of head's entries.  list itself is left with
 * stale links: reinitialise it before use (or use list_splice_init).  An
 * empty list changes nothing. */
DEVUTIL_API void list_splice(const struct list_head *list, struct list_head *head);

/* Joins list's entries behind head's entries; list is left stale. */
DEVUTIL_API void list_splice_tail(const struct list_head *list, struct list_head *head);

/* list_splice, then list becomes an empty list. */
DEVUTIL_API void list_splice_init(struct list_head *list, struct list_head *head);

/* list_splice_tail, then list becomes an empty list. */
DEVUTIL_API void list_splice_tail_init(struct list_head *list, struct list_head *head);

/* Makes node unhashed (next = pprev = NULL). */
DEVUTIL_API void INIT_HLIST_NODE(struct hlist_node *node);

/* 1 when node is in no bucket (pprev is NULL), else 0. */
DEVUTIL_API int hlist_unhashed(const struct hlist_node *node);

/* 1 when the bucket holds no node, else 0. */
DEVUTIL_API int hlist_empty(const struct hlist_head *head);

/* Unlinks a hashed node and poisons it (next = LIST_POISON1, pprev =
 * LIST_POISON2).  The node must be hashed. */
DEVUTIL_API void hlist_del(struct hlist_node *node);

/* Unlinks node when it is hashed and leaves it unhashed (no poison); an
 * unhashed node is left alone, so the call may be repeated. */
DEVUTIL_API void hlist_del_init(struct hlist_node *node);

/* Inserts node as the first node of the bucket. */
DEVUTIL_API void hlist_add_head(struct hlist_node *node, struct hlist_head *head);

/* Inserts node in front of next, which must be hashed. */
DEVUTIL_API void hlist_add_before(struct hlist_node *node, struct hlist_node *next);

/* Inserts next behind node, which must be hashed. */
DEVUTIL_API void hlist_add_after(struct hlist_node *node, struct hlist_node *next);

/* Makes node count as hashed without being in any bucket (pprev points to
 * its own next field), so that hlist_del_init on it stays harmless and
 * hlist_unhashed answers 0. */
DEVUTIL_API void hlist_add_fake(struct hlist_node *node);

/* Moves every node of old to the empty bucket dst; old becomes empty.  Any
 * nodes dst held are lost. */
DEVUTIL_API void hlist_move_list(struct hlist_head *old, struct hlist_head *dst);

DEVUTIL_EXTERN_C_END

#endif
