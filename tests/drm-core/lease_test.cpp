// Leases: what a lessee sees of the device, the create request's checks in
// their order up to the descriptor this host cannot give, the queries, and
// revocation of a lessee's tree.
#include "kms_support.h"

#include "support/user_memory.h"

#include <drm/drm_auth.h>
#include <drm/drm_ioctl.h>
#include <drm/drm_lease.h>
#include <vantu/fs.h>

#include <cstring>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 lease_cmd_create = 0xc01864c6;
constexpr u32 lease_cmd_list = 0xc01064c7;
constexpr u32 lease_cmd_get = 0xc01064c8;
constexpr u32 lease_cmd_revoke = 0xc00464c9;

// Four CRTCs with their primary planes, the first with a cursor plane, an
// encoder and two connectors; the device's master file. The objects' records
// outlive the device.
struct lease_setup {
    // The struct frees nothing. Each test drops the lessees it made and then destroys master_file
    // itself, all inside the run_kms body while dev is still there.
    drm_dev* dev;
    kms_objects& objs;
    std::vector<drm_kms_crtc*> crtcs;
    std::vector<drm_kms_connector*> connectors;
    drm_kms_encoder* encoder;
    drm_kms_plane* cursor;
    drm_file_priv* master_file;
    // Zeroed except for private_data, which ties it to master_file. Tests pass it to call() when
    // the master is to make the request.
    zuv_file master_filp{};

    lease_setup(drm_dev* d, kms_objects& o) : dev(d), objs(o)
    {
        // Made before the loop because the first CRTC takes it at creation. Its mask 1 has only
        // bit 0 set, which matches that CRTC's place in the device.
        cursor = objs.plane(dev, DRM_PLANE_TYPE_CURSOR, 1);
        // The CRTC made in round i gets a primary plane with mask 1u << i, so the third one (i =
        // 2) has 0b0100. Creation order fixes the bit positions that the mask checks rely on.
        for (int i = 0; i < 4; i++)
            crtcs.push_back(objs.crtc(dev, objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1u << i), i == 0 ? cursor : nullptr));
        encoder = objs.encoder(dev, 0xf, 0);
        connectors.push_back(objs.connector(dev, "DP-1"));
        connectors.push_back(objs.connector(dev, "HDMI-A-1"));
        // The file has to exist before drm_master_on_open can give it a master, and
        // master_file->master is the root that the tests lease from, so both steps come before the
        // first lessee_of.
        master_file = drm_file_alloc(dev->primary);
        // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in
        // a constructor. A failure here is recorded and the test runs on.
        EXPECT_EQ(drm_master_on_open(master_file), 0);
        master_filp.private_data = master_file;
    }

    // Sends a request through the dispatcher as a user call would, with the argument as a plain
    // integer address. The argument should therefore lie in a user_buffer, not on the test's
    // stack.
    long call(zuv_file* filp, u32 cmd, void* arg) { return drm_ioctl_dispatch(filp, cmd, reinterpret_cast<unsigned long>(arg)); }

    // A lessee of lessor holding ids, made by the master-side half of the
    // create request.
    drm_master_state* lessee_of(drm_master_state* lessor, std::initializer_list<u32> ids)
    {
        // The map is filled directly, so the create request's own checks are bypassed: no planes
        // are added for a CRTC, and nesting or an unknown id gets as far as drm_lease_create.
        idr_map leases = idr_map_initial();
        // Each id is claimed through a range one wide. For id 40 the range is 40 up to but not
        // including 41, so the call returns 40 or fails, and an id listed twice would fail the
        // check.
        for (u32 id : ids)
            EXPECT_EQ(idr_alloc_in_range(&leases, &drm_lease_object_marker, static_cast<int>(id),
                                         static_cast<int>(id) + 1, ALLOC_KERNEL),
                      static_cast<int>(id));
        // The result may be an error pointer and is returned as it is, so callers test IS_ERR or
        // compare PTR_ERR before using the lessee.
        drm_master_state* lessee = drm_lease_create(lessor, &leases);
        // The local map is torn down whether creation worked or not. A new lessee must hold its
        // objects without it, which the later lookups through the lessee depend on.
        idr_teardown(&leases);
        return lessee;
    }

    // A file acting for a lessee, as the lessee's own file would.
    drm_file_priv* file_of(drm_master_state* lessee)
    {
        // The file never goes through drm_master_on_open, which is for a file opened on its own;
        // its master is set by hand to the lessee instead.
        drm_file_priv* f = drm_file_alloc(dev->primary);
        // Takes a reference for the file beside the one the test got from lessee_of. The test
        // still has to give up its own with drm_master_unref_clear after destroying the file.
        f->master = drm_master_ref(lessee);
        // Without this flag the create request answers -EACCES before it looks at whether the
        // master is a lessee; the create test clears it to show that.
        f->is_master = 1;
        return f;
    }
};

}  // namespace

