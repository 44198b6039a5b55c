// Properties and blobs: creation rules, enumeration values, value checks,
// blob slots, per-file blobs and the property and blob requests.
#include "kms_support.h"

#include "support/user_memory.h"

#include <cstring>

using namespace vmod;

using Properties = KmsTest;

// A property has exactly one kind, either a legacy bit or one value of the extended field. The
// immutable and atomic bits modify a kind and do not count as one.
TEST_F(Properties, CreationRefusesFlagsThatAreNotExactlyOneKind)
{
    struct {
        u32 flags;
        bool made;
        const char* why;
    } const cases[] = {
        {DRM_MODE_PROP_RANGE, true, "one legacy kind"},
        {DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_ATOMIC, true, "with both modifiers"},
        {DRM_MODE_PROP_SIGNED_RANGE, true, "one extended kind"},
        {DRM_MODE_PROP_RANGE | DRM_MODE_PROP_OBJECT, false, "a legacy and an extended kind"},
        {DRM_MODE_PROP_ENUM | DRM_MODE_PROP_BITMASK, false, "two legacy kinds"},
        {DRM_MODE_PROP_PENDING | DRM_MODE_PROP_RANGE, false, "the obsolete pending bit"},
        {DRM_MODE_PROP_RANGE | 0x10000, false, "a bit of 16 to 30"},
        {0x100, false, "an extended value that is no kind"},
        {DRM_MODE_PROP_IMMUTABLE, false, "no kind at all"},
    };
    run_kms([&](drm_dev* dev) {
        for (const auto& c : cases) {
            // Clearing the board for each case lets the test demand a warning for a refusal and
            // none for a success.
            machine().debug_board().clear();
            drm_kms_property* p = drm_property_new(dev, c.flags, "knob", 2);
            EXPECT_EQ(p != nullptr, c.made) << c.why;
            EXPECT_EQ(board_has("WARNING: at drivers/gpu/drm/drm_property:"), !c.made) << c.why;
        }
        // An object property has to carry the atomic flag. Without it creation returns null, and
        // with it the same call succeeds.
        EXPECT_EQ(drm_property_new_object(dev, 0, "no atomic flag", DRM_MODE_OBJECT_CRTC), nullptr);
        EXPECT_NE(drm_property_new_object(dev, DRM_MODE_PROP_ATOMIC, "object", DRM_MODE_OBJECT_CRTC), nullptr);
    });
}

TEST_F(Properties, NamesAndEnumerationValuesKeepToTheirLimits)
{
    run_kms([&](drm_dev* dev) {
        // Names have room for 31 characters and a terminator. The test shows that a longer name is
        // refused rather than cut.
        std::string name31(31, 'n');
        drm_kms_property* p = drm_property_new_range(dev, 0, name31.c_str(), 0, 1);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p->name), name31);
        EXPECT_EQ(drm_property_new_range(dev, 0, (name31 + "x").c_str(), 0, 1), nullptr);

        // The count of 2 fixes how many values fit. The two refused additions below use up no
        // room, since \"five\" still fits after them.
        drm_kms_property* e = drm_property_new(dev, DRM_MODE_PROP_ENUM, "e", 2);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(drm_property_add_enum_value(e, 4, "four"), 0);
        EXPECT_EQ(drm_property_add_enum_value(e, 4, "again"), -EINVAL);
        EXPECT_EQ(drm_property_add_enum_value(e, 5, (name31 + "x").c_str()), -EINVAL);
        EXPECT_EQ(drm_property_add_enum_value(e, 5, "five"), 0);
        EXPECT_EQ(drm_property_add_enum_value(e, 6, "six"), -EINVAL) << "no room beyond the value count";
        // Names are kept in the order of their addition, and the values array follows the same
        // order.
        EXPECT_EQ(std::string(list_first_entry(&e->enum_list, &drm_kms_property_enum::head)->name), "four");
        EXPECT_EQ(e->values[0], 4u);
        EXPECT_EQ(e->values[1], 5u);
        EXPECT_EQ(drm_property_add_enum_value(p, 0, "range"), -EINVAL) << "ranges have no names";

        drm_kms_property* bits = drm_property_new(dev, DRM_MODE_PROP_BITMASK, "bits", 2);
        ASSERT_NE(bits, nullptr);
        // For a bitmask the value is a bit number, not a mask. A 64-bit property has bits 0 to 63,
        // so 64 is refused.
        EXPECT_EQ(drm_property_add_enum_value(bits, 63, "top"), 0);
        EXPECT_EQ(drm_property_add_enum_value(bits, 64, "beyond"), -EINVAL);

        // A bitmask keeps only the supported entries; a bad bit number
        // anywhere in the list fails the whole property.
        const drm_prop_enum_item rotations[] = {{0, "rotate-0"}, {1, "rotate-90"}, {4, "reflect-x"}};
        // The mask 0x11 has bits 0 and 4 set, so \"rotate-90\" with bit 1 is left out and two of
        // the three entries remain.
        drm_kms_property* rot = drm_property_new_bitmask(dev, 0, "rotation", rotations, 3, 0x11);
        ASSERT_NE(rot, nullptr);
        EXPECT_EQ(rot->num_values, 2u);
        EXPECT_EQ(rot->values[0], 0u);
        EXPECT_EQ(rot->values[1], 4u);
        const drm_prop_enum_item bad[] = {{0, "a"}, {70, "b"}};
        EXPECT_EQ(drm_property_new_bitmask(dev, 0, "bad", bad, 2, 0x3), nullptr);
    });
}

