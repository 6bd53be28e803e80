// The portable menu model without a display: the accelerator grammar with the platform's key
// names, the item description parser and each of its refusals, the tree's depth and item
// limits, the one-place rule, where the insert commands put items, and which bars a change
// draws again. Drawing is the seam: a recording backend stands in for the widgets.
#include "webview/objects/menu_model.h"

#include <gtest/gtest.h>

#include "tests/support/call_row.h"
#include "tests/support/fake_backend.h"
#include "tests/unit/recording_menus.h"
#include "webview/objects/image.h"
#include "webview/objects/menu_gtk.h"

namespace {

using testing_support::RecordingMenus;
using webview::CommandResult;
using webview::Json;
using webview::menu::Accelerator;
using webview::menu::MenuNode;
namespace menu = webview::menu;

// check_accelerator goes further than parse_accelerator: after the grammar it asks the backend
// whether it knows a named key. That is why "Ctrl+Nope" parses at the end of this test but is
// refused in the list before it.
TEST(MenuAccelerator, PagesSpellingsParseAndTheRestIsRefused) {
  struct Case {
    const char* text;
    unsigned modifiers;
    // Zero when the key is a name. In each valid row either this or `key` is set, not both, and
    // the letter keeps the case the page wrote: "S" stays U'S'.
    char32_t character;
    const char* key;
  };
  // Modifier names ignore case, and several share one flag: Cmd, Ctrl, Control and CmdOrCtrl are
  // kPrimary, Option and AltGr are kAlt, Meta and Super are kSuper. A plus with nothing after it
  // is the key itself, so "Ctrl++" gives the character U'+', while the spelled "Ctrl+Plus" gives
  // the name "plus".
  const Case valid[] = {
      {"CmdOrCtrl+S", menu::kPrimary, U'S', ""},
      {"commandorcontrol+shift+z", menu::kPrimary | menu::kShift, U'z', ""},
      {"Cmd+Option+Super+x", menu::kPrimary | menu::kAlt | menu::kSuper, U'x', ""},
      {"Control+Meta+AltGr+1", menu::kPrimary | menu::kSuper | menu::kAlt, U'1', ""},
      {"Ctrl++", menu::kPrimary, U'+', ""},
      {"+", 0, U'+', ""},
      {"Alt+é", menu::kAlt, U'é', ""},
      {"Ctrl+Enter", menu::kPrimary, 0, "Return"},
      {"esc", 0, 0, "Escape"},
      {"Shift+PageDown", menu::kShift, 0, "Page_Down"},
      {"Ctrl+Plus", menu::kPrimary, 0, "plus"},
      {"f5", 0, 0, "F5"},
      {"Alt+F12", menu::kAlt, 0, "F12"},
      // Any other name is the platform's to know, as written.
      {"Ctrl+KP_Enter", menu::kPrimary, 0, "KP_Enter"},
  };
  // The GTK backend is used here and not the recording one, because the names in the table, such
  // as "Page_Down" and "KP_Enter", are GTK's own.
  auto gtk = webview::gtk::menu_backend();
  for (const Case& c : valid) {
    SCOPED_TRACE(c.text);
    auto a = menu::check_accelerator(*gtk, c.text);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->modifiers, c.modifiers);
    EXPECT_EQ(a->character, c.character);
    EXPECT_EQ(a->key, c.key);
  }
  // Each refusal names what the page wrote.
  for (const char* text : {"", "Ctrl+", "Ctrl++A", "Hyper+A", "A+B", "Ctrl+Nope", "Shift+F99"}) {
    // The list covers a missing key, a plus too many, an unknown modifier, two keys at once and
    // names the platform does not accept.
    SCOPED_TRACE(text);
    auto a = menu::check_accelerator(*gtk, text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), std::string("无法识别的快捷键: ") + text);
  }
  // The grammar alone leaves a name to the platform.
  EXPECT_TRUE(menu::parse_accelerator("Ctrl+Nope"));
}

// The fixture runs the menu commands straight from their table, without a web page. Each test gets
// a new app, a new recorder and so an empty set of menus and budgets.
class MenuModel : public ::testing::Test {
 protected:
  testing_support::FakeApp app = testing_support::make_fake_app({});
  // Shared with the command entries, so a test can read here what the commands drew, popped up or
  // performed.
  std::shared_ptr<RecordingMenus> menus = std::make_shared<RecordingMenus>();
  // Built from `menus`, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::vector<webview::CommandEntry> entries = menu::commands(menus);

