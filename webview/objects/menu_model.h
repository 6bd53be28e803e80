// Menus built by the page: a tree of items held as resources of kind "menu", shown as window
// menu bars, popups and tray icon menus. The tree, its rules and the menu commands live here;
// whatever draws it sits behind menu::Backend, one per platform.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/base/app_handle.h"
#include "webview/base/resources.h"
#include "webview/channel/command_table.h"

namespace webview {

struct Image;

namespace menu {

inline constexpr char kMenuKind[] = "menu";
// A menu tree: at most this deep (a root's items are at depth 1) and this many items in all,
// with texts of at most kMaxMenuText bytes; handles passed as items count with their subtrees.
inline constexpr int kMaxMenuDepth = 16;
inline constexpr std::size_t kMaxMenuItems = 10000;
inline constexpr std::size_t kMaxMenuText = 4096;
// What the menus of one document may hold together: its items, and their bytes (each item's
// record and texts). Counted per document (window and page), given back as items go, and all
// of it when the document goes, which closes its handles.
inline constexpr std::size_t kMaxDocumentMenuItems = 100'000;
inline constexpr std::size_t kMaxDocumentMenuBytes = std::size_t{64} << 20;
inline constexpr char kMenuBudgetText[] = "菜单占用的内存已达上限";

// One document's menu budget, and an item's share of it, given back when the item goes.
struct DocumentBudget;
struct MenuCharge;

enum class ItemKind { Menu, Submenu, Normal, Check, Separator, Icon, Predefined };

struct MenuNode {
  ItemKind kind = ItemKind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<Image> icon;
  std::string predefined;  // "quit", "copy", ... for ItemKind::Predefined
  std::vector<std::shared_ptr<MenuNode>> items;
  // An item has one place: the container that holds it, if any. A root menu has none and may
  // be shown in several places (window bars, tray icons, popups).
  std::weak_ptr<MenuNode> parent;
  ResourceId rid = 0;                  // the page's handle, once it has one
  std::shared_ptr<MenuCharge> charge;  // empty for a menu made outside any page's call
};

// What `node` alone costs of its document's budget, in bytes: its record and its texts.
std::size_t menu_bytes(const MenuNode& node);
// The budget of the document of `call` (the window's document when the call arrived).
std::shared_ptr<DocumentBudget> budget_of(const AppHandle& app, const Invocation& call);
// The items and bytes that `budget`'s menus hold now.
std::pair<std::size_t, std::size_t> budget_used(const DocumentBudget& budget);

// The name a page reads back for a kind ("submenu", "check", ...).
const char* kind_name(ItemKind kind);

// Predefined items: what they are called and what they do is the platform's.
struct Predefined {
  const char* name;
  const char* text;
  const char* accelerator;
};
const Predefined* predefined(std::string_view name);

// One key with its modifiers, as a page writes it: "CmdOrCtrl+Shift+S", "Alt+F4", "Ctrl++".
enum Modifier : unsigned {
  kPrimary = 1u << 0,  // Control on Linux, Command on macOS
  kShift = 1u << 1,
  kAlt = 1u << 2,
  kSuper = 1u << 3,
};
struct Accelerator {
  unsigned modifiers = 0;
  char32_t character = 0;  // a key written as one character, else 0
  std::string key;         // else the key's name: "Return", "F5", or as the page wrote it
};
// The grammar alone; whether a named key exists is the platform's (Backend::knows_key).
[[nodiscard]] std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// What a platform does with menus. Every call is on the UI thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Whether the platform has a key of this name (Accelerator::key).
  virtual bool knows_key(const std::string& name) const = 0;
  // Called before each menu command: from the first on, the backend tells the model of closed
  // windows (window_gone) and of pages that went (document_gone).
  virtual void follow_windows(const AppHandle& app) = 0;
  virtual bool has_window(const AppHandle& app, const std::string& label) const = 0;
  // Every window there is; fails where there are no windows at all.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, std::string> windows(
      const AppHandle& app) const = 0;
  // Draws window `label`'s menu bar again from `menu` as it is now; null takes the bar away.
  virtual void show_bar(const AppHandle& app, const std::string& label,
                        const std::shared_ptr<MenuNode>& menu) = 0;
  // Pops `menu` up in window `label`, at `at` in the window's coordinates, else where the
  // pointer is.
  [[nodiscard]] virtual std::expected<void, std::string> popup(
      const AppHandle& app, const std::string& label, const MenuNode& menu,
      std::optional<std::pair<int, int>> at) = 0;
  // The same outside any window, at `at` on the screen (a tray host's click).
  virtual void popup_on_screen(const AppHandle& app, const MenuNode& menu,
                               std::optional<std::pair<int, int>> at) = 0;
  // What a predefined item does, in window `label` (empty outside any window).
  virtual void run_predefined(const AppHandle& app, const std::string& name,
                              const std::string& label) = 0;
};

