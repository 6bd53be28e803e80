/*
 * Names the program that opens links on Linux and the package that brings it, and turns the
 * program's raw wait status into a message for the user.
 */
#include <sys/wait.h>

#include "folder_bridge/opener.h"

namespace folder_bridge {

const char* system_link_opener() {
  return "xdg-open";
}

const char* system_link_opener_package() {
  return "xdg-utils";
}

std::string system_link_opener_failure(int wait_status) {
  const std::string prefix = "无法打开链接：";
  // A program ended by a signal has no exit code, so this is tested before WEXITSTATUS is read.
  if (WIFSIGNALED(wait_status))
    return prefix + "xdg-open 被信号 " + std::to_string(WTERMSIG(wait_status)) + " 中止。";
  // xdg-open's documented exit codes; on GNOME a failing "gio open" comes back as 4.
  switch (WEXITSTATUS(wait_status)) {
    case 1:
      return prefix + "xdg-open 不接受这个链接（参数有误）。";
    case 2:
      return prefix + "xdg-open 找不到要打开的内容。";
    case 3:
      return prefix + "没有找到可用的浏览器，请安装浏览器或设置默认浏览器。";
    case 4:
      return prefix + "浏览器没有打开这个链接，请检查默认浏览器的设置。";
    default:
      return prefix + "xdg-open 以退出码 " + std::to_string(WEXITSTATUS(wait_status)) + " 结束。";
  }
}

}  // namespace folder_bridge