  // `window` names the window whose page makes the call. It decides whose budget is charged and
  // whose page a menu bar belongs to.
  CommandResult call(const std::string& command, Json args, std::string window = "main") {
    return testing_support::call_row(entries, app.handle, command, std::move(args),
                                     std::move(window));
  }
  Json ok(const std::string& command, Json args, std::string window = "main") {
    return testing_support::ok_reply(call(command, std::move(args), std::move(window)), command);
  }
  // For calls that must fail; it gives back the error text. It calls as "main", since no refusal
  // here depends on another window.
  std::string refusal(const std::string& command, Json args) {
    return testing_support::refusal_text(call(command, std::move(args)), command);
  }
  // This is the node the commands work on, not a copy, so a test sees a change without looking the
  // handle up again. The kind is compared first because static_pointer_cast does not check what
  // the object is.
  std::shared_ptr<MenuNode> node(const Json& rid) {
    auto [kind, object] = webview::resources(app.handle).find(rid.get<webview::ResourceId>());
    EXPECT_EQ(kind, menu::kMenuKind);
    return std::static_pointer_cast<MenuNode>(object);
  }
  // A description list of `n` plain items.
  static Json many(std::size_t n) {
    Json items = Json::array();
    // Only a text is given, so the ids are generated and a large list needs no unique names of its
    // own.
    for (std::size_t i = 0; i < n; ++i) items.push_back({{"text", "i" + std::to_string(i)}});
    return items;
  }
  // A submenu `levels` deep, d1 holding d2 and so on.
  static Json nested(int levels) {
    // Built from the inside out. nested(3) starts as d3 with no items, the loop wraps it in d2 and
    // then in d1, and d1 is returned. With one level the loop does not run.
    Json desc = {
        {"kind", "submenu"}, {"id", "d" + std::to_string(levels)}, {"items", Json::array()}};
    for (int i = levels - 1; i >= 1; --i)
      desc = {{"kind", "submenu"}, {"id", "d" + std::to_string(i)}, {"items", {desc}}};
    return desc;
  }
  // menu.get searches the whole tree below the handle, so this also reaches deep items such as
  // "d15", and it works from a submenu as well as from a menu.
  Json item_rid(const Json& menu, const std::string& id) {
    return ok("menu.get", {{"rid", menu}, {"id", id}})["rid"];
  }
};

// parse_items is called directly, not through a command, so the nodes can be examined before
// anything has placed them in a menu.
TEST_F(MenuModel, DescriptionsAreReadWithTheirKindsAndDefaults) {
  // One pixel takes exactly four bytes, one for each RGBA channel.
  auto image = webview::image_from_rgba(1, 1, {1, 2, 3, 4});
  ASSERT_TRUE(image);
  // Adding a resource takes the call that made it, which ties it to a document. This one stands
  // for an image.new call by the page in "main".
  webview::Invocation make_image{"image.new", {}, "main", "varek://localhost", {}, std::nullopt};
  auto icon = webview::resources(app.handle)
                  .add(make_image, webview::kImageKind,
                       std::make_shared<webview::Image>(std::move(*image)));
  ASSERT_TRUE(icon);
  // Only the separator names its kind. For the others the kind follows from a property: "items"
  // makes a submenu, "predefined" a predefined item, "checked" a check item and "icon" an icon
  // item. An item with none of these is a normal one.
  const Json list = {
      {{"id", "file"}, {"text", "文件"}, {"items", {{{"text", "inner"}}}}},
      {{"predefined", "copy"}},
      {{"predefined", "quit"}, {"text", "离开"}, {"accelerator", "Alt+F4"}},
      {{"id", "wrap"}, {"checked", true}, {"enabled", false}},
      {{"id", "pic"}, {"icon", *icon}},
      {{"kind", "separator"}},
      {{"text", "plain"}},
  };
  MenuNode root;
  root.kind = menu::ItemKind::Menu;
  auto items = menu::parse_items(app.handle, *menus, "menu.new", list, root);
  ASSERT_TRUE(items) << items.error();
  // Checked with ASSERT because the lines below index the list.
  ASSERT_EQ(items->size(), list.size());
  const auto& got = *items;
  EXPECT_EQ(got[0]->kind, menu::ItemKind::Submenu);
  ASSERT_EQ(got[0]->items.size(), 1u);
  // The link to the parent is weak and has to be locked before it can be compared, so a child does
  // not keep its submenu alive.
  EXPECT_EQ(got[0]->items[0]->parent.lock(), got[0]) << "a child is placed in its submenu";
  EXPECT_TRUE(got[0]->parent.expired()) << "nothing of the call itself is placed yet";
  EXPECT_EQ(got[1]->kind, menu::ItemKind::Predefined);
  // The description gave only the name "copy"; the text and the accelerator were filled in from
  // the predefined item.
  EXPECT_EQ(got[1]->text, "复制");
  EXPECT_EQ(got[1]->accelerator, "Ctrl+C");
  EXPECT_EQ(got[2]->text, "离开") << "the page's text and accelerator win";
  EXPECT_EQ(got[2]->accelerator, "Alt+F4");
  EXPECT_EQ(got[3]->kind, menu::ItemKind::Check);
  EXPECT_TRUE(got[3]->checked);
  EXPECT_FALSE(got[3]->enabled);
  EXPECT_EQ(got[4]->kind, menu::ItemKind::Icon);
  EXPECT_NE(got[4]->icon, nullptr);
  EXPECT_EQ(got[5]->kind, menu::ItemKind::Separator);
  EXPECT_EQ(got[6]->kind, menu::ItemKind::Normal);
  // The description has no id, so one is generated. The separator gets one too, which is why the
  // two can be compared next.
  EXPECT_TRUE(got[6]->id.starts_with("item-")) << got[6]->id;
  EXPECT_NE(got[6]->id, got[5]->id) << "generated ids differ";
}

