#include "folder_bridge/opener.h"
#include "os/process.h"

namespace folder_bridge {

std::expected<void, std::string> system_open_link(const std::string& url) {
  os::SpawnOptions options;
  options.program = "open";
  options.args = {url};
  auto child = os::spawn(options);
  if (!child) return std::unexpected(child.error());
  // Not followed: the browser outlives the opener, and the opener's exit is of no interest.
  os::reap_in_background(child->pid);
  return {};
}

}  // namespace folder_bridge
