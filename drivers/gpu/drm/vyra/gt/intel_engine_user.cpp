// The user-visible engine list: engines sorted by user class and instance,
// renamed, entered into the device's search tree and given their legacy
// index, and the device's scheduler capabilities summarised from them.
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/kobject.h>
#include <vantu/llist.h>
#include <vantu/rbtree.h>
#include <vantu/slab.h>
#include <vantu/sort.h>
#include <vantu/sprintf.h>

namespace vmod {

namespace {

// User class by hardware class (render, video decode, video enhancement,
// copy).
constexpr u8 user_class_of[] = {VYRA_ENGINE_CLASS_RENDER, VYRA_ENGINE_CLASS_VIDEO, VYRA_ENGINE_CLASS_VIDEO_ENHANCE,
                                VYRA_ENGINE_CLASS_COPY};
// The legacy execbuffer engine map by hardware class: the first index and
// how many there are.
struct legacy_slot {
    // First execbuffer index of the class. From the table below, render takes 0, copy 1, video
    // decode 2 to 9 and video enhancement 10 to 13, so the ranges do not overlap.
    u8 base;
    u8 count;
};
constexpr legacy_slot legacy_map[] = {{0, 1}, {2, 8}, {10, 4}, {1, 1}};

// Engine flags and the scheduler capability each gives.
struct cap_map {
    u32 flag;
    u32 cap;
};
constexpr cap_map engine_caps[] = {
    {VYRA_ENGINE_HAS_PREEMPTION, VYRA_SCHEDULER_CAP_PREEMPTION},
    {VYRA_ENGINE_HAS_SEMAPHORES, VYRA_SCHEDULER_CAP_SEMAPHORES},
    {VYRA_ENGINE_SUPPORTS_STATS, VYRA_SCHEDULER_CAP_ENGINE_BUSY_STATS},
};

gt_engine* engine_of_sort(const list_head* l) { return container_of(const_cast<list_head*>(l), &gt_engine::uabi_sort); }
gt_engine* engine_of_node(rb_tree_node* n) { return rb_entry(n, &gt_engine::uabi_node); }

// Orders by user class, not hardware class: copy is entry 3 of user_class_of but user class 1, so
// it sorts ahead of video decode, which is entry 1 but user class 2. Engines of equal class and
// instance compare as 0.
int engine_cmp(void*, const list_head* a, const list_head* b)
{
    const gt_engine* x = engine_of_sort(a);
    const gt_engine* y = engine_of_sort(b);
    u8 cx = user_class_of[x->engine_class], cy = user_class_of[y->engine_class];
    if (cx != cy)
        return cx < cy ? -1 : 1;
    return x->instance < y->instance ? -1 : x->instance > y->instance ? 1 : 0;
}

// Either permanent flag is enough. Other bits in reset.flags are ignored, so an engine reset in
// progress does not hide the engine.
bool gt_wedged_for_good(const vyra_gt* gt)
{
    constexpr unsigned long permanent = 1ul << GT_WEDGED_ON_INIT | 1ul << GT_WEDGED_ON_FINI;
    return gt->reset.flags & permanent;
}

rb_tree_node* tree_first(rb_tree_root* root)
{
    rb_tree_node* n = root->node;
    while (n && n->left)
        n = n->left;
    return n;
}

rb_tree_node* tree_next(rb_tree_node* n)
{
    // The in-order successor is the leftmost node of the right subtree when there is one.
    if (n->right) {
        n = n->right;
        while (n->left)
            n = n->left;
        return n;
    }
    rb_tree_node* p;
    // Otherwise climb while n is a right child. The first parent reached from its left side comes
    // next; a null parent means n was the last node.
    while ((p = rb_parent(n)) && n == p->right)
        n = p;
    return p;
}

// The null test comes before the conversion to an engine, so an empty tree runs the body zero
// times and leaves the variable unassigned. The tree must not change during the walk.
#define for_each_uabi_engine(engine__, dev__)                                                    \
    for (rb_tree_node* n__ = tree_first(&(dev__)->uabi_engines); n__ && ((engine__) = engine_of_node(n__)); \
         n__ = tree_next(n__))

// An engine's object in the device's object tree.
struct intel_engine_kobj {
    zuv_kobject base;
    gt_engine* engine;
};
#if defined(__i386__)
// With 4-byte pointers the engine pointer leaves 36 bytes for the kobject.
VMOD_CHECK_SIZE(intel_engine_kobj, 40);
#endif

// Runs when the last reference goes and frees the whole wrapper, so every object given this type
// must come from kzalloc, as in engine_kobj_add.
void engine_kobj_release(zuv_kobject* obj) { kfree(container_of(obj, &intel_engine_kobj::base)); }
constexpr kobject_type engine_kobj_type = {engine_kobj_release};

// A zeroed engine object added under parent as name; null when it cannot be
// made or added (a made one is dropped).
zuv_kobject* engine_kobj_add(zuv_kobject* parent, gt_engine* engine, const char* name)
{
    auto* ke = static_cast<intel_engine_kobj*>(kzalloc(sizeof(intel_engine_kobj), ALLOC_KERNEL));
    if (!ke)
        return nullptr;
    // Set up before the add, so that a failed add can be undone by dropping the reference, which
    // frees ke through engine_kobj_release.
    kobject_setup(&ke->base, &engine_kobj_type);
    ke->engine = engine;
    if (kobject_add_named(&ke->base, parent, "%s", name)) {
        kobject_ref_drop(&ke->base);
        return nullptr;
    }
    return &ke->base;
}

void set_scheduler_caps(vyra_device* dev)
{
    // A capability survives only if some engine gives it and no engine lacks it: with semaphores
    // on one engine and not on another, the bit lands in both masks and is cleared. Without user
    // engines both masks stay 0.
    u32 enabled = 0, disabled = 0;
    gt_engine* engine;
    for_each_uabi_engine(engine, dev) {
        if (engine->sched_engine && engine->sched_engine->schedule)
            enabled |= VYRA_SCHEDULER_CAP_ENABLED | VYRA_SCHEDULER_CAP_PRIORITY;
        else
            disabled |= VYRA_SCHEDULER_CAP_ENABLED | VYRA_SCHEDULER_CAP_PRIORITY;
        // This bit is never put into disabled, so one engine with GuC submission is enough to
        // report it.
        if (intel_uc_uses_guc_submission(&engine->gt->microcontrollers))
            enabled |= VYRA_SCHEDULER_CAP_STATIC_PRIORITY_MAP;
        for (const cap_map& m : engine_caps) {
            if (engine->flags & m.flag)
                enabled |= m.cap;
            else
                disabled |= m.cap;
        }
    }
    u32 caps = enabled & ~disabled;
    // The other bits mean nothing without a scheduler, so they are all dropped when ENABLED did
    // not survive.
    dev->caps.scheduler = (caps & VYRA_SCHEDULER_CAP_ENABLED) ? caps : 0;
}

}  // namespace

void intel_engine_add_user(gt_engine* engine) { llist_push(&engine->uabi_pending, &engine->device->uabi_pending); }

// Takes the whole pending list at once, sorts it, and walks it in order to name each engine, link
// it into the tree and number it. The capabilities come last because they are read from the
// finished tree.
void intel_engines_register_user(vyra_device* dev)
{
    list_head engines;
    list_init(&engines);
    for (llist_link* pos = llist_take_all(&dev->uabi_pending); pos; pos = pos->next) {
        gt_engine* engine = container_of(pos, &gt_engine::uabi_pending);
        list_add(&engine->uabi_sort, &engines);
    }
    list_merge_sort(nullptr, &engines, engine_cmp);

    // Counted per user class over the engines that are kept, so numbering has no gaps: video
    // engines with hardware instances 0 and 2 become user instances 0 and 1.
    u8 instances[4] = {};
    struct {
        vyra_gt* gt;
        u8 engine_class;
        u8 instance;
    } legacy = {nullptr, 0xff, 0};
    rb_tree_node* prev = nullptr;
    for (list_head* l = engines.next; l != &engines; l = l->next) {
        gt_engine* engine = engine_of_sort(l);
        if (gt_wedged_for_good(engine->gt))
            continue;

        engine->user_class = user_class_of[engine->engine_class];
        engine->user_instance = instances[engine->user_class]++;
        // The old name is copied first because the next print overwrites it, and the debug message
        // needs both.
        char old[sizeof(engine->name)];
        str_printf(old, sizeof(old), "%s", engine->name);
        str_printf(engine->name, sizeof(engine->name), "%s%u", intel_engine_class_name(engine->engine_class),
                   engine->user_instance);
        drm_debug_print(DRM_DBG_CAT_DRIVER, "renamed %s to %s\n", old, engine->name);

        // Sorted order: each engine is the right child of the one before.
        rb_link_node(&engine->uabi_node, prev, prev ? &prev->right : &dev->uabi_engines.node);
        // Rebalancing may rotate nodes, but prev stays the largest key, so its right link is free
        // for the next engine.
        rb_insert_rebalance(&engine->uabi_node, &dev->uabi_engines);
        prev = &engine->uabi_node;

        // The count restarts when the GT or class differs from the engine before. The third video
        // decode engine of a run gets 2 + 2 = 4.
        if (engine->gt != legacy.gt || engine->engine_class != legacy.engine_class)
            legacy = {engine->gt, engine->engine_class, 0};
        engine->legacy_index = legacy_map[engine->engine_class].base + legacy.instance++;
    }
    set_scheduler_caps(dev);
}

void intel_engines_publish_sysfs(vyra_device* dev)
{
    // Without a primary node or its device the parent is null. The tree must already be filled,
    // since the loop below walks it.
    zuv_kobject* card = dev->drm.primary && dev->drm.primary->kdev ? &dev->drm.primary->kdev->kobj : nullptr;
    zuv_kobject* dir = kobject_create_named("engine", card);
    if (!dir)
        return;
    gt_engine* engine;
    for_each_uabi_engine(engine, dev) {
        zuv_kobject* obj = engine_kobj_add(dir, engine, engine->name);
        if (!obj) {
            drm_error_print("Failed to add sysfs engine '%s'\n", engine->name);
            return;
        }
        (void)engine_kobj_add(obj, engine, ".defaults");
    }
}

// Only the root is cleared. The nodes inside the engines keep their old links, so a walk must not
// be continued from one afterwards.
void intel_engines_forget_uabi(vyra_device* dev) { dev->uabi_engines.node = nullptr; }

gt_engine* intel_engine_uabi_first(vyra_device* dev)
{
    rb_tree_node* n = tree_first(&dev->uabi_engines);
    return n ? engine_of_node(n) : nullptr;
}

gt_engine* intel_engine_uabi_next(gt_engine* engine)
{
    rb_tree_node* n = tree_next(&engine->uabi_node);
    return n ? engine_of_node(n) : nullptr;
}

gt_engine* intel_engine_find_uabi(vyra_device* dev, u8 user_class, u8 user_instance)
{
    // Class decides first and instance breaks ties, the same order in which registration linked
    // the nodes. Returns null when the pair does not exist.
    rb_tree_node* n = dev->uabi_engines.node;
    while (n) {
        gt_engine* engine = engine_of_node(n);
        if (user_class < engine->user_class)
            n = n->left;
        else if (user_class > engine->user_class || user_instance > engine->user_instance)
            n = n->right;
        else if (user_instance < engine->user_instance)
            n = n->left;
        else
            return engine;
    }
    return nullptr;
}

u32 intel_engines_with_default_image(vyra_device* dev)
{
    // For example, default images on a render (class 0) and a video (class 2) engine give 1 | 4 =
    // 5.
    u32 classes = 0;
    gt_engine* engine;
    for_each_uabi_engine(engine, dev)
        if (engine->default_image)
            classes |= 1u << engine->user_class;
    return classes;
}

}  // namespace vmod
