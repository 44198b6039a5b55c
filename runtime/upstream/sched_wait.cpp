// Wait queues, simple wait queues, completions and the hashed bit and
// variable waits, on the task sleep and wake of the runtime. A queue's lock
// is the interrupt-off section; the heads hold no lock storage, so one
// stateless spinlock of this file stands for the lock of every queue.
#include <vantu/wait.h>

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/spinlock.h>

namespace vmod {

namespace {

// A bookmarked walk wakes at most this many entries per interrupt-off
// section, so waking a long queue does not keep interrupts off for long.
constexpr u32 walk_section_entries = 64;

// The hashed heads of bit and variable waits.
constexpr u32 bit_wait_table_size = 256;
constexpr u32 bit_wait_hash_mult = 0x61c88647u;
// Shifting a 32-bit product right by 24 leaves 8 bits, 0 to 255, which is exactly the 256 heads of
// the table. Table size and shift have to change together.
constexpr u32 bit_wait_hash_shift = 24;
constexpr u32 bit_wait_word_shift = 5;  // room for the bit number beside the address

// The key of the wake of a queue that is about to be freed: hang-up and
// "the queue goes away".
constexpr uptr pollfree_key = 0x4010;

// The kill signal in the pending-signal set.
constexpr u64 pending_kill = 1ull << 8;

constexpr u32 wait_bits_per_word = sizeof(unsigned long) * 8;

// Taken for one scope with irq_lock_guard; the waits that sleep leave it
// and take it again around the sleep.
constinit spinlock queue_lock;

waitq_entry* waitq_entry_of(list_head* link) { return list_entry(link, &waitq_entry::entry); }
// A link does not tell which entry type holds it, and both kinds of queue use waitq_head. A head
// must therefore carry entries of one kind, or these conversions yield a wrong pointer.
swait_entry* swait_entry_of(list_head* link) { return list_entry(link, &swait_entry::entry); }

// Behind the leading run of priority entries: at the front when there is
// none.
void add_behind_priority(waitq_head* head, waitq_entry* entry)
{
    // Starting from the head itself makes an empty queue work too. With P1 P2 N1 queued, P for
    // priority, a new entry lands between P2 and N1: priority entries keep their order of arrival,
    // while later plain entries go ahead of earlier ones.
    list_head* after = &head->head;
    for (list_head* pos = head->head.next; pos != &head->head; pos = pos->next) {
        if (!(waitq_entry_of(pos)->flags & WQ_FLAG_PRIORITY))
            break;
        after = pos;
    }
    list_add(&entry->entry, after);
}

// Sets the bit and tells whether it was set before; false means the caller is the one who set it.
// With 64-bit words, bit 70 is bit 6 of word[1].
bool bit_test_and_set(unsigned long* word, s32 bit)
{
    u32 b = static_cast<u32>(bit);
    unsigned long mask = 1ul << (b % wait_bits_per_word);
    unsigned long* w = &word[b / wait_bits_per_word];
    // Reading and setting must be one step: an interruption between them could let two callers
    // both find the bit clear and both believe they own it.
    irq_lock_guard irq;
    bool was_set = (*w & mask) != 0;
    *w |= mask;
    return was_set;
}

// The heads are linked to themselves from load on, so a bit wait works
// before start-up has run.
struct bit_wait_heads {
    waitq_head heads[bit_wait_table_size];
};

// Declared ahead of its definition because the initializer takes the addresses of the table's own
// heads.
extern bit_wait_heads bit_wait_table;

template <typename T, T... I>
struct index_list {};

// The compilers spell the index pack differently.
#if __has_builtin(__make_integer_seq)
template <u32 N>
using index_list_of = __make_integer_seq<index_list, u32, N>;
#else
template <u32 N>
using index_list_of = index_list<u32, __integer_pack(N)...>;
#endif

template <u32... I>
constexpr bit_wait_heads empty_heads(index_list<u32, I...>)
{
    // Expands to one head per index, with next and prev both pointing at that same head, which is
    // what an empty list looks like.
    return {{waitq_head{{&bit_wait_table.heads[I].head, &bit_wait_table.heads[I].head}}...}};
}

// constinit makes the build fail if this ever needed code at start-up, so the heads are usable
// before any constructor runs.
constinit bit_wait_heads bit_wait_table = empty_heads(index_list_of<bit_wait_table_size>{});

// The product wraps at 32 bits and its top byte is the index: value 1 gives 0x61, head 97, and
// value 3 gives 0x255992d5, head 37.
u32 hash_index(u32 value) { return (value * bit_wait_hash_mult) >> bit_wait_hash_shift; }

// Addresses hash by their low 32 bits (the host address on the target).
u32 address_word(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }

// Returns the ticks left, at least 1, once a completion is taken; 0 when the time ran out;
// -ERESTARTSYS when a signal ended the wait. A completion that is already done is taken without
// sleeping, even with a timeout of 0.
s32 completion_wait_core(completion* x, s32 timeout, u32 state, bool io)
{
    zuv_task* self = zuv_current_task();
    swait_entry entry;
    entry.task = self;
    list_init(&entry.entry);

    irq_lock_guard lock(&queue_lock);
    if (!x->done) {
        do {
            // Tested before each sleep, so a signal that is already pending ends the wait at once
            // and one that arrives during the sleep ends it on the next round.
            if (zuv_signal_pending_state(state, self)) {
                timeout = -ERESTARTSYS;
                break;
            }
            // Repeated on every round because the waker unlinks the entry. If another task took
            // the count first, this one has to queue again.
            swait_prepare_locked(&x->wait, &entry);
            cpu_note_wait("completion", x, 0);
            // Entry and state are both in place before the lock is released, so a
            // completion_signal that comes in before the sleep finds a waiter to wake.
            self->state = state;
            spin_unlock(&queue_lock);
            timeout = io ? zuv_io_sleep_timeout(timeout) : zuv_task_sleep_timeout(timeout);
            spin_lock(&queue_lock);
        } while (!x->done && timeout > 0);
        cpu_note_wait(nullptr, nullptr, 0);
        // The entry lives on this stack and must be off the queue before returning. A waker has
        // already unlinked it; a time-out or a signal leaves it linked.
        if (!list_unlinked(&entry.entry))
            list_del_init(&entry.entry);
        // The count decides, not the clock: with done at 1 and no ticks left, the wait still
        // succeeds and returns 1.
        if (!x->done)
            return timeout < 0 ? timeout : 0;
    }
    // completion_done_all is not counted down, so after completion_signal_all every later waiter
    // passes as well.
    if (x->done != completion_done_all)
        x->done--;
    // Signalled as the time ran out still counts as signalled.
    return timeout > 0 ? timeout : 1;
}

}  // namespace

// Tells whether a signal should end a sleep in this state. An interruptible state yields to either
// thread flag; one with just TASK_WAKEKILL also needs the kill signal to be pending; other states
// ignore signals.
bool zuv_signal_pending_state(u32 state, const zuv_task* task)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!(task->thread_flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL)))
        return false;
    return (state & TASK_INTERRUPTIBLE) || (task->pending_signals & pending_kill);
}

