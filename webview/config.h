// Configuration records the shell hands to the web-view layer. The shell fills them in at
// start-up (shell/context.h); the web-view layer only reads them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webview {

class CommandTable;  // webview/command_table.h

struct WindowConfig {
  std::string label;
  std::string title;
  std::string start_page;  // a path under the application's own scheme, e.g. "index.html"
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool file_drop_handling = false;
  bool create_at_start = true;
};

struct PackageInfo {
  std::string product_name;
  std::string version;  // semantic version text
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
  std::string build_name;
};

// Where a permitted call may come from.
struct Origin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // for Remote: a URL Pattern such as "http://127.0.0.1:*/*"
};

struct AccessEntry {
  Origin origin;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::string> scope;
};

// Resolved command table: command name -> the entries that allow it.
using AccessTable = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

// Embedded assets: key (a path beginning with "/") -> Brotli-compressed bytes.
struct Asset {
  std::string_view key;
  std::string_view brotli_bytes;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::string_view rgba;  // width * height * 4 bytes
};

// The updater section. The flags default to the safe side; only test builds set the transport one.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  bool require_signed_version = false;
  bool allow_downgrades = false;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::string windows_install_mode;
  bool operator==(const UpdaterConfig&) const = default;
};

struct AppConfig {
  PackageInfo package;
  UpdaterConfig updater;
  std::string dev_url;  // development server address; the shipped build does not load it
  std::vector<WindowConfig> windows;
  // Every command a page can name; the access table is generated from it.
  std::shared_ptr<const CommandTable> commands;
  AccessTable access;
  std::vector<Asset> assets;
  Icon default_icon;
  // Commands of the command table that no grant covers. A call of one is refused as not allowed
  // rather than not found.
  std::vector<std::string> ungranted_commands;
  std::string app_scheme = "varek";
};

}  // namespace webview
