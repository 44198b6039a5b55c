// The lock-free singly linked list. Its compare-and-exchange is a short
// interrupt-off section: on the one processor nothing else runs inside it,
// and an interrupt handler that pushed in between makes the loop retry.
#include <vantu/llist.h>

#include <vantu/cpu.h>

namespace vmod {

namespace {

// Stores desired when *slot holds expected; returns what it found.
llist_link* exchange_if(llist_link** slot, llist_link* expected, llist_link* desired)
{
    u32 flags = cpu_irq_save();
    llist_link* found = *slot;
    if (found == expected)
        *slot = desired;
    cpu_flags_restore(flags);
    return found;
}

}  // namespace

bool llist_push_batch(llist_link* first, llist_link* last, llist_list* head)
{
    llist_link* old = head->first;
    for (;;) {
        last->next = old;
        llist_link* found = exchange_if(&head->first, old, first);
        if (found == old)
            return old == nullptr;
        old = found;
    }
}

llist_link* llist_pop_first(llist_list* head)
{
    llist_link* e = head->first;
    while (e) {
        llist_link* next = e->next;
        llist_link* found = exchange_if(&head->first, e, next);
        if (found == e)
            return e;
        e = found;
    }
    return nullptr;
}

llist_link* llist_reverse(llist_link* chain)
{
    llist_link* reversed = nullptr;
    while (chain) {
        llist_link* next = chain->next;
        chain->next = reversed;
        reversed = chain;
        chain = next;
    }
    return reversed;
}

}  // namespace vmod
