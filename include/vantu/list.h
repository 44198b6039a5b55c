// The intrusive doubly linked list: a head and links embedded in the listed
// records, circular through the head.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct list_head {
    list_head* next;
    list_head* prev;
};

// What an unlinked entry's links hold: a use after unlinking faults on an
// address nobody maps instead of walking a stale list.
inline list_head* const list_poison_next = reinterpret_cast<list_head*>(static_cast<uptr>(0x100));
inline list_head* const list_poison_prev = reinterpret_cast<list_head*>(static_cast<uptr>(0x122));

// The record that holds `link` as its member `member`.
template <typename T, typename M>
inline T* container_of(M* link, M T::*member)
{
    // The member's offset, measured on an aligned address that is never
    // read: no object is needed and no null pointer is formed.
    constexpr uptr probe_base = 4096;
    const T* probe = reinterpret_cast<const T*>(probe_base);
    uptr offset = reinterpret_cast<uptr>(&(probe->*member)) - probe_base;
    return reinterpret_cast<T*>(reinterpret_cast<uptr>(link) - offset);
}

template <typename T, typename M>
inline const T* container_of(const M* link, M T::*member)
{
    return container_of(const_cast<M*>(link), member);
}

inline void list_init(list_head* head)
{
    head->next = head;
    head->prev = head;
}

inline bool list_empty(const list_head* head) { return head->next == head; }

// True when an entry set up with list_init or unlinked with list_del_init
// sits in no list.
inline bool list_unlinked(const list_head* entry) { return entry->next == entry; }

inline void list_link_between(list_head* entry, list_head* prev, list_head* next)
{
    next->prev = entry;
    entry->next = next;
    entry->prev = prev;
    prev->next = entry;
}

// At the front of the list.
inline void list_add(list_head* entry, list_head* head) { list_link_between(entry, head, head->next); }

// At the back of the list.
inline void list_add_tail(list_head* entry, list_head* head) { list_link_between(entry, head->prev, head); }

inline void list_unlink(list_head* entry)
{
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
}

// Unlinks and poisons the links.
inline void list_del(list_head* entry)
{
    list_unlink(entry);
    entry->next = list_poison_next;
    entry->prev = list_poison_prev;
}

// Unlinks and leaves the entry self-linked, so it may be unlinked again.
inline void list_del_init(list_head* entry)
{
    list_unlink(entry);
    list_init(entry);
}

// Links every entry of `from` between prev and next; `from` is left empty.
inline void list_splice_between(list_head* from, list_head* prev, list_head* next)
{
    if (list_empty(from))
        return;
    list_head* first = from->next;
    list_head* last = from->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
    list_init(from);
}

// Moves every entry of `from` to the front of `to` and leaves `from` empty.
inline void list_splice_init(list_head* from, list_head* to) { list_splice_between(from, to, to->next); }

// Moves every entry of `from` to the back of `to` and leaves `from` empty.
inline void list_splice_tail_init(list_head* from, list_head* to) { list_splice_between(from, to->prev, to); }

template <typename T>
inline T* list_entry(list_head* link, list_head T::*member) { return container_of(link, member); }

// The first record of a list that is not empty.
template <typename T>
inline T* list_first_entry(list_head* head, list_head T::*member) { return container_of(head->next, member); }

// The first record, or null for an empty list.
template <typename T>
inline T* list_first_entry_or_null(list_head* head, list_head T::*member)
{
    return list_empty(head) ? nullptr : container_of(head->next, member);
}

}  // namespace vmod

// Walks the links of a list; the loop body may unlink `pos`.
#define list_for_each_safe(pos, n, head) \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)
