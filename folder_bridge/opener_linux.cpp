#include "folder_bridge/opener.h"

namespace folder_bridge {

const char* system_link_opener() {
  return "xdg-open";
}

const char* system_link_opener_package() {
  return "xdg-utils";
}

}  // namespace folder_bridge