TEST_F(Properties, ValueChecksFollowTheKind)
{
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        const drm_prop_enum_item rotations[] = {{0, "rotate-0"}, {2, "rotate-180"}};
        // Bits 0 and 2 are supported, which gives the mask 0x5. A value of 0x2 sets bit 1 and must
        // fail.
        drm_kms_property* rot = drm_property_new_bitmask(dev, 0, "rotation", rotations, 2, 0x5);
        drm_kms_blob* blob = drm_property_blob_new(dev, 4, "abc");
        ASSERT_FALSE(IS_ERR(blob));
        drm_kms_blob* gone = drm_property_blob_new(dev, 4, "xyz");
        // The id is saved before the reference is dropped, because the blob is freed by that and
        // can no longer be read.
        u32 gone_id = gone->base.id;
        drm_property_blob_unref(gone);

        // Signed values travel as 64-bit patterns, so -2147483648 is accepted sign-extended, while
        // 0x80000000 is a positive number one above the maximum. The id with 0x100000000 added
        // would name the live blob if it were cut to 32 bits, so the check must use the whole
        // value.
        struct {
            drm_kms_property* property;
            u64 value;
            bool ok;
            const char* why;
        } const cases[] = {
            {c->prop_crtc_x, static_cast<u64>(-2147483648ll), true, "signed minimum"},
            {c->prop_crtc_x, 0x7fffffff, true, "signed maximum"},
            {c->prop_crtc_x, 0x80000000, false, "above the signed maximum as a positive value"},
            {c->prop_in_fence_fd, static_cast<u64>(-1ll), true, "-1 fence"},
            {c->prop_in_fence_fd, static_cast<u64>(-2ll), false, "below -1"},
            {c->prop_src_w, 0xffffffff, true, "unsigned maximum"},
            {c->prop_src_w, 0x100000000, false, "above it"},
            {c->prop_active, 2, false, "a bool of 2"},
            {c->dpms_property, 3, true, "Off"},
            {c->dpms_property, 4, false, "no such value"},
            {c->plane_type_property, 1, false, "immutable"},
            {rot, 0x5, true, "both supported bits"},
            {rot, 0x2, false, "an unsupported bit"},
            {c->prop_mode_id, 0, true, "no blob"},
            {c->prop_mode_id, blob->base.id, true, "a live blob"},
            {c->prop_mode_id, gone_id, false, "a freed blob"},
            {c->prop_mode_id, 0x100000000ull + blob->base.id, false, "an id beyond 32 bits"},
            {c->prop_fb_id, 0, true, "no framebuffer"},
            {c->prop_fb_id, blob->base.id, false, "an object of another kind"},
        };
        for (const auto& k : cases) {
            // The pointer starts as a value that is neither null nor an object, so a check that
            // forgets to set it is caught. On refusal it must come back null.
            drm_kms_object* ref = reinterpret_cast<drm_kms_object*>(1);
            EXPECT_EQ(drm_property_value_check_and_ref(k.property, k.value, &ref), k.ok) << k.why;
            // An accepted blob id hands over a reference, which has to be returned here. Accepted
            // values without an object, such as a range value or 0 for no blob, leave the pointer
            // null.
            if (ref && k.ok)
                drm_property_value_unref(k.property, ref);
            else
                EXPECT_EQ(ref, nullptr) << k.why;
        }
        // What remains is the creator's reference, so neither the accepted nor the refused cases
        // leaked one.
        EXPECT_EQ(refcount_get_value(&blob->base.refcount), 1u) << "every reference taken was dropped";
        drm_property_blob_unref(blob);
    });
}

