#include "os/launch_env.h"

#include <cstdlib>

namespace os {

namespace {

// Written once before any other thread starts, read-only afterwards.
std::vector<std::pair<std::string, std::optional<std::string>>>& changed() {
  static std::vector<std::pair<std::string, std::optional<std::string>>> list;
  return list;
}

}  // namespace

std::string with_loopback_hosts(std::string_view list) {
  std::string out(list);
  while (!out.empty() && (out.back() == ',' || out.back() == ' ')) out.pop_back();
  if (!out.empty()) out += ',';
  out += kLoopbackHosts;
  return out;
}

void exempt_loopback_from_proxies() {
  if (!changed().empty()) return;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    changed().emplace_back(name,
                           value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    ::setenv(name, with_loopback_hosts(value != nullptr ? value : "").c_str(), 1);
  }
}

const std::vector<std::pair<std::string, std::optional<std::string>>>& changed_variables() {
  return changed();
}

}  // namespace os
