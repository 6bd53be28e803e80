/*
 * Keeps each application's menus as trees of shared MenuNode objects and turns the page's "menu."
 * commands into changes to those trees. A command row first lets the backend catch up with closed
 * windows, then reads its arguments, and its handler parses new items, charges them to the calling
 * document's budget, links them in and has the bars that show the tree drawn again. Containers own
 * their items and an item points back weakly, so the upward walks end at a root. The
 * per-application MenuState holds the bars, budgets, listeners and id counter; it has no lock of
 * its own, so its users belong on the UI thread. Changes are made to the tree first and announced
 * last, because the backend draws whatever the tree then holds.
 */
#include "webview/objects/menu_model.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "webview/objects/image.h"

namespace webview::menu {

// What one document's menu items take together. Every MenuCharge made from it shares it, and the
// mutex lets a charge be given back on whichever thread drops the last reference to an item.
struct DocumentBudget {
  std::mutex mutex;
  std::size_t items = 0;
  std::size_t bytes = 0;

  // Takes `items` and `bytes`; false, taking nothing, when they do not fit.
  bool take(std::size_t more_items, std::size_t more_bytes) {
    std::lock_guard lock(mutex);
    // Compared with what is left rather than by adding, so a huge request cannot overflow the sum.
    // The subtractions cannot wrap because neither total ever passes its limit.
    if (more_items > kMaxDocumentMenuItems - items || more_bytes > kMaxDocumentMenuBytes - bytes)
      return false;
    items += more_items;
    bytes += more_bytes;
    return true;
  }
  // Callers give back no more than they took; the counts are unsigned and would wrap below zero
  // otherwise.
  void give(std::size_t less_items, std::size_t less_bytes) {
    std::lock_guard lock(mutex);
    items -= less_items;
    bytes -= less_bytes;
  }
};

// One item's share of a budget, given back when the item's last owner drops it. A parse that fails
// halfway therefore needs no undo: its half-built nodes die and return what they took.
struct MenuCharge {
  std::shared_ptr<DocumentBudget> budget;
  // What the budget currently counts for this item. recharge() keeps it in step, since the
  // destructor gives back exactly this number.
  std::size_t bytes = 0;
  MenuCharge(std::shared_ptr<DocumentBudget> b, std::size_t n) : budget(std::move(b)), bytes(n) {}
  // A copy would give the same bytes back twice.
  MenuCharge(const MenuCharge&) = delete;
  MenuCharge& operator=(const MenuCharge&) = delete;
  ~MenuCharge() { budget->give(1, bytes); }
};

namespace {

// Name, default text and default accelerator. The name is what pages send and what the backend is
// asked to run; the other two fill in where a description gives none.
constexpr Predefined kPredefined[] = {
    {"about", "关于", ""},
    {"quit", "退出", "Ctrl+Q"},
    {"close_window", "关闭窗口", "Ctrl+W"},
    {"minimize", "最小化", ""},
    {"maximize", "最大化", ""},
    {"fullscreen", "全屏", ""},
    {"undo", "撤销", "Ctrl+Z"},
    {"redo", "重做", "Ctrl+Shift+Z"},
    {"cut", "剪切", "Ctrl+X"},
    {"copy", "复制", "Ctrl+C"},
    {"paste", "粘贴", "Ctrl+V"},
    {"select_all", "全选", "Ctrl+A"},
    {"separator", "", ""},
    {"hide", "隐藏", ""},
    {"services", "服务", ""},
    {"hide_others", "隐藏其他", ""},
    {"show_all", "全部显示", ""},
};

// Per application: the menu each window shows as its bar and the page that set it, the next
// generated id, and who hears of changes.
struct Place {
  std::shared_ptr<MenuNode> menu;
  std::string set_by;  // the window whose page set it: the bar goes with that page
};

struct MenuState {
  // By window label. The shared pointer keeps a menu alive while it is a bar, even after the page
  // has closed its handle.
  std::map<std::string, Place, std::less<>> bars;
  // Each document's budget, while one of its items holds it.
  std::map<std::pair<std::string, std::uint64_t>, std::weak_ptr<DocumentBudget>> budgets;
  // One counter for items and menus alike: an item made at 7 is "item-7" and a menu made next is
  // "menu-8".
  std::uint64_t next_id = 1;
  // Told of every change to any menu (tray icons, whose hosts keep a copy); each answers false
  // once it is gone.
  std::vector<std::function<bool(const MenuNode&)>> listeners;
};

// Makes the state on first use, then reads it back from the application so that callers work on
// the object it holds.
std::shared_ptr<MenuState> menu_state(const AppHandle& app) {
  if (auto s = app.state<MenuState>()) return s;
  app.manage(std::make_shared<MenuState>());
  return app.state<MenuState>();
}

// The code points of `text` up to its first NUL, as the platform's key lookup reads a name:
// nothing when there are more than `most`.
std::vector<char32_t> code_points(std::string_view text, std::size_t most) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size() && text[i] != '\0';) {
    // Tested before the next character is read, so "F5" with `most` 1 stops at the "5" and gives
    // nothing. Empty text gives the same empty result.
    if (out.size() == most) return {};
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells the UTF-8 length. For "é" (C3 A9) it is 2: C3 leaves 3 after its mask,
    // and 3 << 6 joined with 29 hex is E9.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    // Stops at the end of the text, so a sequence cut short is built from the bytes that are there
    // and nothing past them is read.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

// The list is taken out before the calls because a listener may itself call on_change(), and
// growing the vector during the loop would invalidate the iteration. A listener that answers false
// is not put back.
void tell_listeners(const AppHandle& app, const MenuNode& changed) {
  auto state = menu_state(app);
  // Those added while the others are told are kept for the next change.
  auto listeners = std::exchange(state->listeners, {});
  std::vector<std::function<bool(const MenuNode&)>> kept;
  for (auto& listener : listeners)
    if (listener(changed)) kept.push_back(std::move(listener));
  for (auto& added : state->listeners) kept.push_back(std::move(added));
  state->listeners = std::move(kept);
}

// Whether `node` is `target` or holds it somewhere below.
bool holds(const MenuNode& node, const MenuNode* target) {
  // Compares addresses, not ids, since ids may repeat within a tree.
  if (&node == target) return true;
  return std::any_of(node.items.begin(), node.items.end(),
                     [&](const auto& c) { return holds(*c, target); });
}

// Reads item descriptions for one call: what the call may still add to the tree, and the
// handles it has already placed.
class ItemParser {
 public:
  // One parser serves a whole list, so the room left and the handles taken carry over from item to
  // item. The application, backend and command text are only referred to and must outlive it.
  ItemParser(const AppHandle& app, const Backend& backend, std::string_view command,
             std::size_t room, std::shared_ptr<DocumentBudget> budget)
      : app_(app), backend_(backend), command_(command), room_(room), budget_(std::move(budget)) {}

  // An item from its description, or an existing item by handle, to sit at `depth` (a root's
  // items are at 1). An item already in a menu is refused, not moved: the page removes it
  // there first, so no call changes two places at once.
  std::expected<std::shared_ptr<MenuNode>, std::string> item(const Json& desc, int depth) {
    // A handle goes first because it may bring a whole subtree, whose depth and size by_handle()
    // checks together.
    if (desc.is_number_integer()) return by_handle(desc, depth);
    // This also bounds the recursion on deeply nested descriptions.
    if (depth > kMaxMenuDepth) return too_deep();
    if (room_ == 0) return too_many();
    // Not returned when the description turns out bad, as the first error ends the whole call.
    --room_;
    if (!desc.is_object()) return bad("expected an object or an item handle");
    // A text property is a string, or null for none; any other value is refused, never taken
    // as absent.
    for (const char* key : {"id", "text", "accelerator", "predefined", "kind"})
      if (auto it = desc.find(key); it != desc.end() && !it->is_string() && !it->is_null())
        return bad("\"" + std::string(key) + "\" must be a string");
    auto n = std::make_shared<MenuNode>();
    // Null and absent both read as none here; other non-strings were refused above.
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = desc.find(key);
      if (it == desc.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    for (const char* key : {"id", "text", "accelerator", "predefined"})
      if (auto t = text_of(key); t && t->size() > kMaxMenuText)
        return bad("\"" + std::string(key) + "\" is longer than " + std::to_string(kMaxMenuText) +
                   " bytes");
    std::string kind = text_of("kind").value_or("");
    // Without a kind, the presence of a property decides, in this order. {"checked": true, "icon":
    // 3} is a check item, and {"icon": null} is an icon item with no image yet.
    if (kind.empty())
      kind = desc.contains("items")        ? "submenu"
             : desc.contains("predefined") ? "predefined"
             : desc.contains("checked")    ? "check"
             : desc.contains("icon")       ? "icon"
                                           : "normal";
    // "menu" is left out on purpose of the rule that a root is never an item: a description asking
    // for it ends as an unknown kind. The names must match those kind_name() gives back.
    static const std::map<std::string, ItemKind, std::less<>> kinds = {
        {"submenu", ItemKind::Submenu}, {"normal", ItemKind::Normal},
        {"check", ItemKind::Check},     {"separator", ItemKind::Separator},
        {"icon", ItemKind::Icon},       {"predefined", ItemKind::Predefined}};
    auto k = kinds.find(kind);
    if (k == kinds.end()) return bad("unknown item kind \"" + kind + "\"");
    n->kind = k->second;
    n->id = text_of("id").value_or("");
    // Used for an absent, null or empty id, so that each item has something to be found and
    // reported by.
    if (n->id.empty()) n->id = "item-" + std::to_string(menu_state(app_)->next_id++);
    n->text = text_of("text").value_or("");
    // An absent flag leaves the node's own default. Unlike the text properties, null is refused
    // here.
    for (auto [key, field] :
         {std::pair{"enabled", &MenuNode::enabled}, std::pair{"checked", &MenuNode::checked}}) {
      auto it = desc.find(key);
      if (it == desc.end()) continue;
      if (!it->is_boolean()) return bad("\"" + std::string(key) + "\" must be a boolean");
      (*n).*field = it->get<bool>();
    }
    if (auto a = text_of("accelerator")) {
      // Checked before it is stored, so the tree holds no page-given accelerator the backend
      // cannot read. An empty string is an error; null is the way to ask for none.
      if (auto parsed = check_accelerator(backend_, *a); !parsed)
        return std::unexpected(parsed.error());
      n->accelerator = *a;
    }
    if (n->kind == ItemKind::Predefined) {
      const Predefined* p = predefined(text_of("predefined").value_or(""));
      if (p == nullptr) return bad("unknown predefined item");
      n->predefined = p->name;
      // Only gaps are filled: {"predefined": "copy", "text": "Duplicate"} keeps its text and gets
      // "Ctrl+C".
      if (n->text.empty()) n->text = p->text;
      if (n->accelerator.empty()) n->accelerator = p->accelerator;
    }
    if (auto it = desc.find("icon"); it != desc.end() && !it->is_null()) {
      if (!it->is_number_integer()) return bad("\"icon\" must be an image handle");
      auto [kind_found, object] =
          resources(app_).find(static_cast<ResourceId>(it->get<std::int64_t>()));
      // The kind must be compared before the cast below, which takes the object's type on faith.
      if (!object || kind_found != kImageKind) return bad("\"icon\" is not an image handle");
      n->icon = std::static_pointer_cast<Image>(object);
    }
    // Charged before its items are read, so that a list past the budget stops there.
    if (budget_) {
      // All the strings must be final by now, since their sizes are what is charged. The node has
      // no items yet, so this takes one item and its own bytes; each described child is charged in
      // its own turn.
      if (auto charged = charge_tree(budget_, *n); !charged)
        return std::unexpected(charged.error());
    }
    // Whether items are allowed follows from the settled kind, so {"kind": "normal", "items": []}
    // is refused.
    if (auto it = desc.find("items"); it != desc.end()) {
      if (!is_container(*n) || !it->is_array())
        return bad("\"items\" belongs to a submenu, as an array");
      for (const Json& child : *it) {
        auto c = item(child, depth + 1);
        if (!c) return c;
        n->items.push_back(std::move(*c));
      }
      // Parents are set only once all the children have been read. If a later one fails, an item
      // given by handle is still free to be used again.
      for (const auto& c : n->items) place(n, c);
    }
    return n;
  }

  std::unexpected<std::string> bad(std::string_view why) const {
    return std::unexpected(invalid_args_text(command_, "items", why));
  }

 private:
  std::expected<std::shared_ptr<MenuNode>, std::string> by_handle(const Json& desc, int depth) {
    // The number may lead to any sort of resource, or to none, so the kind is checked before the
    // cast.
    auto [kind, object] = resources(app_).find(static_cast<ResourceId>(desc.get<std::int64_t>()));
    if (!object || kind != kMenuKind) return bad("not a menu item handle");
    auto n = std::static_pointer_cast<MenuNode>(object);
    if (n->kind == ItemKind::Menu) return bad("a menu cannot be an item; use a submenu");
    // The parent alone is not enough: it is set only after the list is read, so in [5, 5] the
    // second 5 still looks free. The set of taken nodes catches it.
    if (!n->parent.expired() || taken_.contains(n.get()))
      return bad("the item is already in a menu; remove it there first");
    // The item's own level counts in both numbers, hence the minus one. A submenu with one level
    // of items has height 2, so at depth 3 its deepest items are at 3 - 1 + 2 = 4.
    if (depth - 1 + height_of(*n) > kMaxMenuDepth) return too_deep();
    const std::size_t size = count_of(*n);
    // Tested before the subtraction, which would wrap. The whole subtree counts, not just its top
    // item.
    if (size > room_) return too_many();
    room_ -= size;
    taken_.insert(n.get());
    return n;
  }
  std::unexpected<std::string> too_deep() const {
    return bad("nested deeper than " + std::to_string(kMaxMenuDepth) + " levels");
  }
  std::unexpected<std::string> too_many() const {
    return bad("a menu holds at most " + std::to_string(kMaxMenuItems) + " items");
  }

  const AppHandle& app_;
  const Backend& backend_;
  std::string_view command_;
  std::size_t room_;
  // Null when the items are to be charged to no document.
  std::shared_ptr<DocumentBudget> budget_;
  // Only compared, never followed.
  std::set<const MenuNode*> taken_;
};

// The page's handle to `node`: the one it already has, else a new one, owned by the calling
// page. The menu commands run on the UI thread as their call arrives, so that page is the
// window's current one and the add does not fail; 0 (no handle) if it did.
ResourceId handle_for(const AppHandle& app, const Invocation& call,
                      const std::shared_ptr<MenuNode>& node) {
  // The number is reused only if it still leads to this very node. After the page has closed the
  // handle the lookup no longer gives the node, and a new handle is made.
  if (node->rid != 0) {
    auto [kind, object] = resources(app).find(node->rid);
    if (object == node) return node->rid;
  }
  auto rid = resources(app).add(call, kMenuKind, node);
  node->rid = rid ? *rid : 0;
  return node->rid;
}

// An item as the page reads it back: its handle, id, kind and text, then its properties.
Json describe(const AppHandle& app, const Invocation& call, const std::shared_ptr<MenuNode>& n) {
  // Describing has a side effect: an item without a handle gets one here, so that the page can act
  // on what it reads.
  Json out{{"rid", handle_for(app, call, n)},
           {"id", n->id},
           {"kind", kind_name(n->kind)},
           {"text", n->text},
           {"enabled", n->enabled},
           {"checked", n->checked},
           {"accelerator", n->accelerator.empty() ? Json(nullptr) : Json(n->accelerator)}};
  if (n->kind == ItemKind::Predefined) out["predefined"] = n->predefined;
  if (n->kind == ItemKind::Icon) out["hasIcon"] = n->icon != nullptr;
  return out;
}

// `changed` (an item, or a whole menu) is new or different: the bars that show its tree are
// drawn again, and the listeners told; a tree shown nowhere costs nothing more.
void redraw_bars(const AppHandle& app, Backend& backend, const MenuNode& changed) {
  // Listeners hear of each change, shown in a bar or not, since the tree alone does not tell which
  // of them care.
  tell_listeners(app, changed);
  auto state = menu_state(app);
  for (auto& [label, place] : state->bars)
    if (place.menu && shows(*place.menu, changed)) backend.show_bar(app, label, place.menu);
}

// Sets `menu` as the menu bar of the window `label`, for the page of window `set_by`, and draws
// that bar.
std::expected<void, std::string> set_window_menu(const AppHandle& app, Backend& backend,
                                                 const std::string& label,
                                                 std::shared_ptr<MenuNode> menu,
                                                 const std::string& set_by) {
  // Asked before bars[label] is touched, because that lookup would create an entry for a window
  // that does not exist.
  if (!backend.has_window(app, label)) return std::unexpected(std::string("window not found"));
  Place& place = menu_state(app)->bars[label];
  place.menu = std::move(menu);
  place.set_by = set_by;
  backend.show_bar(app, label, place.menu);
  return {};
}

// One menu command's call, with the backend that draws.
struct MenuCall {
  // References into the running call; a handler must not keep them past its return.
  const AppHandle& app;
  Invocation& call;
  Backend& backend;

  // The items that description list `list` makes for `into`.
  std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> items(
      const Json& list, const MenuNode& into) const {
    return parse_items(app, backend, call.command, list, into, budget_of(app, call));
  }
  CommandResult redrawn(const MenuNode& changed) const {
    redraw_bars(app, backend, changed);
    return Value(Json(nullptr));
  }
};

// What an item handle must lead to.
enum class Needs { Any, Container, Check, Icon };

// The item or menu behind handle `key`, of the sort `needs` asks for; looked up as soon as the
// handle is read, so that a stale or wrong handle is the fault named whatever follows it.
Arg<std::shared_ptr<MenuNode>> node_arg(std::string key, Needs needs = Needs::Any) {
  // The key is captured by value because the check runs later, for each call, and names the
  // argument at fault in its message: "rid" or "item".
  return arg::checked(
      arg::resource(key),
      [key, needs](const AppHandle& app, Invocation& call,
                   std::uint32_t rid) -> std::expected<std::shared_ptr<MenuNode>, std::string> {
        auto n = resource_by_id<MenuNode>(app, rid, kMenuKind);
        if (!n) return n;
        const char* wrong = nullptr;
        if (needs == Needs::Container && !is_container(**n)) wrong = "not a menu or submenu";
        if (needs == Needs::Check && (*n)->kind != ItemKind::Check) wrong = "not a check item";
        if (needs == Needs::Icon && (*n)->kind != ItemKind::Icon) wrong = "not an icon item";
        if (wrong != nullptr) return std::unexpected(invalid_args_text(call.command, key, wrong));
        return n;
      });
}

// A position in a menu: an integer from 0; each command holds it to the menu's own size.
Arg<std::int64_t> position_arg() {
  // Only a coarse bound, but it rules out negative numbers, which the handlers' casts to unsigned
  // rely on.
  return arg::integer("position", 0, static_cast<std::int64_t>(kMaxMenuItems), "out of range");
}

// The accelerator to set: null for none, else a short text.
Arg<std::optional<std::string>> accelerator_arg() {
  return arg::checked(arg::json("accelerator"),
                      [](const AppHandle&, Invocation& call,
                         Json a) -> std::expected<std::optional<std::string>, std::string> {
                        // Only type and length are settled here. Whether the keys mean anything
                        // needs the backend, so set_accelerator() checks that.
                        if (a.is_null()) return std::nullopt;
                        if (!a.is_string() || a.get_ref<const std::string&>().size() > kMaxMenuText)
                          return std::unexpected(invalid_args_text(
                              call.command, "accelerator", "expected a short string or null"));
                        return std::move(a.get_ref<std::string&>());
                      });
}

// The image behind handle "icon", or none for null.
Arg<std::shared_ptr<Image>> icon_arg() {
  return arg::checked(
      arg::resource_or_null("icon"),
      [](const AppHandle& app, Invocation&,
         std::optional<std::uint32_t> rid) -> std::expected<std::shared_ptr<Image>, std::string> {
        if (!rid) return nullptr;
        return resource_by_id<Image>(app, *rid, kImageKind);
      });
}

// The window of argument "window", else the calling one.
std::string window_or_caller(const MenuCall& m, std::optional<std::string> window) {
  return window ? std::move(*window) : m.call.window_label;
}

using Node = std::shared_ptr<MenuNode>;

// Where "menu.append", "menu.prepend" and "menu.insert" put their items.
CommandResult insert(const MenuCall& m, const Node& menu, std::size_t at, const Json& list) {
  // The whole list is parsed before the menu is touched, so a bad item leaves the menu as it was.
  auto items = m.items(list, *menu);
  if (!items) return std::unexpected(items.error());
  for (const auto& item : *items) place(menu, item);
  // `at` must not pass the end, which the callers see to. Putting [x, y] at 1 of [a, b] gives [a,
  // x, y, b].
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(),
                     items->end());
  return m.redrawn(*menu);
}

std::unexpected<std::string> out_of_range(const MenuCall& m) {
  return std::unexpected(invalid_args_text(m.call.command, "position", "out of range"));
}

CommandResult new_menu(const MenuCall& m, std::optional<std::string> id, std::optional<Json> list) {
  auto menu = std::make_shared<MenuNode>();
  menu->kind = ItemKind::Menu;
  // The number is drawn even when the page gives an id, so generated numbers may have gaps.
  menu->id = "menu-" + std::to_string(menu_state(m.app)->next_id++);
  if (id) menu->id = std::move(*id);
  // The menu itself counts as one item of the budget and is charged first. On any error below it
  // is dropped with its items, which gives the charges back.
  if (auto charged = charge_tree(budget_of(m.app, m.call), *menu); !charged)
    return std::unexpected(charged.error());
  if (list) {
    auto items = m.items(*list, *menu);
    if (!items) return std::unexpected(items.error());
    menu->items = std::move(*items);
    for (const auto& item : menu->items) place(menu, item);
  }
  // Nothing is redrawn, since a menu just made is shown nowhere.
  return Value(Json(handle_for(m.app, m.call, menu)));
}

CommandResult create_default(const MenuCall& m) {
  auto menu = default_menu(m.app);
  // The tree is built before it is charged. If the budget runs out partway, the return drops the
  // tree and with it the charges already taken.
  if (auto charged = charge_tree(budget_of(m.app, m.call), *menu); !charged)
    return std::unexpected(charged.error());
  return Value(Json(handle_for(m.app, m.call, menu)));
}

CommandResult get_item(const MenuCall& m, const Node& menu, const std::string& id) {
  // Looks through all levels below the menu but not at the menu itself; no match is null, not an
  // error.
  auto found = find_by_id(menu, id);
  return Value(found ? describe(m.app, m.call, found) : Json(nullptr));
}

CommandResult list_items(const MenuCall& m, const Node& menu) {
  Json all = Json::array();
  // Direct items only. A submenu is described without its own items, and the page asks again with
  // its handle.
  for (const auto& c : menu->items) all.push_back(describe(m.app, m.call, c));
  return Value(all);
}

CommandResult remove_item(const MenuCall& m, const Node& menu, const Node& item) {
  auto& items = menu->items;
  // Searches the direct items only, so an item deeper down is reported as not in this menu.
  auto it = std::find(items.begin(), items.end(), item);
  if (it == items.end())
    return std::unexpected(invalid_args_text(m.call.command, "item", "not in this menu"));
  (*it)->parent.reset();
  items.erase(it);
  // The menu is announced, not the item: with its parent cleared the item no longer leads up to
  // any bar.
  return m.redrawn(*menu);
}

CommandResult remove_at(const MenuCall& m, const Node& menu, std::int64_t position) {
  auto& items = menu->items;
  // The position must name an existing item, so one equal to the size is refused here although
  // insertion accepts it.
  if (static_cast<std::uint64_t>(position) >= items.size()) return out_of_range(m);
  // A copy of the pointer, since erasing may drop the only other reference and the item is still
  // described below.
  auto removed = items[static_cast<std::size_t>(position)];
  removed->parent.reset();
  items.erase(items.begin() + position);
  redraw_bars(m.app, m.backend, *menu);
  return Value(describe(m.app, m.call, removed));
}

CommandResult popup(const MenuCall& m, const Node& menu, std::optional<std::string> window,
                    std::optional<double> x, std::optional<double> y) {
  std::optional<std::pair<int, int>> at;
  // Needs both coordinates; with one alone the backend is given no position. Fractions are cut
  // off, so 12.7 becomes 12, and the argument range keeps the cast within an int.
  if (x && y) at = std::pair{static_cast<int>(*x), static_cast<int>(*y)};
  if (auto shown = m.backend.popup(m.app, window_or_caller(m, std::move(window)), *menu, at);
      !shown)
    return std::unexpected(shown.error());
  return Value(Json(nullptr));
}

CommandResult set_text(const MenuCall& m, const Node& n, std::string text) {
  // recharge() measures the node as it stands, so the new text goes in first. If it does not fit,
  // the charge is unchanged and the old text goes back to match it.
  std::string old = std::exchange(n->text, std::move(text));
  if (auto charged = recharge(*n); !charged) {
    n->text = std::move(old);
    return std::unexpected(charged.error());
  }
  return m.redrawn(*n);
}

CommandResult set_accelerator(const MenuCall& m, const Node& n,
                              std::optional<std::string> accelerator) {
  if (!accelerator) {
    n->accelerator.clear();
    (void)recharge(*n);  // gives back; never fails
    return m.redrawn(*n);
  }
  // A bad accelerator is turned away before the node changes, so only the budget can call for a
  // rollback.
  if (auto parsed = check_accelerator(m.backend, *accelerator); !parsed)
    return std::unexpected(parsed.error());
  std::string old = std::exchange(n->accelerator, std::move(*accelerator));
  if (auto charged = recharge(*n); !charged) {
    n->accelerator = std::move(old);
    return std::unexpected(charged.error());
  }
  return m.redrawn(*n);
}

CommandResult set_icon(const MenuCall& m, const Node& n, std::shared_ptr<Image> icon) {
  // No recharge, because menu_bytes() does not count images. A null icon clears the present one.
  n->icon = std::move(icon);
  return m.redrawn(*n);
}

CommandResult set_as_app_menu(const MenuCall& m, const Node& menu) {
  auto labels = m.backend.windows(m.app);
  if (!labels) return std::unexpected(labels.error());
  // All the windows share the one tree, so a later change to it redraws each of their bars. A
  // window that cannot take the menu is passed over and the others still get it.
  for (const std::string& label : *labels)
    (void)set_window_menu(m.app, m.backend, label, menu, m.call.window_label);
  return Value(Json(nullptr));
}

CommandResult set_as_window_menu(const MenuCall& m, const Node& menu,
                                 std::optional<std::string> window) {
  // The calling window is recorded as the setter even when the bar belongs to another window, so
  // the bar goes when the caller's page goes.
  if (auto r = set_window_menu(m.app, m.backend, window_or_caller(m, std::move(window)), menu,
                               m.call.window_label);
      !r)
    return std::unexpected(r.error());
  return Value(Json(nullptr));
}

// Reads one property of an item.
auto getter(Json (*get)(const MenuNode&)) {
  return [get](const MenuCall&, const Node& n) -> CommandResult { return Value(get(*n)); };
}

// Sets one flag of an item.
auto flag_setter(bool MenuNode::*field) {
  // Flags take no budget, so this cannot fail. The pointer to member lets one function serve both
  // enabled and checked.
  return [field](const MenuCall& m, const Node& n, bool v) -> CommandResult {
    (*n).*field = v;
    return m.redrawn(*n);
  };
}

// The help and windows menus are places of the macOS menu bar; where there is no such place the
// call only checks its handle.
CommandResult no_such_place(const MenuCall&, const Node&) {
  return Value(Json(nullptr));
}

// A menu row: before any argument is read the menus hear of closed windows and gone pages, so
// that a handle of a page that went is found closed.
template <class H, class... T>
CommandEntry menu_row(const char* name, const std::shared_ptr<Backend>& backend, H handler,
                      Arg<T>... args) {
  // The order of `args` is both the order the arguments are read in and the order of the handler's
  // parameters.
  RowHead head{name, "core:menu"};
  head.before = [backend](const AppHandle& app,
                          const Invocation&) -> std::expected<void, std::string> {
    backend->follow_windows(app);
    return {};
  };
  return row(
      std::move(head),
      [backend, handler = std::move(handler)](const AppHandle& app, Invocation& call,
                                              T... values) -> CommandResult {
        return handler(MenuCall{app, call, *backend}, std::move(values)...);
      },
      std::move(args)...);
}

std::vector<CommandEntry> menu_rows(const std::shared_ptr<Backend>& b) {
  // Functions rather than shared values, since each row moves its arguments in and needs fresh
  // ones.
  const auto container = [] { return node_arg("rid", Needs::Container); };
  const auto item = [] { return node_arg("rid"); };
  const auto window = [] { return arg::optional_text("window"); };
  const auto coordinate = [](const char* key) {
    return arg::optional_number(key, 0, 1e6, "expected a position");
  };
  const auto at_end = [](const MenuCall& m, const Node& menu, const Json& list) {
    return insert(m, menu, menu->items.size(), list);
  };
  const auto at_start = [](const MenuCall& m, const Node& menu, const Json& list) {
    return insert(m, menu, 0, list);
  };
  const auto at_position = [](const MenuCall& m, const Node& menu, std::int64_t position,
                              const Json& list) -> CommandResult {
    // A position equal to the size is allowed and appends: with 3 items, 3 is accepted and 4
    // refused. The size is read at call time, when the menu may have changed.
    if (static_cast<std::uint64_t>(position) > menu->items.size()) return out_of_range(m);
    return insert(m, menu, static_cast<std::size_t>(position), list);
  };
  std::vector<CommandEntry> out;
  out.push_back(
      menu_row("menu.new", b, new_menu, arg::optional_text("id"), arg::json_if_given("items")));
  out.push_back(menu_row("menu.create_default", b, create_default));
  out.push_back(menu_row("menu.get", b, get_item, container(), arg::text("id")));
  out.push_back(menu_row("menu.items", b, list_items, container()));
  out.push_back(menu_row("menu.append", b, at_end, container(), arg::json("items")));
  out.push_back(menu_row("menu.prepend", b, at_start, container(), arg::json("items")));
  out.push_back(
      menu_row("menu.insert", b, at_position, container(), position_arg(), arg::json("items")));
  out.push_back(menu_row("menu.remove", b, remove_item, container(), node_arg("item")));
  out.push_back(menu_row("menu.remove_at", b, remove_at, container(), position_arg()));
  out.push_back(
      menu_row("menu.popup", b, popup, container(), window(), coordinate("x"), coordinate("y")));
  out.push_back(
      menu_row("menu.text", b, getter([](const MenuNode& n) { return Json(n.text); }), item()));
  out.push_back(menu_row("menu.set_text", b, set_text, item(), arg::text("text", kMaxMenuText)));
  out.push_back(menu_row("menu.is_checked", b,
                         getter([](const MenuNode& n) { return Json(n.checked); }), item()));
  // Only check items may be set, while "menu.is_checked" reads the flag of any item.
  out.push_back(menu_row("menu.set_checked", b, flag_setter(&MenuNode::checked),
                         node_arg("rid", Needs::Check), arg::flag("checked")));
  out.push_back(menu_row("menu.is_enabled", b,
                         getter([](const MenuNode& n) { return Json(n.enabled); }), item()));
  out.push_back(menu_row("menu.set_enabled", b, flag_setter(&MenuNode::enabled), item(),
                         arg::flag("enabled")));
  out.push_back(menu_row("menu.set_accelerator", b, set_accelerator, item(), accelerator_arg()));
  out.push_back(menu_row("menu.set_icon", b, set_icon, node_arg("rid", Needs::Icon), icon_arg()));
  out.push_back(menu_row("menu.set_as_app_menu", b, set_as_app_menu, container()));
  out.push_back(menu_row("menu.set_as_window_menu", b, set_as_window_menu, container(), window()));
  out.push_back(menu_row("menu.set_as_help_menu", b, no_such_place, item()));
  out.push_back(menu_row("menu.set_as_windows_menu", b, no_such_place, item()));
  return out;
}

}  // namespace

const char* kind_name(ItemKind k) {
  // These words are also what a page may send as "kind", so a new kind needs its name here and in
  // the parser's table.
  switch (k) {
    case ItemKind::Menu:
      return "menu";
    case ItemKind::Submenu:
      return "submenu";
    case ItemKind::Normal:
      return "normal";
    case ItemKind::Check:
      return "check";
    case ItemKind::Separator:
      return "separator";
    case ItemKind::Icon:
      return "icon";
    case ItemKind::Predefined:
      return "predefined";
  }
  return "normal";
}

// Exact, case-sensitive match. The result points into the static table and stays valid; null means
// an unknown name.
const Predefined* predefined(std::string_view name) {
  for (const Predefined& p : kPredefined)
    if (name == p.name) return &p;
  return nullptr;
}

// Pieces before the last must be modifiers and the last is the key. "Ctrl+Shift+Z" sets kPrimary,
// then kShift, and ends with the character Z. A repeated modifier changes nothing, as the bits are
// only joined.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator out;
  std::size_t start = 0;
  auto bad = [&] { return std::unexpected("无法识别的快捷键: " + std::string(text)); };
  for (;;) {
    // In "Ctrl++" the second search starts at 5 and finds the plus at 5, the last byte, so the
    // piece is "+" itself. In "Ctrl+" nothing is left from 5 on, the piece is empty and the text
    // is refused.
    std::size_t plus = text.find('+', start);
    // A final "+" alone is the plus key ("Ctrl++").
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    // Only for comparing. The original spelling is kept for a character and for a key name not
    // listed below.
    std::string lower = part;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (plus != std::string_view::npos) {
      if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" ||
          lower == "commandorcontrol" || lower == "cmd" || lower == "command")
        out.modifiers |= kPrimary;
      else if (lower == "shift")
        out.modifiers |= kShift;
      else if (lower == "alt" || lower == "option" || lower == "altgr")
        out.modifiers |= kAlt;
      else if (lower == "super" || lower == "meta")
        out.modifiers |= kSuper;
      else
        return bad();
      start = plus + 1;
      continue;
    }
    if (part.empty()) return bad();
    // Counted in characters, not bytes, so "é" is a character although it takes two bytes. The key
    // name then stays unset, which tells callers which of the two to read.
    if (auto one = code_points(part, 1); one.size() == 1) {
      out.character = one.front();
      return out;
    }
    static const std::map<std::string, std::string, std::less<>> names = {
        {"enter", "Return"},
        {"return", "Return"},
        {"esc", "Escape"},
        {"escape", "Escape"},
        {"space", "space"},
        {"tab", "Tab"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"insert", "Insert"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"plus", "plus"},
        {"minus", "minus"}};
    auto it = names.find(lower);
    // An unlisted name is passed on as written, not refused; check_accelerator() asks the backend
    // about it.
    out.key = it != names.end() ? it->second : part;
    // Function keys in either case: "f5" becomes "F5", while "fn" fails the digit test. A lone "f"
    // never gets here, having returned as a character.
    if (lower.size() >= 2 && lower[0] == 'f' &&
        std::all_of(lower.begin() + 1, lower.end(), [](char c) { return ::isdigit(c) != 0; }))
      out.key = "F" + lower.substr(1);
    return out;
  }
}

