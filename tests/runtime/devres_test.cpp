// Managed device resources: records released newest first, groups and the
// colouring of their markers, lookups, the managed allocators and actions.
#include "support/class_drain.h"
#include "support/sim_test.h"

#include "host/memory.h"

#include <vantu/device.h>
#include <vantu/bitmap.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/slab.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Payloads and action texts in the order they were released. It is shared by all the tests and
// emptied before each.
std::vector<std::string> released;
using names = std::vector<std::string>;

// A record whose payload is its own name.
void note_release(zuv_device*, void* payload) { released.push_back(static_cast<const char*>(payload)); }

// Makes a record and lists it. The size includes the terminating zero that strcpy writes, and the
// record is on the device's list only after devres_add_record; until then it belongs to the
// caller.
void* add_named(zuv_device* dev, const char* name)
{
    auto* p = static_cast<char*>(devres_record(note_release, std::strlen(name) + 1, ALLOC_KERNEL, 0, "note"));
    std::strcpy(p, name);
    devres_add_record(dev, p);
    return p;
}

// Nonzero means a match. The text is compared, not the address, so two records with the same name
// both match.
int match_name(zuv_device*, void* payload, void* data)
{
    return std::strcmp(static_cast<const char*>(payload), static_cast<const char*>(data)) == 0;
}

// The overload for managed actions, which get only their data. The parameter type of the receiving
// function decides which of the two is passed.
void note_release(void* data) { released.push_back(static_cast<const char*>(data)); }
// Actions take a plain void pointer, so the const is cast away; the functions here only read the
// text.
void* text(const char* s) { return const_cast<char*>(s); }

// The page records and the record class are backed on first use and kept;
// baselines of free host pages are read after this.
void warm_up_pages()
{
    // The calls below need the page allocator set up first. They then cover orders 0 to 2, the
    // ones the page tests use, and one block of the managed record's class, so that later use of
    // these does not change the count of free host pages.
    ASSERT_EQ(zuv_mm_init(), 0);
    for (u32 order = 0; order <= 2; order++)
        pages_free_by_addr(alloc_pages_addr(ALLOC_KERNEL, order), order);
    kfree(kmalloc(managed_record_block_size(2 * sizeof(void*)), ALLOC_KERNEL));
}

// A warning lets the caller go on and return an error value, while the second text comes with a
// stopped thread. The tests tell the two apart by these prefixes.
constexpr const char* devres_warning = "WARNING: at drivers/base/devres:";
constexpr const char* devres_bug = "zuv515: BUG at drivers/base/devres:";

class ManagedResources : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // The log is global, so entries of an earlier test would otherwise count in this one.
        released.clear();
    }
    // Searches the whole board, so a test that expects a second warning has to clear the board in
    // between.
    bool warned() { return board_has(devres_warning); }
};

}  // namespace

TEST_F(ManagedResources, RecordsAreReleasedNewestFirst)
{
    run([&] {
        zuv_device* dev = new_device();
        add_named(dev, "A");
        add_named(dev, "B");
        add_named(dev, "C");
        // The result is the number of records released, and the list is empty afterwards, so a
        // second call gives 0.
        EXPECT_EQ(devres_release_all(dev), 3);
        EXPECT_EQ(released, (names{"C", "B", "A"}));
        EXPECT_EQ(devres_release_all(dev), 0);
        EXPECT_EQ(board(), "");
    });
}

TEST_F(ManagedResources, AListNeverSetUpIsRefused)
{
    run([&] {
        // The device is only zeroed, not made by new_device, so its record list was never set up.
        // That is answered with an error and a warning instead of a walk along null links.
        zuv_device dev = {};
        EXPECT_EQ(devres_release_all(&dev), -ENODEV);
        EXPECT_TRUE(warned()) << board();
    });
}