using Lease = KmsTest;

TEST_F(Lease, ALesseeSeesOnlyItsObjectsAndItsCrtcsRenumbered)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        lease_setup s(dev, objs);
        // CRTCs 1 and 3 are leased, leaving gaps at 0 and 2, so renumbering gives different bits
        // from merely filtering the mask.
        drm_master_state* lessee =
            s.lessee_of(s.master_file->master, {s.crtcs[1]->base.id, s.crtcs[3]->base.id, s.connectors[0]->base.id});
        ASSERT_FALSE(IS_ERR(lessee));
        drm_file_priv* lf = s.file_of(lessee);
        drm_file_priv* plain = drm_file_alloc(dev->primary);  // no master at all

        // The leased CRTCs 1 and 3 become the lessee's bits 0 and 1. So 0b1010 turns into 0b11,
        // 0b1000 (CRTC 3 alone) into 0b10, and 0b0101, which names only CRTCs 0 and 2, into 0.
        struct {
            u32 in;
            u32 lessee;
        } const masks[] = {{0b1010, 0b11}, {0b0101, 0}, {0b1000, 0b10}, {0b1111, 0b11}, {0, 0}};
        for (const auto& k : masks) {
            EXPECT_EQ(drm_lease_mask_crtcs(lf, k.in), k.lessee) << k.in;
            // Only a lessee's file has its mask changed. A root master, a file with no master and
            // a null file all get the mask back as it went in.
            EXPECT_EQ(drm_lease_mask_crtcs(s.master_file, k.in), k.in);
            EXPECT_EQ(drm_lease_mask_crtcs(plain, k.in), k.in);
            EXPECT_EQ(drm_lease_mask_crtcs(nullptr, k.in), k.in);
        }

        EXPECT_TRUE(drm_lease_object_held(lf, s.crtcs[1]->base.id));
        EXPECT_FALSE(drm_lease_object_held(lf, s.crtcs[0]->base.id));
        EXPECT_TRUE(drm_lease_object_held(s.master_file, s.crtcs[0]->base.id));
        EXPECT_TRUE(drm_lease_object_held(plain, s.crtcs[0]->base.id));
        // Lookups hold the lease lock already.
        EXPECT_NE(drm_mode_object_lookup(dev, lf, s.crtcs[3]->base.id, DRM_MODE_OBJECT_CRTC), nullptr);
        EXPECT_EQ(drm_mode_object_lookup(dev, lf, s.crtcs[2]->base.id, DRM_MODE_OBJECT_CRTC), nullptr);
        EXPECT_NE(drm_mode_object_lookup(dev, lf, s.encoder->base.id, 0), nullptr);  // not leasable: seen by all

        // The files go first, then the test's own reference to the lessee, and the lessor's file
        // last, so a lessee does not outlive the root it leases from.
        drm_file_destroy(plain);
        drm_file_destroy(lf);
        drm_master_unref_clear(&lessee);
        drm_file_destroy(s.master_file);
    });
}