TEST_F(MenuModel, EachBadDescriptionIsRefusedWithItsReason) {
  // A valid handle to the wrong sort of object. It is used twice below, as an item and as an icon,
  // and each use has its own reason.
  const Json a_menu = ok("menu.new", {{"items", Json::array()}});
  // One byte over the limit, 4097 where the message names 4096, so the rows with this text test
  // the edge itself.
  const std::string long_text(menu::kMaxMenuText + 1, 'x');
  struct Case {
    Json list;
    std::string reason;
  };
  const Case cases[] = {
      {Json::object(), "expected an array"},
      {{"text"}, "expected an object or an item handle"},
      {{99999}, "not a menu item handle"},
      {{a_menu}, "a menu cannot be an item; use a submenu"},
      {{{{"kind", "bogus"}}}, "unknown item kind \"bogus\""},
      {{{{"id", long_text}}}, "\"id\" is longer than 4096 bytes"},
      {{{{"text", long_text}}}, "\"text\" is longer than 4096 bytes"},
      {{{{"accelerator", long_text}}}, "\"accelerator\" is longer than 4096 bytes"},
      {{{{"predefined", long_text}}}, "\"predefined\" is longer than 4096 bytes"},
      {{{{"enabled", 1}}}, "\"enabled\" must be a boolean"},
      {{{{"checked", "yes"}}}, "\"checked\" must be a boolean"},
      {{{{"predefined", "launch"}}}, "unknown predefined item"},
      {{{{"icon", "pic.png"}}}, "\"icon\" must be an image handle"},
      {{{{"icon", a_menu}}}, "\"icon\" is not an image handle"},
      {{{{"kind", "normal"}, {"items", Json::array()}}},
       "\"items\" belongs to a submenu, as an array"},
      {{{{"items", {{"a", 1}}}}}, "\"items\" belongs to a submenu, as an array"},
      // A text property of another type is refused, never taken as absent.
      {{{{"text", 5}}}, "\"text\" must be a string"},
      {{{{"id", true}}}, "\"id\" must be a string"},
      {{{{"kind", 1}}}, "\"kind\" must be a string"},
      {{{{"accelerator", Json::array()}}}, "\"accelerator\" must be a string"},
      {{{{"predefined", {{"name", "copy"}}}}}, "\"predefined\" must be a string"},
  };
  MenuNode root;
  root.kind = menu::ItemKind::Menu;
  for (const Case& c : cases) {
    // The trace is cut to 80 characters, as some rows hold more than four thousand.
    SCOPED_TRACE(c.list.dump().substr(0, 80));
    auto r = menu::parse_items(app.handle, *menus, "menu.append", c.list, root);
    ASSERT_FALSE(r);
    // The prefix is built from the command name passed to parse_items, so the same reason reads
    // correctly for whichever command parses the list.
    EXPECT_EQ(r.error(), "invalid args `items` for command `menu.append`: " + c.reason);
  }
  // A bad accelerator is refused in the grammar's own words, in a description and when set.
  auto r = menu::parse_items(app.handle, *menus, "menu.append",
                             {{{"text", "x"}, {"accelerator", "Ctrl+Nope"}}}, root);
  ASSERT_FALSE(r);
  // The accelerator's message comes through as it is, without the "invalid args" prefix that the
  // other reasons get.
  EXPECT_EQ(r.error(), "无法识别的快捷键: Ctrl+Nope");
  const Json item = item_rid(ok("menu.new", {{"items", {{{"id", "a"}}}}}), "a");
  EXPECT_EQ(refusal("menu.set_accelerator", {{"rid", item}, {"accelerator", "Nope+A"}}),
            "无法识别的快捷键: Nope+A");
  EXPECT_EQ(refusal("menu.set_accelerator", {{"rid", item}, {"accelerator", 5}}),
            "invalid args `accelerator` for command `menu.set_accelerator`: expected a short "
            "string or null");
  // Null takes the accelerator away. The node then holds an empty string, which is also how an
  // item that never had one is stored.
  EXPECT_TRUE(call("menu.set_accelerator", {{"rid", item}, {"accelerator", nullptr}}));
  EXPECT_EQ(node(item)->accelerator, "");
}