TEST_F(ManagedResources, AClosedGroupReleasesOnlyItsOwnRecords)
{
    run([&] {
        zuv_device* dev = new_device();
        add_named(dev, "before");
        // Without an id of the caller's the group gets one of its own, which is returned and names
        // it in the later calls.
        void* id = devres_group_open(dev, nullptr, ALLOC_KERNEL);
        ASSERT_NE(id, nullptr);
        add_named(dev, "in 1");
        add_named(dev, "in 2");
        devres_group_close(dev, id);
        add_named(dev, "after");

        // The range ends at the close marker, so "after" stays although it is newer. The markers
        // are not counted, only the two records.
        EXPECT_EQ(devres_group_release(dev, id), 2);
        EXPECT_EQ(released, (names{"in 2", "in 1"}));
        released.clear();
        EXPECT_EQ(devres_release_all(dev), 2);
        EXPECT_EQ(released, (names{"after", "before"}));
        EXPECT_EQ(board(), "");
    });
}

TEST_F(ManagedResources, AnOpenGroupReleasesEverythingSinceItOpenedWithNestedGroups)
{
    run([&] {
        zuv_device* dev = new_device();
        // Only the addresses of these variables serve as ids; their values are not used.
        int outer_key = 0, inner_key = 0;
        add_named(dev, "before");
        EXPECT_EQ(devres_group_open(dev, &outer_key, ALLOC_KERNEL), &outer_key);
        add_named(dev, "outer 1");
        EXPECT_EQ(devres_group_open(dev, &inner_key, ALLOC_KERNEL), &inner_key);
        add_named(dev, "inner");
        devres_group_close(dev, &inner_key);
        add_named(dev, "outer 2");

        // The outer group has no close marker, so its range reaches to the newest record. It takes
        // outer 2, inner and outer 1, but not "before", which is older than the open marker.
        EXPECT_EQ(devres_group_release(dev, &outer_key), 3);
        EXPECT_EQ(released, (names{"outer 2", "inner", "outer 1"}));
        EXPECT_EQ(board(), "");

        // Both groups went with the release: neither is found any more.
        EXPECT_EQ(devres_group_release(dev, &inner_key), 0);
        // The warning depends on a record still being on the list, and "before" is there.
        EXPECT_TRUE(warned());
        released.clear();
        EXPECT_EQ(devres_release_all(dev), 1);
        EXPECT_EQ(released, (names{"before"}));
    });
}

TEST_F(ManagedResources, OnlyGroupsWhollyInsideTheRangeGoWithIt)
{
    // a ( b [ c ) d ] e: releasing ( ) takes c, b and the round group but
    // leaves the square group, whose close marker lies outside.
    run([&] {
        zuv_device* dev = new_device();
        // The variables stand for the brackets in the sketch above: round for ( ) and square for [
        // ].
        int round = 0, square = 0;
        add_named(dev, "a");
        devres_group_open(dev, &round, ALLOC_KERNEL);
        add_named(dev, "b");
        devres_group_open(dev, &square, ALLOC_KERNEL);
        add_named(dev, "c");
        devres_group_close(dev, &round);
        add_named(dev, "d");
        devres_group_close(dev, &square);
        add_named(dev, "e");

        // The square group's open marker lies in this range but its close marker does not, so only
        // one of its two ends is covered and the group has to stay usable.
        EXPECT_EQ(devres_group_release(dev, &round), 2);
        EXPECT_EQ(released, (names{"c", "b"}));
        released.clear();
        // The square range first held c and d. As c went with the round group, only d is left to
        // count.
        EXPECT_EQ(devres_group_release(dev, &square), 1);
        EXPECT_EQ(released, (names{"d"}));
        released.clear();
        EXPECT_EQ(devres_release_all(dev), 2);
        EXPECT_EQ(released, (names{"e", "a"}));
        EXPECT_EQ(board(), "");
    });
}

