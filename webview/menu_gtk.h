// Menus built by the page, as the tray icons share them: the item tree behind a "menu" handle.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webview/app.h"
#include "webview/resources.h"

namespace webview {

struct Image;

namespace menu {

inline constexpr char kMenuKind[] = "menu";
// A menu tree: at most this deep (a root's items are at depth 1) and this many items in all,
// with texts of at most kMaxMenuText bytes; handles passed as items count with their subtrees.
inline constexpr int kMaxMenuDepth = 16;
inline constexpr std::size_t kMaxMenuItems = 10000;
inline constexpr std::size_t kMaxMenuText = 4096;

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
  ResourceId rid = 0;  // the page's handle, once it has one
};

bool is_container(const MenuNode& n);
// The user chose `node` (in window `window`; empty outside any window): a predefined item acts,
// any other emits the event "menu" with the item's id.
void activated(const AppHandle& app, const std::shared_ptr<MenuNode>& node,
               const std::string& window);
// `node` changed outside the menu commands: the window bars showing it are drawn again, and
// listeners are told.
void changed(const AppHandle& app, const MenuNode& node);
// Calls `listener` with every changed item or menu, until it answers false.
void on_change(const AppHandle& app, std::function<bool(const MenuNode& changed)> listener);
// Whether a place showing `shown` shows `changed`: it is `shown` or lies below it.
bool shows(const MenuNode& shown, const MenuNode& changed);
// Shows `menu` as a popup at `at` on the screen (a tray host's click), else where the pointer is.
void popup_on_screen(const AppHandle& app, const MenuNode& menu,
                     std::optional<std::pair<int, int>> at);

}  // namespace menu
}  // namespace webview