// menu.get and menu.items read back an item's properties, not only its name.
TEST_F(MenuModel, ItemsAreDescribedWithTheirProperties) {
  const Json m = ok("menu.new", {{"items",
                                  {{{"id", "wrap"}, {"checked", true}, {"enabled", false}},
                                   {{"id", "save"}, {"text", "保存"}, {"accelerator", "Ctrl+S"}},
                                   {{"predefined", "copy"}}}}});
  const Json wrap = ok("menu.get", {{"rid", m}, {"id", "wrap"}});
  EXPECT_EQ(wrap["kind"], "check");
  EXPECT_EQ(wrap["checked"], true);
  EXPECT_EQ(wrap["enabled"], false);
  // The page reads a missing accelerator as null, not as an empty string.
  EXPECT_TRUE(wrap["accelerator"].is_null());
  const Json save = ok("menu.get", {{"rid", m}, {"id", "save"}});
  EXPECT_EQ(save["text"], "保存");
  EXPECT_EQ(save["accelerator"], "Ctrl+S");
  EXPECT_EQ(save["enabled"], true);
  const Json all = ok("menu.items", {{"rid", m}});
  ASSERT_EQ(all.size(), 3u);
  // The items come back in menu order, so index 2 is the predefined one, and it keeps the name the
  // page used for it.
  EXPECT_EQ(all[2]["predefined"], "copy");
}

// The menus of one document share a budget of items and bytes: past it a call is refused with
// its text and changes nothing; another document has its own, and a document that goes gives
// all of its share back.
TEST_F(MenuModel, ADocumentsMenusStayWithinItsBudget) {
  auto items_of = [](std::size_t n, std::size_t text) {
    Json items = Json::array();
    for (std::size_t i = 0; i < n; ++i) items.push_back({{"text", std::string(text, 'x')}});
    return items;
  };
  // The menu itself counts as an item in the budget, so 9999 described items make a full 10000.
  // Each text is 4096 - 96 = 4000 bytes long, a little under the limit for one text.
  const Json big = items_of(menu::kMaxMenuItems - 1, menu::kMaxMenuText - 96);
  int made = 0;
  // The loop ends at the first refusal. The bound of ten menus stops the test if the budget never
  // refuses.
  for (;; ++made) {
    auto r = call("menu.new", {{"items", big}});
    if (!r) {
      EXPECT_EQ(r.error(), menu::kMenuBudgetText);
      break;
    }
    ASSERT_LT(made, 10) << "no refusal";
  }
  // An upper bound for one such menu, with each item counted at the longest text: 10000 * 4096 =
  // 40960000 bytes. Dividing the document's bytes by it gives the number of menus that must fit.
  const std::size_t per_menu = menu::kMaxMenuItems * menu::kMaxMenuText;
  EXPECT_EQ(made, static_cast<int>(menu::kMaxDocumentMenuBytes / per_menu));
  // This call is never run. It only tells budget_of which document is meant.
  webview::Invocation main_call{"menu.new", {}, "main", "", {}, std::nullopt};
  auto [items, bytes] = menu::budget_used(*menu::budget_of(app.handle, main_call));
  EXPECT_EQ(items, static_cast<std::size_t>(made) * menu::kMaxMenuItems)
      << "the refused call keeps nothing";
  EXPECT_LE(bytes, menu::kMaxDocumentMenuBytes);

  // A text that would pass the budget is refused, and the old one kept.
  const Json small = ok("menu.new", {{"items", {{{"id", "s"}, {"text", "a"}}}}});
  const Json s = item_rid(small, "s");
  // What is left after the small menu has been charged as well, so it has to be computed after
  // that menu is made.
  const std::size_t room = menu::kMaxDocumentMenuBytes -
                           menu::budget_used(*menu::budget_of(app.handle, main_call)).second;
  // The refusal can only be shown when less than one longest text is left; with more room the new
  // text could fit.
  if (room < menu::kMaxMenuText) {
    EXPECT_EQ(
        refusal("menu.set_text", {{"rid", s}, {"text", std::string(menu::kMaxMenuText, 'y')}}),
        menu::kMenuBudgetText);
    EXPECT_EQ(node(s)->text, "a");
  }

  EXPECT_TRUE(call("menu.new", {{"items", big}}, "other")) << "another window's page has its own";
  webview::resources(app.handle).document_gone("main");
  // Even the small menu is gone, so the item count is back to zero and not just lower.
  EXPECT_EQ(menu::budget_used(*menu::budget_of(app.handle, main_call)).first, 0u)
      << "the page's menus went with it";
  // The same large menu that was refused before now fits, so the budget given back can be spent
  // again.
  EXPECT_TRUE(call("menu.new", {{"items", big}}));

  // The item count binds where texts are short.
  webview::resources(app.handle).document_gone("main");
  // One byte of text for each item keeps the bytes low, so here the item limit is reached first.
  const Json many_small = items_of(menu::kMaxMenuItems - 1, 1);
  std::size_t small_menus = 0;
  while (call("menu.new", {{"items", many_small}})) ASSERT_LE(++small_menus, 10u);
  // Each of these menus uses kMaxMenuItems of the budget, its own node included, so the quotient
  // is the number that fits before the refusal.
  EXPECT_EQ(small_menus, menu::kMaxDocumentMenuItems / menu::kMaxMenuItems);
}

