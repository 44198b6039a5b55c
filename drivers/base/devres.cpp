// Managed device resources. Every walk and change of a device's list runs
// inside the interrupt-off section; release operations run outside it, so
// they may sleep and may add or release records of other devices.
#include <vantu/devres.h>

#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// What records and group markers share: self-linked while on no list.
struct devres_node {
    list_head entry;
    devres_release_fn release;
    const char* name;
    u32 size;
};

// The header of a record; the payload follows it.
struct devres_record_header {
    devres_node node;
    // Pads the i386 header from 20 to 24 bytes, a multiple of 8, so the payload behind it keeps
    // whatever 8-byte alignment the block itself has.
    u32 reserved;
};
#if defined(__i386__)
VMOD_CHECK_SIZE(devres_node, 20);
VMOD_CHECK_SIZE(devres_record_header, 24);
#endif

// One allocation carries both markers, and the group's state is read from how they are linked: a
// self-linked close marker means the group is still open. The object is freed through its open
// marker, so the close marker must be off the device's list by then.
struct devres_group {
    devres_node open;   // on the list from the opening
    devres_node close;  // on the list from the closing
    void* id;
    s32 color;  // while a range is released: how much of the group lies inside
};

constexpr usize header_size = sizeof(devres_record_header);

// Guards no storage of its own: the interrupt-off section.
spinlock devres_lock;

// Steps back from a payload to its header. Only a pointer made by payload_of is valid here; null
// and ZERO_SIZE_PTR have no header in front of them and must be filtered out before the call.
devres_record_header* header_of(const void* payload)
{
    return reinterpret_cast<devres_record_header*>(const_cast<u8*>(static_cast<const u8*>(payload)) - header_size);
}

void* payload_of(devres_record_header* hdr) { return reinterpret_cast<u8*>(hdr) + header_size; }

// The node is the header's first member, so a pointer to one is a pointer to the other. A group
// marker has only the node part, so check node.release before touching anything behind it.
devres_record_header* record_of(list_head* link)
{
    return reinterpret_cast<devres_record_header*>(container_of(link, &devres_node::entry));
}

// Markers do nothing when released; they are told apart by these.
void group_open_release(zuv_device*, void*) {}
void group_close_release(zuv_device*, void*) {}

// The group whose marker node is, or null for an ordinary record.
devres_group* group_of(devres_node* node)
{
    if (node->release == group_open_release)
        return container_of(node, &devres_group::open);
    if (node->release == group_close_release)
        return container_of(node, &devres_group::close);
    return nullptr;
}

bool group_is_open(const devres_group* grp) { return list_unlinked(&grp->close.entry); }

// A record on no list, header set, payload cleared only when flags ask.
void* record_alloc(devres_release_fn release, usize size, alloc_flags flags, const char* name)
{
    // Without this test the sum below could wrap: with a 32-bit usize and a 24-byte header, a size
    // of 0xFFFFFFF0 would ask for just 8 bytes.
    if (size > static_cast<usize>(-1) - header_size)
        return nullptr;
    auto* hdr = static_cast<devres_record_header*>(kmalloc_for_caller(size + header_size, flags));
    if (!hdr)
        return nullptr;
    // Clears the header only. The payload holds what the allocator left there unless flags carry
    // ALLOC_ZERO, which devres_record adds and devm_memory_alloc leaves to its caller.
    memset(hdr, 0, header_size);
    list_init(&hdr->node.entry);
    hdr->node.release = release;
    hdr->node.name = name;
    hdr->node.size = static_cast<u32>(size);
    return payload_of(hdr);
}

// Inside the section: the newest matching record.
devres_record_header* find_locked(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data)
{
    // Additions go to the tail, so walking backwards lets the latest of several equal records win.
    // The release function acts as the record's type: comparing it first keeps group markers out
    // and means match sees only payloads of the kind it expects. match runs with interrupts off
    // and must not sleep.
    for (list_head* link = dev->devres_head.prev; link != &dev->devres_head; link = link->prev) {
        devres_record_header* hdr = record_of(link);
        if (hdr->node.release != release)
            continue;
        if (match && !match(dev, payload_of(hdr), match_data))
            continue;
        return hdr;
    }
    return nullptr;
}

