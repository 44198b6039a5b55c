// The VBT image: the header and BDB checks with their messages, the block
// walk with its bounds (block 53's own size field among them), and hostile
// images that must be refused or read as missing fields without a single
// access outside the image.
#include "bios_support.h"

#include <random>

using namespace vmod;
using namespace vyra_test;

namespace {

// A small valid image: two blocks of four bytes.
vb::image two_block_image()
{
    vb::image img;
    img.add(1, {1, 2, 3, 4}).add(2, {5, 6, 7, 8});
    return img;
}

struct sane_case {
    const char* name;
    std::function<vb::bytes()> image;
    bool sane;
    const char* message;  // the driver-category line, "" for none
};

const sane_case sane_cases[] = {
    {"short of a header", [] { return vb::bytes(47, 0); }, false, "VBT header incomplete"},
    {"another signature",
     [] {
         vb::image img = two_block_image();
         img.signature = "$VBX";
         return vb::build(img);
     },
     false, "VBT invalid signature"},
    {"a size past the buffer",
     [] {
         vb::image img = two_block_image();
         img.vbt_size = static_cast<int64_t>(vb::build(img).size()) + 1;
         return vb::build(img);
     },
     false, "VBT incomplete (vbt_size overflows)"},
    {"a BDB offset at the end",
     [] {
         vb::bytes b = vb::build(two_block_image());
         vb::put32(b, 28, static_cast<uint32_t>(b.size()));
         return b;
     },
     false, "BDB header incomplete"},
    {"21 bytes of BDB header",
     [] {
         vb::bytes b = vb::build(two_block_image());
         vb::put32(b, 28, static_cast<uint32_t>(b.size() - 21));
         return b;
     },
     false, "BDB header incomplete"},
    {"a BDB one byte past the image",
     [] {
         vb::image img = two_block_image();
         img.bdb_size = static_cast<int64_t>(vb::build(img).size() - vb::vbt_header_size + 1);
         return vb::build(img);
     },
     false, "BDB incomplete"},
    {"a BDB that ends with the image", [] { return vb::build(two_block_image()); }, true, ""},
};

}  // namespace

using VbtImage = BiosTest;

TEST_F(VbtImage, HeaderAndBdbChecksRefuseWhatDoesNotFitAndSayWhy)
{
    on_device([&] {
        for (const sane_case& c : sane_cases) {
            vb::bytes image = c.image();
            vb::exact_copy copy(image);
            size_t before = board().size();
            EXPECT_EQ(intel_bios_vbt_is_sane(copy.data.get(), copy.size), c.sane) << c.name;
            std::string said = board().substr(before);
            if (*c.message)
                EXPECT_TRUE(contains(said, c.message)) << c.name << ": " << said;
            else
                EXPECT_EQ(said, "") << c.name;
        }
        size_t before = board().size();
        EXPECT_FALSE(intel_bios_vbt_is_sane(nullptr, 4096));
        EXPECT_EQ(board().substr(before), "") << "a null image is refused quietly";
    });
}

TEST_F(VbtImage, BlockWalkStopsAtTheFirstBlockThatLeavesTheBdb)
{
    // Block 1 claims `stored` bytes; block 2 follows its four real ones.
    struct walk_case {
        int64_t stored;
        bool finds_1, finds_2;
    } cases[] = {
        {4, true, true},
        {11, true, false},   // ends exactly at the BDB's end, over block 2
        {12, false, false},  // one byte past it: it and everything after are gone
        {0xffff, false, false},
    };
    on_device([&] {
        for (const walk_case& c : cases) {
            vb::image img;
            img.add(1, {1, 2, 3, 4}, c.stored).add(2, {5, 6, 7, 8});
            vb::exact_copy copy(vb::build(img));
            const u8* bdb = copy.data.get() + vb::vbt_header_size;
            EXPECT_EQ(intel_bios_find_bdb_block(bdb, 1) != nullptr, c.finds_1) << c.stored;
            EXPECT_EQ(intel_bios_find_bdb_block(bdb, 2) != nullptr, c.finds_2) << c.stored;
            EXPECT_EQ(intel_bios_find_bdb_block(bdb, 3), nullptr);
        }
    });
}

