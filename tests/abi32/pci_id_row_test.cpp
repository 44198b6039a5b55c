// The PCI id row as the bus service reads it on the target: eight words.
#include <vantu/pci_ids.h>

#include <gtest/gtest.h>

using namespace vmod;

TEST(PciIdRow, IsEightWordsOnTheTarget)
{
    EXPECT_EQ(sizeof(pci_id_row), 32u);
    // The array's size is its stride times its length, 301 * 32 = 9632 bytes, so consecutive rows
    // sit exactly eight words apart.
    EXPECT_EQ(sizeof(pci_id_row[301]), 301u * 32u);

    struct word_case {
        const char* field;
        size_t offset;
        size_t expected;
    };
    // Offsets rise by 4 from 0 to 28. With the 32-byte size checked above, flags fills the last
    // word and no padding separates the fields.
    const word_case words[] = {
        {"vendor", offsetof(pci_id_row, vendor), 0},
        {"device", offsetof(pci_id_row, device), 4},
        {"subvendor", offsetof(pci_id_row, subvendor), 8},
        {"subdevice", offsetof(pci_id_row, subdevice), 12},
        {"class_code", offsetof(pci_id_row, class_code), 16},
        {"class_mask", offsetof(pci_id_row, class_mask), 20},
        {"driver_data", offsetof(pci_id_row, driver_data), 24},
        {"flags", offsetof(pci_id_row, flags), 28},
    };
    for (const word_case& w : words)
        EXPECT_EQ(w.offset, w.expected) << w.field;
}
