// Properties and blobs: creation rules, value checks, blob slots and the
// property and blob requests.
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_property.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

// These are the only flag bits a property may carry. prop_flags_valid refuses anything outside
// this set before it trusts the kind.
constexpr u32 prop_allowed_flags = DRM_MODE_PROP_LEGACY_TYPE | DRM_MODE_PROP_EXTENDED_TYPE |
                                   DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_ATOMIC;

// One kind exactly: a single legacy bit, or one whole extended value.
bool prop_flags_valid(u32 flags)
{
    // The legacy part is one bit per kind, while the extended part is a field whose whole value
    // names the kind. That is why the extended part is compared with full constants below instead
    // of being tested bit by bit.
    u32 legacy = flags & DRM_MODE_PROP_LEGACY_TYPE;
    u32 extended = flags & DRM_MODE_PROP_EXTENDED_TYPE;
    if (flags & ~prop_allowed_flags)
        return false;
    if (extended)
        return !legacy && (extended == DRM_MODE_PROP_OBJECT || extended == DRM_MODE_PROP_SIGNED_RANGE);
    // Clearing the lowest set bit must leave nothing. With two bits set, binary 1010, 1010 & 1001
    // gives 1000 and the flags are refused. The first operand refuses flags that name no kind at
    // all.
    return legacy && (legacy & (legacy - 1)) == 0;
}

// The largest count whose array of u64 still has a byte size that fits in 32 bits: 0x1fffffff * 8
// is 0xfffffff8, and one more would need a 33rd bit.
constexpr u32 prop_max_values = 0x1fffffff;

// Backs both range kinds. Slot 0 is the lower bound and slot 1 the upper, the order
// drm_property_value_check_and_ref reads them in.
drm_kms_property* new_with_values(drm_dev* dev, u32 flags, const char* name, u64 first, u64 second)
{
    drm_kms_property* property = drm_property_new(dev, flags, name, 2);
    if (property) {
        property->values[0] = first;
        property->values[1] = second;
    }
    return property;
}

}  // namespace

// Returns null on every failure, whether the arguments were refused or memory ran out. On success
// the property is linked on the device's property_list and stays there until drm_property_free.
// The value slots start at zero, and the caller fills them.
drm_kms_property* drm_property_new(drm_dev* dev, u32 flags, const char* name, u32 num_values)
{
    if (WARN_ON(!prop_flags_valid(flags)))
        return nullptr;
    // A name that fills the whole buffer has no room for its terminator, so it is refused here
    // instead of being cut short by the bounded copy below.
    if (WARN_ON(strnlen(name, DRM_PROP_NAME_LEN) >= DRM_PROP_NAME_LEN))
        return nullptr;

    // Zeroed memory matters to err_free: values is still null if the count is refused, and kfree
    // accepts null.
    auto* property = static_cast<drm_kms_property*>(kzalloc(sizeof(drm_kms_property), ALLOC_KERNEL));
    if (!property)
        return nullptr;
    property->dev = dev;
    if (num_values) {
        if (num_values > prop_max_values)
            goto err_free;
        property->values = static_cast<u64*>(kzalloc(sizeof(u64) * num_values, ALLOC_KERNEL));
        if (!property->values)
            goto err_free;
    }
    // Registration is the last step that can fail. The property joins property_list only later, so
    // the error path frees memory and has no list entry to undo.
    if (drm_mode_object_new(dev, &property->base, DRM_MODE_OBJECT_PROPERTY))
        goto err_free;

    property->flags = flags;
    property->num_values = num_values;
    list_init(&property->enum_list);
    string_copy_bounded(property->name, name, DRM_PROP_NAME_LEN);
    list_add_tail(&property->head, &dev->mode_config.property_list);
    return property;

err_free:
    kfree(property->values);
    kfree(property);
    return nullptr;
}

drm_kms_property* drm_property_new_range(drm_dev* dev, u32 flags, const char* name, u64 min, u64 max)
{
    return new_with_values(dev, flags | DRM_MODE_PROP_RANGE, name, min, max);
}

