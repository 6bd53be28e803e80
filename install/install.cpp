/*
 * Works out where the bundle, desktop entry, icons and command link go, then puts them there or
 * takes them away again. `plan` turns an `Environment` into a `Layout`, and `install` and
 * `uninstall` both take their destinations from it, so the two agree on every path. The first
 * failure returns at once with a message for the user and leaves the earlier steps done. The order
 * inside `install` matters: the icons are read from the installed bundle, and the desktop tools
 * index files that must already be written.
 */
#include "install/install.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "os/error.h"
#include "os/fs.h"
#include "os/process.h"

namespace install {

namespace fs = std::filesystem;

namespace {

// "Varek.app": the bundle folder's name wherever it is installed.
std::string bundle_name() {
  return std::string(product::kProductName) + ".app";
}

// Unset and empty variables both come back as "", and `plan` treats them alike: it refuses an
// empty HOME and uses the default for an empty XDG folder.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// An XDG base directory: the variable when it holds an absolute path, else the default under
// HOME (a relative value is invalid and ignored).
fs::path xdg_dir(const std::string& value, const fs::path& home, const char* fallback) {
  // With home /home/u and fallback ".local/share", "/srv/d" is returned as it is, while "d" or ""
  // gives /home/u/.local/share.
  if (!value.empty() && value.front() == '/') return value;
  return home / fallback;
}

std::string fs_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return what + " " + path.string() + "：" + os::error_text(ec.value());
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("无法读取 " + path.string() + "：" + os::error_text(errno));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the bundle next to its destination, then moves it into place, so that an interrupted
// copy never leaves a half bundle where the launcher looks.
std::expected<void, std::string> place_bundle(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  fs::path parent = dest.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fs_error("无法创建文件夹", parent, ec));
  // Both working names are siblings of `dest`, because a rename cannot cross filesystems. For pid
  // 4321, Varek.app gives .Varek.app.new.4321 and .Varek.app.old.4321, so two processes running at
  // once do not share them.
  std::string suffix = "." + std::to_string(::getpid());
  fs::path fresh = parent / ("." + dest.filename().string() + ".new" + suffix);
  fs::path old = parent / ("." + dest.filename().string() + ".old" + suffix);
  // Clears what an earlier process with the same pid may have left, which would otherwise mix with
  // the new copy.
  fs::remove_all(fresh, ec);
  // `copy_symlinks` keeps links inside the bundle as links; without it their targets would be
  // copied in their place.
  fs::copy(source, fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // A separate code for the clean-up: reusing `ec` would overwrite the reason before the message
    // is built.
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return std::unexpected(fs_error("无法复制应用到", parent, ec));
  }
  // `symlink_status` looks at the name itself, so even a link that leads nowhere counts as present
  // and is moved aside.
  bool had_old = fs::exists(fs::symlink_status(dest));
  if (had_old) {
    // A folder cannot be renamed over one that has contents, so the old bundle has to leave the
    // name first. It is kept until the new one is in place.
    fs::rename(dest, old, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove_all(fresh, ignored);
      return std::unexpected(fs_error("无法替换旧的应用", dest, ec));
    }
  }
  fs::rename(fresh, dest, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the earlier bundle back, so a failed replacement still leaves an application at `dest`.
    if (had_old) fs::rename(old, dest, ignored);
    fs::remove_all(fresh, ignored);
    return std::unexpected(fs_error("无法安装应用到", dest, ec));
  }
  // The new bundle is already in place here, so trouble deleting the old one does not fail the
  // installation.
  if (had_old) fs::remove_all(old, ec);
  return {};
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fs_error("无法创建文件夹", path.parent_path(), ec));
  auto written = os::atomic_replace_file(path, bytes);
  if (!written) return std::unexpected("无法写入 " + path.string() + "：" + written.error());
  return {};
}

// True when `folder` holds a regular file, at any depth, that `ignore` does not pick out.
bool holds_other_files(const fs::path& folder, const std::function<bool(const fs::path&)>& ignore) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Whatever is not a directory counts, not just regular files. A link to a folder is taken as a
    // folder, and the iterator does not descend into it.
    if (!it->is_directory(ec) && !ignore(it->path())) return true;
  }
  return false;
}