TEST_F(MenuModel, TreesStayWithinTheirDepthAndItemCount) {
  const std::string too_deep =
      "invalid args `items` for command `menu.new`: nested deeper than 16 levels";
  const std::string too_many =
      "invalid args `items` for command `menu.new`: a menu holds at most 10000 items";
  // Each limit is tried on both sides: 16 levels and 10000 items pass, one more of either is
  // refused. The menu that holds them is counted in neither.
  EXPECT_TRUE(call("menu.new", {{"items", {nested(menu::kMaxMenuDepth)}}}));
  EXPECT_EQ(refusal("menu.new", {{"items", {nested(menu::kMaxMenuDepth + 1)}}}), too_deep);
  const Json big = ok("menu.new", {{"items", many(menu::kMaxMenuItems)}});
  EXPECT_EQ(refusal("menu.new", {{"items", many(menu::kMaxMenuItems + 1)}}), too_many);
  // The limit covers the menu as a whole and not one call, so a full menu refuses even a single
  // further item.
  EXPECT_EQ(refusal("menu.append", {{"rid", big}, {"items", many(1)}}),
            "invalid args `items` for command `menu.append`: a menu holds at most 10000 items");

  // An item passed by handle brings its own levels and items.
  const Json deep = ok("menu.new", {{"items", {nested(menu::kMaxMenuDepth)}}});
  // The submenu "t" holds one item, so wherever it goes it adds two levels and two items.
  const Json spare = ok(
      "menu.new", {{"items", {{{"kind", "submenu"}, {"id", "t"}, {"items", {{{"id", "in"}}}}}}}});
  const Json t = item_rid(spare, "t");
  // "t" has to leave its menu first, or the calls below would be refused because it already has a
  // place. Its handle stays usable after the removal.
  ASSERT_TRUE(call("menu.remove", {{"rid", spare}, {"item", t}}));
  // Below d15, "t" would be level 16 and its item level 17, one too many.
  EXPECT_TRUE(refusal("menu.append", {{"rid", item_rid(deep, "d15")}, {"items", {t}}})
                  .ends_with("nested deeper than 16 levels"));
  // 9999 items and the two that come with "t" make 10001, one over the limit.
  const Json almost = ok("menu.new", {{"items", many(menu::kMaxMenuItems - 1)}});
  EXPECT_TRUE(refusal("menu.append", {{"rid", almost}, {"items", {t}}})
                  .ends_with("a menu holds at most 10000 items"));
  // One step higher it fits exactly: "t" is level 15 and its item level 16.
  EXPECT_TRUE(call("menu.append", {{"rid", item_rid(deep, "d14")}, {"items", {t}}}));
  // Counting starts at the top menu, which root_of finds by going up from "t". Unlike the item
  // limit, count_of includes that menu: 1 + 16 + 2 = 19.
  EXPECT_EQ(menu::count_of(menu::root_of(*node(t))), 19u) << "the root, 16 levels and 2 items";
}

