// The environment the user started the app with, kept for its child processes, and the few
// changes made to it for the web engine alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace os {

// What loopback means to a proxy's ignore list: the whole 127.0.0.0/8, ::1 and the name.
inline constexpr std::string_view kLoopbackHosts = "127.0.0.0/8,::1,localhost";

// `list` (a no_proxy value, maybe empty) with the loopback hosts appended.
std::string with_loopback_hosts(std::string_view list);

// Sets `name` to `value` in this process's environment for the web engine alone: children
// started through os::spawn get the value the user started the app with. Must run before any
// other thread starts.
void set_for_engine(const std::string& name, const std::string& value);

// Adds the loopback hosts to no_proxy and NO_PROXY of this process, so that the web engine's
// network process, which inherits them, never sends the workbench's traffic to a proxy.
// Must run before any other thread starts. Children started through os::spawn still get the
// values the user started the app with.
void exempt_loopback_from_proxies();

// The variables changed for this process, each with the value it had at start (none when it
// was unset).
const std::vector<std::pair<std::string, std::optional<std::string>>>& changed_variables();

}  // namespace os
