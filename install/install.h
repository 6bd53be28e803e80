// Installing the application bundle for the desktop: the bundle in a folder of its own, a desktop
// entry that starts it, its icons in the hicolor theme; and removing all of that again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "product/product.h"

namespace install {

inline constexpr std::string_view kAppId = product::kAppId;

// Icon sizes installed into the hicolor theme, each from the bundle's "icons/<n>x<n>.png".
inline constexpr int kIconSizes[] = {32, 128, 256};

enum class Scope { User, System };

// The surroundings an installation is planned from (empty strings for unset variables).
struct Environment {
  std::string home;
  std::string xdg_data_home;
  std::string xdg_cache_home;
  bool is_root = false;
};
Environment current_environment();

// Where one installation puts its files.
struct Layout {
  Scope scope = Scope::User;
  std::filesystem::path bundle;        // ".../Varek.app"
  std::filesystem::path applications;  // the folder of the desktop entry
  std::filesystem::path hicolor;       // ".../icons/hicolor"
  // The engine's cache folder, which an uninstall removes. Empty for a system installation,
  // whose users each have their own.
  std::filesystem::path cache;
  // The application data directory, whose single-instance claim tells whether the app runs.
  std::filesystem::path data_dir;
  // Folders that an uninstall leaves in place, never looked into: the application data
  // directory and the engine's page storage.
  std::vector<std::filesystem::path> kept;
  // The command on PATH: a link to the installed executable (~/.local/bin/varek for the user,
  // /usr/local/bin/varek for the system).
  std::filesystem::path command_link;
  // Folders an installation may have created; an uninstall removes those left empty, in order.
  std::vector<std::filesystem::path> removable_when_empty;

  std::filesystem::path executable() const {
    return bundle / "Contents" / "MacOS" / product::kExecutableName;
  }
  std::filesystem::path entry() const;
  std::filesystem::path icon(int size) const;
};

// User: ~/.local/opt/Varek.app and $XDG_DATA_HOME (default ~/.local/share). System (root only):
// /opt/Varek.app and /usr/share.
[[nodiscard]] std::expected<Layout, std::string> plan(Scope scope, const Environment& env);

// The value of the entry's Exec key that starts `executable`, quoted and escaped so that a
// launcher reads back exactly that path. Fails for a path with control characters.
[[nodiscard]] std::expected<std::string, std::string> exec_value(
    const std::filesystem::path& executable);
// The whole desktop entry.
[[nodiscard]] std::expected<std::string, std::string> desktop_entry(
    const std::filesystem::path& executable);

struct Hooks {
  // True while an instance of the app holds its single-instance claim.
  std::function<bool()> app_running;
  // Runs a desktop tool (update-desktop-database, gtk-update-icon-cache) when it is installed;
  // its failure is not the installation's.
  std::function<void(const std::string& program, const std::vector<std::string>& args)> run_tool;
};
// Runs the tool found through PATH and waits for it; a missing tool is skipped.
void run_desktop_tool(const std::string& program, const std::vector<std::string>& args);

// Copies `source` (a bundle, normally the one this executable runs from) to the layout's bundle
// folder, replacing an earlier installation as a whole, then writes the entry and the icons and
// refreshes the desktop tools' caches. Running it twice leaves the same files.
[[nodiscard]] std::expected<void, std::string> install(const std::filesystem::path& source,
                                                       const Layout& layout, const Hooks& hooks);

// What became of the command link. A file there that is not our link is left alone.
enum class LinkOutcome { Linked, Occupied };
[[nodiscard]] std::expected<LinkOutcome, std::string> place_command_link(const Layout& layout);
// Removes the command link, only while it still points at the installed executable.
void remove_command_link(const Layout& layout);

// True when `folder` is one of the folders of `path_value` (a PATH: folders separated by ":").
bool on_path(const std::filesystem::path& folder, std::string_view path_value);

// Removes the bundle, the entry, the icons, the tools' caches for them (or refreshes them when
// other applications' files share the folder) and the cache folder; leaves `kept` alone.
[[nodiscard]] std::expected<void, std::string> uninstall(const Layout& layout, const Hooks& hooks);

// The bundle that holds `executable` (".../Varek.app/Contents/MacOS/varek"), when it is one.
[[nodiscard]] std::expected<std::filesystem::path, std::string> bundle_of(
    const std::filesystem::path& executable);

}  // namespace install
