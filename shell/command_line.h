// The command line: no arguments run the app; "--install" and "--uninstall" (each optionally with
// "--system") set it up for the desktop or remove it, and end the process, as "--help" (the usage)
// and "--version" do.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/install.h"

namespace shell {

enum class Mode { Run, Install, Uninstall, Help, Version };

struct CommandLine {
  Mode mode = Mode::Run;
  install::Scope scope = install::Scope::User;
};

// Fails with the text shown to the user, usage included.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(
    const std::vector<std::string_view>& args);

// Carries out a mode other than Mode::Run and answers the process exit status; nothing for
// Mode::Run.
// Runs before anything else in the process: no display, no server.
std::optional<int> run_install_mode(int argc, char** argv);

}  // namespace shell
