// The generated context: everything the application is configured with, compiled in.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "webview/base/config.h"

namespace shell {

// The values that building the context parses. They are fixed at build time.
struct ContextSource {
  std::string version_text;
  std::string dev_url;
  std::string remote_url_pattern;
  std::string updater_endpoint;
  std::string updater_pubkey;
  bool updater_insecure_transport = false;  // test builds only
  // The system's package manager installs and updates this build.
  bool package_managed = false;
};
ContextSource compiled_source();

// Builds identity, window, security settings, updater section, command table, asset table and
// default icon. Does no file or network input and output. Fails when a value does not parse.
[[nodiscard]] std::expected<std::shared_ptr<const webview::AppConfig>, std::string> build_context(
    const ContextSource& source);

}  // namespace shell