// The bounds are stored as raw u64 bits and cast back to s64 when a value is checked. A minimum of
// -1 is held as 0xffffffffffffffff and still compares as -1.
drm_kms_property* drm_property_new_signed_range(drm_dev* dev, u32 flags, const char* name, s64 min, s64 max)
{
    return new_with_values(dev, flags | DRM_MODE_PROP_SIGNED_RANGE, name, static_cast<u64>(min),
                           static_cast<u64>(max));
}

// The single slot holds the object type that a value must have. The value check passes it to the
// object lookup. Callers must set the atomic flag themselves, otherwise they get a warning and
// null.
drm_kms_property* drm_property_new_object(drm_dev* dev, u32 flags, const char* name, u32 type)
{
    if (WARN_ON(!(flags & DRM_MODE_PROP_ATOMIC)))
        return nullptr;
    drm_kms_property* property = drm_property_new(dev, flags | DRM_MODE_PROP_OBJECT, name, 1);
    if (property)
        property->values[0] = type;
    return property;
}

drm_kms_property* drm_property_new_bool(drm_dev* dev, u32 flags, const char* name)
{
    return drm_property_new_range(dev, flags, name, 0, 1);
}

// Creates one slot per list item, then adds the items in order. It is all or nothing: a single
// refused item, such as a duplicate value, frees the property along with the entries already
// added.
drm_kms_property* drm_property_new_enum(drm_dev* dev, u32 flags, const char* name, const drm_prop_enum_item* list,
                                        int count)
{
    // A negative count turns into a huge u32, for example -1 into 0xffffffff, which is above
    // prop_max_values, so creation fails.
    drm_kms_property* property = drm_property_new(dev, flags | DRM_MODE_PROP_ENUM, name, static_cast<u32>(count));
    if (!property)
        return nullptr;
    for (int i = 0; i < count; i++) {
        if (drm_property_add_enum_value(property, static_cast<u64>(static_cast<s64>(list[i].type)), list[i].name)) {
            drm_property_free(dev, property);
            return nullptr;
        }
    }
    return property;
}

// The list's types are bit numbers, not masks. With supported_bits 0x13 there are three slots, and
// from items 0, 1, 2 and 4 the item 2 is skipped. Slots are counted from the mask, so the items
// that are kept must not outnumber its set bits.
drm_kms_property* drm_property_new_bitmask(drm_dev* dev, u32 flags, const char* name,
                                           const drm_prop_enum_item* list, int count, u64 supported_bits)
{
    drm_kms_property* property =
        drm_property_new(dev, flags | DRM_MODE_PROP_BITMASK, name, popcount64(supported_bits));
    if (!property)
        return nullptr;
    for (int i = 0; i < count; i++) {
        // A bit number past 63 is not shifted: the add refuses it.
        bool in_range = list[i].type >= 0 && list[i].type <= 63;
        if (in_range && !(supported_bits & (1ull << list[i].type)))
            continue;
        if (drm_property_add_enum_value(property, static_cast<u64>(static_cast<s64>(list[i].type)), list[i].name)) {
            drm_property_free(dev, property);
            return nullptr;
        }
    }
    return property;
}

// Creates one property per row and stores it in the mode_config member that the row's slot points
// to. It stops at the first failure and leaves the properties of earlier rows in place.
int drm_property_new_table(drm_dev* dev, const drm_standard_prop* rows, usize count)
{
    for (usize i = 0; i < count; i++) {
        const drm_standard_prop& row = rows[i];
        // The kind is split off so the switch can compare it whole. The typed constructors add
        // their own kind bits back to the modifiers.
        u32 kind = row.flags & (DRM_MODE_PROP_LEGACY_TYPE | DRM_MODE_PROP_EXTENDED_TYPE);
        u32 modifiers = row.flags & ~kind;
        drm_kms_property* property;
        switch (kind) {
        case DRM_MODE_PROP_RANGE:
            property = drm_property_new_range(dev, modifiers, row.name, row.min, row.max);
            break;
        case DRM_MODE_PROP_SIGNED_RANGE:
            property = drm_property_new_signed_range(dev, modifiers, row.name, static_cast<s64>(row.min),
                                                     static_cast<s64>(row.max));
            break;
        case DRM_MODE_PROP_ENUM:
            property = drm_property_new_enum(dev, modifiers, row.name, row.items, row.count);
            break;
        case DRM_MODE_PROP_OBJECT:
            property = drm_property_new_object(dev, modifiers, row.name, static_cast<u32>(row.min));
            break;
        default:
            // Other kinds get no value slots, and the row's bounds and items are not read. A row
            // that mixes legacy and extended kinds also lands here, and drm_property_new refuses
            // it.
            property = drm_property_new(dev, row.flags, row.name, 0);
            break;
        }
        // The constructors return only null, so refused flags or a bad name are reported as
        // -ENOMEM too.
        if (!property)
            return -ENOMEM;
        dev->mode_config.*row.slot = property;
    }
    return 0;
}

