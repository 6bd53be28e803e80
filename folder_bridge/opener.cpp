#include "folder_bridge/opener.h"

#include <cerrno>
#include <mutex>

#include "os/error.h"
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
  if (!child) {
    // The system's text alone does not tell the user that a whole program is missing.
    const char* package = system_link_opener_package();
    if (child.error() == os::error_text(ENOENT) && package != nullptr)
      return std::unexpected(child.error() + "（找不到 " + options.program + "：请安装 " + package +
                             "）");
    return std::unexpected(child.error());
  }
  // Not followed: the browser outlives the opener, and the opener's exit is of no interest.
  os::reap_in_background(child->pid);
  return {};
}

void set_link_opener(LinkOpener opener) {
  std::lock_guard lock(opener_mutex);
  current_opener() = std::move(opener);
}

}  // namespace folder_bridge