// `text` as an accelerator of a key the platform has, or the refusal the page reads.
[[nodiscard]] std::expected<Accelerator, std::string> check_accelerator(const Backend& backend,
                                                                        std::string_view text);

bool is_container(const MenuNode& n);
// Whether a place showing `shown` shows `changed`: it is `shown` or lies below it.
bool shows(const MenuNode& shown, const MenuNode& changed);
// The root of the tree that holds `node` (itself when it has no place).
const MenuNode& root_of(const MenuNode& node);
// How deep `node` sits below its root (a root is at 0).
int depth_of(const MenuNode& node);
// `node` and every item below it.
std::size_t count_of(const MenuNode& node);
// How many levels `node` takes: 1 for a leaf.
int height_of(const MenuNode& node);
// The first item below `in` (at any depth) with this id.
std::shared_ptr<MenuNode> find_by_id(const std::shared_ptr<MenuNode>& in, std::string_view id);
// Gives `item` its place in `container` (the caller puts it in the container's items).
void place(const std::shared_ptr<MenuNode>& container, const std::shared_ptr<MenuNode>& item);

// The items that the description list `list` (argument "items" of `command`) makes for `into`:
// within the depth and the item count of the tree that holds `into`, each item in one place.
// Item handles are looked up in the application's resources. Nothing is placed yet. New items
// are charged to `budget`, where there is one; past it the list fails with kMenuBudgetText.
[[nodiscard]] std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> parse_items(
    const AppHandle& app, const Backend& backend, std::string_view command, const Json& list,
    const MenuNode& into, const std::shared_ptr<DocumentBudget>& budget = nullptr);

// The menu "menu.create_default" makes: the application, edit and window menus.
std::shared_ptr<MenuNode> default_menu(const AppHandle& app);
// Charges `node` and every item below it not yet charged to `budget`; fails with
// kMenuBudgetText past it (the items charged so far give theirs back as they go).
[[nodiscard]] std::expected<void, std::string> charge_tree(
    const std::shared_ptr<DocumentBudget>& budget, MenuNode& node);
// Charges `node` again after its texts changed; fails with kMenuBudgetText, keeping the old
// charge, past the budget.
[[nodiscard]] std::expected<void, std::string> recharge(MenuNode& node);

// The user chose `node` (in window `window`; empty outside any window): a predefined item acts,
// any other emits the event "menu" with the item's id.
void activated(const AppHandle& app, Backend& backend, const std::shared_ptr<MenuNode>& node,
               const std::string& window);
// `node` changed outside the menu commands (a click on a check item): the window bars showing
// it are drawn again, and listeners are told.
void changed(const AppHandle& app, Backend& backend, const MenuNode& node);
// Calls `listener` with every changed item or menu, until it answers false.
void on_change(const AppHandle& app, std::function<bool(const MenuNode& changed)> listener);
// Window `label` has closed: it lets go of its menu bar.
void window_gone(const AppHandle& app, const std::string& label);
// The page of window `label` has gone: the bars it set go with it.
void document_gone(const AppHandle& app, Backend& backend, const std::string& label);
// The menu shown as window `label`'s bar, if any.
std::shared_ptr<MenuNode> window_menu(const AppHandle& app, const std::string& label);

// The menu commands, drawn by `backend`.
std::vector<CommandEntry> commands(std::shared_ptr<Backend> backend);

}  // namespace menu
}  // namespace webview
