// Tray icons a page makes: what each icon shows and does, held as resources of kind "tray", and
// the tray commands. Putting an icon in the system tray is the platform's (tray::Backend); the
// icon's texts, its image and its menu, their limits and what a host's click does live here.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webview/base/app_handle.h"
#include "webview/channel/command_table.h"
#include "webview/objects/image.h"
#include "webview/objects/menu_model.h"

namespace webview::tray {

inline constexpr char kTrayKind[] = "tray";
inline constexpr char kNoTrayText[] = "没有可用的系统托盘服务";
inline constexpr char kTooManyTraysText[] = "托盘图标数量已达上限";
inline constexpr char kTrayLostText[] = "托盘图标已丢失：与系统托盘的连接已断开，请重新创建";
inline constexpr char kNoMenuText[] = "这个托盘图标没有菜单";
// Each icon holds one bus connection (two descriptors): this bounds them, and with kMaxTrayText
// what the icons' texts can hold (under 1 MiB for all of them). An icon's menu is a menu, within
// its document's menu budget.
inline constexpr std::size_t kMaxTrayIcons = 64;
// Icons go to the tray at most this many pixels a side, and texts at most this long, so that no
// property is larger than the bus takes.
inline constexpr std::uint32_t kMaxTrayIconSide = 256;
inline constexpr std::size_t kMaxTrayText = 4096;
// What a menu layout may take on the bus: far below the bus's own message limit (128 MiB),
// whatever the menu holds; items past it are left out of the layout.
inline constexpr std::size_t kMaxLayoutBytes = 16u << 20;

// What the tray host is told has changed.
enum class Change { Icon, Title, Tooltip, Status, Menu };

// The platform's side of one icon: it leaves the tray when destroyed.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void changed(Change what) = 0;
};

struct Icon {
  std::string id;
  std::string title;
  std::string tooltip;
  std::string icon_name;
  std::shared_ptr<Image> icon;
  std::shared_ptr<menu::MenuNode> menu;
  bool visible = true;
  bool menu_on_left = true;
  bool menu_on_right = true;
  bool lost = false;  // the platform lost the tray: the host no longer shows the icon
  std::weak_ptr<AppCore> core;
  // Last, so that it goes first: the platform's callbacks read the fields above.
  std::unique_ptr<Peer> peer;
};

// What a platform does with tray icons. Every call is on the UI thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Puts `icon` in the system tray; fails with kNoTrayText where there is none.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Peer>, std::string> show(
      const std::shared_ptr<Icon>& icon) = 0;
  // The RGBA pixels of `image` scaled to `width` × `height`.
  [[nodiscard]] virtual std::expected<Bytes, std::string> scale(const Image& image,
                                                                std::uint32_t width,
                                                                std::uint32_t height) = 0;
  virtual menu::Backend& menus() = 0;
};

// A menu as the host reads it: each item numbered in the order it is walked (the root is 0),
// cut short once the items' texts and framing would pass `budget` bytes.
struct LayoutItem {
  std::int32_t id = 0;
  std::shared_ptr<menu::MenuNode> node;
  std::vector<LayoutItem> items;
};
LayoutItem layout(const std::shared_ptr<menu::MenuNode>& root,
                  std::size_t budget = kMaxLayoutBytes);
// What an item costs in a layout: its properties' names and framing, and its text.
std::size_t layout_cost(const menu::MenuNode& item);

// The size an icon of `width` × `height` goes to the tray at: within kMaxTrayIconSide a side.
std::pair<std::uint32_t, std::uint32_t> tray_size(std::uint32_t width, std::uint32_t height);

enum class Button { Left, Right, Middle };
// The host's click on the icon at `x`, `y` on the screen: the menu opens when the icon's
// settings say so for that button, and the page hears of the click.
void clicked(const AppHandle& app, menu::Backend& menus, const Icon& icon, Button button, int x,
             int y);
// The host's event `event` on menu item `item`: a click toggles a check item and acts.
void menu_event(const AppHandle& app, menu::Backend& menus,
                const std::shared_ptr<menu::MenuNode>& item, std::string_view event);
// The platform lost the tray: the icon's calls fail from now on, and the page hears of it.
void lost(Icon& icon);

// The tray commands, shown by `backend`.
std::vector<CommandEntry> commands(std::shared_ptr<Backend> backend);

}  // namespace webview::tray