// Keeps enum_list and the values array in step: the entry at list position n has its value in slot
// n. All checks come before the allocation, so a failed add leaves the property unchanged.
int drm_property_add_enum_value(drm_kms_property* property, u64 value, const char* name)
{
    if (WARN_ON(strnlen(name, DRM_PROP_NAME_LEN) >= DRM_PROP_NAME_LEN))
        return -EINVAL;
    if (WARN_ON(!drm_property_type_is(property, DRM_MODE_PROP_ENUM) &&
                !drm_property_type_is(property, DRM_MODE_PROP_BITMASK)))
        return -EINVAL;
    // For a bitmask the value is a shift count in drm_property_value_check_and_ref, and shifting a
    // 64-bit number by 64 or more is undefined.
    if (WARN_ON(drm_property_type_is(property, DRM_MODE_PROP_BITMASK) && value > 63))
        return -EINVAL;

    // One walk does two jobs: it finds duplicates and counts the entries, which gives the next
    // free slot.
    u32 index = 0;
    for (list_head* pos = property->enum_list.next; pos != &property->enum_list; pos = pos->next) {
        if (WARN_ON(list_entry(pos, &drm_kms_property_enum::head)->value == value))
            return -EINVAL;
        index++;
    }
    // With three slots, a fourth add arrives here with index 3 and is refused before it could
    // write past the array.
    if (WARN_ON(index >= property->num_values))
        return -EINVAL;

    auto* entry = static_cast<drm_kms_property_enum*>(kzalloc(sizeof(drm_kms_property_enum), ALLOC_KERNEL));
    if (!entry)
        return -ENOMEM;
    string_copy_bounded(entry->name, name, DRM_PROP_NAME_LEN);
    entry->value = value;
    property->values[index] = value;
    list_add_tail(&entry->head, &property->enum_list);
    return 0;
}

// The property must be fully set up, since it is unlinked from the device's list. The walk has to
// be the safe variant because each entry is freed as it is passed.
void drm_property_free(drm_dev* dev, drm_kms_property* property)
{
    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, &property->enum_list)
    {
        list_del(pos);
        kfree(list_entry(pos, &drm_kms_property_enum::head));
    }
    kfree(property->values);
    drm_mode_object_retire(dev, &property->base);
    list_del(&property->head);
    kfree(property);
}

// Says whether value may be set on the property. For blob and object kinds a true result can also
// hand back a counted reference in ref, which the caller gives up through
// drm_property_value_unref. In all other cases ref is null, including the value 0, which means no
// object.
bool drm_property_value_check_and_ref(drm_kms_property* property, u64 value, drm_kms_object** ref)
{
    *ref = nullptr;
    if (property->flags & DRM_MODE_PROP_IMMUTABLE)
        return false;

    // Both bounds are inclusive and the comparison is unsigned, so the bits of -1 count as the
    // largest u64 here. The signed kind casts first for that reason.
    if (drm_property_type_is(property, DRM_MODE_PROP_RANGE))
        return value >= property->values[0] && value <= property->values[1];
    if (drm_property_type_is(property, DRM_MODE_PROP_SIGNED_RANGE)) {
        auto v = static_cast<s64>(value);
        return v >= static_cast<s64>(property->values[0]) && v <= static_cast<s64>(property->values[1]);
    }
    if (drm_property_type_is(property, DRM_MODE_PROP_BITMASK)) {
        // The slots hold bit numbers, so the mask is rebuilt from them. Slots 0, 1 and 4 give
        // 0x13: the value 0x11 passes, 0x4 fails, and 0 passes because it sets no foreign bit.
        u64 valid = 0;
        for (u32 i = 0; i < property->num_values; i++)
            valid |= 1ull << property->values[i];
        return (value & ~valid) == 0;
    }
    if (drm_property_type_is(property, DRM_MODE_PROP_BLOB)) {
        if (value == 0)
            return true;
        // Ids are 32 bits wide. Without this test 0x100000005 would be cut to 5 and match an
        // unrelated blob.
        if (value > 0xffffffffu)
            return false;
        drm_kms_blob* blob = drm_property_blob_lookup(property->dev, static_cast<u32>(value));
        if (!blob)
            return false;
        *ref = &blob->base;
        return true;
    }
    if (drm_property_type_is(property, DRM_MODE_PROP_OBJECT)) {
        if (value == 0)
            return true;
        if (value > 0xffffffffu)
            return false;
        *ref = drm_mode_object_lookup(property->dev, nullptr, static_cast<u32>(value),
                                      static_cast<u32>(property->values[0]));
        return *ref != nullptr;
    }
    // What remains is matched against the listed values exactly. A property without slots accepts
    // nothing.
    for (u32 i = 0; i < property->num_values; i++)
        if (property->values[i] == value)
            return true;
    return false;
}