std::expected<Accelerator, std::string> check_accelerator(const Backend& backend,
                                                          std::string_view text) {
  auto parsed = parse_accelerator(text);
  // A single character is accepted without asking; only named keys are looked up. A parse error
  // passes through unchanged.
  if (parsed && parsed->character == 0 && !backend.knows_key(parsed->key))
    return std::unexpected("无法识别的快捷键: " + std::string(text));
  return parsed;
}

bool is_container(const MenuNode& n) {
  return n.kind == ItemKind::Menu || n.kind == ItemKind::Submenu;
}

bool shows(const MenuNode& shown, const MenuNode& changed) {
  if (&shown == &changed) return true;
  // Walks up from the change instead of searching down from the bar, so the cost is the item's
  // depth and not the menu's size.
  for (auto up = changed.parent.lock(); up; up = up->parent.lock())
    if (up.get() == &shown) return true;
  return false;
}

// The result is not owned here: it is good only while something else keeps the root alive.
const MenuNode& root_of(const MenuNode& node) {
  const MenuNode* at = &node;
  while (auto up = at->parent.lock()) at = up.get();
  return *at;
}

// A root is at 0 and its items at 1, the same counting the parser uses.
int depth_of(const MenuNode& node) {
  int depth = 0;
  for (auto up = node.parent.lock(); up; up = up->parent.lock()) ++depth;
  return depth;
}

