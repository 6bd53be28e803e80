// open_external: official https links only, handed to the system's link opener.
#include "folder_bridge/dispatch.h"
#include "folder_bridge/opener.h"

namespace folder_bridge {

namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A control character (C0, DEL, C1), a blank or a double quote anywhere in the link.
bool has_forbidden_char(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F || c == '"') return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < url.size()) {
      auto n = static_cast<unsigned char>(url[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> check_link(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() || !url.starts_with(scheme)) return kHttpsOnlyText;
  std::string_view rest = url.substr(scheme.size());
  std::string host = lower_text(rest.substr(0, rest.find_first_of("/?#")));
  if (host.empty()) return kOfficialOnlyText;
  for (char c : host)
    if (!host_char(c)) return kOfficialOnlyText;
  std::string_view domain = OFFICIAL_SITE_DOMAIN;
  bool official = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                     host[host.size() - domain.size() - 1] == '.');
  if (!official) return kOfficialOnlyText;
  if (has_forbidden_char(url)) return kOfficialOnlyText;
  return std::nullopt;
}

void open_external(const std::string& url, LinkAnswer answer) {
  if (auto refusal = check_link(url)) return answer(std::unexpected(*refusal));
  open_link(url, std::move(answer));
}

}  // namespace folder_bridge