// After our files are gone: the tool's cache is refreshed for what remains, or removed when
// nothing remains that it would describe.
void settle_cache(const fs::path& folder, const std::string& cache_name, const std::string& tool,
                  const std::vector<std::string>& args,
                  const std::function<bool(const fs::path&)>& ours, const Hooks& hooks) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  // The cache file must not count as content, or its own presence would keep it from being
  // removed.
  auto not_content = [&](const fs::path& p) { return p.filename() == cache_name || ours(p); };
  if (holds_other_files(folder, not_content)) {
    if (hooks.run_tool) hooks.run_tool(tool, args);
  } else {
    // Besides dropping a stale cache, this can leave the folder empty, which the rmdir pass at the
    // end of `uninstall` needs.
    fs::remove(folder / cache_name, ec);
  }
}

}  // namespace

Environment current_environment() {
  return {env_or_empty("HOME"), env_or_empty("XDG_DATA_HOME"), env_or_empty("XDG_CACHE_HOME"),
          ::geteuid() == 0};
}

fs::path Layout::entry() const {
  return applications / (std::string(kAppId) + ".desktop");
}

// icon(128) is 128x128/apps/<id>.png under `hicolor`. `plan` relies on this depth: one parent up
// is the apps folder, two up the size folder.
fs::path Layout::icon(int size) const {
  std::string dim = std::to_string(size) + "x" + std::to_string(size);
  return hicolor / dim / "apps" / (std::string(kAppId) + ".png");
}

std::expected<Layout, std::string> plan(Scope scope, const Environment& env) {
  Layout layout;
  layout.scope = scope;
  // Checked before the scope, so a system installation needs HOME as well: `data_dir` is worked
  // out for both.
  if (env.home.empty() || env.home.front() != '/')
    return std::unexpected(std::string("无法确定安装位置：HOME 未设置或不是绝对路径。"));
  fs::path home = env.home;
  fs::path data = xdg_dir(env.xdg_data_home, home, ".local/share");
  layout.data_dir = data / kAppId;
  if (scope == Scope::System) {
    if (!env.is_root)
      return std::unexpected(
          std::string("安装到系统需要管理员权限：请以 root 身份运行（例如 sudo）。"));
    // `cache`, `kept` and `removable_when_empty` stay empty on this branch, so uninstalling a
    // system layout removes no shared folder under /usr/share, even an empty one.
    layout.bundle = fs::path("/opt") / bundle_name();
    layout.applications = "/usr/share/applications";
    layout.hicolor = "/usr/share/icons/hicolor";
    layout.command_link = fs::path("/usr/local/bin") / product::kExecutableName;
    return layout;
  }
  layout.bundle = home / ".local" / "opt" / bundle_name();
  layout.applications = data / "applications";
  layout.hicolor = data / "icons" / "hicolor";
  layout.cache = xdg_dir(env.xdg_cache_home, home, ".cache") / "varek";
  layout.command_link = home / ".local" / "bin" / product::kExecutableName;
  layout.kept = {layout.data_dir, data / "varek"};
  // Children come before parents, since rmdir takes only empty folders: first each size's apps
  // folder, then the size folders, then hicolor, then icons. The data folder itself and
  // ~/.local/bin are not listed and stay.
  for (int size : kIconSizes)
    layout.removable_when_empty.push_back(layout.icon(size).parent_path());
  for (int size : kIconSizes)
    layout.removable_when_empty.push_back(layout.icon(size).parent_path().parent_path());
  layout.removable_when_empty.push_back(layout.hicolor);
  layout.removable_when_empty.push_back(layout.hicolor.parent_path());
  layout.removable_when_empty.push_back(layout.applications);
  layout.removable_when_empty.push_back(layout.bundle.parent_path());
  return layout;
}

