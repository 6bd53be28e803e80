/*
 * Changes this process's environment while remembering what each changed variable held before its
 * first change. set_for_engine records that value in one shared list before calling setenv,
 * exempt_loopback_from_proxies goes through it, and environment_with in os/process.cpp reads the
 * list to give children the starting values.
 */
#include "os/launch_env.h"

#include <cstdlib>

namespace os {

namespace {

// Written once before any other thread starts, read-only afterwards.
std::vector<std::pair<std::string, std::optional<std::string>>>& changed() {
  static std::vector<std::pair<std::string, std::optional<std::string>>> list;
  return list;
}

bool changed_already(std::string_view name) {
  for (const auto& [changed_name, value] : changed())
    if (changed_name == name) return true;
  return false;
}

}  // namespace

std::string with_loopback_hosts(std::string_view list) {
  std::string out(list);
  while (!out.empty() && (out.back() == ',' || out.back() == ' ')) out.pop_back();
  if (!out.empty()) out += ',';
  out += kLoopbackHosts;
  return out;
}

void set_for_engine(const std::string& name, const std::string& value) {
  if (!changed_already(name)) {
    const char* was = std::getenv(name.c_str());
    changed().emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

void exempt_loopback_from_proxies() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (changed_already(name)) continue;
    const char* value = std::getenv(name);
    set_for_engine(name, with_loopback_hosts(value != nullptr ? value : ""));
  }
}

const std::vector<std::pair<std::string, std::optional<std::string>>>& changed_variables() {
  return changed();
}

}  // namespace os
