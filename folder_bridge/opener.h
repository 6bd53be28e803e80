// The program that opens a link in the user's browser, behind a seam that tests replace.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace folder_bridge {

using LinkOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// Hands `url` to the current opener.
std::expected<void, std::string> open_link(const std::string& url);
// Replaces the opener; an empty function restores the system's.
void set_link_opener(LinkOpener opener);
// The system's opener: starts "xdg-open" (Linux) or "open" (macOS) with the link as its one
// argument, without a shell and without waiting for it.
std::expected<void, std::string> system_open_link(const std::string& url);
// The platform's link-opening program (opener_linux.cpp, opener_macos.cpp).
const char* system_link_opener();
// The package that brings that program where it may be missing, or null where the system
// always has it.
const char* system_link_opener_package();

}  // namespace folder_bridge