// ---------------------------------------------------------------------------
// Heads and entries.

void wait_queue_head_setup(waitq_head* head, const char*, const void*) { list_init(&head->head); }

void swait_head_setup(waitq_head* head, const char*, const void*) { list_init(&head->head); }

// Binds the entry to the calling task, so it has to run in the task that will wait. The default
// wake function unlinks the entry on a successful wake, which is why the wait loops call a prepare
// function on every round.
void wait_entry_setup(waitq_entry* entry, u32 flags)
{
    entry->flags = flags;
    entry->task = zuv_current_task();
    entry->func = wait_entry_autoremove_wake;
    list_init(&entry->entry);
}

void swait_entry_setup(swait_entry* entry)
{
    entry->task = zuv_current_task();
    list_init(&entry->entry);
}

// The entry must not be on a queue yet: it is linked without a test, and its flags change before
// the lock is taken. Plain entries go near the front so that a walk reaches them before the
// exclusive ones at the tail.
void wait_queue_entry_add(waitq_head* head, waitq_entry* entry)
{
    entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    irq_lock_guard lock(&queue_lock);
    add_behind_priority(head, entry);
}

void wait_queue_entry_add_exclusive(waitq_head* head, waitq_entry* entry)
{
    entry->flags |= WQ_FLAG_EXCLUSIVE;
    irq_lock_guard lock(&queue_lock);
    // The tail keeps exclusive waiters in order of arrival and behind the plain ones, so a walk
    // that stops at an exclusive entry has already visited the plain ones.
    list_add_tail(&entry->entry, &head->head);
}

