/*
 * Supplies the macOS link opener and turns its raw wait status into the user's message.
 */
#include <sys/wait.h>

#include "folder_bridge/opener.h"

namespace folder_bridge {

const char* system_link_opener() {
  return "open";
}

const char* system_link_opener_package() {
  // With null here, system_open_link reports a failed start with the system's text alone, without
  // an install hint.
  return nullptr;
}

std::string system_link_opener_failure(int wait_status) {
  const std::string prefix = "无法打开链接：";
  if (WIFSIGNALED(wait_status))
    return prefix + "open 被信号 " + std::to_string(WTERMSIG(wait_status)) + " 中止。";
  // "open" answers 1 when no application takes the link.
  if (WEXITSTATUS(wait_status) == 1)
    return prefix + "没有找到可用的浏览器，请安装浏览器或设置默认浏览器。";
  return prefix + "open 以退出码 " + std::to_string(WEXITSTATUS(wait_status)) + " 结束。";
}

}  // namespace folder_bridge
