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
  ResourceId rid = 0;  // the page's handle, once it has one
};

bool is_container(const MenuNode& n);
// The user chose `node` (in window `window`; empty outside any window): a predefined item acts,
// any other emits the event "menu" with the item's id.
void activated(const AppHandle& app, const std::shared_ptr<MenuNode>& node,
               const std::string& window);
// A menu changed outside the menu commands: window bars are drawn again, listeners are told.
void changed(const AppHandle& app);
// Calls `listener` after every change to any menu, until it answers false.
void on_change(const AppHandle& app, std::function<bool()> listener);
// Shows `menu` as a popup at `at` on the screen (a tray host's click), else where the pointer is.
void popup_on_screen(const AppHandle& app, const MenuNode& menu,
                     std::optional<std::pair<int, int>> at);

}  // namespace menu
}  // namespace webview