TEST_F(VbtImage, SequenceBlockOfVersion3IsSizedByItsOwnWord)
{
    on_device([&] {
        // A version-3 block 53 whose header says 0 is walked past by its
        // u32, which counts the bytes after the block's 5-byte head.
        vb::bytes seq = {3};
        vb::put32(seq, 1, 4);
        seq.resize(9, 0xee);
        vb::image img;
        img.add(53, seq, 0).add(1, {0x11, 0x22});
        vb::exact_copy copy(vb::build(img));
        const u8* bdb = copy.data.get() + vb::vbt_header_size;
        const u8* found = intel_bios_find_bdb_block(bdb, 1);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found[0], 0x11);
        EXPECT_EQ(intel_bios_find_bdb_block(bdb, 53), copy.data.get() + vb::first_block_data);

        // A size word of all ones is refused, not added to the offset.
        vb::put32(seq, 1, 0xffffffff);
        img.blocks[0].data = seq;
        vb::exact_copy huge(vb::build(img));
        bdb = huge.data.get() + vb::vbt_header_size;
        EXPECT_EQ(intel_bios_find_bdb_block(bdb, 53), nullptr);
        EXPECT_EQ(intel_bios_find_bdb_block(bdb, 1), nullptr);

        // A size word that would lie past the BDB (here the image's end) is
        // not read at all.
        vb::image cut;
        cut.add(1, {0x11}).add(53, {3, 0x10});
        vb::exact_copy tail(vb::build(cut));
        bdb = tail.data.get() + vb::vbt_header_size;
        EXPECT_EQ(intel_bios_find_bdb_block(bdb, 53), nullptr);
        EXPECT_NE(intel_bios_find_bdb_block(bdb, 1), nullptr);
    });
}

// Many boards store a BDB size one byte short of the last block's end:
// that block is read from the image (with a debug line), here the generic
// DTD that holds the panel's mode. A block that runs past the image is
// still refused, and so is every block after one that runs past the BDB.
TEST_F(VbtImage, ABlockPastTheBdbSizeIsReadWhileItStaysInsideTheImage)
{
    constexpr uint8_t pt = 2;
    vb::bytes gdtd(2 + 28 * 16);
    vb::put16(gdtd, 0, 28);
    vb::put32(gdtd, 2 + 28 * pt, 138650);
    const uint16_t timing[] = {1920, 160, 48, 32, 1080, 31, 3, 5, 344, 194};
    for (size_t i = 0; i < std::size(timing); i++)
        vb::put16(gdtd, 2 + 28 * pt + 4 + 2 * i, timing[i]);
    struct past_case {
        const char* what;
        int64_t bdb_short_by;  // the BDB size below the blocks' end
        int64_t stored_extra;  // the DTD block's stored size beyond its data
        bool trailer;          // a byte of the image after the BDB's blocks
        bool mode;
        const char* says;      // "" for no line
    } cases[] = {
        {"the BDB ends with the block", 0, 0, false, true, ""},
        {"the BDB one byte short, as many boards have it", 1, 0, false, true,
         "VBT block 58 ends 1 bytes past the BDB size, inside the VBT"},
        {"the BDB 200 bytes short", 200, 0, false, true, "VBT block 58 ends 200 bytes past the BDB size"},
        {"the block one byte past the image", 0, 1, false, false, ""},
        {"the block one byte past the BDB, inside the image", 0, 1, true, true,
         "VBT block 58 ends 1 bytes past the BDB size"},
    };
    on_device([&] {
        for (const past_case& c : cases) {
            vb::image img;
            img.version = 235;
            img.add(40, vb::lfp_options(pt));
            img.add(58, gdtd, c.stored_extra ? static_cast<int64_t>(gdtd.size()) + c.stored_extra : -1);
            if (c.trailer)
                img.trailer = {0};
            vb::bytes built = vb::build(img);
            if (c.bdb_short_by)
                vb::put16(built, vb::vbt_header_size + 20,
                          static_cast<uint16_t>(built.size() - vb::vbt_header_size - c.bdb_short_by));
            std::string said = parse(built);
            EXPECT_EQ(vbt().lfp_lvds_vbt_mode != nullptr, c.mode) << c.what << ": " << said;
            if (c.mode && vbt().lfp_lvds_vbt_mode)
                EXPECT_EQ(vbt().lfp_lvds_vbt_mode->hdisplay, 1920) << c.what;
            if (*c.says)
                EXPECT_TRUE(contains(said, c.says)) << c.what << ": " << said;
            else
                EXPECT_FALSE(contains(said, "past the BDB size")) << c.what << ": " << said;
        }
    });
}