void wait_queue_entry_add_priority(waitq_head* head, waitq_entry* entry)
{
    // Exclusive but near the front: with a count of 1, a priority entry whose function reports a
    // wake ends the walk and nobody behind it sees the event.
    entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
    irq_lock_guard lock(&queue_lock);
    add_behind_priority(head, entry);
}

// Unlinks without a test, so the entry must still be queued. Entries that a wake function may
// already have removed go through wait_finish instead.
void wait_queue_entry_remove(waitq_head*, waitq_entry* entry)
{
    irq_lock_guard lock(&queue_lock);
    list_del(&entry->entry);
}

// ---------------------------------------------------------------------------
// Wake functions.

int wait_entry_default_wake(waitq_entry* entry, u32 mode, int, void*) { return wake_task_state(entry->task, mode); }

int wait_entry_autoremove_wake(waitq_entry* entry, u32 mode, int wake_flags, void* key)
{
    int woken = wait_entry_default_wake(entry, mode, wake_flags, key);
    // An entry whose task was not woken stays queued, so a later wake can still reach it.
    if (woken)
        list_del_init(&entry->entry);
    return woken;
}

int wait_entry_woken_wake(waitq_entry* entry, u32 mode, int wake_flags, void* key)
{
    // Set before the wake, so a task that has not gone to sleep yet finds the flag in
    // wait_woken_sleep and skips the sleep. The entry stays queued.
    entry->flags |= WQ_FLAG_WOKEN;
    return wait_entry_default_wake(entry, mode, wake_flags, key);
}

int bit_wake_function(waitq_entry* entry, u32 mode, int wake_flags, void* key)
{
    const wait_bit_key* k = static_cast<const wait_bit_key*>(key);
    const wait_bit_entry* w = container_of(entry, &wait_bit_entry::wq_entry);
    // Unrelated words can hash to the same head, so the address and the bit number must both
    // match. Returning 0 does not use up the count, and the walk goes on to the next entry.
    if (!k || w->key.flags != k->flags || w->key.bit_nr != k->bit_nr)
        return 0;
    // Someone may have set the bit again since the wake was sent. The waiter would just go back to
    // sleep, so it is left queued.
    if (bit_wait_test(static_cast<const unsigned long*>(k->flags), k->bit_nr))
        return 0;
    return wait_entry_autoremove_wake(entry, mode, wake_flags, key);
}

// Unlike bit_wake_function, this looks at the key alone: the waiter has to test its own condition
// after waking. The bit number WAIT_VAR_BIT keeps variable waits apart from bit waits on the same
// address.
int var_wake_function(waitq_entry* entry, u32 mode, int wake_flags, void* key)
{
    const wait_bit_key* k = static_cast<const wait_bit_key*>(key);
    const wait_bit_entry* w = container_of(entry, &wait_bit_entry::wq_entry);
    if (!k || w->key.flags != k->flags || w->key.bit_nr != k->bit_nr)
        return 0;
    return wait_entry_autoremove_wake(entry, mode, wake_flags, key);
}

// ---------------------------------------------------------------------------
// Waking.

