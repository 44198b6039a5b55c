// Reservation objects: shared slots reserved by doubling, one shared fence
// per context, the exclusive fence, copies, snapshots (also while another
// thread writes), unlocked walks, waits, idleness and pruning.
#include "dma-buf/fence_support.h"

#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/rcupdate.h>

#include <algorithm>
#include <set>

using namespace vmod;

namespace {

using Reservations = FenceTest;

// The reservation lock for one scope.
class resv_lock {
public:
    // The null context makes this a plain lock without the back-off of the wait-die scheme. A
    // constructor cannot use ASSERT, which returns from its function, so a failed lock is only
    // recorded.
    explicit resv_lock(dma_resv_obj* obj) : obj_(obj) { EXPECT_EQ(ww_mutex_acquire(&obj->lock, nullptr), 0); }
    // Releasing here also covers a failed ASSERT, which leaves the scope early.
    ~resv_lock() { ww_mutex_release(&obj_->lock); }

private:
    // Borrowed: the object has to outlive the scope that holds its lock.
    dma_resv_obj* obj_;
};

// Gives the shared fences in slot order, without taking references. No list and an empty list both
// give an empty vector, so tests that care about the difference look at obj->shared itself.
std::vector<dma_fence_base*> shared_of(dma_resv_obj* obj)
{
    std::vector<dma_fence_base*> v;
    if (obj->shared)
        for (u32 i = 0; i < obj->shared->count; i++)
            v.push_back(dma_resv_list_slots(obj->shared)[i]);
    return v;
}

// The slot has to be reserved before each add, since adding without one is fatal, and both happen
// under one hold of the lock. The object takes a reference of its own; the caller keeps the one it
// had.
void add_shared(dma_resv_obj* obj, dma_fence_base* f)
{
    resv_lock lock(obj);
    ASSERT_EQ(dma_resv_reserve_shared_slots(obj, 1), 0);
    dma_resv_add_shared(obj, f);
}

// A null fence clears the exclusive slot. As with add_shared, the caller's reference stays with
// the caller.
void set_exclusive(dma_resv_obj* obj, dma_fence_base* f)
{
    resv_lock lock(obj);
    dma_resv_set_exclusive(obj, f);
}

// A first shared list filled to its capacity with pending fences of fresh
// contexts, which are returned (the test holds a reference to each).
std::vector<dma_fence_base*> fill_first_list(dma_resv_obj* obj)
{
    resv_lock lock(obj);
    std::vector<dma_fence_base*> fences;
    EXPECT_EQ(dma_resv_reserve_shared_slots(obj, 1), 0);
    // The capacity is read from the list because it can be larger than the four slots asked for at
    // least. The null check ends the loop if the reservation failed, as EXPECT lets the function
    // run on.
    while (obj->shared && fences.size() < obj->shared->capacity) {
        // Each fence needs a context of its own: a second one of the same context would replace
        // the first, and the list would never fill.
        fences.push_back(test_fence_new(dma_fence_alloc_contexts(1), 1));
        dma_resv_add_shared(obj, fences.back());
    }
    return fences;
}

}  // namespace

TEST_F(Reservations, AFirstReservationHasAtLeastFourSlots)
{
    // A count is rounded up to a power of two, with a floor of 4. For 5 that is 8, and the checks
    // accept 8 to 15 slots; the spread leaves room for memory the allocator hands out beyond the
    // request.
    struct {
        u32 count;
        u32 at_least;
    } cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {9, 16}, {100, 128}};
    run_rt([&] {
        for (const auto& c : cases) {
            // A new object for each row, so that every row tests a first reservation and not the
            // growth of an existing list.
            dma_resv_obj obj;
            dma_resv_setup(&obj);
            EXPECT_EQ(obj.shared, nullptr);
            ASSERT_EQ(dma_resv_reserve_shared_slots(&obj, c.count), 0);
            ASSERT_NE(obj.shared, nullptr);
            EXPECT_EQ(obj.shared->count, 0u);
            EXPECT_GE(obj.shared->capacity, c.at_least) << c.count;
            EXPECT_LT(obj.shared->capacity, 2 * c.at_least) << c.count << ": rounded to a power of two, plus slack";
            dma_resv_teardown(&obj);
        }
        dma_resv_obj obj;
        dma_resv_setup(&obj);
        EXPECT_EQ(dma_resv_reserve_shared_slots(&obj, 0x40000000u), -ENOMEM);
        // Rounded up to a power of two, this count would be 2^32, which no longer fits in 32 bits.
        // It has to be refused, not wrapped to a small list.
        EXPECT_EQ(dma_resv_reserve_shared_slots(&obj, 0xffffffffu), -ENOMEM);
        EXPECT_EQ(obj.shared, nullptr) << "unchanged";
    });
}

