// The program that opens a link in the user's browser, behind a seam that tests replace.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace folder_bridge {

using LinkOpener = std::function<std::expected<void, std::string>(const std::string& url)>;
// Receives the outcome of one link, exactly once, on any thread.
using LinkAnswer = std::function<void(std::expected<void, std::string>)>;

// How long the system's opener is waited for before the link counts as handed over.
inline constexpr std::chrono::milliseconds kOpenerWaitLimit{3000};

// Hands `url` to the current opener and answers on `answer`, now or later.
void open_link(const std::string& url, LinkAnswer answer);
// Replaces the opener; an empty function restores the system's.
void set_link_opener(LinkOpener opener);
// The system's opener: starts "xdg-open" (Linux) or "open" (macOS) with the link as its one
// argument, without a shell. Answers once the program ends within `limit` (success only on exit
// status 0), or once `limit` has passed with it still running: some desktops' openers run the
// browser in the foreground, so by then the link has reached it. Never blocks the caller.
void system_open_link(const std::string& url, LinkAnswer answer,
                      std::chrono::milliseconds limit = kOpenerWaitLimit);
// The platform's link-opening program (opener_linux.cpp, opener_macos.cpp).
const char* system_link_opener();
// The package that brings that program where it may be missing, or null where the system
// always has it.
const char* system_link_opener_package();
// What the user is told when the program ended unsuccessfully, by its raw wait status.
std::string system_link_opener_failure(int wait_status);

}  // namespace folder_bridge