TEST_F(MenuModel, AnItemHasOnePlace) {
  // Three levels, s over inner over leaf, so that `s` can later be offered to its own descendant.
  // Accepting that would close a loop in which going up from an item never reaches a top menu.
  const Json a = ok(
      "menu.new",
      {{"items",
        {{{"kind", "submenu"},
          {"id", "s"},
          {"items", {{{"kind", "submenu"}, {"id", "inner"}, {"items", {{{"id", "leaf"}}}}}}}}}}});
  const Json b = ok("menu.new", {{"items", Json::array()}});
  const Json s = item_rid(a, "s");
  const std::string taken =
      "invalid args `items` for command `menu.append`: the item is already "
      "in a menu; remove it there first";
  EXPECT_EQ(refusal("menu.append", {{"rid", b}, {"items", {s}}}), taken);
  // The removal frees `s` with everything below it. A second removal is refused, which shows the
  // first one cut the link.
  ASSERT_TRUE(call("menu.remove", {{"rid", a}, {"item", s}}));
  EXPECT_EQ(refusal("menu.remove", {{"rid", a}, {"item", s}}),
            "invalid args `item` for command `menu.remove`: not in this menu");
  // The item is free when the call starts, so the refusal comes from its second mention in the
  // same list.
  EXPECT_EQ(refusal("menu.append", {{"rid", b}, {"items", {s, s}}}), taken)
      << "not twice in one call";
  EXPECT_TRUE(node(b)->items.empty()) << "a refused call places nothing";
  // A free submenu cannot go below itself.
  EXPECT_EQ(refusal("menu.append", {{"rid", item_rid(s, "inner")}, {"items", {s}}}),
            "invalid args `items` for command `menu.append`: a menu cannot hold itself");
  // After three refused calls `s` is still free and can be placed, so none of them left it half
  // attached.
  ASSERT_TRUE(call("menu.append", {{"rid", b}, {"items", {s}}}));
  EXPECT_EQ(node(s)->parent.lock(), node(b));
  // Removed by position, the item is free again.
  EXPECT_EQ(ok("menu.remove_at", {{"rid", b}, {"position", 0}})["id"], "s");
  EXPECT_TRUE(node(s)->parent.expired());
}