int wait_queue_wake_walk(waitq_head* head, u32 mode, int nr, int wake_flags, void* key, waitq_entry* bookmark)
{
    list_head* pos;
    // A flagged bookmark marks where the previous section stopped. It is taken out and its flag
    // cleared, so the flag is set on return only if this section stops early as well.
    if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
        pos = bookmark->entry.next;
        list_del(&bookmark->entry);
        bookmark->flags = 0;
    } else {
        pos = head->head.next;
    }

    u32 visited = 0;
    for (list_head* next; pos != &head->head; pos = next) {
        // The wake function may unlink the entry.
        next = pos->next;
        waitq_entry* entry = waitq_entry_of(pos);
        // Read before the call, because the wake function may unlink the entry and change its
        // flags.
        u32 flags = entry->flags;
        // Another walk may have parked its bookmark here between two of its sections. A bookmark
        // has no wake function to call.
        if (flags & WQ_FLAG_BOOKMARK)
            continue;
        int woken = entry->func(entry, mode, wake_flags, key);
        if (woken < 0)
            break;
        // Only exclusive entries that were really woken count. With nr at 1 the first one ends the
        // walk; with nr at 0 the count goes to -1 and past the test, so the walk runs on through
        // all of them.
        if (woken > 0 && (flags & WQ_FLAG_EXCLUSIVE) && --nr == 0)
            break;
        // No bookmark is left when the last entry has just been handled. A queue of 150 plain
        // entries takes three sections, of 64, 64 and 22.
        if (bookmark && ++visited >= walk_section_entries && next != &head->head) {
            bookmark->flags = WQ_FLAG_BOOKMARK;
            // Inserting before next makes next the first entry the following section visits.
            list_add_tail(&bookmark->entry, next);
            break;
        }
    }
    return nr;
}

void wait_queue_wake_bookmarked(waitq_head* head, u32 mode, int nr, int wake_flags, void* key)
{
    // The bookmark is on this stack and linked into the queue between sections. The loop ends only
    // when its flag is clear, which also means it is off the list again.
    waitq_entry bookmark = {};
    list_init(&bookmark.entry);
    do {
        irq_lock_guard lock(&queue_lock);
        // The remaining count carries over, so the limit on exclusive wakes holds for the whole
        // walk and not for each section. The head must stay valid while the lock is released in
        // between.
        nr = wait_queue_wake_walk(head, mode, nr, wake_flags, key, &bookmark);
    } while (bookmark.flags & WQ_FLAG_BOOKMARK);
}

void wait_queue_wake(waitq_head* head, u32 mode, int nr, void* key) { wait_queue_wake_bookmarked(head, mode, nr, 0, key); }

// The locked variants run in the caller's section and pass no bookmark, so the whole walk happens
// without a break.
void wait_queue_wake_locked(waitq_head* head, u32 mode, int nr) { wait_queue_wake_walk(head, mode, nr, 0, nullptr, nullptr); }

void wait_queue_wake_locked_key(waitq_head* head, u32 mode, void* key) { wait_queue_wake_walk(head, mode, 1, 0, key, nullptr); }

// The caller repeats the call, releasing its lock in between, while the bookmark keeps its flag.
// The count restarts at 1 each time, but a walk that has used it up leaves no flag, so at most one
// exclusive waiter is woken.
void wait_queue_wake_locked_key_bookmark(waitq_head* head, u32 mode, void* key, waitq_entry* bookmark)
{
    wait_queue_wake_walk(head, mode, 1, 0, key, bookmark);
}

void wait_queue_wake_locked_sync_key(waitq_head* head, u32 mode, void* key)
{
    wait_queue_wake_walk(head, mode, 1, WAKE_FLAG_SYNC, key, nullptr);
}

void wait_queue_wake_sync_key(waitq_head* head, u32 mode, void* key)
{
    if (!head)
        return;
    wait_queue_wake_bookmarked(head, mode, 1, WAKE_FLAG_SYNC, key);
}

void wait_queue_wake_sync(waitq_head* head, u32 mode) { wait_queue_wake_sync_key(head, mode, nullptr); }

void wait_queue_wake_pollfree(waitq_head* head)
{
    // A count of 0 reaches exclusive and plain entries alike.
    wait_queue_wake(head, TASK_NORMAL, 0, reinterpret_cast<void*>(pollfree_key));
    // Whoever is still queued would sleep on freed memory.
    WARN_ON_ONCE(wait_queue_active(head));
}

// ---------------------------------------------------------------------------
// Waiting.

void wait_prepare(waitq_head* head, waitq_entry* entry, u32 state)
{
    cpu_note_wait("wait queue", head, 0);
    entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    irq_lock_guard lock(&queue_lock);
    if (list_unlinked(&entry->entry))
        add_behind_priority(head, entry);
    // The state is set before the caller tests its condition. A wake that comes between that test
    // and the sleep then finds the task marked as sleeping and is not lost.
    zuv_set_current_state(state);
}

