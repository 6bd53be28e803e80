// Bounds on a command name, shared by the shell and the web-process extension (plain code).
#pragma once

#include <cstddef>

namespace webview {

// A command name longer than this is no command: it is judged as an unknown name and never
// copied whole, neither out of the page's script engine nor in the shell.
inline constexpr std::size_t kMaxCommandNameBytes = 256;
// How a refusal shows a name: its first 64 characters, then "…" when it was longer.
inline constexpr std::size_t kQuotedCommandChars = 64;

}  // namespace webview