// Inside the section: the newest group opened under id, or with a null id
// the newest group still open.
devres_group* find_group_locked(zuv_device* dev, void* id)
{
    for (list_head* link = dev->devres_head.prev; link != &dev->devres_head; link = link->prev) {
        auto* node = container_of(link, &devres_node::entry);
        if (node->release != group_open_release)
            continue;
        devres_group* grp = container_of(node, &devres_group::open);
        // With an id a closed group matches too, which is how devres_group_close notices a second
        // closing. With a null id closed groups are passed over, so nested groups are found
        // innermost first.
        if (id ? grp->id == id : group_is_open(grp))
            return grp;
    }
    return nullptr;
}

// Inside the section: moves the ordinary records of [first, end) to todo in
// order, together with the groups that lie wholly inside the range, and
// returns the number of ordinary records. end stays on the list.
int take_range_locked(list_head* first, list_head* end, list_head* todo)
{
    // What is left of the range after the first pass starts after this.
    list_head* before = first->prev;
    int records = 0;
    bool markers = false;
    for (list_head *link = first, *next; link != end; link = next) {
        next = link->next;
        devres_group* grp = group_of(container_of(link, &devres_node::entry));
        if (grp) {
            // A group that lay only partly inside an earlier range kept its count of 1, so each
            // count has to start again from zero.
            grp->color = 0;
            markers = true;
        } else {
            list_unlink(link);
            // Adding at the tail keeps the list's order, which release_taken then reads backwards.
            list_add_tail(link, todo);
            records++;
        }
    }
    if (!markers)
        return records;

    // Only markers are left. An open group counts 2 for its open marker
    // alone; a closed one 1 for each of its markers inside.
    for (list_head *link = before->next, *next; link != end; link = next) {
        // Read ahead because this marker may be unlinked below. The group's other marker, if it
        // goes too, is the open one and lies behind, so next stays on the list.
        next = link->next;
        devres_group* grp = group_of(container_of(link, &devres_node::entry));
        BUG_ON(!grp || list_unlinked(&grp->open.entry));
        // Take open A, r1, open B, r2, close A, close B and a range from open A to close A. A is
        // counted at both markers and reaches 2; B is counted at its opening only and stops at 1.
        // A leaves the list, while B stays with both markers, now around nothing.
        grp->color++;
        if (group_is_open(grp))
            grp->color++;
        BUG_ON(grp->color < 1 || grp->color > 2);
        if (grp->color == 2) {
            list_unlink(&grp->open.entry);
            list_add_tail(&grp->open.entry, todo);
            // The group is queued by its open marker alone. Its close marker must leave the
            // device's list here, or the list would point into memory that release_taken frees.
            list_del_init(&grp->close.entry);
        }
    }
    return records;
}

// Outside the section: newest first, each record released and freed; a
// group goes with its open marker.
void release_taken(zuv_device* dev, list_head* todo)
{
    // The entries are already off the device's list, so no section is needed. Groups were queued
    // behind the records, so reading from the tail frees the groups first and then releases the
    // records from newest to oldest.
    while (!list_empty(todo)) {
        list_head* link = todo->prev;
        list_del_init(link);
        auto* node = container_of(link, &devres_node::entry);
        if (node->release == group_open_release) {
            kfree(container_of(node, &devres_group::open));
            continue;
        }
        devres_record_header* hdr = record_of(link);
        hdr->node.release(dev, payload_of(hdr));
        kfree(hdr);
    }
}

int match_payload(zuv_device*, void* payload, void* data) { return payload == data; }

// Managed memory: the record is the memory, so releasing it is freeing it.
void devm_kzalloc_release(zuv_device*, void*) {}

// The pages lie outside the record, so it keeps the order along with the address:
// pages_free_by_addr needs both.
struct pages_payload {
    void* addr;
    u32 order;
};