// Every block the parser reads, each shorter than the fields of panel type
// 15 need, in a table that is otherwise whole: nothing is read past a
// block, and the missing fields keep their defaults.
TEST_F(VbtImage, PerPanelFieldsPastTheirBlockAreMissing)
{
    on_device([&] {
        vb::image img;
        img.version = 236;
        img.add(2, vb::general_definitions({{.device_type = 0x1406, .dvo_port = 21}}, 39));
        img.add(40, vb::lfp_options(15));
        vb::bytes ptrs(1 + 9 * 16);
        img.add(41, ptrs).add(42, vb::bytes(10));  // shorter than a DTD
        img.add(43, {6, 2, 0, 0, 0, 0, 0, 0});       // entry 15 would start at byte 91
        img.add(44, vb::bytes(20));
        img.add(27, vb::bytes(100));
        img.add(9, vb::bytes(30));
        img.add(52, vb::bytes(122 * 3));
        img.add(58, {28, 0, 1, 2, 3});
        parse(img);
        EXPECT_EQ(vbt().panel_type, 15u);
        EXPECT_EQ(vbt().lfp_lvds_vbt_mode, nullptr);
        EXPECT_EQ(vbt().backlight.present, 1) << "the default";
        EXPECT_EQ(vbt().backlight.pwm_freq_hz, 0);
        EXPECT_EQ(vbt().edp.bpp, 0);
        EXPECT_EQ(vbt().edp.pps.t1_t3, 0);
        EXPECT_EQ(vbt().psr.tp1_wakeup_time_us, 0);
        EXPECT_EQ(vbt().dsi.panel_id, MIPI_DSI_UNDEFINED_PANEL_ID);
        EXPECT_EQ(vbt().dsi.config, nullptr);
    });
}

// The LFP data pointers are the firmware's: skewed ones lead nowhere.
TEST_F(VbtImage, LfpPointersOutsideTheDataBlockGiveNoPanelMode)
{
    struct pointer_case {
        uint16_t fp0, dtd0, dtd1;
    } cases[] = {
        {0, 0xffff, 0xffff},  // far past the block
        {0xffff, 0, 0},       // before it
        {0, 0, 0xffff},       // a stride that runs away with the panel type
    };
    on_device([&] {
        for (const pointer_case& c : cases) {
            vb::image img;
            img.add(40, vb::lfp_options(3));
            vb::bytes ptrs(1 + 9 * 16);
            for (int i = 0; i < 16; i++) {
                vb::put16(ptrs, 1 + 9 * i, c.fp0);
                vb::put16(ptrs, 1 + 9 * i + 3, i == 0 ? c.dtd0 : c.dtd1);
            }
            img.add(41, ptrs).add(42, vb::bytes(74 * 16));
            parse(img);
            EXPECT_EQ(vbt().lfp_lvds_vbt_mode, nullptr) << c.fp0 << " " << c.dtd0 << " " << c.dtd1;
        }
    });
}

// Random damage to a table with every block (and to its size fields) is
// refused or read as missing; the sanitizers stop the program at the first
// access outside the image or a copy of it.
TEST_F(VbtImage, DamagedTablesAreReadWithinTheirBounds)
{
    vb::bytes laptop = machine_vbt("laptop");
    on_device([&] {
        vmod::zuv515_debug = 0;  // thousands of lines otherwise
        std::mt19937 rng(47);
        int reached_blocks = 0;
        for (int round = 0; round < 400; round++) {
            vb::bytes image = round % 2 ? laptop : vb::build(every_block_image(round % 3 ? 3 : 1));
            int damage = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < damage; i++)
                image[rng() % image.size()] = static_cast<u8>(rng());
            if (rng() % 4 == 0)
                image.resize(vb::vbt_header_size + rng() % (image.size() - vb::vbt_header_size));
            if (rng() % 4 == 0)  // keep it sane so that the blocks are reached
                vb::put16(image, 24, static_cast<uint16_t>(image.size()));
            parse(image);
            reached_blocks += vbt().version != 0;
        }
        EXPECT_GT(reached_blocks, 100) << "most damaged tables still pass the header checks";
    });
}

// The same for the MIPI sequences, whose walk follows sizes and lengths of
// their own: damage inside the panel's sequence list, with the block's and
// the entry's sizes kept true so that the walk reaches it.
TEST_F(VbtImage, DamagedSequencesAreWalkedWithinTheirData)
{
    on_device([&] {
        vmod::zuv515_debug = 0;
        std::mt19937 rng(53);
        int walked = 0;
        for (int round = 0; round < 600; round++) {
            uint8_t version = static_cast<uint8_t>(1 + round % 3);
            vb::image img = every_block_image(version);
            vb::bytes& block = img.data_of(53);
            size_t list_at = version >= 3 ? 10 : 4;
            int damage = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < damage; i++)
                block[list_at + rng() % (block.size() - list_at)] = static_cast<u8>(rng() % 16);
            if (rng() % 2)
                block.resize(list_at + rng() % (block.size() - list_at));
            uint32_t list_size = static_cast<uint32_t>(block.size() - list_at);
            if (version >= 3) {
                vb::put32(block, 1, static_cast<uint32_t>(block.size()));
                vb::put32(block, 6, list_size);
            } else {
                vb::put16(block, 2, static_cast<uint16_t>(list_size));
            }
            parse(img);
            walked += vbt().dsi.data != nullptr;
        }
        EXPECT_GT(walked, 50) << "some damaged lists are still whole";
    });
}
