// The lock-free list: pushes at the head, pops and takes from it, and
// reverses detached chains.
#include "support/sim_test.h"

#include <vantu/llist.h>

#include <string>

using namespace vmod;

namespace {

// Checks a singly linked list whose head points at the newest item. Each body runs through the
// fixture's run, and names reads a chain up to its null end, so strings come out newest first
// until llist_reverse turns them round.
struct llist_item {
    char name;
    llist_link link;
};

std::string names(llist_link* chain)
{
    std::string s;
    for (; chain; chain = chain->next)
        s += llist_entry(chain, &llist_item::link)->name;
    return s;
}

}  // namespace

using Llist = SimTest;

TEST_F(Llist, PushesGoToTheHeadAndPopComesFromIt)
{
    run([&] {
        llist_item a = {'a', {}}, b = {'b', {}}, c = {'c', {}};
        llist_list head;
        llist_init(&head);
        EXPECT_TRUE(llist_empty(&head));
        // The result tells whether the list was empty before the push, so b, pushed onto a, gets
        // false.
        EXPECT_TRUE(llist_push(&a.link, &head)) << "the list was empty";
        EXPECT_FALSE(llist_push(&b.link, &head));
        EXPECT_EQ(names(head.first), "ba");
        EXPECT_EQ(llist_pop_first(&head), &b.link);
        EXPECT_EQ(llist_pop_first(&head), &a.link);
        EXPECT_EQ(llist_pop_first(&head), nullptr);
        EXPECT_TRUE(llist_empty(&head));

        // A batch goes in front as it is linked.
        b.link.next = &c.link;
        EXPECT_TRUE(llist_push(&a.link, &head));
        // The batch is given by its first and last links: b and c keep their order, and c is
        // joined to the old first item a.
        EXPECT_FALSE(llist_push_batch(&b.link, &c.link, &head));
        EXPECT_EQ(names(head.first), "bca");
    });
}

TEST_F(Llist, TakeAllEmptiesTheListAndReverseRestoresArrivalOrder)
{
    run([&] {
        llist_item items[] = {{'a', {}}, {'b', {}}, {'c', {}}};
        llist_list head = {};
        for (auto& i : items)
            llist_push(&i.link, &head);
        llist_link* chain = llist_take_all(&head);
        EXPECT_TRUE(llist_empty(&head));
        EXPECT_EQ(names(chain), "cba");
        chain = llist_reverse(chain);
        EXPECT_EQ(chain, &items[0].link);
        EXPECT_EQ(names(chain), "abc");
        EXPECT_EQ(llist_reverse(nullptr), nullptr);

        std::string freed;
        llist_link *pos, *n;
        // n is fetched before the body runs, so clearing pos->next does not end the walk after the
        // first item.
        llist_for_each_safe(pos, n, chain)
        {
            freed += llist_entry(pos, &llist_item::link)->name;
            pos->next = nullptr;  // as a free would clobber it
        }
        EXPECT_EQ(freed, "abc");
    });
}
