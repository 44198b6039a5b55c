// Temporary stand-ins of library services not built yet.
#include <vantu/sort.h>
#include <vantu/siphash.h>

namespace vmod {

// A keyed 64-bit mix (multiply-xorshift rounds) in place of SipHash-2-4.
u64 siphash_u32x1(u32 word, const siphash_key& key)
{
    u64 h = key.k0 ^ (word * 0x9e3779b97f4a7c15ull);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h ^= key.k1;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

// A bottom-up merge of runs of doubling length over the list cut open into
// a chain of next pointers; the previous pointers are rebuilt at the end.
void list_merge_sort(void* priv, list_head* head, list_cmp_fn cmp)
{
    if (list_empty(head) || head->next == head->prev)
        return;
    list_head* chain = head->next;
    head->prev->next = nullptr;
    for (usize width = 1;; width *= 2) {
        list_head* p = chain;
        list_head* out = nullptr;
        list_head** tail = &out;
        usize merges = 0;
        while (p) {
            merges++;
            list_head* q = p;
            usize psize = 0;
            while (psize < width && q) {
                q = q->next;
                psize++;
            }
            usize qsize = width;
            while (psize > 0 || (qsize > 0 && q)) {
                list_head* take;
                if (psize > 0 && (qsize == 0 || !q || cmp(priv, p, q) <= 0)) {
                    take = p;
                    p = p->next;
                    psize--;
                } else {
                    take = q;
                    q = q->next;
                    qsize--;
                }
                *tail = take;
                tail = &take->next;
            }
            p = q;
        }
        *tail = nullptr;
        chain = out;
        if (merges <= 1)
            break;
    }
    list_head* prev = head;
    for (list_head* e = chain; e; e = e->next) {
        e->prev = prev;
        prev = e;
    }
    prev->next = head;
    head->prev = prev;
    head->next = chain;
}

}  // namespace vmod