TEST_F(ManagedResources, NullIdsNameTheNewestOpenGroup)
{
    run([&] {
        zuv_device* dev = new_device();
        void* outer = devres_group_open(dev, nullptr, ALLOC_KERNEL);
        add_named(dev, "outer 1");
        void* inner = devres_group_open(dev, nullptr, ALLOC_KERNEL);
        // Groups opened without an id must get different ones, or the releases below could not
        // tell them apart.
        ASSERT_NE(inner, outer);
        add_named(dev, "inner");
        // A null id picks the newest group that is still open. Once the inner one is closed, the
        // same call reaches the outer one.
        devres_group_close(dev, nullptr);  // the inner one
        add_named(dev, "outer 2");
        devres_group_close(dev, nullptr);  // the outer one
        add_named(dev, "outside");

        EXPECT_EQ(devres_group_release(dev, inner), 1);
        // The inner group and its record are gone by now, so the outer range counts only its own
        // two.
        EXPECT_EQ(devres_group_release(dev, outer), 2);
        EXPECT_EQ(released, (names{"inner", "outer 2", "outer 1"}));
        EXPECT_EQ(board(), "");
        devres_group_close(dev, nullptr);
        EXPECT_TRUE(warned()) << "no open group left";
    });
}

TEST_F(ManagedResources, RemovingAGroupKeepsItsRecords)
{
    run([&] {
        zuv_device* dev = new_device();
        void* id = devres_group_open(dev, nullptr, ALLOC_KERNEL);
        add_named(dev, "kept");
        devres_group_close(dev, id);
        // Only the group goes, not its contents: "kept" stays on the list and is released later
        // with the device.
        devres_group_remove(dev, id);
        EXPECT_EQ(board(), "");
        // The id is no longer known, so the second removal warns and changes nothing.
        devres_group_remove(dev, id);
        EXPECT_TRUE(warned()) << "gone already";
        EXPECT_EQ(devres_release_all(dev), 1);
        EXPECT_EQ(released, (names{"kept"}));
    });
}

TEST_F(ManagedResources, UnknownGroupsWarnOnlyWhereThereIsSomethingToRelease)
{
    run([&] {
        zuv_device* dev = new_device();
        int unknown = 0;
        // With an empty list an unknown id is not an error, because the group may have gone along
        // with everything else.
        EXPECT_EQ(devres_group_release(dev, &unknown), 0);
        EXPECT_EQ(board(), "");
        add_named(dev, "A");
        // The same call with a record on the list does warn, and it must not release that record.
        EXPECT_EQ(devres_group_release(dev, &unknown), 0);
        EXPECT_TRUE(warned());
        EXPECT_TRUE(released.empty());
        // Cleared so that the warning checked next can come only from the close.
        machine().debug_board().clear();
        devres_group_close(dev, &unknown);
        EXPECT_TRUE(warned());
    });
}

TEST_F(ManagedResources, ListCorruptionStopsTheThread)
{
    // Each action puts the list in a state it must not have: a marker or record linked a second
    // time, or memory freed while still linked. The lambdas capture nothing, so they fit a plain
    // function pointer.
    struct {
        const char* what;
        void (*act)(zuv_device* dev);
    } cases[] = {
        {"a group closed twice",
         [](zuv_device* dev) {
             void* id = devres_group_open(dev, nullptr, ALLOC_KERNEL);
             devres_group_close(dev, id);
             devres_group_close(dev, id);
         }},
        {"a record added twice",
         [](zuv_device* dev) {
             void* p = add_named(dev, "twice");
             devres_add_record(dev, p);
         }},
        {"a listed record freed",
         [](zuv_device* dev) { devres_free_record(add_named(dev, "listed")); }},
    };
    for (const auto& c : cases) {
        machine().debug_board().clear();
        // Stays false if the thread is stopped inside the action, which shows that the faulty call
        // never returned.
        bool returned = false;
        // The run is made on the machine directly because its result is needed: here the thread
        // has to fail. Each case starts a thread of its own.
        auto r = machine().run(
            [&] {
                c.act(new_device());
                returned = true;
            },
            "victim");
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(returned) << c.what;
        EXPECT_NE(board().find(devres_bug), std::string::npos) << c.what << ": " << board();
    }
}

