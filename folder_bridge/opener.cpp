#include "folder_bridge/opener.h"

#include <sys/wait.h>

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

void open_link(const std::string& url, LinkAnswer answer) {
  LinkOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = current_opener();
  }
  if (opener) return answer(opener(url));
  system_open_link(url, std::move(answer));
}

void system_open_link(const std::string& url, LinkAnswer answer, std::chrono::milliseconds limit) {
  os::SpawnOptions options;
  options.program = system_link_opener();
  options.args = {url};
  auto child = os::spawn(options);
  if (!child) {
    // The system's text alone does not tell the user that a whole program is missing.
    const char* package = system_link_opener_package();
    if (child.error() == os::error_text(ENOENT) && package != nullptr)
      return answer(std::unexpected(child.error() + "（找不到 " + options.program + "：请安装 " +
                                    package + "）"));
    return answer(std::unexpected(child.error()));
  }
  // Watched off this thread: the caller is the UI thread, and the opener may take seconds.
  os::watch_child(child->pid, limit, [answer = std::move(answer)](std::optional<int> status) {
    if (!status || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return answer({});
    answer(std::unexpected(system_link_opener_failure(*status)));
  });
}

void set_link_opener(LinkOpener opener) {
  std::lock_guard lock(opener_mutex);
  current_opener() = std::move(opener);
}

}  // namespace folder_bridge