// Counts the node itself, so an empty menu is 1.
std::size_t count_of(const MenuNode& node) {
  std::size_t n = 1;
  for (const auto& c : node.items) n += count_of(*c);
  return n;
}

// In levels: an item without items is 1, a submenu holding only such items is 2.
int height_of(const MenuNode& node) {
  int h = 0;
  for (const auto& c : node.items) h = std::max(h, height_of(*c));
  return h + 1;
}

// Depth first: an item is compared before those below it, and those before its next sibling. With
// repeated ids the first in that order wins.
std::shared_ptr<MenuNode> find_by_id(const std::shared_ptr<MenuNode>& in, std::string_view id) {
  for (const auto& c : in->items) {
    if (c->id == id) return c;
    if (auto found = find_by_id(c, id)) return found;
  }
  return nullptr;
}

void place(const std::shared_ptr<MenuNode>& container, const std::shared_ptr<MenuNode>& item) {
  // Sets only the upward link; adding to the container's items is the caller's part, and both are
  // needed. The link is weak, so the two do not keep each other alive.
  item->parent = container;
}

std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> parse_items(
    const AppHandle& app, const Backend& backend, std::string_view command, const Json& list,
    const MenuNode& into, const std::shared_ptr<DocumentBudget>& budget) {
  // The items come back without a parent. The caller places them once the whole list has
  // succeeded.
  if (!list.is_array())
    return std::unexpected(invalid_args_text(command, "items", "expected an array"));
  // Counted from the root, since the limit is for the whole tree and not for the submenu being
  // filled. An empty root counts 1 and leaves kMaxMenuItems; a full tree leaves 0 without
  // wrapping.
  const std::size_t used = count_of(root_of(into));
  // The root is no item.
  ItemParser parser(app, backend, command, used >= kMaxMenuItems + 1 ? 0 : kMaxMenuItems + 1 - used,
                    budget);
  const int depth = depth_of(into) + 1;
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const Json& desc : list) {
    auto n = parser.item(desc, depth);
    if (!n) return std::unexpected(n.error());
    // A submenu without a parent can be handed by handle to one of its own descendants, which
    // would close a loop and make the recursive walks endless. New submenus are checked too, as
    // such a handle may be nested in one.
    if (holds(**n, &into)) return parser.bad("a menu cannot hold itself");
    out.push_back(std::move(*n));
  }
  return out;
}