std::expected<std::string, std::string> exec_value(const fs::path& executable) {
  const std::string& text = executable.native();
  // Characters that make a launcher split or expand an unquoted argument.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // One reserved character anywhere quotes the whole path; a path without any is written bare.
  bool quote = false;
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, fall
    // below 0x20 and get every non-ASCII path refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected("路径含有控制字符，无法写入桌面启动项：" + text);
    if (kReserved.find(c) != std::string_view::npos) quote = true;
  }
  // First the command-line level: quotes, backslash escapes inside them, "%%" for a literal
  // percent sign. Then the key file level, where a backslash is written twice.
  std::string arg;
  if (quote) arg += '"';
  for (char c : text) {
    // These four keep a special meaning inside double quotes. The percent sign on the next line is
    // doubled whether or not the path is quoted, since it starts a field code either way.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  if (quote) arg += '"';
  // Has to run second, so that it also doubles the backslashes added above. For /opt/a$b the first
  // pass gives "/opt/a\$b" with its quotes, and this one "/opt/a\\$b". A backslash in the path
  // itself ends up as four.
  std::string value;
  for (char c : arg) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::expected<std::string, std::string> desktop_entry(const fs::path& executable) {
  auto exec = exec_value(executable);
  if (!exec) return std::unexpected(exec.error());
  // The icon is given by name, not by path, and is found because `Layout::icon` names its files
  // with the same id. Changing one without the other loses the icon.
  std::string id(kAppId);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Varek · Quillmar\n"
         "GenericName=案件工作台\n"
         "Comment=在本机打开案件工作台，查看案件材料、管理本地案件文件夹\n"
         "Exec=" +
         *exec +
         "\n"
         "Icon=" +
         id +
         "\n"
         "Terminal=false\n"
         "Categories=Office;\n"
         "StartupNotify=true\n"
         "StartupWMClass=" +
         id + "\n";
}

// Has the signature of `Hooks::run_tool`. The exit status is dropped, so a tool that fails looks
// to the caller like one that worked.
void run_desktop_tool(const std::string& program, const std::vector<std::string>& args) {
  os::SpawnOptions options;
  options.program = program;
  options.args = args;
  auto child = os::spawn(options);
  if (!child) return;  // not installed
  (void)os::wait_for_exit(child->pid);
}

namespace {

// True when `link` is a symbolic link whose target is `executable`, as written by us.
bool links_to(const fs::path& link, const fs::path& executable) {
  // Compares the stored target as text and does not resolve it. The link is therefore recognised
  // even when the bundle is gone, while one reaching the same file by another spelling is not
  // taken as ours.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  return fs::read_symlink(link, ec) == executable && !ec;
}

}  // namespace

std::expected<LinkOutcome, std::string> place_command_link(const Layout& layout) {
  // A layout without a command link creates nothing; `install` does not treat this outcome as an
  // error.
  if (layout.command_link.empty()) return LinkOutcome::Occupied;
  std::error_code ec;
  const fs::path& link = layout.command_link;
  if (links_to(link, layout.executable())) return LinkOutcome::Linked;
  // Someone else's program or file of that name stays; a link of ours to a bundle that is gone
  // (an earlier installation elsewhere) is replaced.
  const fs::file_status st = fs::symlink_status(link, ec);
  // `exists(st)` asks about the name itself, `exists(link)` about what it leads to. A file, or a
  // link with a live target, is Occupied; a free name or a link whose target is missing goes on.
  if (fs::exists(st) && !(fs::is_symlink(st) && !fs::exists(link, ec)))
    return LinkOutcome::Occupied;
  fs::create_directories(link.parent_path(), ec);
  if (ec) return std::unexpected(fs_error("无法创建文件夹", link.parent_path(), ec));
  // Made beside it and renamed over it, so the name never points nowhere meanwhile.
  const fs::path fresh =
      link.parent_path() / ("." + link.filename().string() + ".new." + std::to_string(::getpid()));
  // Creating a symbolic link fails when the name is taken, so a leftover is cleared first.
  fs::remove(fresh, ec);
  fs::create_symlink(layout.executable(), fresh, ec);
  if (ec) return std::unexpected(fs_error("无法创建命令", link, ec));
  fs::rename(fresh, link, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return std::unexpected(fs_error("无法创建命令", link, ec));
  }
  return LinkOutcome::Linked;
}

void remove_command_link(const Layout& layout) {
  std::error_code ec;
  if (!layout.command_link.empty() && links_to(layout.command_link, layout.executable()))
    fs::remove(layout.command_link, ec);
}

// Compares spellings only, without touching the disk: "/usr/x/../bin/" matches "/usr/bin", but a
// symbolic link to that folder does not.
bool on_path(const fs::path& folder, std::string_view path_value) {
  auto normal = [](fs::path p) {
    p = p.lexically_normal();
    if (p.has_filename() || p == p.root_path()) return p;
    return p.parent_path();  // "…/bin/" reads as "…/bin"
  };
  const fs::path wanted = normal(folder);
  while (!path_value.empty()) {
    const std::size_t colon = path_value.find(':');
    const std::string_view entry = path_value.substr(0, colon);
    // An empty entry, as in "/a::/b", means the current directory in a PATH; it is skipped here
    // and never matches.
    if (!entry.empty() && normal(fs::path(entry)) == wanted) return true;
    if (colon == std::string_view::npos) break;
    path_value.remove_prefix(colon + 1);
  }
  return false;
}

std::expected<fs::path, std::string> bundle_of(const fs::path& executable) {
  // Three levels up from /opt/Varek.app/Contents/MacOS/varek is /opt/Varek.app. The bundle
  // folder's own name is not checked, and a relative "Contents/MacOS/varek" leaves an empty path,
  // which is refused.
  fs::path bundle = executable.parent_path().parent_path().parent_path();
  std::error_code ec;
  if (executable.parent_path().filename() != "MacOS" ||
      executable.parent_path().parent_path().filename() != "Contents" || bundle.empty() ||
      !fs::is_regular_file(bundle / "Contents" / "Resources" / "sidecar" / "launcher.mjs", ec))
    return std::unexpected("找不到完整的应用包：" + executable.string() +
                           " 不在 Varek.app/Contents/MacOS 中，或应用包缺少本机服务。");
  return bundle;
}

std::expected<void, std::string> install(const fs::path& source, const Layout& layout,
                                         const Hooks& hooks) {
  // An empty hook skips the check.
  if (hooks.app_running && hooks.app_running())
    return std::unexpected(std::string("Varek 正在运行：请先退出 Varek，再安装。"));
  std::error_code ec;
  fs::path icons = source / "Contents" / "Resources" / "icons";
  // Every icon is checked before anything is changed, so a bundle lacking one cannot replace a
  // working installation.
  for (int size : kIconSizes) {
    fs::path png = icons / (std::to_string(size) + "x" + std::to_string(size) + ".png");
    if (!fs::is_regular_file(png, ec))
      return std::unexpected("应用包不完整，缺少图标 " + png.string() + "。");
  }
  // Installing from the installed bundle itself only rewrites the entry and the icons.
  if (!fs::equivalent(source, layout.bundle, ec)) {
    auto placed = place_bundle(source, layout.bundle);
    if (!placed) return placed;
  }
  // The entry names the installed copy, not `source`, so the source may be moved or deleted
  // afterwards.
  auto entry = desktop_entry(layout.executable());
  if (!entry) return std::unexpected(entry.error());
  if (auto w = write_file(layout.entry(), *entry); !w) return w;
  for (int size : kIconSizes) {
    auto png = read_whole(layout.bundle / "Contents" / "Resources" / "icons" /
                          (std::to_string(size) + "x" + std::to_string(size) + ".png"));
    if (!png) return std::unexpected(png.error());
    if (auto w = write_file(layout.icon(size), *png); !w) return w;
  }
  // Only an error stops here. Occupied passes silently, and a caller that wants to tell the user
  // has to find out separately.
  if (auto linked = place_command_link(layout); !linked) return std::unexpected(linked.error());
  if (hooks.run_tool) {
    hooks.run_tool("update-desktop-database", {"-q", layout.applications.string()});
    // "-t" lets the tool work without an index.theme, which is not written here; "-f" rebuilds a
    // cache that looks up to date.
    hooks.run_tool("gtk-update-icon-cache", {"-q", "-t", "-f", layout.hicolor.string()});
  }
  return {};
}

std::expected<void, std::string> uninstall(const Layout& layout, const Hooks& hooks) {
  if (hooks.app_running && hooks.app_running())
    return std::unexpected(std::string("Varek 正在运行：请先退出 Varek，再卸载。"));
  std::error_code ec;
  // Removing something already absent is no error in this step or those below, so an uninstall
  // that stopped halfway can be run again.
  remove_command_link(layout);
  fs::remove_all(layout.bundle, ec);
  if (ec) return std::unexpected(fs_error("无法删除", layout.bundle, ec));
  fs::remove(layout.entry(), ec);
  if (ec) return std::unexpected(fs_error("无法删除", layout.entry(), ec));
  for (int size : kIconSizes) {
    fs::remove(layout.icon(size), ec);
    if (ec) return std::unexpected(fs_error("无法删除", layout.icon(size), ec));
  }
  auto not_an_entry = [](const fs::path& p) { return p.extension() != ".desktop"; };
  // Has to come after the entry and icons are deleted, or they would count as remaining content,
  // and before the rmdir pass. Here files other than .desktop ones do not keep the cache.
  settle_cache(layout.applications, "mimeinfo.cache", "update-desktop-database",
               {"-q", layout.applications.string()}, not_an_entry, hooks);
  settle_cache(
      layout.hicolor, "icon-theme.cache", "gtk-update-icon-cache",
      {"-q", "-t", "-f", layout.hicolor.string()},
      [](const fs::path& p) { return p.filename() == "index.theme"; }, hooks);
  if (!layout.cache.empty()) {
    fs::remove_all(layout.cache, ec);
    if (ec) return std::unexpected(fs_error("无法删除", layout.cache, ec));
  }
  // Only empty folders go: rmdir refuses the others.
  for (const fs::path& folder : layout.removable_when_empty) ::rmdir(folder.c_str());
  return {};
}

}  // namespace install
