#include "shell/command_line.h"

#include <cstdio>
#include <cstdlib>

#include "product/product.h"
#include "shell/instance.h"
#include "webview/base/app_handle.h"

namespace shell {

namespace {

constexpr const char* kUsageHead = "用法：varek                         启动 Varek\n";
constexpr const char* kUsageInstall =
    "      varek --install [--system]    安装到本用户（或以 root 安装到系统）的应用菜单\n"
    "      varek --uninstall [--system]  卸载，保留案件数据\n";
constexpr const char* kUsageTail =
    "      varek --help                  显示本说明\n"
    "      varek --version               显示版本\n";

}  // namespace

Packaging this_packaging() {
  return product::kPackageManaged ? Packaging::Managed : Packaging::SelfInstalled;
}

std::string usage(Packaging packaging) {
  return std::string(kUsageHead) + (packaging == Packaging::Managed ? "" : kUsageInstall) +
         kUsageTail;
}

std::expected<CommandLine, std::string> parse_command_line(
    const std::vector<std::string_view>& args, Packaging packaging) {
  const std::string usage_text = usage(packaging);
  CommandLine line;
  // Either one anywhere answers at once, whatever else was given, as most programs do.
  for (Mode asked : {Mode::Help, Mode::Version})
    for (std::string_view arg : args)
      if (arg == (asked == Mode::Help ? "--help" : "--version")) return CommandLine{asked};
  bool system = false;
  for (std::string_view arg : args) {
    Mode mode = Mode::Run;
    if (arg == "--install")
      mode = Mode::Install;
    else if (arg == "--uninstall")
      mode = Mode::Uninstall;
    else if (arg == "--system")
      system = true;
    else
      return std::unexpected("无法识别的参数：" + std::string(arg) + "\n" + usage_text);
    // The package manager owns this copy's files: another copy beside them would hide them.
    if (packaging == Packaging::Managed && (mode != Mode::Run || system))
      return std::unexpected(std::string(kManagedInstallText) + "\n");
    if (mode == Mode::Run) continue;
    if (line.mode != Mode::Run && line.mode != mode)
      return std::unexpected("--install 与 --uninstall 只能选一个。\n" + usage_text);
    line.mode = mode;
  }
  if (system && line.mode == Mode::Run)
    return std::unexpected("--system 只能与 --install 或 --uninstall 一起使用。\n" + usage_text);
  if (system) line.scope = install::Scope::System;
  return line;
}

namespace {

// Where the command is, and what to do while its folder is not on PATH yet (Debian puts
// ~/.local/bin there at the next login once it exists).
void print_command_link(const install::Layout& layout) {
  auto linked = install::place_command_link(layout);
  if (!linked) {
    std::printf("未能创建命令 varek：%s\n", linked.error().c_str());
    return;
  }
  const std::string link = layout.command_link.string();
  if (*linked == install::LinkOutcome::Occupied) {
    std::printf("未创建命令 %s：那里已有别的文件，请用 %s 启动。\n", link.c_str(),
                layout.executable().c_str());
    return;
  }
  std::printf("命令：%s\n", link.c_str());
  const char* path = std::getenv("PATH");
  if (!install::on_path(layout.command_link.parent_path(), path != nullptr ? path : ""))
    std::printf("%s 还不在 PATH 中：重新登录后即可直接运行 varek，在此之前请运行 %s。\n",
                layout.command_link.parent_path().c_str(), link.c_str());
}

}  // namespace

std::optional<int> run_install_mode(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto line = parse_command_line(args);
  if (!line) {
    std::fputs(line.error().c_str(), stderr);
    return 2;
  }
  if (line->mode == Mode::Run) return std::nullopt;
  if (line->mode == Mode::Help) {
    std::fputs(usage(this_packaging()).c_str(), stdout);
    return 0;
  }
  if (line->mode == Mode::Version) {
    std::printf("Varek %s\n", VAREK_VERSION);
    return 0;
  }

  auto layout = install::plan(line->scope, install::current_environment());
  if (!layout) {
    std::fprintf(stderr, "%s\n", layout.error().c_str());
    return 1;
  }
  install::Hooks hooks;
  hooks.app_running = [dir = layout->data_dir] { return instance_claimed(dir); };
  hooks.run_tool = install::run_desktop_tool;

  if (line->mode == Mode::Uninstall) {
    if (auto done = install::uninstall(*layout, hooks); !done) {
      std::fprintf(stderr, "卸载失败：%s\n", done.error().c_str());
      return 1;
    }
    std::printf("已卸载 Varek：%s\n", layout->bundle.c_str());
    for (const auto& kept : layout->kept) std::printf("保留：%s\n", kept.c_str());
    return 0;
  }

  auto exe = webview::current_executable();
  if (!exe) {
    std::fprintf(stderr, "安装失败：%s\n", exe.error().c_str());
    return 1;
  }
  auto source = install::bundle_of(*exe);
  if (!source) {
    std::fprintf(stderr, "安装失败：%s\n", source.error().c_str());
    return 1;
  }
  if (auto done = install::install(*source, *layout, hooks); !done) {
    std::fprintf(stderr, "安装失败：%s\n", done.error().c_str());
    return 1;
  }
  std::printf("已安装 Varek：%s\n桌面启动项：%s\n", layout->bundle.c_str(),
              layout->entry().c_str());
  print_command_link(*layout);
  return 0;
}

}  // namespace shell