TEST_F(ManagedResources, LookupsFindTheNewestMatchingRecord)
{
    run([&] {
        zuv_device* dev = new_device();
        // Two records share the name x. The older is x1 and the newer x2, so the address shows
        // which one a lookup found.
        void* x1 = add_named(dev, "x");
        add_named(dev, "y");
        void* x2 = add_named(dev, "x");

        EXPECT_EQ(devres_find_record(dev, note_release, match_name, text("x")), x2);
        EXPECT_EQ(devres_find_record(dev, note_release, nullptr, nullptr), x2) << "no match function: any";
        EXPECT_EQ(devres_find_record(dev, note_release, match_name, text("z")), nullptr);
        // The release function is part of the lookup key. No record was made with this one, so
        // nothing is found, even without a match function.
        EXPECT_EQ(devres_find_record(dev, [](zuv_device*, void*) {}, nullptr, nullptr), nullptr);

        // Removing unlinks the record and hands it to the caller without calling its release. The
        // older x is found from then on, and x2 has to be freed by the caller.
        EXPECT_EQ(devres_remove_record(dev, note_release, match_name, text("x")), x2);
        EXPECT_EQ(devres_find_record(dev, note_release, match_name, text("x")), x1);
        devres_free_record(x2);

        // Both calls report a missing record by an error code, without a warning on the board.
        EXPECT_EQ(devres_destroy_record(dev, note_release, match_name, text("z")), -ENOENT);
        EXPECT_EQ(devres_release_record(dev, note_release, match_name, text("z")), -ENOENT);
        // Release calls the record's function, so y is logged. Destroy, further down, unlinks and
        // frees x1 without calling it, so the log does not change.
        EXPECT_EQ(devres_release_record(dev, note_release, match_name, text("y")), 0);
        EXPECT_EQ(released, (names{"y"}));
        EXPECT_EQ(devres_destroy_record(dev, note_release, match_name, text("x")), 0);
        EXPECT_EQ(released, (names{"y"})) << "destroying does not release";

        // get: an existing match wins over the new record.
        void* first = add_named(dev, "w");
        auto* again = static_cast<char*>(devres_record(note_release, 2, ALLOC_KERNEL, 0, "note"));
        std::strcpy(again, "w");
        // The result is the record already listed, so the caller must go on with the returned
        // pointer and not with the one it passed in.
        EXPECT_EQ(devres_get_record(dev, again, match_name, text("w")), first);
        auto* fresh = static_cast<char*>(devres_record(note_release, 2, ALLOC_KERNEL, 0, "note"));
        std::strcpy(fresh, "v");
        // Nothing matches v, so the new record itself is listed and returned.
        EXPECT_EQ(devres_get_record(dev, fresh, match_name, text("v")), fresh);

        names visited;
        devres_for_each(
            dev, note_release, nullptr, nullptr,
            [](zuv_device*, void* payload, void* data) {
                static_cast<names*>(data)->push_back(static_cast<const char*>(payload));
            },
            &visited);
        // A null callback is accepted and does nothing.
        devres_for_each(dev, note_release, nullptr, nullptr, nullptr, nullptr);
        // The walk goes newest first, like a release, but leaves the records on the list: both are
        // still released below.
        EXPECT_EQ(visited, (names{"v", "w"}));

        released.clear();
        EXPECT_EQ(devres_release_all(dev), 2);
        EXPECT_EQ(released, (names{"v", "w"}));
        devres_free_record(nullptr);
        // The size is so close to the largest value that adding the record's header would wrap
        // round to a small number. The call has to give null, not a block that is too short.
        EXPECT_EQ(devres_record(note_release, static_cast<usize>(-1) - 8, ALLOC_KERNEL, 0, "huge"), nullptr);
        EXPECT_EQ(board(), "");
    });
}

