#include "webview/navigation.h"

#include <cctype>

namespace webview {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

bool top_window_may_show(std::string_view uri, std::string_view app_scheme) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = uri.substr(0, colon);
  // Without the empty check, an unset app scheme would equal the empty scheme of a URI such as
  // ":x".
  if (!app_scheme.empty() && equal_ignoring_case(scheme, app_scheme)) return true;
  if (!equal_ignoring_case(scheme, "http")) return false;

  // The authority must be exactly the address, with an optional port of digits.
  std::string_view rest = uri.substr(colon + 1);
  constexpr std::string_view kHost = "//127.0.0.1";
  if (!rest.starts_with(kHost)) return false;
  rest.remove_prefix(kHost.size());
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0 || digits > 5) return false;
    rest.remove_prefix(digits);
  }
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace webview
