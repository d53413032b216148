// Card discovery against a temporary root: which line of the kernel's card
// list wins, which cards never qualify, and how a long line is read.
#include "bridge/usb_card.h"

#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each test gets a fresh root with an empty proc/asound, and SONODUCT_ROOT points at it while the
// test runs; the tests rely on best_usb_card reading the card list and card directories below that
// root.
class BestUsbCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = root_make("usbcard");
        ASSERT_FALSE(root_.empty());
        ASSERT_TRUE(make_dirs(root_ + "/proc/asound"));
        setenv("SONODUCT_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // Unset before the directory goes, so no later test sees a root that no longer exists.
        unsetenv("SONODUCT_ROOT");
        root_remove(root_);
    }
    // A directory below proc/asound of the root, such as "card1/pcm0p".
    void add_dir(const std::string& rel) { ASSERT_TRUE(make_dirs(root_ + "/proc/asound/" + rel)); }
    // Replaces the whole card list, so each call starts a new list rather than adding to it.
    void write_cards(const std::string& text) { ASSERT_TRUE(write_file(root_ + "/proc/asound/cards", text)); }
    std::string root_;
};

// The kernel's two lines per card: number, id and driver, then the long name.
std::string card_lines(unsigned n, const std::string& id, const std::string& driver,
                       const std::string& name)
{
    char buf[512];
    // card_lines(1, "DAC", ...) begins " 1 [DAC            ]: ", with the number in two columns
    // and the id padded to 15; the second line, indented 22 blanks, repeats the long name.
    snprintf(buf, sizeof buf, "%2u [%-15s]: %s - %s\n                      %s\n", n, id.c_str(),
             driver.c_str(), name.c_str(), name.c_str());
    return buf;
}

// A line longer than the 255 characters one read takes: `head`, padding up to
// exactly 255 characters, then `tail` (which therefore starts a piece).
std::string long_line(const std::string& head, const std::string& tail)
{
    // A 30-character head gets 225 'x's, so the tail starts at character 256; a tail that already
    // ends in "\n" is followed by an empty line.
    std::string line = head;
    line.append(255 - head.size(), 'x');
    return line + tail + "\n";
}

struct discovery_case {
    const char* what;
    std::string cards;
    std::vector<std::string> dirs;  // below proc/asound
    // -1 when no card qualifies.
    int expected;
};