std::shared_ptr<MenuNode> default_menu(const AppHandle& app) {
  // The name must be in kPredefined, as the lookup is used unchecked. It also becomes the id, so
  // the separators share one and a search by id finds the first.
  auto pre = [](const char* name) {
    auto n = std::make_shared<MenuNode>();
    n->kind = ItemKind::Predefined;
    const Predefined* p = predefined(name);
    n->predefined = p->name;
    n->id = p->name;
    n->text = p->text;
    n->accelerator = p->accelerator;
    return n;
  };
  auto sub = [](std::string id, std::string text, std::vector<std::shared_ptr<MenuNode>> items) {
    auto n = std::make_shared<MenuNode>();
    n->kind = ItemKind::Submenu;
    n->id = std::move(id);
    n->text = std::move(text);
    n->items = std::move(items);
    // Needs the finished node as parent, so it comes after the items are moved in.
    for (const auto& item : n->items) place(n, item);
    return n;
  };
  // Nothing here is charged to a budget; create_default() does that for the page that asks.
  auto menu = std::make_shared<MenuNode>();
  menu->kind = ItemKind::Menu;
  menu->id = "default";
  menu->items = {
      sub("app", app.config().package.package_name, {pre("about"), pre("separator"), pre("quit")}),
      sub("edit", "编辑(_E)",
          {pre("undo"), pre("redo"), pre("separator"), pre("cut"), pre("copy"), pre("paste"),
           pre("select_all")}),
      sub("window", "窗口(_W)",
          {pre("minimize"), pre("maximize"), pre("separator"), pre("close_window")}),
  };
  for (const auto& item : menu->items) place(menu, item);
  return menu;
}

