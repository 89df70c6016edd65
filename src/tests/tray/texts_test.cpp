/*
 * Checks the tray's wording by comparing whole strings: counted texts, the tooltip made from an
 * engine snapshot, and the cleaning of labels. No bus or icon is involved, only function calls on
 * fixed input. A device name inside a label goes through two stages, first the cut in
 * MenuLabel::name and then the escaping in menu_label.
 */
#include "tray/texts.hpp"

#include <gtest/gtest.h>

#include "snapshots.hpp"

namespace brindlex::tray {
namespace {
using namespace brindlex::testing;
using T = TrayTextKind;

// Zero takes the plural like any number but one. An empty list joins to an empty string.
TEST(TrayTexts, CountsTakeSingularOnlyForOne) {
  EXPECT_EQ(text(TrayText::devices_online(1)), "1 device online");
  EXPECT_EQ(text(TrayText::devices_online(0)), "0 devices online");
  EXPECT_EQ(text(TrayText::transfers(1)), "1 transfer");
  EXPECT_EQ(text(TrayText::transfers(2)), "2 transfers");
  EXPECT_EQ(text(TrayText::of(T::Starting)), "Starting\u2026");
  EXPECT_EQ(text(TrayText::of(T::ClipboardNoAnswer)), "No answer: the clipboard may not have been sent");
  EXPECT_EQ(join_texts({}), "");
  EXPECT_EQ(TrayText::of(T::Open), (TrayText{T::Open, 7}));  // the count matters only for counting kinds
  // For a counting kind the count is part of the value, so two texts that read differently are not
  // equal.
  EXPECT_FALSE(TrayText::transfers(1) == TrayText::transfers(2));
}

TEST(TrayTexts, StatusLineFollowsPhaseModeAndConditions) {
  struct Case {
    const char* name;
    ev::EngineSnapshot snap;
    const char* tooltip;
    // Handed to tooltip beside the snapshot; cases that leave it out have nothing waiting.
    bool attention_items = false;
  };
  // Five peers, of which three count as online: A and C are direct and B goes through a relay. D
  // is still connecting, and E is revoked, so its direct link does not count.
  auto busy = running({peer('a', "A"), peer('b', "B", ev::Link::relay), peer('c', "C"), peer('d', "D", ev::Link::connecting),
                       peer('e', "E", ev::Link::direct, ev::PeerState::revoked)});
  busy.active_transfers = 2;
  busy.conditions = {ev::Condition::storage_failure};
  auto clip_only = running({peer('a', "A")});
  clip_only.conditions = {ev::Condition::clipboard_backend_failed};
  // Copied once busy is complete, so it still has the peers, the transfers and the storage
  // failure. The waiting text must replace all of them.
  auto waiting = busy;
  waiting.mode = ev::Mode::attached;
  waiting.connection = ev::Connection::reconnecting;
  auto starting = running();
  starting.phase = ev::Phase::starting;
  auto failed = running();
  failed.phase = ev::Phase::failed;
  const Case cases[] = {
      {"three online, two transfers, storage failure", busy,
       "brindlex \u00b7 3 devices online \u00b7 2 transfers \u00b7 Needs attention: open brindlex"},
      {"clipboard backend failure is no attention", clip_only, "brindlex \u00b7 1 device online"},
      {"attached and reconnecting", waiting, "brindlex \u00b7 Waiting for the background service"},
      {"starting", starting, "brindlex \u00b7 Starting\u2026"},
      {"failed", failed, "brindlex \u00b7 The engine is not available"},
      {"nobody", running(), "brindlex \u00b7 0 devices online"},
      {"an offer waits", clip_only, "brindlex \u00b7 1 device online \u00b7 Needs attention: open brindlex", true},
      {"an offer waits beside a failure: said once", busy,
       "brindlex \u00b7 3 devices online \u00b7 2 transfers \u00b7 Needs attention: open brindlex", true},
      {"an offer waits while the service is away", waiting, "brindlex \u00b7 Waiting for the background service", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tooltip(c.snap, c.attention_items), c.tooltip);
  }
}

TEST(TrayLabels, CleaningDropsHiddenCharactersAndCutsAtTheLimit) {
  const std::string sixty(60, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    Escape escape;
    std::string want;
  };
  // The limit counts characters that survive cleaning, before any doubling. Sixty x and a y give
  // sixty x and an ellipsis, which comes on top of the limit; sixty underscores are not cut and
  // come out as 120.
  const Case cases[] = {
      {"only dropped characters", "\n\u200b", 60, Escape::none, ""},
      {"exactly the limit", sixty, 60, Escape::mnemonic, sixty},
      {"one over the limit", sixty + "y", 60, Escape::mnemonic, sixty + "\u2026"},
      {"only dropped characters past the limit", sixty + "\u200b\u202e\t", 60, Escape::mnemonic, sixty},
      {"mnemonic marker doubled, counted once", std::string(60, '_'), 60, Escape::mnemonic, std::string(120, '_')},
      {"no doubling", "a_b&c", 60, Escape::none, "a_b&c"},
      {"bidi controls and isolates", "a\u202eb\u2066c\u2069d\u061ce", 60, Escape::none, "abcde"},
      {"joiners go, variation selectors stay", "\U0001F468\u200d\U0001F469\ufe0f", 60, Escape::none,
       "\U0001F468\U0001F469\ufe0f"},
      {"an emoji counts as one", "\U0001F600\U0001F600\U0001F600", 2, Escape::none, "\U0001F600\U0001F600\u2026"},
      {"private use and BOM", "a\ue000\ufeff\U000F0000\ufff9b\u00ad\u180e\u2028", 60, Escape::none, "ab"},
      {"C1 controls and DEL", "a\x7f\u0085\u009fb", 60, Escape::none, "ab"},
      {"bytes that are not UTF-8", "a\xff\xc3(b", 60, Escape::none, "a\ufffd\ufffd(b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes that do not decode are replaced one by one: \xff and the cut-off \xc3 each give one
    // U+FFFD, and the "(" after them is kept.
    EXPECT_EQ(clean_label(c.in, c.limit, c.escape), c.want);
  }
}

// Only menu_label doubles the underscore. If name did so too, Pixel_Laptop would end up with four.
TEST(TrayLabels, DeviceNamesInsideLabelsCutAt24AndEscapeOnce) {
  EXPECT_EQ(MenuLabel::name("Pixel_Laptop"), "Pixel_Laptop");
  EXPECT_EQ(menu_label(MenuLabel::named("Send file to " + MenuLabel::name("Pixel_Laptop") + "\u2026")),
            "Send file to Pixel__Laptop\u2026");
  // Thirty letters are cut to 24 plus an ellipsis, well before the label's own limit.
  EXPECT_EQ(MenuLabel::name(std::string(30, 'n')), std::string(24, 'n') + "\u2026");
  EXPECT_EQ(menu_label(MenuLabel::texts({TrayText::devices_online(2), TrayText::transfers(1)})),
            "2 devices online \u00b7 1 transfer");
}

}  // namespace
}  // namespace brindlex::tray