TEST_F(Lease, CreateChecksInOrderThenFailsAtTheDescriptor)
{
    kms_objects objs;
    // The debug categories given after the body make the lease and mode-setting messages reach the
    // board. Without them the text checks below would find nothing to match.
    run_kms(
        [&](drm_dev* dev) {
            lease_setup s(dev, objs);
            u32 crtc = s.crtcs[0]->base.id;
            u32 conn = s.connectors[0]->base.id;
            u32 plane = s.crtcs[0]->primary->base.id;
            // The request and its id list live in user memory, where the handler reads them, and
            // the test fills them through the same pointers.
            auto* arg = reinterpret_cast<drm_mode_create_lease_arg*>(user_buffer(machine(), sizeof(drm_mode_create_lease_arg)));
            u32* ids = reinterpret_cast<u32*>(user_buffer(machine(), 64));
            struct {
                std::vector<u32> objects;
                // An id takes four bytes, so 0x40000000 ids come to 2^32 bytes, a product that
                // wraps to 0 in 32 bits, and 0x20000000 ids to 2^31. Both must still end in
                // -EFAULT and not pass as a short list.
                u32 count;  // 0xffff: the list's length
                u32 flags;
                // When false, a CRTC brings its primary and cursor planes along, so naming the
                // primary plane first makes the CRTC's own insertion collide with -ENOSPC. When
                // true, the caller must name the plane: a CRTC and connector alone fail
                // validation, and adding the plane gets the request as far as -EMFILE.
                bool universal;
                int result;
                // Text that must turn up in what this request logs. Several rows share -EINVAL,
                // and the message tells which check refused.
                const char* line;
            } const cases[] = {
                {{crtc, conn}, 0, 0, false, -EINVAL, "no objects in lease\n"},
                {{crtc, conn}, 0xffff, 0x1, false, -EINVAL, "invalid flags\n"},
                {{crtc, 999}, 0xffff, 0, false, -ENOENT, "lease object lookup failed: -2\n"},
                {{crtc, s.encoder->base.id}, 0xffff, 0, false, -EINVAL, "invalid object for lease\n"},
                {{conn}, 0xffff, 0, false, -EINVAL, "lease validation failed\n"},
                {{crtc}, 0xffff, 0, false, -EINVAL, "lease validation failed\n"},
                {{crtc, conn}, 0xffff, 0, true, -EINVAL, "lease validation failed\n"},
                {{crtc, conn, crtc}, 0xffff, 0, false, -ENOSPC, "cannot be inserted into leases (-28)\n"},
                {{plane, crtc, conn}, 0xffff, 0, false, -ENOSPC, "Object primary plane"},
                {{crtc, conn}, 0xffff, 0x80800, false, -EMFILE, "Adding object"},
                {{crtc, conn, plane}, 0xffff, 0, true, -EMFILE, "Adding object"},
                {{crtc, conn}, 20, 0, false, -EFAULT, "drm_mode_create_lease_ioctl failed: -14\n"},
                // Lists of 4 GB and of 2 GB can lie nowhere in user space:
                // refused as a bad range, the same in either build, with
                // nothing allocated and no warning.
                {{crtc, conn}, 0x40000000, 0, false, -EFAULT, "drm_mode_create_lease_ioctl failed: -14\n"},
                {{crtc, conn}, 0x20000000, 0, false, -EFAULT, "drm_mode_create_lease_ioctl failed: -14\n"},
            };
            for (const auto& k : cases) {
                SCOPED_TRACE(k.line);
                // The same argument block serves every row, so it is zeroed first to keep a field
                // from the row before out of this request.
                std::memset(arg, 0, sizeof(*arg));
                std::copy(k.objects.begin(), k.objects.end(), ids);
                // A count other than 0xffff goes out as written, whatever the list holds. For 20,
                // with pages of 4096 bytes, the list starts 1014 ids into the page: ten ids fit
                // before its end and the other ten fall beyond it.
                u32 count = k.count == 0xffff ? static_cast<u32>(k.objects.size()) : k.count;
                // Twenty ids run past the buffer's page.
                u32* list = k.count == 20 ? ids + host_page_size / 4 - 10 : ids;
                arg->object_ids = user_field(list);
                arg->object_count = count;
                arg->flags = k.flags;
                // Set straight on the file and kept there between requests, so each row writes it
                // and the request after the loop has to clear it again.
                s.master_file->universal_planes = k.universal;
                // The board keeps earlier messages, so its length is noted and only the text added
                // by this request is searched. Otherwise a row could pass on the message of an
                // earlier one.
                size_t before = board().size();
                EXPECT_EQ(s.call(&s.master_filp, lease_cmd_create, arg), k.result);
                std::string said = board().substr(before);
                EXPECT_TRUE(contains(said, k.line)) << said;
                // The request must stop before a lessee is made, even in the rows that pass
                // validation. That also leaves the objects free for the rows after it.
                EXPECT_FALSE(contains(said, "Creating lease")) << said;
                EXPECT_FALSE(contains(said, "WARNING")) << said;
            }
            // Every check passed: each object was added, the CRTC with its
            // primary and cursor planes.
            s.master_file->universal_planes = 0;
            // The temporary vector lives until the end of the whole statement, so its iterator is
            // still valid while copy_n reads from it.
            std::copy_n(std::vector<u32>{crtc, conn}.begin(), 2, ids);
            arg->object_ids = user_field(ids);
            arg->object_count = 2;
            arg->flags = 0;
            size_t before = board().size();
            EXPECT_EQ(s.call(&s.master_filp, lease_cmd_create, arg), -EMFILE);
            std::string said = board().substr(before);
            EXPECT_TRUE(contains(said, "Adding object " + std::to_string(crtc) + " to lease\n")) << said;
            EXPECT_TRUE(contains(said, "Adding object " + std::to_string(conn) + " to lease\n")) << said;
            EXPECT_TRUE(contains(said, "drm_mode_create_lease_ioctl failed: -24\n")) << said;

            // A lessee cannot lease on; a file that is not the master may not lease.
            drm_master_state* lessee = s.lessee_of(s.master_file->master, {s.crtcs[1]->base.id, s.connectors[1]->base.id});
            drm_file_priv* lf = s.file_of(lessee);
            zuv_file lfilp{};
            lfilp.private_data = lf;
            // The argument still holds the list that passed every check for the master, so the
            // refusal comes from the caller alone.
            EXPECT_EQ(s.call(&lfilp, lease_cmd_create, arg), -EINVAL);
            EXPECT_TRUE(board_has("recursive leasing not allowed\n"));
            // The file still belongs to a lessee, yet the answer changes from -EINVAL to -EACCES:
            // the test for being master comes before the one for nested leasing.
            lf->is_master = 0;
            EXPECT_EQ(s.call(&lfilp, lease_cmd_create, arg), -EACCES);

            drm_file_destroy(lf);
            drm_master_unref_clear(&lessee);
            drm_file_destroy(s.master_file);
        },
        DRM_DBG_CAT_LEASE | DRM_DBG_CAT_KMS);
}