TEST_F(Reservations, AFullListDoublesAndPrunesSignalledFencesKeepingTheOrder)
{
    run_rt([&] {
        dma_resv_obj obj;
        dma_resv_setup(&obj);
        // The helper takes and releases the lock itself, so the test's own lock can come only
        // after it.
        std::vector<dma_fence_base*> fences = fill_first_list(&obj);
        resv_lock lock(&obj);
        u32 capacity = obj.shared->capacity;
        EXPECT_EQ(shared_of(&obj), fences);

        // Room enough: nothing changes.
        dma_resv_fence_list* list = obj.shared;
        ASSERT_EQ(dma_resv_reserve_shared_slots(&obj, 0), 0);
        EXPECT_EQ(obj.shared, list);

        // Two of them signal; pruning waits until the list must grow.
        dma_fence_mark_signaled(fences[1]);
        // With a capacity of 4, for example, the fences 0 and 2 remain, in that order, in a new
        // list of at least 8 slots. The capacity doubles although pruning alone would have made
        // room.
        dma_fence_mark_signaled(fences[3]);
        // The test and the list hold one reference each: signalling by itself takes nothing out of
        // the list.
        EXPECT_EQ(refs(fences[1]), 2u);
        ASSERT_EQ(dma_resv_reserve_shared_slots(&obj, 1), 0);
        EXPECT_NE(obj.shared, list);
        EXPECT_GE(obj.shared->capacity, 2 * capacity);
        std::vector<dma_fence_base*> kept;
        for (u32 i = 0; i < capacity; i++)
            if (i != 1 && i != 3)
                kept.push_back(fences[i]);
        EXPECT_EQ(shared_of(&obj), kept);
        EXPECT_EQ(refs(fences[1]), 1u) << "the list's reference went";
        EXPECT_EQ(refs(fences[0]), 2u) << "moved, not taken again";

        dma_resv_teardown(&obj);
        drop_last_references(fences);
    });
}

TEST_F(Reservations, ASharedFenceReplacesOneOfItsContextOrASignalledOne)
{
    run_rt([&] {
        dma_resv_obj obj;
        dma_resv_setup(&obj);
        dma_fence_base* a1 = test_fence_new(10, 1);
        dma_fence_base* a2 = test_fence_new(10, 2);
        dma_fence_base* b = test_fence_new(20, 1);
        dma_fence_base* c = test_fence_new(30, 1);
        add_shared(&obj, a1);
        add_shared(&obj, b);
        // a1 went to slot 0 and b to slot 1. a2 shares context 10 with a1, so it takes over slot 0
        // and the count stays at 2.
        add_shared(&obj, a2);
        EXPECT_EQ(shared_of(&obj), (std::vector<dma_fence_base*>{a2, b}));
        EXPECT_EQ(refs(a1), 1u) << "the replaced fence's reference went";
        EXPECT_EQ(refs(a2), 2u);

        // Context 30 matches nothing in the list, so without this signal c would be appended as a
        // third entry instead of taking slot 0.
        dma_fence_mark_signaled(a2);
        add_shared(&obj, c);
        EXPECT_EQ(shared_of(&obj), (std::vector<dma_fence_base*>{c, b})) << "the signalled slot is reused";

        // An exclusive fence empties the shared list but keeps the list.
        dma_fence_base* e = test_fence_new(40, 1);
        dma_resv_fence_list* list = obj.shared;
        set_exclusive(&obj, e);
        EXPECT_EQ(obj.exclusive, e);
        // The list stays allocated with a count of 0, so slots reserved before the exclusive fence
        // was set can still be used after it.
        EXPECT_EQ(obj.shared, list);
        EXPECT_TRUE(shared_of(&obj).empty());
        EXPECT_EQ(refs(b), 1u);
        EXPECT_EQ(refs(c), 1u);
        set_exclusive(&obj, nullptr);
        EXPECT_EQ(obj.exclusive, nullptr);
        EXPECT_EQ(refs(e), 1u);

        dma_resv_teardown(&obj);
        for (dma_fence_base* f : {a1, a2, b, c, e})
            dma_fence_drop(f);
    });
}

