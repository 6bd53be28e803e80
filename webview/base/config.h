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

class CommandTable;  // webview/channel/command_table.h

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
  std::string copyright;  // the About dialog's
  std::string website;
  // Installed and updated by the system's package manager: the app's own updater stands aside.
  bool managed = false;
};

// The one window whose pages may call the granted commands.
inline constexpr char kTrustedWindow[] = "main";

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
  // Every command a page can name, with whether pages may call it.
  std::shared_ptr<const CommandTable> commands;
  // URL Patterns ("http://127.0.0.1:*/*") of the remote pages that may call the granted commands
  // besides the application's own scheme; such a page is trusted only when served on the port of
  // the local server its window was moved to.
  std::vector<std::string> remote_origins;
  std::vector<Asset> assets;
  Icon default_icon;
  std::string app_scheme = "varek";
};

}  // namespace webview