// Counterpart of drm_property_value_check_and_ref. It takes the same property and the ref that
// call returned, null included.
void drm_property_value_unref(drm_kms_property* property, drm_kms_object* ref)
{
    if (!ref)
        return;
    if (drm_property_type_is(property, DRM_MODE_PROP_OBJECT) || drm_property_type_is(property, DRM_MODE_PROP_BLOB))
        drm_mode_object_unref(ref);
}

// ---------------------------------------------------------------------------
// Blobs.

static void drm_property_blob_release(drm_kms_object* obj)
{
    // Runs as the release callback given at registration. A blob on a file's list is still
    // referenced by that list, so reaching this point while linked means the counting went wrong,
    // hence the warning.
    drm_kms_blob* blob = container_of(obj, &drm_kms_blob::base);
    drm_dev* dev = blob->dev;
    WARN_ON(!list_unlinked(&blob->head_file));
    {
        // The guard's scope ends before the blob is freed. Callers must not hold blob_lock when
        // they drop what may be the last reference.
        mutex_guard guard(&dev->mode_config.blob_lock);
        list_del(&blob->head_global);
    }
    drm_mode_object_retire(dev, &blob->base);
    kfree_or_vfree(blob);
}

// Adds the length limits to drm_property_blob_alloc. Failures come back as error pointers, never
// null, so callers test with IS_ERR.
drm_kms_blob* drm_property_blob_new(drm_dev* dev, usize length, const void* data)
{
    if (length == 0 || length > DRM_BLOB_MAX_LENGTH)
        return ERR_PTR<drm_kms_blob>(-EINVAL);
    return drm_property_blob_alloc(dev, length, data);
}

// Takes the length as given; the limits are applied in drm_property_blob_new. The caller owns the
// one reference the new blob starts with. With null data the payload stays zeroed.
drm_kms_blob* drm_property_blob_alloc(drm_dev* dev, usize length, const void* data)
{
    auto* blob =
        static_cast<drm_kms_blob*>(kmalloc_or_vmalloc(sizeof(drm_kms_blob) + length, ALLOC_KERNEL | ALLOC_ZERO));
    if (!blob)
        return ERR_PTR<drm_kms_blob>(-ENOMEM);
    // Self-linked heads count as unlinked, so a blob that is never handed to a file passes the
    // check in its release.
    list_init(&blob->head_file);
    list_init(&blob->head_global);
    blob->dev = dev;
    blob->length = static_cast<u32>(length);
    // The payload sits directly behind the header in the same allocation, so one free releases
    // both.
    blob->data = blob + 1;
    if (data)
        memcpy(blob->data, data, length);

    if (drm_mode_object_new_counted(dev, &blob->base, DRM_MODE_OBJECT_BLOB, true, drm_property_blob_release)) {
        // The blob is not on the global list yet, so it is freed directly and not through the
        // release, which would unlink it.
        kfree_or_vfree(blob);
        return ERR_PTR<drm_kms_blob>(-EINVAL);
    }
    mutex_guard guard(&dev->mode_config.blob_lock);
    list_add_tail(&blob->head_global, &dev->mode_config.property_blob_list);
    return blob;
}