TEST_F(Reservations, AddingWithoutAReservedSlotIsFatal)
{
    // Run directly so that the failure can be read from r. The runtime is therefore started by
    // hand, which run_rt does for the other tests.
    auto r = machine().run(
        [] {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            static dma_resv_obj obj;
            dma_resv_setup(&obj);
            // Without a reservation before it, the object has no shared list at all, and the add
            // stops in a BUG instead of writing through it.
            dma_resv_add_shared(&obj, test_fence_new(1, 1));
        },
        "writer");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(board_has("zuv515: BUG at drivers/dma-buf/dma-resv:"));
}

TEST_F(Reservations, SnapshotsHoldEveryFenceWithAReference)
{
    run_rt([&] {
        dma_fence_base* e = test_fence_new(1, 1);
        dma_fence_base* s1 = test_fence_new(2, 1);
        // This fence is added after s1 below. Added first, it would lose its slot to s1, since an
        // add reuses the slot of a signalled fence.
        dma_fence_base* s2 = test_fence_signaled(3, 1);

        // The first three fields choose what the object holds and whether the caller asks for the
        // exclusive fence separately. If it does, that fence stays out of the array: with all
        // three true the array is {s1, s2} and e comes back on its own.
        struct {
            bool exclusive, shared, exclusive_out;
            std::vector<dma_fence_base*> array;
            dma_fence_base* exclusive_seen;
        } cases[] = {
            {false, false, false, {}, nullptr},
            {false, false, true, {}, nullptr},
            {true, false, false, {e}, nullptr},  // the exclusive fence last in the array
            {true, false, true, {}, e},
            {true, true, false, {s1, s2, e}, nullptr},
            {true, true, true, {s1, s2}, e},
            {false, true, true, {s1, s2}, nullptr},  // signalled fences count too
        };
        for (const auto& c : cases) {
            dma_resv_obj obj;
            dma_resv_setup(&obj);
            if (c.exclusive)
                set_exclusive(&obj, e);
            if (c.shared) {
                add_shared(&obj, s1);
                add_shared(&obj, s2);
            }
            // The outputs start with values no snapshot would give, so the checks prove that they
            // are written even when there is nothing to report.
            dma_fence_base* exclusive = reinterpret_cast<dma_fence_base*>(1);
            u32 count = 99;
            dma_fence_base** array = reinterpret_cast<dma_fence_base**>(1);
            ASSERT_EQ(dma_resv_snapshot_fences(&obj, c.exclusive_out ? &exclusive : nullptr, &count, &array), 0);
            std::string label = std::to_string(&c - cases);
            EXPECT_EQ(count, c.array.size()) << label;
            if (c.array.empty()) {
                EXPECT_EQ(array, nullptr) << label;
            } else {
                EXPECT_EQ(std::vector<dma_fence_base*>(array, array + count), c.array) << label;
            }
            if (c.exclusive_out)
                EXPECT_EQ(exclusive, c.exclusive_seen) << label;
            // One reference is the test's, one the object's if it holds e, and one the snapshot's,
            // whether e comes back on its own or in the array. That makes 3 in every row with an
            // exclusive fence and 1 in the others.
            EXPECT_EQ(refs(e), 1u + c.exclusive + (c.exclusive && (c.exclusive_out || !c.array.empty()))) << label;
            for (u32 i = 0; i < count; i++)
                dma_fence_drop(array[i]);
            // The caller owns the array as well as a reference to each fence in it. For an empty
            // result the array is null.
            kfree(array);
            if (c.exclusive_out)
                dma_fence_drop(exclusive);
            // The object's references go here, so the same three fences can serve the next row
            // with their counts back at 1.
            dma_resv_teardown(&obj);
        }
        drop_last_references({e, s1, s2});
    });
}

namespace {

// Short time slices: the writer gets in during the reader's snapshots.
class ReservationRaces : public FenceTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.slice_ns = 1'000;
        return c;
    }
};

}  // namespace