// The menu grows from b to b c, a b c, a b c d and a a2 b c d, and then e goes to the end. Each
// call depends on the order left by the one before.
TEST_F(MenuModel, TheInsertCommandsPutItemsWhereTheirRowSays) {
  const Json m = ok("menu.new", {{"items", {{{"id", "b"}}}}});
  ASSERT_TRUE(call("menu.append", {{"rid", m}, {"items", {{{"id", "c"}}}}}));
  ASSERT_TRUE(call("menu.prepend", {{"rid", m}, {"items", {{{"id", "a"}}}}}));
  // Position 3 equals the number of items at this point and is allowed: it means after the last
  // one.
  ASSERT_TRUE(call("menu.insert", {{"rid", m}, {"position", 3}, {"items", {{{"id", "d"}}}}}));
  ASSERT_TRUE(call("menu.insert", {{"rid", m}, {"position", 1}, {"items", {{{"id", "a2"}}}}}));
  // "position" belongs to menu.insert alone.
  ASSERT_TRUE(call("menu.append", {{"rid", m}, {"position", 0}, {"items", {{{"id", "e"}}}}}));
  Json ids = Json::array();
  for (const Json& item : ok("menu.items", {{"rid", m}})) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (Json{"a", "a2", "b", "c", "d", "e"}));
  // Both tables below use this shape but are checked differently: `handles` against the whole
  // message, `cases` only against its beginning.
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // The menu holds six items by now, so 7 is out of range for an insert while 6 would still be the
  // end. For remove_at the last valid position is 5, so 6 is already refused there. The item lists
  // are empty, yet the position is judged all the same.
  const Case cases[] = {
      {"menu.insert",
       {{"rid", m}, {"position", 7}, {"items", Json::array()}},
       "invalid args `position` for command `menu.insert`: out of range"},
      {"menu.insert",
       {{"rid", m}, {"position", -1}, {"items", Json::array()}},
       "invalid args `position` for command `menu.insert`: out of range"},
      {"menu.insert",
       {{"rid", m}, {"position", 1.5}, {"items", Json::array()}},
       "invalid args `position` for command `menu.insert`: out of range"},
      {"menu.insert",
       {{"rid", m}, {"items", Json::array()}},
       "invalid args `position` for command `menu.insert`"},
      {"menu.remove_at",
       {{"rid", m}, {"position", 6}},
       "invalid args `position` for command `menu.remove_at`: out of range"},
      {"menu.append",
       {{"rid", item_rid(m, "a")}, {"items", Json::array()}},
       "invalid args `rid` for command `menu.append`: not a menu or submenu"},
      {"menu.set_checked",
       {{"rid", item_rid(m, "a")}, {"checked", true}},
       "invalid args `rid` for command `menu.set_checked`: not a check item"},
      {"menu.set_icon",
       {{"rid", item_rid(m, "a")}, {"icon", nullptr}},
       "invalid args `rid` for command `menu.set_icon`: not an icon item"},
  };
  // The handle is read first, and looked up before any other argument is read.
  const Case handles[] = {
      {"menu.text",
       {{"rid", "1"}},
       "invalid args `rid` for command `menu.text`: expected a "
       "resource handle"},
      {"menu.items", Json::object(),
       "invalid args `rid` for command `menu.items`: missing "
       "required key"},
      {"menu.set_text", {{"rid", 99999}}, "resource 99999 not found"},
      {"menu.remove",
       {{"rid", m}, {"item", -2}},
       "invalid args `item` for command "
       "`menu.remove`: expected a resource handle"},
      // The sort of item the handle leads to is judged before the arguments after it.
      {"menu.get",
       {{"rid", item_rid(m, "a")}},
       "invalid args `rid` for command `menu.get`: not a menu or submenu"},
      {"menu.set_checked",
       {{"rid", item_rid(m, "a")}},
       "invalid args `rid` for command `menu.set_checked`: not a check item"},
      {"menu.set_icon",
       {{"rid", item_rid(m, "a")}, {"icon", "x"}},
       "invalid args `rid` for command `menu.set_icon`: not an icon item"},
      {"menu.popup",
       {{"rid", m}, {"window", 1}, {"x", "a"}},
       "invalid args `window` for command `menu.popup`: expected a string, got a number"},
  };
  // Several rows have more than one thing wrong, which fixes the order of the checks. menu.popup
  // gets a number for the window and a text for "x", and the message is about the window.
  for (const Case& c : handles) EXPECT_EQ(refusal(c.command, c.args), c.error) << c.command;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    EXPECT_TRUE(refusal(c.command, c.args).starts_with(c.error)) << refusal(c.command, c.args);
  }
  EXPECT_EQ(ok("menu.items", {{"rid", m}}).size(), 6u) << "a refused call changes nothing";
}

