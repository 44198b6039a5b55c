// The lock-free singly linked list: any context pushes, one context at a
// time pops or takes the whole chain. On the one processor a
// compare-and-exchange is a short interrupt-off section.
#pragma once

#include <vantu/cpu.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct llist_link {
    llist_link* next;
};

struct llist_list {
    llist_link* first;
};

inline void llist_init(llist_list* head) { head->first = nullptr; }
inline bool llist_empty(const llist_list* head) { return head->first == nullptr; }

// Pushes the chain first..last (already linked) at the head; true when the
// list was empty.
bool llist_push_batch(llist_link* first, llist_link* last, llist_list* head);

inline bool llist_push(llist_link* node, llist_list* head) { return llist_push_batch(node, node, head); }

// The first node, unlinked, or null. Only one context may pop at a time.
llist_link* llist_pop_first(llist_list* head);

// The whole chain, newest first, leaving the list empty.
inline llist_link* llist_take_all(llist_list* head)
{
    u32 flags = cpu_irq_save();
    llist_link* chain = head->first;
    head->first = nullptr;
    cpu_flags_restore(flags);
    return chain;
}

// Reverses a detached chain; returns its new first node.
llist_link* llist_reverse(llist_link* chain);

template <typename T>
inline T* llist_entry(llist_link* link, llist_link T::*member) { return link ? container_of(link, member) : nullptr; }

}  // namespace vmod

// Walks a detached chain; the loop body may free `pos`.
#define llist_for_each_safe(pos, n, chain) \
    for ((pos) = (chain); (pos) && ((n) = (pos)->next, true); (pos) = (n))
