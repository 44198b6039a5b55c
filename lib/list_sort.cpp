// Stable merge sort of a circular list, bottom-up without recursion.
//
// Elements move one at a time onto a stack of pending sorted runs (singly
// linked through next, the runs chained newest first through the prev link
// of their first element). The bits of the count of elements moved so far
// say when to merge: runs keep power-of-two sizes and no merge joins runs
// more unequal than 2 to 1, which keeps the comparisons near n log2 n and
// the working set small.
#include <vantu/sort.h>

namespace vmod {

namespace {

// Merges two null-terminated runs; a holds the earlier elements, and wins
// ties, which keeps equal elements in input order.
list_head* merge_runs(void* ctx, list_cmp_fn cmp, list_head* a, list_head* b)
{
    list_head* first;
    list_head** tail = &first;
    for (;;) {
        if (cmp(ctx, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                return first;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                return first;
            }
        }
    }
}

// The last merge also rebuilds the prev links and closes the circle.
void merge_final(void* ctx, list_cmp_fn cmp, list_head* head, list_head* a, list_head* b)
{
    list_head* tail = head;
    for (;;) {
        if (cmp(ctx, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a)
                break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }

    // The rest is already in order and is only linked back. A long sorted
    // input makes this long, so the caller gets a call every 256 elements
    // where it may reschedule.
    u8 count = 0;
    tail->next = b;
    do {
        if (++count == 0)
            cmp(ctx, b, b);
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);
    tail->next = head;
    head->prev = tail;
}

}  // namespace

void list_merge_sort(void* ctx, list_head* head, list_cmp_fn cmp)
{
    list_head* list = head->next;
    // Empty, or a single element.
    if (list == head->prev)
        return;

    list_head* pending = nullptr;
    usize count = 0;
    head->prev->next = nullptr;
    do {
        // Skip a run per trailing one bit of count; if a set bit remains,
        // the run reached and the next older one are equal in size: merge.
        list_head** tail = &pending;
        usize bits = count;
        for (; bits & 1; bits >>= 1)
            tail = &(*tail)->prev;
        if (bits) {
            list_head* newer = *tail;
            list_head* older = newer->prev;
            list_head* merged = merge_runs(ctx, cmp, older, newer);
            merged->prev = older->prev;
            *tail = merged;
        }
        // The next element becomes a run of one.
        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        count++;
    } while (list);

    // Merge what is pending, smallest runs first.
    list = pending;
    pending = pending->prev;
    for (;;) {
        list_head* older = pending->prev;
        if (!older)
            break;
        list = merge_runs(ctx, cmp, pending, list);
        pending = older;
    }
    merge_final(ctx, cmp, head, pending, list);
}

}  // namespace vmod
