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

// Who installs this build: the app itself (the release tarball, a checkout), or the system's
// package manager, which leaves --install and --uninstall out.
inline constexpr char kManagedInstallText[] =
    "此 Varek 由系统的软件包管理器安装，请用它安装或卸载（例如 apt）。";

enum class Packaging { SelfInstalled, Managed };
Packaging this_packaging();

// The usage text of --help for that build.
std::string usage(Packaging packaging);

struct CommandLine {
  Mode mode = Mode::Run;
  install::Scope scope = install::Scope::User;
};

// Fails with the text shown to the user, usage included; a managed build refuses the install
// modes with the one sentence that says who installs it.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(
    const std::vector<std::string_view>& args, Packaging packaging = this_packaging());

// Carries out a mode other than Mode::Run and answers the process exit status; nothing for
// Mode::Run.
// Runs before anything else in the process: no display, no server.
std::optional<int> run_install_mode(int argc, char** argv);

}  // namespace shell