drm_kms_blob* drm_property_blob_ref(drm_kms_blob* blob)
{
    drm_mode_object_ref(&blob->base);
    return blob;
}

// Null is accepted, so an empty slot can be passed as it is. An error pointer must not be.
void drm_property_blob_unref(drm_kms_blob* blob)
{
    if (blob)
        drm_mode_object_unref(&blob->base);
}

// Returns null for an unknown id. A blob that is found carries a new reference, which the caller
// must drop with drm_property_blob_unref.
drm_kms_blob* drm_property_blob_lookup(drm_dev* dev, u32 id)
{
    drm_kms_object* obj = drm_mode_object_lookup(dev, nullptr, id, DRM_MODE_OBJECT_BLOB);
    return obj ? container_of(obj, &drm_kms_blob::base) : nullptr;
}

// The slot takes its own reference and the caller keeps the one it has. The result tells whether
// the slot changed.
bool drm_property_blob_swap(drm_kms_blob** slot, drm_kms_blob* blob)
{
    drm_kms_blob* old = *slot;
    // This exit is more than a shortcut. If the slot held the last reference to the same blob, the
    // unref below would free it before the new reference was taken.
    if (old == blob)
        return false;
    drm_property_blob_unref(old);
    if (blob)
        drm_property_blob_ref(blob);
    *slot = blob;
    return true;
}

// Builds a blob, publishes its id as the object's property value if obj is given, then puts it in
// the slot. Zero length or null data clears the slot and stores id 0.
int drm_property_blob_replace_global(drm_dev* dev, drm_kms_blob** slot, usize length, const void* data,
                                     drm_kms_object* obj, drm_kms_property* property)
{
    if (WARN_ON(!slot))
        return -EINVAL;

    drm_kms_blob* blob = nullptr;
    if (length && data) {
        blob = drm_property_blob_new(dev, length, data);
        if (IS_ERR(blob))
            return static_cast<int>(PTR_ERR(blob));
    }
    if (obj) {
        // The store comes before the slot is touched, so on failure only the new blob is dropped
        // and the slot keeps its old one.
        int ret = drm_object_store_property_value(obj, property, blob ? blob->base.id : 0);
        if (ret) {
            drm_property_blob_unref(blob);
            return ret;
        }
    }
    // The new blob's creation reference becomes the slot's.
    drm_property_blob_unref(*slot);
    *slot = blob;
    return 0;
}

// Drops the references held by the file's blob list. Blobs that are still referenced elsewhere,
// for instance from a slot, live on.
void drm_property_blobs_drop_for_file(drm_dev* dev, drm_file_priv* file)
{
    // Each round starts again from the list head, because the lock is released between rounds and
    // a saved next pointer could go stale.
    for (;;) {
        drm_kms_blob* blob;
        {
            mutex_guard guard(&dev->mode_config.blob_lock);
            blob = list_first_entry_or_null(&file->blobs, &drm_kms_blob::head_file);
            if (!blob)
                return;
            // Unlinking under the lock hands the list's reference to this loop alone. Resetting
            // the head also satisfies the release's check that the blob is on no file list.
            list_del_init(&blob->head_file);
        }
        // The release takes blob_lock itself.
        drm_property_blob_unref(blob);
    }
}

// ---------------------------------------------------------------------------
// Requests.

