#include "folder_bridge/opener.h"

namespace folder_bridge {

const char* system_link_opener() {
  return "xdg-open";
}

}  // namespace folder_bridge
