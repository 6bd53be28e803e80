// The generated context: the application's compiled-in configuration, built once at start.
#include "shell/context.h"

#include <glib.h>

#include <memory>

#include "os/result.h"
#include "product/product.h"
#include "semver/semver.h"
#include "shell/commands.h"
#include "splash/embedded.h"
#include "webview/channel/access.h"

#ifndef VAREK_VERSION
#error "VAREK_VERSION must be defined by the build"
#endif
#ifndef VAREK_UPDATER_ENDPOINT
#error "VAREK_UPDATER_ENDPOINT must be defined by the build"
#endif
#ifndef VAREK_UPDATER_PUBKEY
#error "VAREK_UPDATER_PUBKEY must be defined by the build"
#endif

namespace shell {

namespace {

// An absolute URL with a host (GLib's parser, which GTK has loaded already).
std::expected<void, std::string> check_url(const std::string& what, const std::string& text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string why = error->message;
    g_error_free(error);
    return std::unexpected("invalid " + what + " \"" + text + "\": " + why);
  }
  const char* host = g_uri_get_host(uri);
  const bool has_host = host != nullptr && *host != '\0';
  g_uri_unref(uri);
  if (!has_host) return std::unexpected("invalid " + what + " \"" + text + "\": no host");
  return {};
}

webview::WindowConfig main_window() {
  webview::WindowConfig w;
  w.label = "main";
  w.title = "Varek · Quillmar";
  w.start_page = "index.html";
  w.width = 1320;
  w.height = 860;
  w.min_width = 390;
  w.min_height = 640;
  w.resizable = true;
  w.file_drop_handling = false;  // drops are left to the page
  w.create_at_start = true;
  return w;
}

}  // namespace

ContextSource compiled_source() {
  return ContextSource{
      .version_text = VAREK_VERSION,
      .dev_url = "http://127.0.0.1:8787/",
      .remote_url_pattern = "http://127.0.0.1:*/*",
      .updater_endpoint = VAREK_UPDATER_ENDPOINT,
      .updater_pubkey = VAREK_UPDATER_PUBKEY,
#ifdef VAREK_UPDATER_INSECURE_TRANSPORT
      .updater_insecure_transport = true,
#endif
      .package_managed = product::kPackageManaged,
  };
}

std::expected<std::shared_ptr<const webview::AppConfig>, std::string> build_context(
    const ContextSource& source) {
  auto version = semver::parse_semver(source.version_text);
  if (!version) return os::error_of(version);
  auto dev = check_url("development server address", source.dev_url);
  if (!dev) return os::error_of(dev);
  auto commands = command_table();
  if (!commands) return os::error_of(commands);
  if (auto pattern = webview::parse_url_pattern(source.remote_url_pattern); !pattern)
    return os::error_of(pattern);

  auto config = std::make_shared<webview::AppConfig>();
  config->package = {
      .product_name = product::kProductName,
      .version = semver::to_string(*version),
      .identifier = product::kAppId,
      .package_name = product::kProductName,
      .authors = "Varek",
      .description = "Varek · Quillmar 桌面端",
      .build_name = "varek-desktop",
      .copyright = product::kCopyright,
      .website = product::kWebsite,
      .managed = source.package_managed,
  };
  config->updater = {
      .endpoints = {source.updater_endpoint},
      .pubkey = source.updater_pubkey,
      .dangerous_insecure_transport_protocol = source.updater_insecure_transport,
      .windows_install_mode = "passive",
  };
  config->dev_url = source.dev_url;
  config->windows = {main_window()};
  config->commands = std::move(*commands);
  config->remote_origins = {source.remote_url_pattern};
  config->assets = splash::embedded_assets();
  config->default_icon = splash::default_window_icon();
  config->app_scheme = "varek";
  return std::shared_ptr<const webview::AppConfig>(std::move(config));
}

}  // namespace shell