// Returns true only when this call queued the entry on an empty queue; an entry that was still
// linked gives false.
bool wait_prepare_exclusive(waitq_head* head, waitq_entry* entry, u32 state)
{
    bool was_empty = false;
    cpu_note_wait("wait queue", head, 0);
    entry->flags |= WQ_FLAG_EXCLUSIVE;
    irq_lock_guard lock(&queue_lock);
    if (list_unlinked(&entry->entry)) {
        was_empty = list_empty(&head->head);
        list_add_tail(&entry->entry, &head->head);
    }
    zuv_set_current_state(state);
    return was_empty;
}

int wait_prepare_event(waitq_head* head, waitq_entry* entry, u32 state)
{
    cpu_note_wait("wait queue", head, 0);
    irq_lock_guard lock(&queue_lock);
    zuv_task* self = zuv_current_task();
    if (zuv_signal_pending_state(state, self)) {
        // Removed inside the lock, so that a later wake for one exclusive waiter is not spent on a
        // task that is giving up.
        list_del_init(&entry->entry);
        return -ERESTARTSYS;
    }
    if (list_unlinked(&entry->entry)) {
        // The flag is used as the entry's setup left it; unlike the two prepare functions above,
        // this one does not change it.
        if (entry->flags & WQ_FLAG_EXCLUSIVE)
            list_add_tail(&entry->entry, &head->head);
        else
            add_behind_priority(head, entry);
    }
    self->state = state;
    return 0;
}

void wait_finish(waitq_head*, waitq_entry* entry)
{
    cpu_note_wait(nullptr, nullptr, 0);
    zuv_set_current_state(TASK_RUNNING);
    // An entry that its waker has unlinked needs no lock. One that looks linked is tested again
    // inside the lock, since a waker may remove it in between.
    if (list_unlinked(&entry->entry))
        return;
    irq_lock_guard lock(&queue_lock);
    if (!list_unlinked(&entry->entry))
        list_del_init(&entry->entry);
}

namespace {

// Queues the entry and sleeps once, the caller's lock released by unlock
// and retaken by lock. Spinlocks hold no state, so the queue lock stands
// for the caller's.
int wait_intr_sleep(waitq_head* head, waitq_entry* entry, void (*unlock)(spinlock*), void (*lock)(spinlock*))
{
    if (list_unlinked(&entry->entry))
        list_add_tail(&entry->entry, &head->head);
    zuv_task* self = zuv_current_task();
    self->state = TASK_INTERRUPTIBLE;
    // Leaves with the entry queued, the state still TASK_INTERRUPTIBLE and the lock held; the
    // caller has to undo the first two.
    if (zuv_signal_pending_state(TASK_INTERRUPTIBLE, self))
        return -ERESTARTSYS;
    unlock(&queue_lock);
    zuv_task_sleep();
    lock(&queue_lock);
    return 0;
}

}  // namespace

// For callers that hold their lock through spin_lock; wait_intr_irq_locked serves those that used
// spin_lock_irq.
int wait_intr_locked(waitq_head* head, waitq_entry* entry)
{
    return wait_intr_sleep(head, entry, spin_unlock, spin_lock);
}

int wait_intr_irq_locked(waitq_head* head, waitq_entry* entry)
{
    return wait_intr_sleep(head, entry, spin_unlock_irq, spin_lock_irq);
}

s32 wait_woken_sleep(waitq_entry* entry, u32 mode, s32 timeout)
{
    zuv_task* self = zuv_current_task();
    // The state precedes the flag test, while the waker sets the flag before it wakes. Either the
    // flag is seen here or the wake finds the state, so no event slips between.
    self->state = mode;
    bool stopping = (self->flags & PF_KTHREAD) && self->stop_requested;
    if (!(entry->flags & WQ_FLAG_WOKEN) && !stopping)
        timeout = zuv_task_sleep_timeout(timeout);
    self->state = TASK_RUNNING;
    {
        // The waker sets the flag inside the queue lock.
        irq_lock_guard irq;
        // Cleared before the caller tests its condition again. A wake after this point sets the
        // flag anew and the next call returns without sleeping.
        entry->flags &= ~WQ_FLAG_WOKEN;
    }
    return timeout;
}

// ---------------------------------------------------------------------------
// Simple wait queues.

