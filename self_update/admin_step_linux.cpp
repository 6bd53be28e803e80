// The root step of an update on Linux. Every decision is made from what this process knows of
// itself (its executable, its compiled-in key and version), never from what its caller says.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "os/error.h"
#include "os/text.h"
#include "self_update/admin_step.h"
#include "self_update/minisign.h"
#include "semver/semver.h"

namespace self_update {

namespace fs = std::filesystem;

namespace {

int refused(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

// The bundle this executable is Contents/MacOS/<executable> of, as it lies on disk: no link on
// the way, and the executable the bundle itself names.
std::expected<fs::path, std::string> own_bundle(const fs::path& executable) {
  const std::string refusal =
      "管理员步骤只从已安装的应用包里运行（Contents/MacOS/ 下），而它在 " + os::plain(executable);
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (!executable.is_absolute() || macos.filename() != "MacOS" ||
      contents.filename() != "Contents" || bundle.empty() || bundle == bundle.root_path() ||
      executable.lexically_normal() != executable)
    return std::unexpected(refusal);
  struct stat st {};
  for (const fs::path& folder : {bundle, contents, macos})
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(refusal);
  if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      executable.filename() != bundle_executable_name(bundle))
    return std::unexpected(refusal);
  return bundle;
}

// SIGTERM (pkexec forwards its parent's death as one), SIGINT and SIGHUP wait while folders move.
struct HoldTermination {
  sigset_t old{};
  HoldTermination() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~HoldTermination() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

}  // namespace

int admin_install(const AdminStep& step, const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fputs(
        "用法：varek --admin-install（不带参数：更新时由 Varek 经 pkexec 启动，"
        "更新包从标准输入读取）\n",
        stderr);
    return 2;
  }
  auto bundle = own_bundle(step.executable);
  if (!bundle) return refused(bundle.error());
  auto own = semver::parse_semver(step.own_version);
  if (!own) return refused("这个程序的版本 " + step.own_version + " 不是语义化版本");

  auto message = read_admin_message(step.input, step.limits);
  if (!message) return refused(message.error());
  auto announced = semver::parse_semver(semver::strip_v(message->version));
  if (!announced) return refused("宣布的版本 " + message->version + " 不是语义化版本");
  if (semver::compare(*announced, *own) <= 0)
    return refused("管理员步骤只装更新的版本：已装 " + step.own_version + "，收到 " +
                   message->version);
  if (auto ok = verify_package(
          {step.pubkey, message->signature, message->version, step.require_signed_version},
          message->package);
      !ok)
    return refused(ok.error());

  // The new bundle belongs to whoever owns the folder it is installed in, not to root.
  struct stat parent {};
  if (::stat(bundle->parent_path().c_str(), &parent) != 0) return refused(os::error_text(errno));
  HoldTermination hold;
  if (auto ok = install_as_owner(
          message->package, {*bundle, message->version, parent.st_uid, parent.st_gid}, step.seams);
      !ok)
    return refused(ok.error());
  return 0;
}

int run_admin_step(const std::vector<std::string>& args, const std::string& pubkey,
                   const std::string& own_version) {
  // Read once, before anything moves: the kernel's own record of what was started.
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return refused("找不到这个程序自己的路径：" + os::error_text(errno));
  ::umask(022);
  AdminStep step;
  step.executable = std::string(buf, static_cast<std::size_t>(n));
  step.pubkey = pubkey;
  step.own_version = own_version;
  step.input = STDIN_FILENO;
  step.seams = default_seams();
  return admin_install(step, args);
}

}  // namespace self_update