int drm_ioctl_mode_getproperty(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_get_property_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, arg->prop_id, DRM_MODE_OBJECT_PROPERTY);
    if (!obj)
        return -ENOENT;
    drm_kms_property* property = container_of(obj, &drm_kms_property::base);

    memset(arg->name, 0, sizeof(arg->name));
    string_copy_bounded(arg->name, property->name, DRM_PROP_NAME_LEN);
    arg->flags = property->flags;

    void* values = user_ptr_from_u64(arg->values_ptr);
    // Copies no more than the caller has room for, while the full count is reported afterwards. A
    // caller can pass 0 to learn the size, then ask again. The count must be overwritten after the
    // loop, which still uses it as a limit.
    for (u32 i = 0; i < property->num_values && i < arg->count_values; i++)
        if (copy_to_user_element(values, i, &property->values[i], sizeof(u64)))
            return -EFAULT;
    arg->count_values = property->num_values;

    if (drm_property_type_is(property, DRM_MODE_PROP_ENUM) || drm_property_type_is(property, DRM_MODE_PROP_BITMASK)) {
        void* entries = user_ptr_from_u64(arg->enum_blob_ptr);
        u32 n = 0;
        for (list_head* pos = property->enum_list.next; pos != &property->enum_list; pos = pos->next, n++) {
            // The walk goes on without copying so that n ends as the total. With room for 2 of 3
            // entries, two are copied and 3 is reported.
            if (n >= arg->count_enum_blobs)
                continue;
            const drm_kms_property_enum* entry = list_entry(pos, &drm_kms_property_enum::head);
            // Zeroed first, so any bytes the name copy does not write reach user space as zeros
            // and not as old stack contents.
            drm_mode_property_enum_arg out = {};
            out.value = entry->value;
            string_copy_bounded(out.name, entry->name, DRM_PROP_NAME_LEN);
            if (copy_to_user_element(entries, n, &out, sizeof(out)))
                return -EFAULT;
        }
        arg->count_enum_blobs = n;
    }
    if (drm_property_type_is(property, DRM_MODE_PROP_BLOB))
        arg->count_enum_blobs = 0;
    return 0;
}

int drm_ioctl_mode_getpropblob(drm_dev* dev, void* data, drm_file_priv*)
{
    auto* arg = static_cast<drm_mode_get_blob_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_blob* blob = drm_property_blob_lookup(dev, arg->blob_id);
    if (!blob)
        return -ENOENT;
    int ret = 0;
    // Data is copied only when the caller's length matches exactly. Any other length, such as 0 in
    // a first call, succeeds and just reports the real size.
    if (arg->length == blob->length && copy_to_user_checked(user_ptr_from_u64(arg->data), blob->data, blob->length))
        ret = -EFAULT;
    arg->length = blob->length;
    drm_property_blob_unref(blob);
    return ret;
}

int drm_ioctl_mode_createpropblob(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_create_blob_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    // Created without data so the user's bytes can be copied straight into the payload with no
    // buffer in between. The length limits are checked here, before the copy uses the length.
    drm_kms_blob* blob = drm_property_blob_new(dev, arg->length, nullptr);
    if (IS_ERR(blob))
        return static_cast<int>(PTR_ERR(blob));
    if (copy_from_user_checked(blob->data, user_ptr_from_u64(arg->data), arg->length)) {
        drm_property_blob_unref(blob);
        return -EFAULT;
    }
    // The file's list holds the creation reference.
    mutex_guard guard(&dev->mode_config.blob_lock);
    // The id is read while the lock is held. Once the blob is on the file's list and the lock is
    // free, another thread using the same file could destroy it.
    arg->blob_id = blob->base.id;
    list_add_tail(&blob->head_file, &file->blobs);
    return 0;
}

// Only a blob on this file's own list can be destroyed; any other gives -EPERM. Destroying drops
// the file's reference, so the memory lasts as long as other users hold theirs.
int drm_ioctl_mode_destroypropblob(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_destroy_blob_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_blob* blob = drm_property_blob_lookup(dev, arg->blob_id);
    if (!blob)
        return -ENOENT;

    bool owned = false;
    zuv_mutex_acquire(&dev->mode_config.blob_lock);
    for (list_head* pos = file->blobs.next; pos != &file->blobs; pos = pos->next) {
        // Nodes are compared by address. The lookup's reference keeps the blob alive, so its
        // address cannot be reused by another blob during the walk.
        if (pos == &blob->head_file) {
            owned = true;
            list_del_init(&blob->head_file);
            break;
        }
    }
    zuv_mutex_release(&dev->mode_config.blob_lock);

    // The lookup's reference, then the file's.
    drm_property_blob_unref(blob);
    // When owned is set, the file's reference has not been dropped yet, and since the blob is off
    // the list it now belongs to this function. That keeps the blob valid until the second unref.
    if (!owned)
        return -EPERM;
    drm_property_blob_unref(blob);
    return 0;
}

}  // namespace vmod