void activated(const AppHandle& app, Backend& backend, const std::shared_ptr<MenuNode>& node,
               const std::string& window) {
  // A predefined item is carried out by the backend and sends no event; any other is reported to
  // the application by its id alone.
  if (node->kind == ItemKind::Predefined) {
    backend.run_predefined(app, node->predefined, window);
    return;
  }
  (void)app.emit("menu", Json(node->id));
}

void changed(const AppHandle& app, Backend& backend, const MenuNode& node) {
  redraw_bars(app, backend, node);
}

void on_change(const AppHandle& app, std::function<bool(const MenuNode&)> listener) {
  // Added at the end, and dropped the first time it answers false.
  menu_state(app)->listeners.push_back(std::move(listener));
}

void window_gone(const AppHandle& app, const std::string& label) {
  // Nothing is drawn, as the window is gone. The menu lives on if a handle or another bar still
  // holds it.
  menu_state(app)->bars.erase(label);
}

void document_gone(const AppHandle& app, Backend& backend, const std::string& label) {
  for (auto& [window, place] : menu_state(app)->bars) {
    // Goes by who set the bar, not by whose window it is: bars this page put on other windows are
    // cleared, and one that another page put here stays.
    if (!place.menu || place.set_by != label) continue;
    // The entry is emptied, not erased, so the loop over the map goes on undisturbed.
    place.menu.reset();
    backend.show_bar(app, window, nullptr);
  }
}