TEST_F(Properties, BlobLengthsSwapsAndReplacement)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        EXPECT_EQ(PTR_ERR(drm_property_blob_new(dev, 0, nullptr)), -EINVAL);
        EXPECT_EQ(PTR_ERR(drm_property_blob_new(dev, DRM_BLOB_MAX_LENGTH + 1, nullptr)), -EINVAL);
        drm_kms_blob* largest = drm_property_blob_new(dev, DRM_BLOB_MAX_LENGTH, nullptr);
        // An allocation this large may fail for lack of memory, so the test accepts another error
        // and rules out just -EINVAL.
        EXPECT_NE(PTR_ERR(largest), -EINVAL) << "the largest length passes the check";
        if (!IS_ERR(largest))
            drm_property_blob_unref(largest);

        drm_kms_blob* a = drm_property_blob_new(dev, 3, "abc");
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_EQ(std::memcmp(a->data, "abc", 3), 0);
        drm_kms_blob* slot = nullptr;
        // The slot takes a reference of its own, so the count goes from 1 to 2. The return value
        // says whether the slot changed, which is why the second swap gives false.
        EXPECT_TRUE(drm_property_blob_swap(&slot, a));
        EXPECT_FALSE(drm_property_blob_swap(&slot, a));
        EXPECT_EQ(refcount_get_value(&a->base.refcount), 2u) << "a swap to the same blob changes no count";

        // Replacing stores the new id on the object and drops the old blob.
        mode_config* c = &dev->mode_config;
        drm_kms_connector* connector = objs.connector(dev, "DP-1");
        // The property must be attached to the connector before a value can be stored. The last
        // replacement below fails because dpms_property was not.
        drm_object_add_property(&connector->base, c->edid_property, 0);
        u32 a_id = a->base.id;
        // With the creator's reference gone the slot holds the only one, so replacing the slot's
        // blob frees it and its id no longer resolves.
        drm_property_blob_unref(a);
        ASSERT_EQ(drm_property_blob_replace_global(dev, &slot, 5, "hello", &connector->base, c->edid_property), 0);
        EXPECT_EQ(drm_property_blob_lookup(dev, a_id), nullptr) << "the old blob went with the slot's reference";
        u64 v = 0;
        ASSERT_EQ(drm_object_fetch_property_value(&connector->base, c->edid_property, &v), 0);
        EXPECT_EQ(v, slot->base.id);
        EXPECT_EQ(slot->length, 5u);

        // A length of 0 makes no new blob: it empties the slot and stores 0 as the property's
        // value.
        ASSERT_EQ(drm_property_blob_replace_global(dev, &slot, 0, nullptr, &connector->base, c->edid_property), 0);
        EXPECT_EQ(slot, nullptr);
        ASSERT_EQ(drm_object_fetch_property_value(&connector->base, c->edid_property, &v), 0);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(drm_property_blob_replace_global(dev, &slot, 2, "no", &connector->base, c->dpms_property), -EINVAL)
            << "the property is not attached";
        // A failed replacement leaves the slot as it was, here null, so the object and the slot
        // still agree.
        EXPECT_EQ(slot, nullptr);
        EXPECT_TRUE(list_empty(&c->property_blob_list)) << "the refused blob was dropped";
    });
}