// The writer holds the reservation lock throughout and the reader never takes it, so what keeps a
// snapshot whole is the object's sequence counter. Fences of one generation share a seqno, which
// makes a mixed view easy to recognise.
TEST_F(ReservationRaces, ASnapshotTakenWhileAnotherThreadWritesIsConsistent)
{
    constexpr u32 generations = 4000;
    constexpr u32 shared_per_generation = 3;
    run_rt([&] {
        static dma_resv_obj obj;
        dma_resv_setup(&obj);
        // A run of four contexts: the first is for the exclusive fences, the other three for the
        // shared ones.
        u64 contexts = dma_fence_alloc_contexts(shared_per_generation + 1);

        // Generation g: an exclusive fence, then shared fences, all at seqno
        // g. They are made beforehand, so the writer does little else than
        // change the object, several generations in one time slice. A
        // consistent view never mixes generations.
        std::vector<dma_fence_base*> fences;
        for (u32 g = 1; g <= generations; g++)
            for (u32 i = 0; i <= shared_per_generation; i++)
                fences.push_back(test_fence_new(contexts + i, g));
        bool writer_done = false;
        spawn(machine(), "writer", [&] {
            resv_lock lock(&obj);
            // One reservation serves all generations: setting the exclusive fence empties the list
            // but keeps its slots, and no generation adds more than three.
            ASSERT_EQ(dma_resv_reserve_shared_slots(&obj, shared_per_generation), 0);
            for (u32 g = 0; g < generations; g++) {
                // Generations lie in groups of four. For g = 2 the group is fences[8] to
                // fences[11], all with seqno 3.
                dma_fence_base** f = &fences[g * (shared_per_generation + 1)];
                // The exclusive fence has to go first because it empties the shared list; set
                // last, it would throw out the fences just added. A snapshot in between may
                // therefore see from none to three shared fences of this generation.
                dma_resv_set_exclusive(&obj, f[0]);
                for (u32 i = 1; i <= shared_per_generation; i++)
                    dma_resv_add_shared(&obj, f[i]);
            }
            writer_done = true;
        });

        u32 snapshots = 0, overlapped = 0;
        std::set<u64> generations_seen;
        while (!writer_done) {
            // A varying delay moves the points where the reader's time
            // slices end across the snapshot.
            for (u32 j = 0; j < snapshots % 13; j++)
                cpu_pause();
            // A different count after the call means that the writer changed the object while the
            // snapshot was being taken, the case this test is about.
            u32 seq_before = seqcount_peek(&obj.seq);
            dma_fence_base* exclusive = nullptr;
            u32 count = 0;
            dma_fence_base** array = nullptr;
            ASSERT_EQ(dma_resv_snapshot_fences(&obj, &exclusive, &count, &array), 0);
            if (seqcount_peek(&obj.seq) != seq_before)
                overlapped++;
            snapshots++;
            ASSERT_LE(count, shared_per_generation);
            // The exclusive fence is null only before the writer's first change, and then there
            // can be no shared fences either.
            if (exclusive) {
                generations_seen.insert(exclusive->seqno);
                std::set<u64> contexts_seen;
                for (u32 i = 0; i < count; i++) {
                    EXPECT_EQ(array[i]->seqno, exclusive->seqno) << "a mixed view";
                    EXPECT_TRUE(contexts_seen.insert(array[i]->context).second) << "a context twice";
                }
            } else {
                EXPECT_EQ(count, 0u);
            }
            for (u32 i = 0; i < count; i++)
                dma_fence_drop(array[i]);
            kfree(array);
            dma_fence_drop(exclusive);
        }

        // These three checks keep the test from passing for nothing: the reader has to have run
        // often, seen many generations and been interrupted by the writer.
        EXPECT_GT(snapshots, 20u);
        EXPECT_GT(generations_seen.size(), 10u);
        EXPECT_GT(overlapped, 0u) << "the writer got in during some snapshots";
        {
            // writer_done is set before the writer leaves its lock's scope, so taking the lock
            // here waits until it has let go of the object.
            resv_lock lock(&obj);
            dma_resv_teardown(&obj);
        }
        // With the object torn down and every snapshot returned, all 16,000 fences must be back at
        // one reference; a single one lost or leaked in a retried snapshot would show.
        drop_last_references(fences);
    });
}