TEST_F(ManagedResources, ManagedMemoryGoesWithTheDevice)
{
    run([&] {
        zuv_device* dev = new_device();
        // A request for no bytes gives the special pointer and lists no record, which matters for
        // the count further down.
        EXPECT_EQ(devm_memory_alloc(dev, 0, ALLOC_KERNEL), ZERO_SIZE_PTR);
        auto* zeroed = static_cast<u8*>(devm_memory_zalloc(dev, 100, ALLOC_KERNEL));
        ASSERT_NE(zeroed, nullptr);
        for (int i = 0; i < 100; i++)
            ASSERT_EQ(zeroed[i], 0) << i;

        auto* copy = static_cast<u8*>(devm_memdup(dev, "\1\2\3", 3, ALLOC_KERNEL));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::memcmp(copy, "\1\2\3", 3), 0);
        char* s = devm_strdup(dev, "vyra", ALLOC_KERNEL);
        EXPECT_STREQ(s, "vyra");
        // Copying a null string gives null and lists nothing.
        EXPECT_EQ(devm_strdup(dev, nullptr, ALLOC_KERNEL), nullptr);
        EXPECT_STREQ(devm_strdup_const(dev, "const", ALLOC_KERNEL), "const");
        char* formatted = devm_asprintf(dev, ALLOC_KERNEL, "%s-%d", "gt", 3);
        ASSERT_NE(formatted, nullptr);
        EXPECT_STREQ(formatted, "gt-3");
        // "gt-3" needs 4 characters and the terminating zero.
        EXPECT_EQ(kmalloc_usable_size(formatted) >= 5, true);

        devm_memory_free(dev, s);
        // Null and the pointer for size 0 have no record, and freeing them is silently accepted.
        devm_memory_free(dev, nullptr);
        devm_memory_free(dev, ZERO_SIZE_PTR);
        EXPECT_EQ(board(), "");
        // What remains is the zeroed block, the copied bytes, the "const" string and the formatted
        // one. The "vyra" copy was freed by hand, and the empty and null requests never had a
        // record.
        EXPECT_EQ(devres_release_all(dev), 4);

        // The address no longer belongs to a record, so this gives a warning and not a second
        // free.
        devm_memory_free(dev, zeroed);
        EXPECT_TRUE(warned()) << "released with the device already";
    });
}

TEST_F(ManagedResources, ResizingKeepsTheContentsAndTheRecord)
{
    run([&] {
        zuv_device* dev = new_device();
        // The block is listed between two actions, so its record has a known neighbour on either
        // side.
        ASSERT_EQ(devm_action_add(dev, note_release, text("first")), 0);
        auto* p = static_cast<u8*>(devm_memory_alloc(dev, 10, ALLOC_KERNEL));
        ASSERT_EQ(devm_action_add(dev, note_release, text("last")), 0);
        for (int i = 0; i < 10; i++)
            p[i] = static_cast<u8>(i + 1);

        EXPECT_EQ(devm_memory_resize(dev, p, 12, ALLOC_KERNEL), p) << "still fits the block";
        // 5000 bytes do not fit the old block, so the contents move to a new one. The first ten
        // bytes have to come along.
        auto* q = static_cast<u8*>(devm_memory_resize(dev, p, 5000, ALLOC_KERNEL));
        ASSERT_NE(q, nullptr);
        ASSERT_NE(q, p);
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(q[i], i + 1) << i;
        // Writes the last byte asked for, so that a block that is too short has a chance to show.
        q[4999] = 1;
        EXPECT_EQ(board(), "");

        // The old pointer is no longer managed; the new one is, in its place.
        EXPECT_EQ(devm_memory_resize(dev, p, 8000, ALLOC_KERNEL), nullptr);
        EXPECT_TRUE(warned());
        // Two actions and one block: the move must neither lose the block's record nor leave a
        // second one for the old address.
        EXPECT_EQ(devres_release_all(dev), 3);
        EXPECT_EQ(released, (names{"last", "first"}));
    });
}

