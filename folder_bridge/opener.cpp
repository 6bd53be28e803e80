#include "folder_bridge/opener.h"

#include <mutex>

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

void set_link_opener(LinkOpener opener) {
  std::lock_guard lock(opener_mutex);
  current_opener() = std::move(opener);
}

}  // namespace folder_bridge
