#include "folder_bridge/opener.h"

#include <mutex>

#include "os/process.h"

namespace folder_bridge {

namespace {

std::mutex opener_mutex;
LinkOpener& current_opener() {
  static LinkOpener opener;
  return opener;
}

}  // namespace

std::expected<void, std::string> open_link(const std::string& url) {
  LinkOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = current_opener();
  }
  if (opener) return opener(url);
  return system_open_link(url);
}

std::expected<void, std::string> system_open_link(const std::string& url) {
  os::SpawnOptions options;
  options.program = system_link_opener();
  options.args = {url};
  auto child = os::spawn(options);
  if (!child) return std::unexpected(child.error());
  // Not followed: the browser outlives the opener, and the opener's exit is of no interest.
  os::reap_in_background(child->pid);
  return {};
}

void set_link_opener(LinkOpener opener) {
  std::lock_guard lock(opener_mutex);
  current_opener() = std::move(opener);
}

}  // namespace folder_bridge