TEST_F(ManagedResources, ResizingEdgeCases)
{
    run([&] {
        zuv_device* dev = new_device();
        zuv_device* other = new_device();
        auto* p = static_cast<u8*>(devm_memory_alloc(dev, 40, ALLOC_KERNEL));

        // Resizing to 0 frees the block and takes its record off the list, as the release count of
        // 0 confirms.
        EXPECT_EQ(devm_memory_resize(dev, p, 0, ALLOC_KERNEL), ZERO_SIZE_PTR) << "size 0 frees";
        EXPECT_EQ(devres_release_all(dev), 0);

        // A null pointer makes the resize a new allocation, and the flags apply to it: byte 29,
        // the last one, is zero.
        void* fresh = devm_memory_resize(dev, nullptr, 30, ALLOC_KERNEL | ALLOC_ZERO);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(static_cast<u8*>(fresh)[29], 0);
        // The pointer for size 0 is treated like null, since there is no block behind it to move.
        EXPECT_NE(devm_memory_resize(dev, ZERO_SIZE_PTR, 30, ALLOC_KERNEL), nullptr);
        EXPECT_EQ(board(), "");

        // The block is on the list of dev, not on that of other. The call must fail without
        // touching it, or dev would later release a block that had moved.
        EXPECT_EQ(devm_memory_resize(other, fresh, 9000, ALLOC_KERNEL), nullptr);
        EXPECT_NE(board().find("Memory chunk not managed or managed by a different device."), std::string::npos)
            << board();
        // The two are fresh and the block made from the size-0 pointer.
        EXPECT_EQ(devres_release_all(dev), 2) << "the block stayed with its device";

        machine().debug_board().clear();
        u8 on_stack[256] = {};
        // A stack address has no allocator block behind it, so the resize is refused with a
        // message different from the one for a wrong device.
        EXPECT_EQ(devm_memory_resize(dev, on_stack + 128, 9000, ALLOC_KERNEL), nullptr);
        EXPECT_NE(board().find("Pointer doesn't point to dynamically allocated memory."), std::string::npos)
            << board();
    });
}

TEST_F(ManagedResources, ManagedPagesGoBackToTheHost)
{
    run([&] {
        zuv_device* dev = new_device();
        // Pages that are taken once and kept have to be taken before the baseline is read, or they
        // would look like a leak at the end.
        warm_up_pages();
        u32 baseline = machine().mem().free_pages();

        auto* pages = static_cast<u8*>(devm_pages_alloc(dev, ALLOC_KERNEL, 1));
        ASSERT_NE(pages, nullptr);
        pages[0] = 1;
        // Order 1 is two pages of 4096 bytes, so 8191 is the last byte; writing it shows that both
        // pages are backed.
        pages[8191] = 2;
        // Not an exact count: at least the two pages must be taken, and the allocator may take
        // more for itself.
        EXPECT_LE(machine().mem().free_pages(), baseline - 2);
        void* more = devm_pages_alloc(dev, ALLOC_KERNEL, 0);
        ASSERT_NE(more, nullptr);
        devm_pages_free(dev, more);
        // The single page was freed by hand along with its record, so only the order 1 block is
        // left.
        EXPECT_EQ(devres_release_all(dev), 1);
        EXPECT_EQ(machine().mem().free_pages(), baseline);

        devm_pages_free(dev, pages);
        EXPECT_TRUE(warned()) << "released already";
    });
}

TEST_F(ManagedResources, PagesWithoutARecordAreGivenBack)
{
    run([&] {
        zuv_device* dev = new_device();
        warm_up_pages();
        auto drained = drain_size_class(machine(), managed_record_block_size(2 * sizeof(void*)));
        // Read after the draining, because the drained blocks may have taken host pages themselves
        // and are held until the check is done.
        u32 baseline = machine().mem().free_pages();
        machine().fail_calls("KernelAlloc", 1);
        // The record that would manage the four pages cannot be allocated. The pages must go back
        // at once, since nothing on the device's list would ever free them.
        EXPECT_EQ(devm_pages_alloc(dev, ALLOC_KERNEL, 2), nullptr);
        EXPECT_EQ(machine().mem().free_pages(), baseline);
        // Given back only after the page count has been compared, because freeing blocks could
        // change that count.
        free_all(drained);
        EXPECT_EQ(devres_release_all(dev), 0);
    });
}

