// Error texts in the form the page and the user see: "<strerror> (os error N)".
#pragma once

#include <string>

namespace os {

std::string error_text(int err);

}  // namespace os
