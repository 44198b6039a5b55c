// Record layouts of the host ABI as the 32-bit build lays them out.
#include <quarnevel/host.h>

#include <gtest/gtest.h>

using namespace vmod;

namespace {

// One row pairs the offset the compiler computes with the one the host expects, and the name lets
// a failing row identify itself.
struct layout_case {
    const char* field;
    size_t offset;
    size_t expected;
};

// The stringized type and field join into one literal, so FIELD(host_pci_entry, bus, 17) becomes
// {"host_pci_entry.bus", offsetof(host_pci_entry, bus), 17}.
#define FIELD(type, field, off) {#type "." #field, offsetof(type, field), off}

// Not every field has a row, but a listed one also guards what precedes it: if the space between
// mask_seqno (108) and scale (156) grew by a word, scale would land on 160 and its row would fail.
const layout_case layouts[] = {
    FIELD(host_pci_entry, next, 4),
    FIELD(host_pci_entry, vendor_device, 8),
    FIELD(host_pci_entry, class_code, 12),
    FIELD(host_pci_entry, devfn, 16),
    FIELD(host_pci_entry, bus, 17),
    FIELD(zuv_service_request, io_code, 4),
    FIELD(zuv_service_request, input, 8),
    FIELD(zuv_service_request, inp_size, 12),
    FIELD(zuv_service_request, output, 16),
    FIELD(zuv_service_request, out_size, 20),
    FIELD(host_framebuffer_record, width, 20),
    FIELD(host_framebuffer_record, height, 24),
    FIELD(host_framebuffer_record, pitch, 28),
    FIELD(host_framebuffer_record, format, 32),
    FIELD(host_framebuffer_record, pde, 40),
    FIELD(host_cursor_record, destroy, 4),
    FIELD(host_cursor_record, image, 20),
    FIELD(host_cursor_record, hot_x, 24),
    FIELD(host_cursor_record, hot_y, 28),
    FIELD(host_cursor_record, next, 32),
    FIELD(host_cursor_record, driver_word, 40),
    FIELD(host_display_record, width, 8),
    FIELD(host_display_record, height, 12),
    FIELD(host_display_record, vrefresh, 20),
    FIELD(host_display_record, current_fb, 24),
    FIELD(host_display_record, win_map, 44),
    FIELD(host_display_record, win_map_pitch, 48),
    FIELD(host_display_record, cursor_list_next, 72),
    FIELD(host_display_record, cursor, 80),
    FIELD(host_display_record, create_cursor, 84),
    FIELD(host_display_record, select_cursor, 88),
    FIELD(host_display_record, show_cursor, 92),
    FIELD(host_display_record, move_cursor, 96),
    FIELD(host_display_record, restore_cursor, 100),
    FIELD(host_display_record, disable_mouse, 104),
    FIELD(host_display_record, mask_seqno, 108),
    FIELD(host_display_record, scale, 156),
    FIELD(host_display_record, native_width, 160),
    FIELD(host_display_record, native_height, 164),
    FIELD(host_display_record, scale_hook, 168),
    FIELD(host_fs_info, offset, 4),
    FIELD(host_fs_info, count, 12),
    FIELD(host_fs_info, buffer, 16),
    FIELD(host_fs_info, zero, 20),
    FIELD(host_fs_info, path, 21),
    FIELD(acpi_vfct_image_header, vendor, 12),
    FIELD(acpi_vfct_image_header, revision, 20),
    FIELD(acpi_vfct_image_header, image_length, 24),
};
#undef FIELD

struct size_case {
    const char* type;
    size_t size;
    size_t expected;
};

#define SIZE(type, n) {#type, sizeof(type), n}

// Sizes catch what offsets cannot, namely growth or padding after the last listed field.
// host_display_record ends four bytes past scale_hook (168 + 4 = 172), and host_fs_info must stay
// at the odd size 25, with path at 21 and no tail padding.
const size_case record_sizes[] = {
    SIZE(host_pci_entry, 24),       SIZE(zuv_service_request, 24), SIZE(host_framebuffer_record, 72),
    SIZE(host_cursor_record, 44),   SIZE(host_display_record, 172), SIZE(host_fs_info, 25),
    SIZE(host_rect, 16),            SIZE(acpi_vfct_image_header, 28),
};
#undef SIZE

}  // namespace

TEST(HostLayout, FieldOffsets)
{
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong field by name.
    for (const auto& c : layouts)
        EXPECT_EQ(c.offset, c.expected) << c.field;
}

TEST(HostLayout, RecordSizes)
{
    for (const auto& c : record_sizes)
        EXPECT_EQ(c.size, c.expected) << c.type;
}

// The expected numbers in both tables hold only for this data model, so a failure here points to
// the build's target rather than to a single record.
TEST(HostLayout, PointersAndLongAreThirtyTwoBits)
{
    EXPECT_EQ(sizeof(void*), 4u);
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(size_t), 4u);
    EXPECT_EQ(alignof(u64), 4u);  // the i386 ABI aligns 64-bit values to 4 bytes
}
