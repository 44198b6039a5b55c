// The intrusive doubly linked list and container_of.
#include <vantu/list.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;

namespace {

// Links small stack records into a list and compares the order a walk finds with a written-out
// string. Each test initialises its own head before linking anything, and names steps from every
// link back to the record around it. Since pad and name come before link, that step has to
// subtract a real offset.
struct node {
    u64 pad;
    char name;
    list_head link;
};

std::string names(list_head* head)
{
    std::string s;
    list_head *pos, *n;
    list_for_each_safe(pos, n, head) s += list_entry(pos, &node::link)->name;
    return s;
}

}  // namespace

TEST(List, AddGoesToTheFrontAndAddTailToTheBack)
{
    node a = {0, 'a', {}}, b = {0, 'b', {}}, c = {0, 'c', {}};
    list_head head;
    list_init(&head);
    EXPECT_TRUE(list_empty(&head));
    EXPECT_EQ(list_first_entry_or_null(&head, &node::link), nullptr);
    list_add_tail(&a.link, &head);
    list_add(&b.link, &head);
    list_add_tail(&c.link, &head);
    // a goes in first, b is put in front of it and c behind it.
    EXPECT_EQ(names(&head), "bac");
    EXPECT_EQ(list_first_entry(&head, &node::link), &b);
}

TEST(List, UnlinkingPoisonsOrReinitialises)
{
    node a = {0, 'a', {}}, b = {0, 'b', {}}, c = {0, 'c', {}};
    list_head head;
    list_init(&head);
    for (node* n : {&a, &b, &c})
        list_add_tail(&n->link, &head);
    list_del(&b.link);
    EXPECT_EQ(names(&head), "ac");
    // After list_del the links hold these marker values instead of neighbours, so the entry must
    // not be walked from.
    EXPECT_EQ(reinterpret_cast<uptr>(b.link.next), 0x100u);
    EXPECT_EQ(reinterpret_cast<uptr>(b.link.prev), 0x122u);
    list_del_init(&a.link);
    EXPECT_TRUE(list_unlinked(&a.link));
    list_del_init(&a.link);  // harmless a second time
    EXPECT_EQ(names(&head), "c");
}

TEST(List, SafeWalkMayUnlinkEveryEntry)
{
    node nodes[4] = {{0, 'a', {}}, {0, 'b', {}}, {0, 'c', {}}, {0, 'd', {}}};
    list_head head;
    list_init(&head);
    for (auto& n : nodes)
        list_add_tail(&n.link, &head);
    std::string seen;
    list_head *pos, *n;
    list_for_each_safe(pos, n, &head)
    {
        seen += list_entry(pos, &node::link)->name;
        // The walk already holds the following entry in n, so poisoning pos does not cut it short.
        list_del(pos);
    }
    EXPECT_EQ(seen, "abcd");
    EXPECT_TRUE(list_empty(&head));
}

TEST(List, ContainerOfFindsTheRecordFromAnyMember)
{
    node x = {0, 'x', {}};
    EXPECT_EQ(container_of(&x.link, &node::link), &x);
    EXPECT_EQ(container_of(&x.name, &node::name), &x);
    const node* cx = &x;
    EXPECT_EQ(container_of(&cx->link, &node::link), cx);
}