// The node's own size only: items are charged for themselves, and an image is not counted.
std::size_t menu_bytes(const MenuNode& node) {
  return sizeof(MenuNode) + node.id.size() + node.text.size() + node.accelerator.size() +
         node.predefined.size();
}

std::shared_ptr<DocumentBudget> budget_of(const AppHandle& app, const Invocation& call) {
  auto state = menu_state(app);
  const std::uint64_t document = call.document.value_or(resources(app).document(call.window_label));
  // Clears out documents whose items are all gone, so the map does not grow with each page load.
  // It must run before the slot is made, as a new slot is empty and would count as expired.
  std::erase_if(state->budgets, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = state->budgets[{call.window_label, document}];
  // The map holds budgets weakly; the charges own them, and until the first charge only the caller
  // does. One that expired had nothing left charged, so starting again from zero loses nothing.
  auto budget = slot.lock();
  if (!budget) {
    budget = std::make_shared<DocumentBudget>();
    slot = budget;
  }
  return budget;
}

std::pair<std::size_t, std::size_t> budget_used(const DocumentBudget& budget) {
  // The cast is needed to lock through a const reference. Both numbers are read under one lock, so
  // they belong together.
  std::lock_guard lock(const_cast<std::mutex&>(budget.mutex));
  return {budget.items, budget.bytes};
}

std::expected<void, std::string> charge_tree(const std::shared_ptr<DocumentBudget>& budget,
                                             MenuNode& node) {
  // An item is charged once, to the document that made it, and keeps that charge wherever it is
  // moved.
  if (!node.charge) {
    const std::size_t bytes = menu_bytes(node);
    if (!budget->take(1, bytes)) return std::unexpected(std::string(kMenuBudgetText));
    node.charge = std::make_shared<MenuCharge>(budget, bytes);
  }
  // Stops at the first item that does not fit. Those already charged keep their charges until they
  // are dropped, so a caller that fails should let the tree go.
  for (const auto& item : node.items)
    if (auto r = charge_tree(budget, *item); !r) return r;
  return {};
}

std::expected<void, std::string> recharge(MenuNode& node) {
  // An item charged to no document has no limit to keep.
  if (!node.charge) return {};
  const std::size_t bytes = menu_bytes(node);
  MenuCharge& charge = *node.charge;
  // Only the difference moves: a text going from 4 to 9 bytes takes 5 more, and going back returns
  // 5. The item count stays, hence the zeros.
  if (bytes > charge.bytes) {
    if (!charge.budget->take(0, bytes - charge.bytes))
      return std::unexpected(std::string(kMenuBudgetText));
  } else {
    charge.budget->give(0, charge.bytes - bytes);
  }
  // Reached only when the budget agreed, so a refused change leaves charge and budget as they
  // were.
  charge.bytes = bytes;
  return {};
}

std::shared_ptr<MenuNode> window_menu(const AppHandle& app, const std::string& label) {
  auto state = menu_state(app);
  auto it = state->bars.find(label);
  // Null both for a window that never had a menu and for one whose menu went with its page. find()
  // is used so that asking adds no entry.
  return it != state->bars.end() ? it->second.menu : nullptr;
}

std::vector<CommandEntry> commands(std::shared_ptr<Backend> backend) {
  return menu_rows(backend);
}

}  // namespace webview::menu
