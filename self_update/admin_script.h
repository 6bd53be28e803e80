// The macOS administrator step as text: the shell command that swaps the bundles with
// renamex_np (or moves them, restoring the old one on failure) and the AppleScript that runs it
// with administrator privileges. Pure functions, so the quoting is tested on every platform.
#pragma once

#include <string>
#include <string_view>

namespace self_update {

// 'it'\''s': single quotes, each inner one written as '\''. Invalid UTF-8 becomes U+FFFD first.
std::string shell_quote(std::string_view value);
// "a \"b\" c\\d": backslashes doubled, double quotes escaped, wrapped in double quotes.
std::string applescript_string(std::string_view text);

std::string admin_shell_command(std::string_view extraction, std::string_view installed,
                                std::string_view backup);
// do shell script "<command>" with administrator privileges
std::string admin_applescript(std::string_view shell_command);

}  // namespace self_update
