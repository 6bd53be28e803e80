#include "folder_bridge/opener.h"

namespace folder_bridge {

const char* system_link_opener() {
  return "open";
}

}  // namespace folder_bridge