// A change draws again the bars that show its tree, and only those; the bars a page set go with
// that page, and listeners hear of every change until they stop.
TEST_F(MenuModel, ChangesRedrawOnlyTheBarsThatShowTheirTree) {
  // The menu gets an id because the recorder writes a bar as the window's name, a colon and the
  // menu's id.
  const Json a = ok(
      "menu.new",
      {{"id", "A"}, {"items", {{{"kind", "submenu"}, {"id", "s"}, {"items", {{{"id", "x"}}}}}}}});
  const Json b = ok("menu.new", {{"id", "B"}, {"items", {{{"id", "y"}}}}});
  const Json shown_nowhere = ok("menu.new", {{"items", {{{"id", "z"}}}}});
  // Without a window argument the menu goes to the caller's own window, here "main".
  ASSERT_TRUE(call("menu.set_as_window_menu", {{"rid", a}}));
  // The call is made from "spare", so the bar belongs to the page there. That is what lets
  // document_gone for "spare" take it away later.
  ASSERT_TRUE(call("menu.set_as_window_menu", {{"rid", b}, {"window", "spare"}}, "spare"));
  // The refusal draws nothing, as the list of bars below has only the two calls that succeeded.
  EXPECT_EQ(refusal("menu.set_as_window_menu", {{"rid", b}, {"window", "gone"}}),
            "window not found");
  EXPECT_EQ(menus->bars, (std::vector<std::string>{"main:A", "spare:B"}));
  std::vector<std::string> heard;
  int listening = 2;
  // The return value says whether to go on listening. The first change leaves 1 and keeps the
  // listener, the second leaves 0 and ends it. It is handed the changed item itself, not the menu
  // around it.
  menu::on_change(app.handle, [&](const MenuNode& changed) {
    heard.push_back(changed.id);
    return --listening > 0;
  });

  // Cleared so that only the bars drawn by the three changes below are compared.
  menus->bars.clear();
  ASSERT_TRUE(call("menu.set_text", {{"rid", item_rid(a, "x")}, {"text", "新"}}));
  // This item is in a menu that no window shows. The change draws no bar but is still told to the
  // listener.
  ASSERT_TRUE(
      call("menu.set_enabled", {{"rid", item_rid(shown_nowhere, "z")}, {"enabled", false}}));
  ASSERT_TRUE(call("menu.set_text", {{"rid", item_rid(b, "y")}, {"text", "新"}}));
  // Two bars for three changes: "x" lies inside a submenu and still leads to the bar of A, "y"
  // leads to B, and "z" leads to none.
  EXPECT_EQ(menus->bars, (std::vector<std::string>{"main:A", "spare:B"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"x", "z"})) << "the listener stopped after two";
  EXPECT_EQ(node(item_rid(a, "x"))->text, "新");

  // The page of "spare" set B there: that bar goes with it; main's own stays.
  menus->bars.clear();
  menu::document_gone(app.handle, *menus, "spare");
  // The recorder writes a dash for a window whose bar is taken away.
  EXPECT_EQ(menus->bars, (std::vector<std::string>{"spare:-"}));
  EXPECT_EQ(menu::window_menu(app.handle, "spare"), nullptr);
  EXPECT_EQ(menu::window_menu(app.handle, "main"), node(a));
  // A closed window lets go of its menu.
  menu::window_gone(app.handle, "main");
  // window_gone is given no backend, so it only forgets the menu and draws nothing, unlike
  // document_gone above.
  EXPECT_EQ(menu::window_menu(app.handle, "main"), nullptr);

  // The app menu goes to every window, for the calling page.
  menus->bars.clear();
  ASSERT_TRUE(call("menu.set_as_app_menu", {{"rid", b}}));
  EXPECT_EQ(menus->bars, (std::vector<std::string>{"main:B", "spare:B"}));
  // The app menu was set by the page in "main", so when that page goes the menu leaves "spare"
  // too, though the page there is still open.
  menu::document_gone(app.handle, *menus, "main");
  EXPECT_EQ(menu::window_menu(app.handle, "spare"), nullptr);
}

TEST_F(MenuModel, ActivationActsOrTellsThePageAndPopupsGoWhereAsked) {
  // The default menu supplies a predefined item with a known id, so the test needs no description
  // of its own.
  const Json m = ok("menu.create_default", Json::object());
  auto quit = menu::find_by_id(node(m), "quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->accelerator, "Ctrl+Q");
  // A predefined item is carried out by the backend, which is told the window it was chosen in;
  // the recorder writes the two as "quit@main".
  menu::activated(app.handle, *menus, quit, "main");
  EXPECT_EQ(menus->predefined, (std::vector<std::string>{"quit@main"}));
  const Json plain = ok("menu.new", {{"items", {{{"id", "p1"}}}}});
  menu::activated(app.handle, *menus, menu::find_by_id(node(plain), "p1"), "");
  // The event for the page is queued on the backend and not sent inside activated, so the queue
  // has to run before the emitted events are read.
  app.backend->run_pending();
  EXPECT_EQ(app.backend->emitted(), (std::vector<std::string>{"menu \"p1\""}));

  ASSERT_TRUE(call("menu.popup", {{"rid", plain}, {"x", 100}, {"y", 120}}));
  // There is no "y", so the position is dropped and the recorded entry has no "@" part. The window
  // argument sends the popup to "spare" although "main" made the call.
  ASSERT_TRUE(call("menu.popup", {{"rid", plain}, {"x", 100}, {"window", "spare"}}));
  EXPECT_EQ(menus->popups, (std::vector<std::string>{"main:" + node(plain)->id + "@100",
                                                     "spare:" + node(plain)->id}))
      << "a position is given only with both coordinates";
  // A text, a negative number and one that is too large. There is no "y" in these calls either, so
  // a bad "x" is refused even where a good one would have gone unused.
  for (const Json& x : {Json("a"), Json(-1), Json(2e6)})
    EXPECT_EQ(refusal("menu.popup", {{"rid", plain}, {"x", x}}),
              "invalid args `x` for command `menu.popup`: expected a position");
}

}  // namespace