TEST_F(Reservations, WalksWaitsAndIdleTestsSeeOnlyUnsignalledFences)
{
    run_rt([&] {
        dma_resv_obj obj;
        dma_resv_setup(&obj);
        dma_fence_base* e = test_fence_new(1, 1);
        dma_fence_base* s1 = test_fence_new(2, 1);
        dma_fence_base* s2 = test_fence_new(3, 1);
        dma_fence_base* s3 = test_fence_new(4, 1);

        // Collects a walk from first step to null. Running to the end lets the cursor give back
        // each reference it takes; the collected pointers stay good because the test holds the
        // fences. With all false, the shared fences are left out.
        auto walk = [&](bool all) {
            std::vector<dma_fence_base*> seen;
            dma_resv_cursor cursor = {};
            cursor.obj = &obj;
            cursor.all = all;
            for (dma_fence_base* f = dma_resv_cursor_first(&cursor); f; f = dma_resv_cursor_next(&cursor))
                seen.push_back(f);
            return seen;
        };

        EXPECT_TRUE(walk(true).empty());
        EXPECT_TRUE(dma_resv_is_idle(&obj, true));
        EXPECT_EQ(dma_resv_wait_jiffies(&obj, true, false, 0), 1) << "nothing pending";
        EXPECT_EQ(dma_resv_wait_jiffies(&obj, true, false, 25), 25);

        set_exclusive(&obj, e);
        for (dma_fence_base* s : {s1, s2, s3})
            add_shared(&obj, s);
        EXPECT_EQ(walk(true), (std::vector<dma_fence_base*>{e, s1, s2, s3}));
        EXPECT_EQ(walk(false), std::vector<dma_fence_base*>{e});
        dma_fence_mark_signaled(s2);
        EXPECT_EQ(walk(true), (std::vector<dma_fence_base*>{e, s1, s3}));

        // Time-out 0 polls without sleeping.
        u32 start = zuv_jiffies;
        EXPECT_EQ(dma_resv_wait_jiffies(&obj, true, false, 0), 0);
        EXPECT_FALSE(dma_resv_is_idle(&obj, false));
        dma_fence_mark_signaled(e);
        // e was the only thing this wait looks at, as its second argument leaves out the shared
        // fences. With true, two lines down, s1 and s3 still count as pending.
        EXPECT_EQ(dma_resv_wait_jiffies(&obj, false, false, 0), 1) << "the shared fences are not walked";
        EXPECT_TRUE(dma_resv_is_idle(&obj, false));
        EXPECT_EQ(dma_resv_wait_jiffies(&obj, true, false, 0), 0);
        EXPECT_FALSE(dma_resv_is_idle(&obj, true));
        // One comparison covers every poll since start was read: none of them slept.
        EXPECT_EQ(zuv_jiffies, start);

        zuv_jiffies_update();
        start = zuv_jiffies;
        EXPECT_EQ(dma_resv_wait_jiffies(&obj, true, false, 3), 0) << "timed out";
        zuv_jiffies_update();
        EXPECT_GE(zuv_jiffies - start, 3u);

        // Another thread signals both: the wait ends early, with time left.
        spawn(machine(), "signaller", [&] {
            Delay(4);
            dma_fence_mark_signaled(s3);
            Delay(4);
            dma_fence_mark_signaled(s1);
        });
        s32 left = dma_resv_wait_jiffies(&obj, true, true, 100);
        EXPECT_GT(left, 80);
        EXPECT_LE(left, 92);
        EXPECT_TRUE(dma_resv_is_idle(&obj, true));
        EXPECT_EQ(dma_resv_wait_jiffies(&obj, true, false, 0), 1);

        // One reference is the test's and one the object's: signalled fences stay in the object
        // after a walk or a wait has passed over them.
        for (dma_fence_base* f : {e, s1, s2, s3})
            EXPECT_EQ(refs(f), 2u) << "walks gave their references back";
        dma_resv_teardown(&obj);
        for (dma_fence_base* f : {e, s1, s2, s3})
            dma_fence_drop(f);
    });
}