void swait_wake_one_locked(waitq_head* head)
{
    // A wake on an empty queue leaves no trace, so the event itself must be recorded elsewhere, as
    // the done count does for completions.
    if (list_empty(&head->head))
        return;
    swait_entry* first = swait_entry_of(head->head.next);
    wake_task(first->task);
    list_del_init(&first->entry);
}

void swait_wake_one(waitq_head* head)
{
    irq_lock_guard lock(&queue_lock);
    swait_wake_one_locked(head);
}

void swait_wake_all_locked(waitq_head* head)
{
    while (!list_empty(&head->head))
        swait_wake_one_locked(head);
}

void swait_wake_all(waitq_head* head)
{
    // The waiters move to a private list so that interrupts can come in
    // between two wake-ups while later waiters still queue on the head.
    list_head pending;
    list_init(&pending);
    irq_lock_guard lock(&queue_lock);
    list_splice_init(&head->head, &pending);
    while (!list_empty(&pending)) {
        swait_entry* first = swait_entry_of(pending.next);
        wake_task_state(first->task, TASK_NORMAL);
        list_del_init(&first->entry);
        // After the last waiter the lock is simply kept for the guard to release; opening the
        // section again would gain nothing.
        if (list_empty(&pending))
            break;
        // While the section is open, a waiter that gives up may unlink itself from the private
        // list. The loop therefore reads the first entry afresh each time and keeps no pointer
        // across the gap.
        spin_unlock(&queue_lock);
        spin_lock(&queue_lock);
    }
}

void swait_prepare_locked(waitq_head* head, swait_entry* entry)
{
    cpu_note_wait("wait queue", head, 0);
    entry->task = zuv_current_task();
    if (list_unlinked(&entry->entry))
        list_add_tail(&entry->entry, &head->head);
}

void swait_prepare_exclusive(waitq_head* head, swait_entry* entry, u32 state)
{
    irq_lock_guard lock(&queue_lock);
    swait_prepare_locked(head, entry);
    zuv_set_current_state(state);
}

// On a pending signal the entry is off the queue and the state is untouched; otherwise it is
// queued and the caller tests its condition before sleeping.
int swait_prepare_event(waitq_head* head, swait_entry* entry, u32 state)
{
    irq_lock_guard lock(&queue_lock);
    zuv_task* self = zuv_current_task();
    if (zuv_signal_pending_state(state, self)) {
        list_del_init(&entry->entry);
        return -ERESTARTSYS;
    }
    swait_prepare_locked(head, entry);
    self->state = state;
    return 0;
}

void swait_finish_locked(waitq_head*, swait_entry* entry)
{
    cpu_note_wait(nullptr, nullptr, 0);
    zuv_set_current_state(TASK_RUNNING);
    if (!list_unlinked(&entry->entry))
        list_del_init(&entry->entry);
}

void swait_finish(waitq_head*, swait_entry* entry)
{
    cpu_note_wait(nullptr, nullptr, 0);
    zuv_set_current_state(TASK_RUNNING);
    if (list_unlinked(&entry->entry))
        return;
    irq_lock_guard lock(&queue_lock);
    if (!list_unlinked(&entry->entry))
        list_del_init(&entry->entry);
}

// ---------------------------------------------------------------------------
// Completions.

void completion_setup(completion* x)
{
    x->done = 0;
    swait_head_setup(&x->wait, "&x->wait", nullptr);
}

void completion_signal(completion* x)
{
    irq_lock_guard lock(&queue_lock);
    // The count remembers signals that come before any waiter: after two of them, two waits pass
    // and a third sleeps. The done-for-all value is left alone, as adding to it would turn it into
    // an ordinary count.
    if (x->done != completion_done_all)
        x->done++;
    swait_wake_one_locked(&x->wait);
}

void completion_signal_all(completion* x)
{
    irq_lock_guard lock(&queue_lock);
    x->done = completion_done_all;
    swait_wake_all_locked(&x->wait);
}

bool completion_try_take(completion* x)
{
    // Nothing to take: no need for the lock.
    if (!x->done)
        return false;
    irq_lock_guard lock(&queue_lock);
    // Tested again inside the lock, because another task may have taken the last count since the
    // first look, and counting down from 0 would wrap.
    bool took = x->done != 0;
    if (took && x->done != completion_done_all)
        x->done--;
    return took;
}