TEST_F(Lease, MasterSideCreationRefusesTakenAndUnknownObjects)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        lease_setup s(dev, objs);
        drm_master_state* root = s.master_file->master;
        drm_master_state* a = s.lessee_of(root, {s.crtcs[0]->base.id, s.connectors[0]->base.id});
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_EQ(a->lessee_id, 1u);
        // The second CRTC is free but the first connector is already with a, and one taken object
        // is enough to refuse the whole lease.
        EXPECT_EQ(PTR_ERR(s.lessee_of(root, {s.crtcs[1]->base.id, s.connectors[0]->base.id})), -EBUSY);
        EXPECT_EQ(PTR_ERR(s.lessee_of(root, {s.crtcs[1]->base.id, 999})), -ENOENT);
        // The two refusals above must leave nothing behind: the second CRTC, named in both, can
        // still be leased, and the next id is 2, so no id was used up.
        drm_master_state* b = s.lessee_of(root, {s.crtcs[1]->base.id, s.connectors[1]->base.id});
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_EQ(b->lessee_id, 2u);

        // The last reference detaches a lessee from its lessor and the
        // owner's map; the next one takes the lowest free id again.
        drm_master_unref_clear(&a);
        // With a gone, b is the first entry in the root's list of lessees.
        EXPECT_EQ(root->lessees.next, &b->lessee_list);
        // This works only if dropping a also gave its CRTC and connector back; otherwise it would
        // end in -EBUSY.
        drm_master_state* c = s.lessee_of(root, {s.crtcs[0]->base.id, s.connectors[0]->base.id});
        ASSERT_FALSE(IS_ERR(c));
        EXPECT_EQ(c->lessee_id, 1u);
        drm_master_unref_clear(&c);
        drm_master_unref_clear(&b);
        drm_file_destroy(s.master_file);
    });
}

TEST_F(Lease, ListAndGetLease)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        lease_setup s(dev, objs);
        drm_master_state* root = s.master_file->master;
        drm_master_state* a = s.lessee_of(root, {s.crtcs[2]->base.id, s.connectors[0]->base.id});
        drm_master_state* b = s.lessee_of(root, {s.crtcs[1]->base.id, s.connectors[1]->base.id});
        // Created with no ids at all, which drm_lease_create accepts. It exists only to show that
        // the listing skips it.
        drm_master_state* empty = s.lessee_of(root, {});
        auto* list = reinterpret_cast<drm_mode_list_lessees_arg*>(user_buffer(machine(), sizeof(drm_mode_list_lessees_arg)));
        // 256 bytes hold 64 ids, the largest count the queries below pass. Raising a count means
        // enlarging this buffer too.
        u32* out = reinterpret_cast<u32*>(user_buffer(machine(), 256));

        *list = {1, 0, user_field(out)};
        // There is room for one id, but the count comes back as 2: it reports how many lessees
        // there are, not how many were written.
        EXPECT_EQ(s.call(&s.master_filp, lease_cmd_list, list), 0);
        EXPECT_EQ(list->count_lessees, 2u);  // the empty lessee is not listed
        EXPECT_EQ(out[0], a->lessee_id);
        *list = {4, 1, user_field(out)};
        EXPECT_EQ(s.call(&s.master_filp, lease_cmd_list, list), -EINVAL);

        // A root master holds every object of the device, in id order.
        auto* get = reinterpret_cast<drm_mode_get_lease_arg*>(user_buffer(machine(), sizeof(drm_mode_get_lease_arg)));
        *get = {0, 0, 0};
        // With a count of 0 and no buffer the request only reports the number of objects, so a
        // caller can size its buffer before asking again.
        EXPECT_EQ(s.call(&s.master_filp, lease_cmd_get, get), 0);
        std::vector<u32> all;
        // The search moves id to the first used id at or above it, and id++ steps past that one.
        // With 31 and 35 in use, it starts at 0, finds 31, goes on from 32 and finds 35.
        for (u32 id = 0; idr_next_entry_ul(&dev->mode_config.object_idr, &id); id++)
            all.push_back(id);
        EXPECT_EQ(get->count_objects, all.size());
        *get = {64, 0, user_field(out)};
        EXPECT_EQ(s.call(&s.master_filp, lease_cmd_get, get), 0);
        EXPECT_EQ(std::vector<u32>(out, out + get->count_objects), all);

        // A lessee's own leases.
        drm_file_priv* lf = s.file_of(a);
        zuv_file lfilp{};
        lfilp.private_data = lf;
        *get = {64, 0, user_field(out)};
        EXPECT_EQ(s.call(&lfilp, lease_cmd_get, get), 0);
        // Just the two ids given to lessee_of, without the CRTC's plane, since the helper adds
        // none. The CRTC comes first because it was created before the connectors and has the
        // lower id.
        EXPECT_EQ(std::vector<u32>(out, out + get->count_objects),
                  (std::vector<u32>{s.crtcs[2]->base.id, s.connectors[0]->base.id}));
        *get = {64, 3, user_field(out)};
        EXPECT_EQ(s.call(&lfilp, lease_cmd_get, get), -EINVAL);

        drm_file_destroy(lf);
        for (auto** m : {&empty, &b, &a})
            drm_master_unref_clear(m);
        drm_file_destroy(s.master_file);
    });
}