// The cases pin down the rules: a card qualifies through "USB" in upper case on its numbered line
// and a playback directory pcm0p to pcm7p under its own card directory; a card with "hub" in any
// case loses to any other qualifying card; among the rest, the later line in the list wins.
TEST_F(BestUsbCard, ChoosesTheLastQualifyingUsbCardPreferringNonHubs)
{
    const std::string onboard = card_lines(0, "PCH", "HDA-Intel", "HDA Intel PCH at 0xf7f10000 irq 30");
    const std::string usb1 = card_lines(1, "Device", "USB-Audio", "USB Audio Device at usb-0000:00:14.0-1");
    const std::string usb2 = card_lines(2, "DAC", "USB-Audio", "USB DAC at usb-0000:00:14.0-2");
    const std::string hub3 = card_lines(3, "Hub", "USB-Audio", "Dell USB Hub Audio");
    const std::string hub4 = card_lines(4, "Dock", "USB-Audio", "Dock hUB Audio USB");
    const std::string hub5 = card_lines(5, "HubX", "USB-Audio", "HUB audio over USB");
    const discovery_case cases[] = {
        {"USB card after an on-board one", onboard + usb1, {"card0/pcm0p", "card1/pcm0p"}, 1},
        {"on-board card alone", onboard, {"card0/pcm0p"}, -1},
        {"two USB cards: the later line wins", usb2 + usb1, {"card1/pcm0p", "card2/pcm0p"}, 1},
        {"two USB cards in number order", usb1 + usb2, {"card1/pcm0p", "card2/pcm0p"}, 2},
        {"hub listed after a plain card", usb1 + hub3, {"card1/pcm0p", "card3/pcm0p"}, 1},
        {"hub listed before a plain card", hub3 + usb1, {"card1/pcm0p", "card3/pcm0p"}, 1},
        {"only hubs: the last one", hub3 + hub4 + hub5,
         {"card3/pcm0p", "card4/pcm0p", "card5/pcm0p"}, 5},
        {"hub spelt hUB", usb1 + hub4, {"card1/pcm0p", "card4/pcm0p"}, 1},
        {"plain card without playback does not beat a hub", hub3 + usb1, {"card3/pcm0p", "card1/pcm0c"}, 3},
        {"capture-only USB card", usb1, {"card1/pcm0c"}, -1},
        {"only playback device is pcm8p", usb1, {"card1/pcm8p"}, -1},
        {"playback device pcm7p counts", usb1, {"card1/pcm7p", "card1/pcm0c"}, 1},
        {"playback device pcm3p counts", usb1, {"card1/pcm3p"}, 1},
        {"card directory without devices", usb1, {"card1"}, -1},
        {"another card's device does not count", usb1, {"card2/pcm0p"}, -1},
        {"usb in lower case only", card_lines(1, "Device", "usb-audio", "usb audio device"),
         {"card1/pcm0p"}, -1},
        {"USB only on the continuation line",
         " 1 [Device         ]: Audio - Device\n                      Generic USB Audio at usb-1\n",
         {"card1/pcm0p"}, -1},
        {"only the number has to match, not the bracket", "  6 USB-Audio without an id\n",
         {"card6/pcm0p"}, 6},
        {"number without leading blanks", "7 [X]: USB-Audio\n", {"card7/pcm0p"}, 7},
        {"line starting with a word", "card 8 [X]: USB-Audio\n", {"card8/pcm0p"}, -1},
        {"last line without newline", onboard + " 1 [Device         ]: USB-Audio - Device",
         {"card1/pcm0p"}, 1},
        {"long line: USB beyond the first 255 characters does not count",
         long_line(" 1 [Device         ]: Audio - ", "USB tail\n"), {"card1/pcm0p"}, -1},
        {"long line: USB within the first piece counts",
         long_line(" 1 [Device         ]: USB-Audio - ", "more name"), {"card1/pcm0p"}, 1},
        {"long line: a later piece is read as a line of its own",
         long_line(" 1 [Device         ]: Audio - ", " 9 [USB piece]"), {"card1/pcm0p", "card9/pcm0p"}, 9},
        {"long line: its first piece still qualifies the card",
         long_line(" 1 [Device         ]: USB-Audio - ", " 9 [no u-s-b]") ,
         {"card1/pcm0p", "card9/pcm0p"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilt for every case so that directories from earlier cases cannot qualify a card.
        root_remove(root_ + "/proc");
        ASSERT_TRUE(make_dirs(root_ + "/proc/asound"));
        write_cards(c.cards);
        for (const auto& d : c.dirs) add_dir(d);
        EXPECT_EQ(best_usb_card(), c.expected);
    }
}

TEST_F(BestUsbCard, NoListOrAnEmptyListMeansNoCard)
{
    add_dir("card1/pcm0p");
    // card1 has a playback directory, so -1 here comes from the list alone.
    EXPECT_EQ(best_usb_card(), -1);  // no cards file at all
    write_cards("");
    EXPECT_EQ(best_usb_card(), -1);
    // A list with no numbered lines gives no card.
    write_cards("--- no soundcards ---\n");
    EXPECT_EQ(best_usb_card(), -1);
}

TEST_F(BestUsbCard, FollowsTheRootHelperLayout)
{
    root_add_card(root_, 0, "PCH", "HDA Intel PCH", {0});
    EXPECT_EQ(best_usb_card(), -1);
    root_add_card(root_, 2, "Audio", "USB-Audio - USB Audio", {0});
    EXPECT_EQ(best_usb_card(), 2);
    root_add_card(root_, 3, "Hub", "USB-Audio - USB Hub Audio", {1});
    // A hub card added after card 2 does not replace it.
    EXPECT_EQ(best_usb_card(), 2);
}

TEST_F(BestUsbCard, ReadsTheListThroughTheRootOnEveryCall)
{
    // Nothing is remembered between calls: the list and the devices are
    // looked at afresh each time.
    write_cards(card_lines(1, "Device", "USB-Audio", "USB Audio Device"));
    // Listed but with no playback directory yet, card 1 does not qualify; adding and then removing
    // the directory flips the result each time.
    EXPECT_EQ(best_usb_card(), -1);
    add_dir("card1/pcm0p");
    EXPECT_EQ(best_usb_card(), 1);
    root_remove(root_ + "/proc/asound/card1");
    EXPECT_EQ(best_usb_card(), -1);
}

}  // namespace
