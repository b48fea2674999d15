#include <gtest/gtest.h>

#include "cmd/qo/ctx/browser.h"

namespace qo::cmd::ctxcmd {
namespace {

navctx::Item Entry(std::string text, bool back = false, bool not_selectable = false) {
  return navctx::Item{.text = std::move(text), .back = back, .not_selectable = not_selectable};
}

BrowserModel AtOrganization(std::vector<navctx::Item> items) {
  BrowserModel m;
  m.nav.state = std::make_shared<const navctx::Organization>("acme");
  m.SetItems(std::move(items));
  return m;
}

TEST(BrowserModelTest, ListHeightFollowsTheWindow) {
  std::vector<navctx::Item> items;
  for (int i = 0; i < 20; ++i) items.push_back(Entry("item" + std::to_string(i)));
  BrowserModel m = AtOrganization(items);
  EXPECT_EQ(m.ListHeight(), 24);
  m.Resize(10, 4);  // a window-size message
  EXPECT_EQ(m.list_height, 6);
  m.Resize(10, 2);  // a place reached by a navigation
  EXPECT_EQ(m.list_height, 8);
  items[0].text = "two\nlines";
  items[1].padding.top = 1;
  EXPECT_EQ(AtOrganization(items).ListHeight(), 26);
}

TEST(BrowserModelTest, InitialCursorSkipsParentAndInformationEntries) {
  EXPECT_EQ(AtOrganization({Entry("..", true), Entry("No groups found", false, true), Entry("accept")}).cursor, 2u);
  // Only the parent entry can be chosen: down finds nothing, back up to it.
  EXPECT_EQ(AtOrganization({Entry("..", true), Entry("info", false, true)}).cursor, 0u);
  EXPECT_EQ(AtOrganization({}).cursor, 0u);
}

TEST(BrowserModelTest, KeysAtTheOrganization) {
  Browser b(AtOrganization({Entry("a"), Entry("b (unreachable)", false, true), Entry("c")}), BrowserIO{});
  auto press = [&](term::KeyType type, char32_t rune = 0) { return b.HandleKey(ctx::Background(), {type, rune}); };
  EXPECT_FALSE(press(term::KeyType::kDown));
  EXPECT_EQ(b.model().cursor, 2u) << "down skips the unreachable Space";
  EXPECT_FALSE(press(term::KeyType::kRune, U'k'));
  EXPECT_EQ(b.model().cursor, 0u);
  EXPECT_FALSE(press(term::KeyType::kRune, U'G'));
  EXPECT_EQ(b.model().cursor, 2u);
  EXPECT_FALSE(press(term::KeyType::kRune, U'g'));
  EXPECT_EQ(b.model().cursor, 0u);
  // The organization cannot be accepted: q is no key of the browser there,
  // and it shows no accept help.
  EXPECT_FALSE(press(term::KeyType::kRune, U'q'));
  EXPECT_EQ(b.model().HelpLine(term::Renderer{}).find("q/f10"), std::string::npos);
  // An entry without an action does nothing when chosen.
  EXPECT_FALSE(press(term::KeyType::kEnd));
  EXPECT_FALSE(press(term::KeyType::kUp));
  EXPECT_EQ(b.model().cursor, 0u);
  EXPECT_TRUE(press(term::KeyType::kEscape));
  EXPECT_TRUE(b.model().left);
}

}  // namespace
}  // namespace qo::cmd::ctxcmd