TEST_F(ManagedResources, ManagedPerCpuMemory)
{
    run([&] {
        zuv_device* dev = new_device();
        auto* p = static_cast<u8*>(devm_percpu_alloc(dev, 24, 8));
        ASSERT_NE(p, nullptr);
        // Per-CPU memory has to come zeroed although no flag asks for it.
        for (int i = 0; i < 24; i++)
            ASSERT_EQ(p[i], 0) << i;
        void* q = devm_percpu_alloc(dev, 8, 8);
        devm_percpu_free(dev, p);
        EXPECT_EQ(board(), "");
        // The first free took the record away, so the second finds none and only warns.
        devm_percpu_free(dev, p);
        EXPECT_TRUE(warned());
        // Just the second allocation is left; it is never freed by hand.
        EXPECT_EQ(devres_release_all(dev), 1);
        (void)q;
    });
}

TEST_F(ManagedResources, ActionsRunOnceOrNotAtAll)
{
    run([&] {
        zuv_device* dev = new_device();
        ASSERT_EQ(devm_action_add(dev, note_release, text("removed")), 0);
        ASSERT_EQ(devm_action_add(dev, note_release, text("now")), 0);
        ASSERT_EQ(devm_action_add(dev, note_release, text("at release")), 0);
        // Removing takes the action off the list without calling it, while releasing now calls it
        // and takes it off. Both find it by function and data together.
        devm_action_remove(dev, note_release, text("removed"));
        devm_action_release_now(dev, note_release, text("now"));
        EXPECT_EQ(released, (names{"now"}));
        EXPECT_EQ(board(), "");

        // Neither call finds its action, since the one was run early and the other removed. Both
        // warn and run nothing.
        devm_action_remove(dev, note_release, text("now"));
        EXPECT_TRUE(warned()) << "no such action any more";
        machine().debug_board().clear();
        devm_action_release_now(dev, note_release, text("removed"));
        EXPECT_TRUE(warned());

        EXPECT_EQ(devres_release_all(dev), 1);
        // "removed" never appears and "now" appears once, although the device was released after
        // both calls.
        EXPECT_EQ(released, (names{"now", "at release"}));
    });
}

TEST_F(ManagedResources, AnActionWithoutMemoryIsNeverCalled)
{
    run([&] {
        zuv_device* dev = new_device();
        auto drained = drain_size_class(machine(), managed_record_block_size(2 * sizeof(void*)));
        machine().fail_calls("KernelAlloc", 1);
        // The error is the only sign of the failure: the action is neither listed nor run, so a
        // caller has to undo its own work.
        EXPECT_EQ(devm_action_add(dev, note_release, text("never")), -ENOMEM);
        free_all(drained);
        EXPECT_EQ(devres_release_all(dev), 0);
        EXPECT_TRUE(released.empty());
    });
}

TEST_F(ManagedResources, ManagedBitmapsGoWithTheirDevice)
{
    run([&] {
        zuv_device* dev = new_device();
        // 40 bits need two 32-bit words, so 8 bytes are asked for, and the block found for them
        // holds 16.
        u32* map = bitmap_alloc_managed_zeroed(dev, 40, ALLOC_KERNEL);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map[0] | map[1], 0u);
        EXPECT_EQ(kmalloc_usable_size(map), 16u);
        EXPECT_EQ(devres_release_all(dev), 1);
        // Released: the block is the next one its class hands out.
        u32* again = static_cast<u32*>(kmalloc(8, ALLOC_KERNEL));
        // Getting the same address again shows that the bitmap's block really went back to the
        // allocator and was not just taken off the device's list.
        EXPECT_EQ(again, map);
        kfree(again);
    });
}
