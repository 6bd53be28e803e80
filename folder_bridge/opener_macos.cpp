#include "folder_bridge/opener.h"

namespace folder_bridge {

const char* system_link_opener() {
  return "open";
}

const char* system_link_opener_package() {
  return nullptr;
}

}  // namespace folder_bridge