TEST_F(Reservations, AWalkStartsOverWhenTheListWasReplacedBetweenSteps)
{
    run_rt([&] {
        dma_resv_obj obj;
        dma_resv_setup(&obj);
        std::vector<dma_fence_base*> fences = fill_first_list(&obj);
        dma_resv_cursor cursor = {};
        cursor.obj = &obj;
        cursor.all = true;
        EXPECT_EQ(dma_resv_cursor_first(&cursor), fences[0]);
        // The first step counts as a restart too, so a caller can clear what it has collected in
        // one place whenever the flag is set.
        EXPECT_TRUE(cursor.restarted);

        // A full list grows into a new one; the old one is freed once a
        // grace period has passed, as it may while a waiter sleeps.
        {
            resv_lock lock(&obj);
            // No fence has signalled, so the new list holds the same fences in the same order and
            // the second walk can be compared with the array.
            ASSERT_EQ(dma_resv_reserve_shared_slots(&obj, 1), 0);
        }
        // From here the cursor remembers a list that is gone. The next step has to notice the
        // replacement before it reads a slot.
        rcu_wait_for_callbacks();

        // fences[0] is returned a second time. A caller that gathers fences must discard what it
        // had when restarted is set, or it would count this one twice.
        EXPECT_EQ(dma_resv_cursor_next(&cursor), fences[0]) << "from the start of the new list";
        EXPECT_TRUE(cursor.restarted);
        for (u32 i = 1; i < fences.size(); i++) {
            EXPECT_EQ(dma_resv_cursor_next(&cursor), fences[i]);
            EXPECT_FALSE(cursor.restarted);
        }
        EXPECT_EQ(dma_resv_cursor_next(&cursor), nullptr);

        dma_resv_teardown(&obj);
        drop_last_references(fences);
    });
}

TEST_F(Reservations, AWalkStepGoesPastAFencePrunedUnderIt)
{
    run_rt([&] {
        dma_resv_obj obj;
        dma_resv_setup(&obj);
        std::vector<dma_fence_base*> fences = fill_first_list(&obj);
        // Fence 1 signals, and only the list holds it.
        dma_fence_mark_signaled(fences[1]);
        // Leaves the list's reference as the last one, so the pruning below really releases the
        // fence.
        dma_fence_drop(fences[1]);

        dma_resv_cursor cursor = {};
        cursor.obj = &obj;
        cursor.all = true;
        // The read section keeps the old list and the memory of the pruned fence readable: the
        // fence's release frees it deferred, not at once.
        rcu_reader_enter();
        EXPECT_EQ(dma_resv_cursor_first(&cursor), fences[0]);
        // Growing prunes fence 1: its last reference goes while this reader
        // still walks the old list.
        {
            resv_lock lock(&obj);
            ASSERT_EQ(dma_resv_reserve_shared_slots(&obj, 1), 0);
        }
        // The bare walk step continues on the list the cursor already has. dma_resv_cursor_next
        // would see that the list was replaced and start over, and would not meet the pruned
        // fence.
        dma_resv_cursor_walk(&cursor);
        // Fence 1 still stands in the old list but its last reference is gone, so the step cannot
        // take one and moves on to the next slot.
        EXPECT_EQ(cursor.fence, fences[2]) << "the walk goes on past the pruned fence";
        rcu_reader_exit();
        // The walk is given up half way, so the reference the cursor holds on fences[2] has to be
        // returned by hand.
        dma_fence_drop(cursor.fence);
        // The count rises when a fence is released, before its memory is freed, so no grace period
        // has to pass first.
        EXPECT_EQ(test_fences_released, 1);

        dma_resv_teardown(&obj);
        // Fence 1 had its test reference dropped before the walk; dropping it here again would
        // touch a freed fence.
        for (u32 i = 0; i < fences.size(); i++)
            if (i != 1)
                dma_fence_drop(fences[i]);
    });
}

TEST_F(Reservations, ACopyTakesTheExclusiveAndTheUnsignalledSharedFences)
{
    run_rt([&] {
        dma_resv_obj src, dst;
        dma_resv_setup(&src);
        dma_resv_setup(&dst);
        dma_fence_base* e = test_fence_new(1, 1);
        dma_fence_base* s1 = test_fence_signaled(2, 1);
        dma_fence_base* s2 = test_fence_new(3, 1);
        dma_fence_base* old = test_fence_new(4, 1);
        set_exclusive(&src, e);
        add_shared(&src, s1);
        add_shared(&src, s2);
        set_exclusive(&dst, old);
        // old sits in both places of dst, so the copy has two references to it to give back.
        add_shared(&dst, old);

        {
            // Only the destination is locked; the copy reads the source without holding its lock.
            resv_lock lock(&dst);
            ASSERT_EQ(dma_resv_copy_all(&dst, &src), 0);
        }
        EXPECT_EQ(dst.exclusive, e);
        EXPECT_EQ(shared_of(&dst), std::vector<dma_fence_base*>{s2});
        EXPECT_EQ(refs(old), 1u) << "dst's old fences went";
        // The test, the source and the destination hold one each: a copy shares fences and takes
        // its own references.
        EXPECT_EQ(refs(e), 3u);

        // All shared fences signalled: an empty list, not none.
        dma_fence_mark_signaled(s2);
        {
            resv_lock lock(&dst);
            ASSERT_EQ(dma_resv_copy_all(&dst, &src), 0);
        }
        ASSERT_NE(dst.shared, nullptr);
        EXPECT_EQ(dst.shared->count, 0u);
        EXPECT_EQ(dst.exclusive, e);

        // A source without a shared list gives none.
        dma_resv_obj bare;
        dma_resv_setup(&bare);
        {
            resv_lock lock(&dst);
            ASSERT_EQ(dma_resv_copy_all(&dst, &bare), 0);
        }
        EXPECT_EQ(dst.shared, nullptr);
        EXPECT_EQ(dst.exclusive, nullptr);

        dma_resv_teardown(&src);
        dma_resv_teardown(&dst);
        drop_last_references({e, s1, s2, old});
    });
}