bool completion_is_done(const completion* x) { return x->done != 0; }

void completion_wait(completion* x) { completion_wait_core(x, ZUV_MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, false); }

s32 completion_wait_timeout(completion* x, s32 ticks) { return completion_wait_core(x, ticks, TASK_UNINTERRUPTIBLE, false); }

void completion_wait_io(completion* x) { completion_wait_core(x, ZUV_MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, true); }

s32 completion_wait_io_timeout(completion* x, s32 ticks) { return completion_wait_core(x, ticks, TASK_UNINTERRUPTIBLE, true); }

int completion_wait_intr(completion* x)
{
    s32 r = completion_wait_core(x, ZUV_MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, false);
    // The ticks left mean nothing without a time limit, so success becomes 0 and only the error
    // passes through.
    return r < 0 ? r : 0;
}

s32 completion_wait_intr_timeout(completion* x, s32 ticks) { return completion_wait_core(x, ticks, TASK_INTERRUPTIBLE, false); }

int completion_wait_killable(completion* x)
{
    s32 r = completion_wait_core(x, ZUV_MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, false);
    return r < 0 ? r : 0;
}

s32 completion_wait_killable_timeout(completion* x, s32 ticks) { return completion_wait_core(x, ticks, TASK_KILLABLE, false); }

// ---------------------------------------------------------------------------
// Bit and variable waits.

// The heads link to themselves from load on (above), so a bit wait works
// before start-up and start-up has nothing left to set up.
void bit_wait_table_init() {}

waitq_head* bit_wait_queue(const void* word, s32 bit)
{
    // Address 0x1000 and bit 3 give 0x20003, which hashes to head 49. The shift drops the top five
    // address bits, which at worst makes two waits share a head; the keys still tell them apart.
    u32 value = (address_word(word) << bit_wait_word_shift) | static_cast<u32>(bit);
    return &bit_wait_table.heads[hash_index(value)];
}

waitq_head* var_wait_queue(const void* var) { return &bit_wait_table.heads[hash_index(address_word(var))]; }

bool bit_wait_test(const unsigned long* word, s32 bit)
{
    u32 b = static_cast<u32>(bit);
    return (word[b / wait_bits_per_word] >> (b % wait_bits_per_word)) & 1;
}

void bit_wake(const void* word, s32 bit)
{
    waitq_head* head = bit_wait_queue(word, bit);
    wait_bit_key key = {const_cast<void*>(word), bit, 0};
    // The caller must clear the bit first. Waiters queue before they test it, so either the entry
    // is seen here or the waiter sees the clear bit; with the bit still set, the wake function
    // would refuse.
    if (wait_queue_active(head))
        wait_queue_wake(head, TASK_NORMAL, 1, &key);
}

void var_wake(const void* var)
{
    waitq_head* head = var_wait_queue(var);
    wait_bit_key key = {const_cast<void*>(var), WAIT_VAR_BIT, 0};
    // The same order holds here: the variable changes first, then this looks for waiters.
    if (wait_queue_active(head))
        wait_queue_wake(head, TASK_NORMAL, 1, &key);
}

namespace {

// An unlinked entry of the current task waiting for key.
void key_wait_entry_setup(wait_bit_entry* entry, const void* word, s32 bit, u32 flags, wait_wake_fn wake)
{
    entry->key = {const_cast<void*>(word), bit, 0};
    entry->wq_entry.flags = flags;
    entry->wq_entry.task = zuv_current_task();
    entry->wq_entry.func = wake;
    list_init(&entry->wq_entry.entry);
}

}  // namespace

void bit_wait_entry_setup(wait_bit_entry* entry, const void* word, s32 bit, u32 flags)
{
    key_wait_entry_setup(entry, word, bit, flags, bit_wake_function);
}

void var_wait_entry_setup(wait_bit_entry* entry, const void* var, u32 flags)
{
    key_wait_entry_setup(entry, var, WAIT_VAR_BIT, flags, var_wake_function);
}

