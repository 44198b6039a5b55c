// The entry encoding of the radix tree and the xarray, checked the same way
// in the native build (pointer-sized words of 64 bits) and in the 32-bit
// run: values keep 31 bits, internal entries keep their numbers, error
// entries decode by value. Also the trees that need no node: index 0 alone
// lives in the head.
#pragma once

#include <vantu/errno.h>
#include <vantu/radix-tree.h>
#include <vantu/xarray.h>

#include <gtest/gtest.h>

namespace radix_entry_cases {

using namespace vmod;

inline uptr word(const void* entry) { return reinterpret_cast<uptr>(entry); }

// The low 32 bits of an entry, and whether the rest only repeats bit 31
// (the native word of a 32-bit entry).
inline u32 low_word(const void* entry) { return static_cast<u32>(word(entry)); }
inline bool sign_extended(const void* entry)
{
    return reinterpret_cast<intptr_t>(entry) == static_cast<s32>(low_word(entry));
}

inline void check_value_entries()
{
    const u32 values[] = {0, 1, 2, 0x12345678, 0x40000000, 0x7fffffff};
    for (u32 v : values) {
        void* entry = xa_mk_value(v);
        EXPECT_EQ(word(entry), (static_cast<uptr>(v) << 1) | 1) << v;
        EXPECT_LE(word(entry), 0xffffffffu) << "a value entry fits 32 bits";
        EXPECT_TRUE(xa_is_value(entry));
        EXPECT_FALSE(xa_is_internal(entry));
        EXPECT_FALSE(xa_is_node(entry));
        EXPECT_FALSE(xa_is_err(entry));
        EXPECT_EQ(xa_to_value(entry), v);
    }
    EXPECT_EQ(xa_value_max, 0x7fffffffu);
}

inline void check_internal_entries()
{
    EXPECT_EQ(word(xa_retry_entry), 1026u);
    EXPECT_EQ(word(xa_zero_entry), 1030u);
    EXPECT_EQ(xa_to_internal(xa_retry_entry), 256);
    EXPECT_EQ(xa_to_internal(xa_zero_entry), 257);
    struct {
        const void* entry;
        bool advanced;
        bool node;
    } cases[] = {
        {xa_mk_internal(0), true, false},     // sibling links: never made here
        {xa_mk_internal(62), true, false},
        {xa_retry_entry, true, false},
        {xa_zero_entry, false, false},
        {reinterpret_cast<void*>(static_cast<uptr>(0x12340002)), false, true},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(xa_is_internal(c.entry)) << word(c.entry);
        EXPECT_EQ(xa_is_advanced(c.entry), c.advanced) << word(c.entry);
        EXPECT_EQ(xa_is_node(c.entry), c.node) << word(c.entry);
        EXPECT_FALSE(xa_is_err(c.entry)) << word(c.entry);
        EXPECT_FALSE(xa_is_value(c.entry));
    }
    auto* node = reinterpret_cast<radix_tree_node*>(static_cast<uptr>(0x12340000));
    EXPECT_EQ(xa_entry_to_node(xa_node_to_entry(node)), node);
}

inline void check_error_entries()
{
    struct {
        int error;
        u32 low;
    } cases[] = {
        {-ENOMEM, 0xffffffd2}, {-EBUSY, 0xffffffc2}, {-EINVAL, 0xffffffaa}, {-1, 0xfffffffe}, {-4095, 0xffffc006},
    };
    for (auto& c : cases) {
        void* entry = xa_mk_internal(c.error);
        EXPECT_EQ(low_word(entry), c.low) << c.error;
        EXPECT_TRUE(sign_extended(entry)) << c.error;
        EXPECT_TRUE(xa_is_internal(entry));
        EXPECT_TRUE(xa_is_err(entry)) << c.error;
        EXPECT_EQ(xa_err(entry), c.error);
        EXPECT_FALSE(xa_is_node(entry)) << c.error;
        EXPECT_FALSE(xa_is_advanced(entry));
    }
    // Internal value -4096 lies below the error numbers.
    void* below = xa_mk_internal(-4096);
    EXPECT_EQ(low_word(below), 0xffffc002u);
    EXPECT_FALSE(xa_is_err(below));
    EXPECT_EQ(xa_err(below), 0);
    EXPECT_EQ(xa_err(xa_mk_value(5)), 0);
}

inline void check_trees_without_nodes()
{
    xa_tree root = {0, nullptr};
    ASSERT_EQ(radix_tree_insert_item(&root, 0, xa_mk_value(0x7fffffff)), 0);
    EXPECT_EQ(word(root.head), 0xffffffffu);
    EXPECT_EQ(radix_tree_insert_item(&root, 0, xa_mk_value(1)), -EEXIST);
    EXPECT_EQ(xa_to_value(radix_tree_find(&root, 0)), 0x7fffffffu);
    EXPECT_EQ(radix_tree_find(&root, 1), nullptr);
    EXPECT_EQ(radix_tree_remove(&root, 0), xa_mk_value(0x7fffffff));
    EXPECT_EQ(root.head, nullptr);

    xa_tree xa = {XA_FLAGS_PLAIN, nullptr};
    EXPECT_EQ(xa_store_held(&xa, 0, xa_mk_value(12345), 0), nullptr);
    EXPECT_EQ(word(xa.head), 24691u);
    // Cursor reads: the array operations would enter an RCU section.
    xa_cursor xas = xa_cursor_at(&xa, 0);
    EXPECT_EQ(xa_cursor_read(&xas), xa_mk_value(12345));
    EXPECT_EQ(xas.node, nullptr) << "the head";
    EXPECT_EQ(xa_cursor_seek(&xas, 10), nullptr) << "nothing after index 0";
    EXPECT_EQ(xas.node, XA_CURSOR_BOUNDS);
    xa_cursor_set(&xas, 1);
    EXPECT_EQ(xa_cursor_read(&xas), nullptr);
    EXPECT_EQ(xas.node, XA_CURSOR_BOUNDS);
    EXPECT_EQ(xa_erase_held(&xa, 0), xa_mk_value(12345));
    EXPECT_EQ(xa.head, nullptr);
}

}  // namespace radix_entry_cases