TEST_F(Reservations, ClearIfSignaledDropsFencesOnlyWhenAllSignalledAndTheLockIsFree)
{
    run_rt([&] {
        dma_resv_obj obj;
        dma_resv_setup(&obj);
        dma_fence_base* e = test_fence_signaled(1, 1);
        dma_fence_base* s = test_fence_new(2, 1);
        set_exclusive(&obj, e);
        add_shared(&obj, s);

        // The lock is free here, so the pending shared fence alone keeps the object as it is. The
        // exclusive fence is not dropped by itself although it has signalled.
        dma_resv_clear_if_signaled(&obj);
        EXPECT_EQ(obj.exclusive, e) << "a shared fence is pending";
        EXPECT_EQ(shared_of(&obj), std::vector<dma_fence_base*>{s});

        dma_fence_mark_signaled(s);
        {
            resv_lock lock(&obj);
            // Both fences have signalled now, which leaves the held lock as the only obstacle. The
            // call has to try the lock and give up: waiting for a lock its own thread holds would
            // never end.
            dma_resv_clear_if_signaled(&obj);
            EXPECT_EQ(obj.exclusive, e) << "the lock is held: no wait, no change";
        }
        EXPECT_FALSE(ww_mutex_is_locked(&obj.lock));

        dma_resv_clear_if_signaled(&obj);
        EXPECT_EQ(obj.exclusive, nullptr);
        EXPECT_TRUE(shared_of(&obj).empty());
        EXPECT_EQ(refs(e), 1u);
        EXPECT_EQ(refs(s), 1u);
        // The call took the lock itself this time and must have let go of it again.
        EXPECT_FALSE(ww_mutex_is_locked(&obj.lock));

        dma_resv_teardown(&obj);
        dma_fence_drop(e);
        dma_fence_drop(s);
    });
}

TEST_F(Reservations, TheLockIsAWaitDieMutexOfTheReservationClass)
{
    run_rt([&] {
        EXPECT_STREQ(reservation_ww_class.mutex_name, "reservation_ww_class_mutex");
        EXPECT_STREQ(reservation_ww_class.acquire_name, "reservation_ww_class_acquire");
        EXPECT_EQ(reservation_ww_class.is_wait_die, 1u);

        dma_resv_obj a, b;
        dma_resv_setup(&a);
        dma_resv_setup(&b);
        ww_acquire_ctx older, younger;
        // Age follows the order of these two starts, so swapping them would swap which context has
        // to back off.
        ww_acquire_start(&older, &reservation_ww_class);
        ww_acquire_start(&younger, &reservation_ww_class);
        ASSERT_EQ(ww_mutex_acquire(&a.lock, &older), 0);
        ASSERT_EQ(ww_mutex_acquire(&b.lock, &younger), 0);
        // Under wait-die, a younger context that meets a lock of an older one is refused instead
        // of put to sleep. It then has to release what it holds, here b, so the older one can get
        // on.
        EXPECT_EQ(ww_mutex_acquire(&a.lock, &younger), -EDEADLK) << "the younger context backs off";
        // Locking again with the context that already owns the lock is reported as such and takes
        // no second hold, so one release of a is enough.
        EXPECT_EQ(ww_mutex_acquire(&a.lock, &older), -EALREADY);
        ww_mutex_release(&b.lock);
        ww_mutex_release(&a.lock);
        // The contexts are finished only after both locks have been released.
        ww_acquire_finish(&younger);
        ww_acquire_finish(&older);
    });
}
