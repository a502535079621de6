// The intrusive lists: order after each operation, link integrity in both
// directions, and the exact pointers left in removed or stale nodes.
#include "devutil/util/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises the circular two-way lists and the hlist chains by linking small records, applying an
// operation and comparing the ids that a walk returns. The links sit inside the records, so the
// lists own no memory and list_entry leads from a link back to its record. fill() sets up a list,
// and ids() and hids() read one while checking each back link, so a comparison of order also
// proves the structure. Where an operation leaves something behind in a removed node or an emptied
// head, the tests look at the raw pointers as well.
struct Item {
    list_head link;  // first member, as the library's own records have it
    int id;
};

// Eight records whose id equals their index. Their links stay unset until an operation writes
// them, so a test must not walk from an item that it has not linked.
struct Fixture {
    Item items[8];
    Fixture() {
        for (int i = 0; i < 8; i++) items[i].id = i;
    }
    // Gives the link and not the record, so f[1] can go straight into the list calls.
    list_head *operator[](int i) { return &items[i].link; }
};

// Valid for links inside an Item only. A bare list head has no record around it, which is why
// ids() prints -1 for the head.
int id_of(const list_head *l) { return list_entry(l, Item, link)->id; }

// The ids from head to tail; fails the test when a back link disagrees with
// the forward walk.
std::vector<int> ids(const list_head *head) {
    std::vector<int> out;
    const list_head *p = head;
    // Bounds the walk, since a damaged list might never return to its head. With eight items, 32
    // steps are more than a sound list can need.
    for (int guard = 0; guard < 32; guard++) {
        // The walk starts at the head itself, so the links from the head to the first entry and
        // from the last entry back to the head are checked too.
        EXPECT_EQ(p->next->prev, p) << "broken back link after " << (p == head ? -1 : id_of(p));
        p = p->next;
        if (p == head) return out;
        out.push_back(id_of(p));
    }
    ADD_FAILURE() << "list does not close";
    return out;
}

using V = std::vector<int>;

void fill(list_head *head, Fixture &f, std::initializer_list<int> which) {
    // Starts the list afresh without unlinking what was there. Items may be reused this way,
    // because adding one overwrites both of its links, but any older list that held them is then
    // no longer valid.
    INIT_LIST_HEAD(head);
    for (int i : which) list_add_tail(f[i], head);
}

TEST(List, AddAtFrontAndBack) {
    Fixture f;
    list_head head;
    INIT_LIST_HEAD(&head);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(list_empty(&head), 1);
    list_add(f[1], &head);
    // list_add inserts right behind the head, so adding 1 and then 0 gives 0, 1.
    list_add(f[0], &head);
    list_add_tail(f[2], &head);
    EXPECT_EQ(ids(&head), (V{0, 1, 2}));
    EXPECT_EQ(list_empty(&head), 0);
    EXPECT_EQ(list_is_last(f[2], &head), 1);
    EXPECT_EQ(list_is_last(f[1], &head), 0);

    // The initialiser takes the variable's own name, because an empty head points to itself.
    list_head stat = LIST_HEAD_INIT(stat);
    EXPECT_EQ(list_empty(&stat), 1);
}

TEST(List, DelPoisonsTheEntryAndKeepsTheList) {
    Fixture f;
    list_head head;
    fill(&head, f, {0, 1, 2});
    list_del(f[1]);
    EXPECT_EQ(ids(&head), (V{0, 2}));
    // list_del leaves two marker values instead of null or the old neighbours, while list_del_init
    // below makes the entry point to itself. Only the second form lets list_empty be asked of the
    // entry or the removal be repeated.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f[1]->next), 0x00100100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f[1]->prev), 0x00200200u);

    list_del_init(f[0]);
    EXPECT_EQ(ids(&head), (V{2}));
    EXPECT_EQ(list_empty(f[0]), 1);
    list_del_init(f[0]);  // an initialised entry may be removed again
    EXPECT_EQ(list_empty(f[0]), 1);
    list_del(f[2]);
    EXPECT_EQ(list_empty(&head), 1);
    EXPECT_EQ(list_empty_careful(&head), 1);
}