void devm_pages_release(zuv_device*, void* payload)
{
    auto* p = static_cast<pages_payload*>(payload);
    pages_free_by_addr(p->addr, p->order);
}

int match_pages(zuv_device*, void* payload, void* data) { return static_cast<pages_payload*>(payload)->addr == data; }

void devm_percpu_release(zuv_device*, void* payload) { percpu_free(*static_cast<void**>(payload)); }

int match_percpu(zuv_device*, void* payload, void* data) { return *static_cast<void**>(payload) == data; }

struct action_payload {
    void* data;
    devm_action_fn fn;
};

void devm_action_release(zuv_device*, void* payload)
{
    auto* action = static_cast<action_payload*>(payload);
    action->fn(action->data);
}

// Function and data must both agree, so an action registered for several objects can be removed
// for one of them.
int match_action(zuv_device*, void* payload, void* data)
{
    auto* action = static_cast<action_payload*>(payload);
    auto* wanted = static_cast<action_payload*>(data);
    return action->fn == wanted->fn && action->data == wanted->data;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

void* devres_record(devres_release_fn release, usize size, alloc_flags flags, int node, const char* name)
{
    (void)node;
    return record_alloc(release, size, flags | ALLOC_ZERO, name);
}

// Frees the record without calling its release operation. It is meant for a record that was never
// added or has been removed; freeing a linked one would leave the list pointing at freed memory,
// hence the BUG_ON.
void devres_free_record(void* payload)
{
    if (!payload)
        return;
    devres_record_header* hdr = header_of(payload);
    BUG_ON(!list_unlinked(&hdr->node.entry));
    kfree(hdr);
}

void devres_add_record(zuv_device* dev, void* payload)
{
    devres_record_header* hdr = header_of(payload);
    irq_lock_guard section(&devres_lock);
    // Linking a record that is already on a list would tangle the two lists, so a second addition
    // stops here.
    BUG_ON(!list_unlinked(&hdr->node.entry));
    list_add_tail(&hdr->node.entry, &dev->devres_head);
}

// The record stays on the list, and the section ends with the return. The payload is valid only as
// long as nobody removes the record, which the caller has to ensure.
void* devres_find_record(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data)
{
    irq_lock_guard section(&devres_lock);
    devres_record_header* hdr = find_locked(dev, release, match, match_data);
    return hdr ? payload_of(hdr) : nullptr;
}

// From here on the record belongs to the caller, who must free it with devres_free_record or add
// it again; devres_release_all no longer reaches it.
void* devres_remove_record(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data)
{
    irq_lock_guard section(&devres_lock);
    devres_record_header* hdr = find_locked(dev, release, match, match_data);
    if (!hdr)
        return nullptr;
    list_del_init(&hdr->node.entry);
    return payload_of(hdr);
}

// Frees the record without calling release. This suits memory that is the record itself, as in
// devm_memory_free, and actions to be cancelled, as in devm_action_remove.
int devres_destroy_record(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data)
{
    void* payload = devres_remove_record(dev, release, match, match_data);
    if (!payload)
        return -ENOENT;
    devres_free_record(payload);
    return 0;
}

int devres_release_record(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data)
{
    void* payload = devres_remove_record(dev, release, match, match_data);
    if (!payload)
        return -ENOENT;
    // Runs after the removal and outside the section, so it may sleep, and no concurrent release
    // of the device can find the record and release it twice.
    release(dev, payload);
    devres_free_record(payload);
    return 0;
}

// Takes over new_payload either way: it is added, or freed when a match exists, so the caller must
// go on with the returned pointer. Search and addition share one section, so two callers cannot
// both add. The losing record is freed without its release operation and must not yet hold
// anything that needs one.
void* devres_get_record(zuv_device* dev, void* new_payload, devres_match_fn match, void* match_data)
{
    devres_record_header* fresh = header_of(new_payload);
    devres_record_header* existing;
    {
        irq_lock_guard section(&devres_lock);
        existing = find_locked(dev, fresh->node.release, match, match_data);
        if (!existing) {
            BUG_ON(!list_unlinked(&fresh->node.entry));
            list_add_tail(&fresh->node.entry, &dev->devres_head);
            return new_payload;
        }
    }
    devres_free_record(new_payload);
    return payload_of(existing);
}

void devres_for_each(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data,
                     devres_visit_fn fn, void* data)
{
    if (!fn)
        return;
    irq_lock_guard section(&devres_lock);
    for (list_head *link = dev->devres_head.prev, *prev; link != &dev->devres_head; link = prev) {
        // Read before fn runs, so the walk does not touch the visited record afterwards. fn itself
        // runs inside the section and must not sleep.
        prev = link->prev;
        devres_record_header* hdr = record_of(link);
        if (hdr->node.release != release)
            continue;
        if (match && !match(dev, payload_of(hdr), match_data))
            continue;
        fn(dev, payload_of(hdr), data);
    }
}

int devres_release_all(zuv_device* dev)
{
    // A null next means the list head was never set up, so there is no list to walk.
    if (WARN_ON(!dev->devres_head.next))
        return -ENODEV;
    list_head todo;
    list_init(&todo);
    int records;
    {
        irq_lock_guard section(&devres_lock);
        // From the first entry to the head is the whole list, so every group lies inside and goes
        // as well. Records that a release operation adds for this device land on the emptied list
        // and are neither released nor counted by this call.
        records = take_range_locked(dev->devres_head.next, &dev->devres_head, &todo);
    }
    release_taken(dev, &todo);
    return records;
}

// ---------------------------------------------------------------------------
// Groups.

void* devres_group_open(zuv_device* dev, void* id, alloc_flags flags)
{
    auto* grp = static_cast<devres_group*>(kmalloc(sizeof(devres_group), flags));
    if (!grp)
        return nullptr;
    list_init(&grp->open.entry);
    grp->open.release = group_open_release;
    grp->open.name = "grp<";
    grp->open.size = 0;
    // The self-linked close marker is what makes the group count as open. It must be in place
    // before the open marker is linked and other callers can find the group.
    list_init(&grp->close.entry);
    grp->close.release = group_close_release;
    grp->close.name = "grp>";
    grp->close.size = 0;
    // Without an id the group's own address serves as one, and it is returned so that the caller
    // can name the group later.
    grp->id = id ? id : grp;
    grp->color = 0;

    irq_lock_guard section(&devres_lock);
    list_add_tail(&grp->open.entry, &dev->devres_head);
    return grp->id;
}

void devres_group_close(zuv_device* dev, void* id)
{
    devres_group* grp;
    bool was_open = false;
    {
        irq_lock_guard section(&devres_lock);
        grp = find_group_locked(dev, id);
        if (grp) {
            was_open = group_is_open(grp);
            // At the tail the marker encloses everything added since the opening, nested groups
            // included.
            if (was_open)
                list_add_tail(&grp->close.entry, &dev->devres_head);
        }
    }
    // The reports wait until the section has ended. By then another caller may have freed the
    // group, so grp is only compared with null and not followed.
    if (WARN_ON(!grp))
        return;
    // Closed twice: the owner no longer knows what its group holds.
    BUG_ON(!was_open);
}

// Drops the grouping only. The records between the markers stay managed and go with an enclosing
// group or with devres_release_all.
void devres_group_remove(zuv_device* dev, void* id)
{
    devres_group* grp;
    {
        irq_lock_guard section(&devres_lock);
        grp = find_group_locked(dev, id);
        if (grp) {
            list_del_init(&grp->open.entry);
            if (!group_is_open(grp))
                list_del_init(&grp->close.entry);
        }
    }
    if (!WARN_ON(!grp))
        kfree(grp);
}

int devres_group_release(zuv_device* dev, void* id)
{
    list_head todo;
    list_init(&todo);
    int records = 0;
    bool found;
    bool list_empty_now;
    {
        irq_lock_guard section(&devres_lock);
        devres_group* grp = find_group_locked(dev, id);
        found = grp != nullptr;
        // Sampled before the range is taken off, since the list's state afterwards would not tell
        // whether there was something to release.
        list_empty_now = list_empty(&dev->devres_head);
        if (grp) {
            // An open group reaches to the end of the list. A closed one ends just behind its
            // close marker, so that the marker lies inside the range and the group counts 2 and is
            // freed too.
            list_head* end = group_is_open(grp) ? &dev->devres_head : grp->close.entry.next;
            records = take_range_locked(&grp->open.entry, end, &todo);
        }
    }
    // An unknown id is worth a warning only where there was something to
    // release.
    WARN_ON(!found && !list_empty_now);
    release_taken(dev, &todo);
    return records;
}

// ---------------------------------------------------------------------------
// Managed allocators.

void* devm_memory_alloc(zuv_device* dev, usize size, alloc_flags flags)
{
    // No record is made for an empty request. ZERO_SIZE_PTR is not null, so the caller sees
    // success, and devm_memory_free and devm_memory_resize recognise it.
    if (size == 0)
        return ZERO_SIZE_PTR;
    void* p = record_alloc(devm_kzalloc_release, size, flags, "devm_kzalloc_release");
    if (p)
        devres_add_record(dev, p);
    return p;
}

void devm_memory_free(zuv_device* dev, const void* p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    // Destroying is enough, as freeing the record frees the memory. A pointer this device does not
    // manage yields -ENOENT, so it causes a warning and nothing is freed.
    WARN_ON(devres_destroy_record(dev, devm_kzalloc_release, match_payload, const_cast<void*>(p)));
}

void* devm_memory_resize(zuv_device* dev, void* p, usize new_size, alloc_flags flags)
{
    if (new_size == 0) {
        devm_memory_free(dev, p);
        return ZERO_SIZE_PTR;
    }
    if (ZERO_OR_NULL_PTR(p))
        return devm_memory_alloc(dev, new_size, flags);
    if (new_size > static_cast<usize>(-1) - header_size)
        return nullptr;
    usize total = new_size + header_size;

    devres_record_header* old_hdr = header_of(p);
    usize usable = kmalloc_usable_size(old_hdr);
    if (usable == 0) {
        WARN(true, "Pointer doesn't point to dynamically allocated memory.");
        return nullptr;
    }
    // The usable size covers the header too, so it is compared with the total. With 64 usable
    // bytes and a 24-byte header, any new size up to 40 keeps the block and its address.
    if (usable >= total)
        return p;

    // Allocated ahead of the section, because an allocation may sleep. If it fails, the old memory
    // stays valid and managed.
    void* q = record_alloc(devm_kzalloc_release, new_size, flags, "devm_krealloc_release");
    if (!q)
        return nullptr;
    devres_record_header* new_hdr = header_of(q);

    bool managed;
    {
        irq_lock_guard section(&devres_lock);
        devres_record_header* found = find_locked(dev, devm_kzalloc_release, match_payload, p);
        managed = found != nullptr;
        if (found) {
            // The new record takes the old one's place, so the release
            // order stays that of the first allocation.
            list_head* at = &found->node.entry;
            list_link_between(&new_hdr->node.entry, at->prev, at->next);
            // The neighbours already point at the new entry, so the old one is only reset;
            // unlinking it would rewire them around the new record.
            list_init(at);
        }
    }
    if (!managed) {
        // The new record was never linked, so it can be freed directly; p is left as it was.
        kfree(new_hdr);
        WARN(true, "Memory chunk not managed or managed by a different device.");
        return nullptr;
    }
    // With 64 usable bytes and a 24-byte header this copies 40. It always fits, because the block
    // is replaced only when usable is below new_size plus the header.
    memcpy(q, p, usable - header_size);
    kfree(old_hdr);
    return q;
}

void* devm_memdup(zuv_device* dev, const void* src, usize len, alloc_flags flags)
{
    void* p = devm_memory_alloc(dev, len, flags);
    // A zero len yields ZERO_SIZE_PTR, which is not null but must not be written through, so len
    // is tested as well.
    if (p && len)
        memcpy(p, src, len);
    return p;
}

char* devm_strdup(zuv_device* dev, const char* s, alloc_flags flags)
{
    if (!s)
        return nullptr;
    return static_cast<char*>(devm_memdup(dev, s, strlen(s) + 1, flags));
}

const char* devm_strdup_const(zuv_device* dev, const char* s, alloc_flags flags) { return devm_strdup(dev, s, flags); }

char* devm_vasprintf(zuv_device* dev, alloc_flags flags, const char* fmt, va_list args)
{
    va_list measure;
    // The measuring call uses up its argument list, so it gets a copy and args stays unread for
    // the real formatting. For "%s-%d" with "ab" and 7 it returns 4, and 5 bytes are allocated to
    // hold the terminator.
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    usize size = static_cast<usize>(length) + 1;
    auto* text = static_cast<char*>(devm_memory_alloc(dev, size, flags));
    if (!text)
        return nullptr;
    vsnprintf(text, size, fmt, args);
    return text;
}

char* devm_asprintf(zuv_device* dev, alloc_flags flags, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* text = devm_vasprintf(dev, flags, fmt, args);
    va_end(args);
    return text;
}

void* devm_pages_alloc(zuv_device* dev, alloc_flags flags, u32 order)
{
    void* addr = alloc_pages_addr(flags, order);
    if (!addr)
        return nullptr;
    auto* rec = static_cast<pages_payload*>(
        devres_record(devm_pages_release, sizeof(pages_payload), ALLOC_KERNEL, 0, "devm_pages_release"));
    // The pages are not managed yet, so nothing else would give them back if the record cannot be
    // made.
    if (!rec) {
        pages_free_by_addr(addr, order);
        return nullptr;
    }
    // Filled in before the record is added, since from then on a release may read it.
    rec->addr = addr;
    rec->order = order;
    devres_add_record(dev, rec);
    return addr;
}

void devm_pages_free(zuv_device* dev, void* addr)
{
    WARN_ON(devres_release_record(dev, devm_pages_release, match_pages, addr));
}

void* devm_percpu_alloc(zuv_device* dev, usize size, usize align)
{
    void* p = percpu_zalloc(size, align);
    if (!p)
        return nullptr;
    // The payload is a single pointer to the per-CPU memory, which is why the release and match
    // functions read it through a void**.
    auto* rec = static_cast<void**>(
        devres_record(devm_percpu_release, sizeof(void*), ALLOC_KERNEL, 0, "devm_percpu_release"));
    if (!rec) {
        percpu_free(p);
        return nullptr;
    }
    *rec = p;
    devres_add_record(dev, rec);
    return p;
}

void devm_percpu_free(zuv_device* dev, void* p)
{
    WARN_ON(devres_release_record(dev, devm_percpu_release, match_percpu, p));
}

// When this fails fn has not been run, so the caller must undo its own work. Only the data pointer
// is stored; what it points to must stay valid until the action runs or is removed.
int devm_action_add(zuv_device* dev, devm_action_fn fn, void* data)
{
    auto* action = static_cast<action_payload*>(
        devres_record(devm_action_release, sizeof(action_payload), ALLOC_KERNEL, 0, "devm_action_release"));
    if (!action)
        return -ENOMEM;
    action->data = data;
    action->fn = fn;
    devres_add_record(dev, action);
    return 0;
}

// Cancels the action without running it. If the same pair was added twice, one call takes away
// only the newer one.
void devm_action_remove(zuv_device* dev, devm_action_fn fn, void* data)
{
    action_payload wanted = {data, fn};
    WARN_ON(devres_destroy_record(dev, devm_action_release, match_action, &wanted));
}

// Runs the action now. Its record leaves the list first, so the device's release does not run it
// again.
void devm_action_release_now(zuv_device* dev, devm_action_fn fn, void* data)
{
    action_payload wanted = {data, fn};
    WARN_ON(devres_release_record(dev, devm_action_release, match_action, &wanted));
}

}  // namespace vmod