namespace {

int bit_wait_loop(waitq_head* head, wait_bit_entry* entry, unsigned long* word, s32 bit, bit_wait_action_fn action,
                  u32 mode)
{
    int r = 0;
    do {
        // Queued and marked as sleeping before the bit is tested, so a bit_wake after the test
        // reaches this entry.
        wait_prepare(head, &entry->wq_entry, mode);
        if (bit_wait_test(word, bit))
            r = action(&entry->key, mode);
    } while (bit_wait_test(word, bit) && !r);
    // Also needed when the bit was clear at once: the task is queued and marked as sleeping even
    // though it never slept. A nonzero result of the action is returned even if the bit has
    // cleared meanwhile.
    wait_finish(head, &entry->wq_entry);
    return r;
}

}  // namespace

int bit_wait_on(unsigned long* word, s32 bit, bit_wait_action_fn action, u32 mode)
{
    wait_bit_entry entry;
    bit_wait_entry_setup(&entry, word, bit, 0);
    return bit_wait_loop(bit_wait_queue(word, bit), &entry, word, bit, action, mode);
}

int bit_wait_on_timeout(unsigned long* word, s32 bit, bit_wait_action_fn action, u32 mode, s32 timeout)
{
    wait_bit_entry entry;
    bit_wait_entry_setup(&entry, word, bit, 0);
    // The deadline counts from now, not from the last refresh of the clock.
    zuv_jiffies_update();
    // Only an action that reads the key's timeout, such as bit_wait_action_timeout, honours this
    // deadline; the loop itself does not look at it.
    entry.key.timeout = zuv_jiffies + static_cast<u32>(timeout);
    return bit_wait_loop(bit_wait_queue(word, bit), &entry, word, bit, action, mode);
}

int bit_wait_on_lock(unsigned long* word, s32 bit, bit_wait_action_fn action, u32 mode)
{
    waitq_head* head = bit_wait_queue(word, bit);
    wait_bit_entry entry;
    bit_wait_entry_setup(&entry, word, bit, 0);
    int r;
    for (;;) {
        // Exclusive, so one bit_wake wakes at most one of the tasks competing for the bit. Each
        // round queues again, since the wake removed the entry.
        wait_prepare_exclusive(head, &entry.wq_entry, mode);
        // A wake does not hand over the bit: another task may set it first, and this one then
        // waits again. A result of 0 means that this call set the bit.
        if (!bit_test_and_set(word, bit)) {
            r = 0;
            break;
        }
        r = action(&entry.key, mode);
        if (r)
            break;
    }
    wait_finish(head, &entry.wq_entry);
    // A wake-up meant for one exclusive waiter must not end with one that
    // gives up: pass it on.
    if (r && !bit_wait_test(word, bit))
        bit_wake(word, bit);
    return r;
}

int bit_wait_action(wait_bit_key*, u32 mode)
{
    zuv_task_sleep();
    // Zero sends the wait loop back to test the bit. A signal counts only if the sleep mode allows
    // it.
    return zuv_signal_pending_state(mode, zuv_current_task()) ? -EINTR : 0;
}

int bit_wait_action_io(wait_bit_key*, u32 mode)
{
    zuv_io_sleep();
    return zuv_signal_pending_state(mode, zuv_current_task()) ? -EINTR : 0;
}

int bit_wait_action_timeout(wait_bit_key* key, u32 mode)
{
    u32 now = zuv_jiffies;
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    // The unsigned difference holds across a wrap of the clock: a deadline of 5 seen at 0xfffffffb
    // leaves 10 ticks. The test above keeps a passed deadline from becoming a huge or negative
    // sleep.
    zuv_task_sleep_timeout(static_cast<s32>(key->timeout - now));
    return zuv_signal_pending_state(mode, zuv_current_task()) ? -EINTR : 0;
}

int bit_wait_action_io_timeout(wait_bit_key* key, u32 mode)
{
    u32 now = zuv_jiffies;
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    // Same deadline rule as the plain variant, with the sleep made through the I/O call. If the
    // time runs out here, the next round returns -EAGAIN, provided the bit is still set.
    zuv_io_sleep_timeout(static_cast<s32>(key->timeout - now));
    return zuv_signal_pending_state(mode, zuv_current_task()) ? -EINTR : 0;
}

}  // namespace vmod
