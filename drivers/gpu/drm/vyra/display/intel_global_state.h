// Global state objects: display state that belongs to no single CRTC,
// plane or connector (the CD clock, the DBUF slices, the memory bandwidth).
// Each object has a reference-counted current state that a commit
// duplicates, changes and swaps in like a CRTC state.
//
// There is no lock of their own. Reading an object's state in a commit
// needs at least one CRTC modeset lock held by the commit; changing it needs
// every CRTC lock (intel_global_state_lock_all_pipes) or every CRTC pulled
// into the commit (intel_global_state_serialize_all_pipes), so that two
// commits changing the same object are serialised by the locks or by the
// CRTC commit order.
#pragma once

#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct display_atomic_state;
struct intel_global_object;
struct intel_global_state_head;
struct vyra_device;

struct intel_global_object_funcs {
    // A copy of the object's current state, or null without memory.
    intel_global_state_head* (*atomic_duplicate_state)(intel_global_object* obj);
    void (*atomic_destroy_state)(intel_global_object* obj, intel_global_state_head* state);
};

struct intel_global_object {
    list_head head;                  // in the device's list, registration order
    intel_global_state_head* state;  // the current state, with one reference
    const intel_global_object_funcs* funcs;
};

// The head every concrete global state starts with.
struct intel_global_state_head {
    intel_global_object* obj;
    display_atomic_state* state;  // the commit holding it; null once current
    kref ref;                     // the last put destroys it through obj
    bool changed;                 // set by the write lock or the serialisation
};

// One object taken into a commit.
struct intel_global_state_item {
    intel_global_object* ptr;
    intel_global_state_head* state;      // the commit's: the new one, after a swap the old one
    intel_global_state_head* old_state;  // with a reference
    intel_global_state_head* new_state;  // with the reference of its creation
};

// The state becomes the object's current one with one reference; the
// object goes at the end of the device's list.
void intel_global_obj_register(vyra_device* dev, intel_global_object* obj, intel_global_state_head* state,
                               const intel_global_object_funcs* funcs);
// Unlinks every object and drops its state's reference, warning for a state
// that someone else still holds.
void intel_global_objects_release(vyra_device* dev);

// The commit's state of the object, duplicated on first use; an error
// pointer (-ENOMEM) when it cannot be added.
intel_global_state_head* intel_global_state_get_for_commit(display_atomic_state* state, intel_global_object* obj);
// Null when the object is not in the commit.
intel_global_state_head* intel_global_state_old_in_commit(const display_atomic_state* state,
                                                          const intel_global_object* obj);
intel_global_state_head* intel_global_state_new_in_commit(const display_atomic_state* state,
                                                          const intel_global_object* obj);

// Takes every CRTC lock with the commit's context and marks the state
// changed; the first lock error (-EDEADLK to back off) is returned.
[[nodiscard]] int intel_global_state_lock_all_pipes(intel_global_state_head* state);
// Adds every CRTC's state to the commit and marks the state changed; the
// first error is returned.
[[nodiscard]] int intel_global_state_serialize_all_pipes(intel_global_state_head* state);

// After a successful check: the changed states become current.
void intel_global_states_swap(display_atomic_state* state);
// Drops the commit's references on every item and empties the list.
void intel_global_states_clear(display_atomic_state* state);

intel_global_state_head* intel_global_state_get(intel_global_state_head* state);
void intel_global_state_put(intel_global_state_head* state);

}  // namespace vmod