TEST_F(Properties, ClientBlobsBelongToTheFileThatMadeThem)
{
    run_kms([&](drm_dev* dev) {
        drm_file_priv owner{};
        drm_file_priv other{};
        // These file records are zeroed locals, not opened files, so their blob lists must be
        // initialised before a request links a blob into one.
        list_init(&owner.blobs);
        list_init(&other.blobs);
        // The first half holds the client's data and the second half, from byte 32, receives what
        // is read back.
        u8* user = user_buffer(machine(), 64);
        std::memcpy(user, "client bytes", 12);

        drm_mode_create_blob_arg create{};
        create.data = user_field(user);
        create.length = 12;
        ASSERT_EQ(drm_ioctl_mode_createpropblob(dev, &create, &owner), 0);
        // The same argument record serves the next request, which overwrites blob_id, so the first
        // id is saved now.
        u32 id = create.blob_id;
        ASSERT_EQ(drm_ioctl_mode_createpropblob(dev, &create, &owner), 0);
        u32 second = create.blob_id;
        create.length = 0;
        EXPECT_EQ(drm_ioctl_mode_createpropblob(dev, &create, &owner), -EINVAL);
        create.length = 12;
        create.data = 0x10;
        // The length is valid here, so the request gets as far as copying and fails on the user
        // address. The empty list at the end shows that no blob was left behind.
        EXPECT_EQ(drm_ioctl_mode_createpropblob(dev, &create, &owner), -EFAULT);

        // Reading back: only a matching length copies; the length comes back always.
        drm_mode_get_blob_arg get{};
        get.blob_id = id;
        get.data = user_field(user + 32);
        get.length = 5;
        // Reading is not tied to the owner: the other file may fetch the blob by id. The offered
        // length of 5 does not match 12, so nothing is copied and the true length comes back.
        EXPECT_EQ(drm_ioctl_mode_getpropblob(dev, &get, &other), 0);
        EXPECT_EQ(get.length, 12u);
        EXPECT_EQ(user[32], 0);
        // The first call left 12 in get.length, so repeating it unchanged now matches and copies
        // the data. A client can use the two calls to ask for the size and then the contents.
        EXPECT_EQ(drm_ioctl_mode_getpropblob(dev, &get, &other), 0);
        EXPECT_EQ(std::memcmp(user + 32, "client bytes", 12), 0);

        drm_mode_destroy_blob_arg destroy{id};
        EXPECT_EQ(drm_ioctl_mode_destroypropblob(dev, &destroy, &other), -EPERM);
        // The lookup takes a reference, which is dropped again at once; otherwise the blob would
        // survive the owner's destroy and the lookup after it would still succeed.
        drm_kms_blob* alive = drm_property_blob_lookup(dev, id);
        ASSERT_NE(alive, nullptr) << "another client cannot destroy it";
        drm_property_blob_unref(alive);
        EXPECT_EQ(drm_ioctl_mode_destroypropblob(dev, &destroy, &owner), 0);
        EXPECT_EQ(drm_property_blob_lookup(dev, id), nullptr);
        EXPECT_EQ(drm_ioctl_mode_destroypropblob(dev, &destroy, &owner), -ENOENT);

        // The file's release drops what it still holds.
        drm_property_blobs_drop_for_file(dev, &owner);
        EXPECT_EQ(drm_property_blob_lookup(dev, second), nullptr);
        EXPECT_TRUE(list_empty(&owner.blobs));
        EXPECT_TRUE(list_empty(&dev->mode_config.property_blob_list));
    });
}

TEST_F(Properties, ThePropertyRequestDescribesValuesAndNames)
{
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        u8* user = user_buffer(machine(), 512);
        // The three values take 24 bytes at the start of the buffer, well clear of the name
        // entries at byte 64.
        auto* values = reinterpret_cast<u64*>(user);
        auto* entries = reinterpret_cast<drm_mode_property_enum_arg*>(user + 64);
        drm_file_priv file{};

        drm_mode_get_property_arg arg{};
        arg.prop_id = c->plane_type_property->base.id;
        arg.values_ptr = user_field(values);
        arg.enum_blob_ptr = user_field(entries);
        // There is room for three values but just two names, so the request must limit the two
        // copies separately.
        arg.count_values = 3;
        arg.count_enum_blobs = 2;
        ASSERT_EQ(drm_ioctl_mode_getproperty(dev, &arg, &file), 0);
        EXPECT_EQ(std::string(arg.name), "type");
        EXPECT_EQ(arg.flags, DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE);
        EXPECT_EQ(arg.count_values, 3u);
        // The count that comes back is the full number of names, not the number copied, so a
        // client learns how much room to bring next time.
        EXPECT_EQ(arg.count_enum_blobs, 3u);
        EXPECT_EQ(values[2], 2u);
        EXPECT_EQ(std::string(entries[0].name), "Overlay");
        EXPECT_EQ(entries[1].value, 1u);
        EXPECT_EQ(std::string(entries[1].name), "Primary");
        // The third entry would carry the value 2 if it were written, so a 0 shows that the copy
        // stopped after two.
        EXPECT_EQ(entries[2].value, 0u) << "beyond the client's count nothing is written";

        drm_mode_get_property_arg blob{};
        blob.prop_id = c->edid_property->base.id;
        // The count of 9 is a wrong guess by the client. A blob property has no names or values to
        // list, so both counts come back as 0.
        blob.count_enum_blobs = 9;
        ASSERT_EQ(drm_ioctl_mode_getproperty(dev, &blob, &file), 0);
        EXPECT_EQ(std::string(blob.name), "EDID");
        EXPECT_EQ(blob.count_values, 0u);
        EXPECT_EQ(blob.count_enum_blobs, 0u);

        drm_mode_get_property_arg none{};
        none.prop_id = 9999;
        EXPECT_EQ(drm_ioctl_mode_getproperty(dev, &none, &file), -ENOENT);
    });
}