TEST_F(Lease, RevokeEmptiesTheLesseesWholeTree)
{
    kms_objects objs;
    run_kms(
        [&](drm_dev* dev) {
            lease_setup s(dev, objs);
            drm_master_state* root = s.master_file->master;
            drm_master_state* a = s.lessee_of(root, {s.crtcs[0]->base.id, s.connectors[0]->base.id});
            // Only the request refuses nesting; the tree below a lessee is
            // revoked with it all the same.
            drm_master_state* a1 = s.lessee_of(a, {s.crtcs[0]->base.id});
            drm_master_state* b = s.lessee_of(root, {s.crtcs[1]->base.id, s.connectors[1]->base.id});
            auto* rev = reinterpret_cast<drm_mode_revoke_lease_arg*>(user_buffer(machine(), sizeof(drm_mode_revoke_lease_arg)));

            *rev = {99};
            // An id that no lessee has gives -ENOENT, while one that exists under another lessor
            // gives -EACCES below.
            EXPECT_EQ(s.call(&s.master_filp, lease_cmd_revoke, rev), -ENOENT);
            *rev = {a1->lessee_id};  // a lessee of a lessee is not the caller's
            EXPECT_EQ(s.call(&s.master_filp, lease_cmd_revoke, rev), -EACCES);

            size_t before = board().size();
            *rev = {a->lessee_id};
            EXPECT_EQ(s.call(&s.master_filp, lease_cmd_revoke, rev), 0);
            std::string said = board().substr(before);
            size_t first = said.find("revoke leases for ");
            // ASSERT, because substr with npos as its start would throw. The text from the first
            // revocation on must name a, and a1 must be named somewhere in the request's output.
            ASSERT_NE(first, std::string::npos) << said;
            EXPECT_TRUE(contains(said.substr(first), " " + std::to_string(a->lessee_id) + "\n"));
            EXPECT_TRUE(contains(said, " " + std::to_string(a1->lessee_id) + "\n")) << said;

            // The search moves id when it finds something, so id goes back to 0 before each map is
            // tried; a null result from 0 means the map is empty.
            u32 id = 0;
            EXPECT_EQ(idr_next_entry_ul(&a->leases, &id), nullptr);
            id = 0;
            EXPECT_EQ(idr_next_entry_ul(&a1->leases, &id), nullptr);
            // Revoking takes the CRTC from the lessees only; the root still holds it.
            EXPECT_TRUE(drm_lease_object_held(s.master_file, s.crtcs[0]->base.id));
            id = 0;
            EXPECT_NE(idr_next_entry_ul(&b->leases, &id), nullptr);  // the sibling keeps its objects

            // Revocation emptied the maps but the lessees still exist, so their references are
            // dropped here, a1 before its lessor a.
            for (auto** m : {&a1, &b, &a})
                drm_master_unref_clear(m);
            drm_file_destroy(s.master_file);
        },
        DRM_DBG_CAT_LEASE);
}