TEST(List, EmptyCarefulLooksAtBothLinks) {
    list_head head, other;
    INIT_LIST_HEAD(&head);
    // Only the address of the other head is used, so it needs no initialising. next still points
    // to the head, which is all that list_empty looks at; the careful form also sees that prev
    // differs.
    head.prev = &other;  // half-way through someone else's update
    EXPECT_EQ(list_empty(&head), 1);
    EXPECT_EQ(list_empty_careful(&head), 0);
}

TEST(List, ReplaceAndMove) {
    Fixture f;
    list_head head, other;
    fill(&head, f, {0, 1, 2});
    // The new entry needs no preparation, as both of its links are overwritten. It takes the exact
    // place of the old one, between 0 and 2.
    list_replace(f[1], f[5]);
    EXPECT_EQ(ids(&head), (V{0, 5, 2}));
    EXPECT_EQ(f[1]->next, f[2]);  // old keeps its stale links
    EXPECT_EQ(f[1]->prev, f[0]);
    list_replace_init(f[5], f[6]);
    EXPECT_EQ(ids(&head), (V{0, 6, 2}));
    EXPECT_EQ(list_empty(f[5]), 1);

    fill(&other, f, {3, 4});
    // list_move puts the entry at the front of the target and list_move_tail at the back, so 3, 4
    // becomes 2, 3, 4 and then 2, 3, 4, 0.
    list_move(f[2], &other);
    list_move_tail(f[0], &other);
    EXPECT_EQ(ids(&head), (V{6}));
    EXPECT_EQ(ids(&other), (V{2, 3, 4, 0}));
    list_move_tail(f[2], &other);  // within the same list
    EXPECT_EQ(ids(&other), (V{3, 4, 0, 2}));
}

TEST(List, RotateAndSingular) {
    Fixture f;
    list_head head;
    INIT_LIST_HEAD(&head);
    // Rotating an empty list must leave the head pointing to itself. An empty list is not singular
    // either; that takes exactly one entry.
    list_rotate_left(&head);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(list_is_singular(&head), 0);

    list_add(f[0], &head);
    EXPECT_EQ(list_is_singular(&head), 1);
    list_rotate_left(&head);
    EXPECT_EQ(ids(&head), (V{0}));

    list_add_tail(f[1], &head);
    list_add_tail(f[2], &head);
    EXPECT_EQ(list_is_singular(&head), 0);
    // Moves the first entry to the end: 0, 1, 2 becomes 1, 2, 0.
    list_rotate_left(&head);
    EXPECT_EQ(ids(&head), (V{1, 2, 0}));
}

TEST(List, CutPosition) {
    struct Case {
        const char *name;
        std::vector<int> head_ids;
        int entry;  // index into items, -1 for head itself
        V want_list, want_head;
        // True where the call has to return without writing to the target list. The target then
        // keeps item 7 and want_list is not consulted.
        bool list_untouched;
    } cases[] = {
        {"at head empties list", {0, 1, 2}, -1, {}, {0, 1, 2}, false},
        {"first entry", {0, 1, 2}, 0, {0}, {1, 2}, false},
        {"middle entry", {0, 1, 2}, 1, {0, 1}, {2}, false},
        {"last entry takes all", {0, 1, 2}, 2, {0, 1, 2}, {}, false},
        {"singular with its entry", {3}, 3, {3}, {}, false},
        {"singular with a foreign entry", {3}, 4, {}, {3}, true},
        {"empty head", {}, 0, {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        list_head head, list;
        INIT_LIST_HEAD(&head);
        for (int i : c.head_ids) list_add_tail(f[i], &head);
        fill(&list, f, {7});  // old contents: overwritten, or kept when nothing happens
        // Moves everything from the first entry up to and including the given one. Cutting 0, 1, 2
        // at 1 puts 0, 1 in the list and leaves 2. Cutting at the head moves nothing but still
        // empties the target, whereas an empty source, or a single entry that is not the one
        // named, leaves the target alone.
        list_cut_position(&list, &head, c.entry < 0 ? &head : f[c.entry]);
        EXPECT_EQ(ids(&head), c.want_head);
        EXPECT_EQ(ids(&list), c.list_untouched ? V{7} : c.want_list);
    }
}

TEST(List, SpliceOrders) {
    Fixture f;
    list_head head, list;

    fill(&head, f, {0});
    fill(&list, f, {1, 2});
    // The entries go in front as a block and keep their order, giving 1, 2, 0 and not 2, 1, 0.
    list_splice(&list, &head);
    EXPECT_EQ(ids(&head), (V{1, 2, 0}));
    // The emptied head still points at entries that now belong to the other list, so it must be
    // initialised before it is used again. The init forms below do that themselves.
    EXPECT_EQ(list.next, f[1]);  // left stale, not reinitialised
    EXPECT_EQ(list.prev, f[2]);

    fill(&head, f, {0});
    fill(&list, f, {1, 2});
    list_splice_tail(&list, &head);
    EXPECT_EQ(ids(&head), (V{0, 1, 2}));

    // Two entries in the target tell the front from the back: the splice gives 1, 2, 0, 3 and the
    // tail form 0, 3, 1, 2.
    fill(&head, f, {0, 3});
    fill(&list, f, {1, 2});
    list_splice_init(&list, &head);
    EXPECT_EQ(ids(&head), (V{1, 2, 0, 3}));
    EXPECT_EQ(list_empty_careful(&list), 1);

    fill(&head, f, {0, 3});
    fill(&list, f, {1, 2});
    list_splice_tail_init(&list, &head);
    EXPECT_EQ(ids(&head), (V{0, 3, 1, 2}));
    EXPECT_EQ(list_empty_careful(&list), 1);

    // An empty list changes nothing, with or without init.
    fill(&head, f, {0, 3});
    INIT_LIST_HEAD(&list);
    list_splice(&list, &head);
    list_splice_tail(&list, &head);
    list_splice_init(&list, &head);
    list_splice_tail_init(&list, &head);
    EXPECT_EQ(ids(&head), (V{0, 3}));
    EXPECT_EQ(list_empty_careful(&list), 1);
}

struct HItem {
    hlist_node node;
    int id;
};

std::vector<int> hids(const hlist_head *head) {
    std::vector<int> out;
    // pprev holds the address of the pointer that leads to the node: the head's first for the
    // first node, the next field of the node before it for the others. The walk carries that
    // address along to compare.
    hlist_node *const *pprev = &head->first;
    for (const hlist_node *n = head->first; n; n = n->next) {
        EXPECT_EQ(n->pprev, pprev) << "pprev of " << list_entry(n, HItem, node)->id;
        pprev = &n->next;
        out.push_back(list_entry(n, HItem, node)->id);
        // Ends a walk caught in a loop. No failure is raised here; the overlong result makes the
        // caller's comparison fail.
        if (out.size() > 16) break;
    }
    return out;
}

// The walking macros, on a record whose link is not its first member so that
// the offset arithmetic shows.
struct Tail {
    int id;
    double pad;
    list_head link;
};

TEST(List, ForEachEntryWalksInOrderAndTheSafeFormMayFree) {
    list_head head;
    INIT_LIST_HEAD(&head);
    Tail *pos, *n;
    int visits = 0;
    // With no entries the first link is the head itself, so the body must not run and pos must not
    // be used as a record.
    list_for_each_entry (pos, &head, link) visits++;
    EXPECT_EQ(visits, 0);
    for (int i = 0; i < 5; i++) {
        // The test owns these records. The two safe walks below free them, first 1 and 3 and then
        // 0, 2 and 4.
        Tail *t = new Tail{i, 0.0, {}};
        list_add_tail(&t->link, &head);
    }
    EXPECT_EQ(list_first_entry(&head, Tail, link)->id, 0);
    V seen;
    list_for_each_entry (pos, &head, link) seen.push_back(pos->id);
    EXPECT_EQ(seen, (V{0, 1, 2, 3, 4}));
    // Remove and free the odd ones during the walk, then everything.
    list_for_each_entry_safe (pos, n, &head, link) {
        // The safe form has already stored the following entry in n, so pos may be unlinked and
        // freed. The plain form would read the freed record to move on.
        if (pos->id % 2) {
            list_del(&pos->link);
            delete pos;
        }
    }
    seen.clear();
    list_for_each_entry (pos, &head, link) seen.push_back(pos->id);
    EXPECT_EQ(seen, (V{0, 2, 4}));
    list_for_each_entry_safe (pos, n, &head, link) {
        list_del(&pos->link);
        delete pos;
    }
    EXPECT_TRUE(list_empty(&head));
}

TEST(HList, AddDelAndPoison) {
    HItem it[5];
    for (int i = 0; i < 5; i++) {
        it[i].id = i;
        INIT_HLIST_NODE(&it[i].node);
        EXPECT_EQ(it[i].node.next, nullptr);
        EXPECT_EQ(hlist_unhashed(&it[i].node), 1);
    }
    hlist_head head = {nullptr};
    EXPECT_EQ(hlist_empty(&head), 1);
    hlist_add_head(&it[2].node, &head);
    hlist_add_head(&it[0].node, &head);
    EXPECT_EQ(it[0].node.pprev, &head.first);
    // The argument order differs between the two calls: hlist_add_before takes the new node first,
    // hlist_add_after the node already in the chain.
    hlist_add_before(&it[1].node, &it[2].node);  // 0 1 2
    hlist_add_after(&it[2].node, &it[4].node);   // 0 1 2 4 (at the end)
    hlist_add_after(&it[2].node, &it[3].node);   // 0 1 2 3 4 (in the middle)
    EXPECT_EQ(hids(&head), (V{0, 1, 2, 3, 4}));
    EXPECT_EQ(hlist_empty(&head), 0);
    EXPECT_EQ(hlist_unhashed(&it[3].node), 0);

    hlist_del(&it[2].node);
    EXPECT_EQ(hids(&head), (V{0, 1, 3, 4}));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(it[2].node.next), 0x00100100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(it[2].node.pprev), 0x00200200u);
    // The head is not passed in. The first node's pprev is the address of head.first, so the
    // removal updates the head through it.
    hlist_del(&it[0].node);  // the first node: head.first follows
    EXPECT_EQ(hids(&head), (V{1, 3, 4}));
    hlist_del(&it[4].node);  // the last node
    EXPECT_EQ(hids(&head), (V{1, 3}));

    hlist_del_init(&it[3].node);
    EXPECT_EQ(hids(&head), (V{1}));
    EXPECT_EQ(it[3].node.next, nullptr);
    EXPECT_EQ(it[3].node.pprev, nullptr);
}

TEST(HList, DelInitOfUnhashedAndFakeNodes) {
    HItem a{}, b{};
    a.id = 0;
    b.id = 1;
    hlist_head head = {nullptr};
    hlist_add_head(&a.node, &head);

    INIT_HLIST_NODE(&b.node);
    hlist_del_init(&b.node);  // unhashed: nothing to do, nothing touched
    EXPECT_EQ(b.node.next, nullptr);
    EXPECT_EQ(b.node.pprev, nullptr);
    EXPECT_EQ(hids(&head), (V{0}));

    // Makes pprev point to the node's own next, so the node counts as hashed although it is in no
    // chain. The removal then writes into the node itself.
    hlist_add_fake(&b.node);
    EXPECT_EQ(hlist_unhashed(&b.node), 0);
    EXPECT_EQ(b.node.pprev, &b.node.next);
    hlist_del_init(&b.node);  // a fake node unlinks from itself only
    EXPECT_EQ(hlist_unhashed(&b.node), 1);
    EXPECT_EQ(hids(&head), (V{0}));
}

TEST(HList, MoveList) {
    HItem it[2];
    hlist_head old = {nullptr}, dst = {nullptr};
    // Counts down because each node is added at the front, which leaves the chain as 0, 1.
    for (int i = 1; i >= 0; i--) {
        it[i].id = i;
        hlist_add_head(&it[i].node, &old);
    }
    hlist_move_list(&old, &dst);
    EXPECT_EQ(hlist_empty(&old), 1);
    EXPECT_EQ(hids(&dst), (V{0, 1}));  // checks that first's pprev is &dst.first

    // The source was emptied by the first move, so its null replaces dst.first. The former nodes
    // are dropped from the bucket without being unlinked.
    hlist_move_list(&old, &dst);  // moving an empty bucket empties dst
    EXPECT_EQ(hlist_empty(&dst), 1);
}

}  // namespace
