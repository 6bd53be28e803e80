// Installing for the desktop: the plan of folders, the entry's Exec line as a launcher reads it,
// installing and uninstalling a bundle in a temp home with the real desktop tools, and the
// command line.
#include "install/install.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "os/handle.h"
#include "shell/command_line.h"
#include "shell/instance.h"
#include "tests/support/scoped.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;

// A missing file reads as an empty string, the same as an empty one. Where that matters, the tests
// check for existence or emptiness separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// text is written and the file closed when the statement ends.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What a launcher runs for an entry: the key file's string value, field codes expanded (there
// are none but "%%"), split by the shell rules that GLib's launcher uses.
std::vector<std::string> launcher_argv(const std::string& entry_text) {
  // The entry is undone in three layers, in this order: key-file escapes, field codes, shell
  // quoting. A failure in any layer leaves the result empty, so the comparison in the test fails.
  os::Handle<GKeyFile, g_key_file_free> kf(g_key_file_new());
  std::vector<std::string> out;
  if (g_key_file_load_from_data(kf.get(), entry_text.data(), entry_text.size(), G_KEY_FILE_NONE,
                                nullptr)) {
    os::Handle<gchar, g_free> exec(
        g_key_file_get_string(kf.get(), "Desktop Entry", "Exec", nullptr));
    std::string expanded;
    // A missing Exec key gives a null pointer, which ends the loop at once and leaves the text
    // empty.
    for (const char* c = exec.get(); c != nullptr && *c != '\0'; ++c) {
      // "%%" stands for one percent sign, so "/tmp/100%%/%%f/varek" in the entry becomes
      // "/tmp/100%/%f/varek" here.
      if (c[0] == '%' && c[1] == '%') ++c;
      expanded += *c;
    }
    gchar** argv = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
      // The strings are copied into `out` while this handle owns the array, which g_strfreev then
      // frees together with its strings.
      os::Handle<gchar*, g_strfreev> owned_argv(argv);
      for (gchar** a = argv; *a != nullptr; ++a) out.emplace_back(*a);
    }
  }
  return out;
}

TEST(DesktopEntry, ExecReadsBackAsThePath) {
  // Each path carries characters that one of the layers treats specially: spaces, quotes, `$` and
  // backticks for the shell, backslashes for the key file too, percent signs for field codes.
  const char* paths[] = {
      "/opt/Varek.app/Contents/MacOS/varek",
      "/home/a b/.local/opt/Varek.app/Contents/MacOS/varek",
      "/home/张三/案件/varek",
      "/tmp/quote\"d/varek",
      "/tmp/it's/varek",
      "/tmp/$HOME/`id`/varek",
      "/tmp/back\\slash/varek",
      "/tmp/100%/%f/varek",
      "/tmp/semi;colon&amp|pipe/(x)*?#~<>/varek",
  };
  for (const char* path : paths) {
    auto entry = install::desktop_entry(path);
    ASSERT_TRUE(entry) << path;
    // Exactly one argument is expected. Without quoting, "/home/a b/..." would come back as two.
    EXPECT_EQ(launcher_argv(*entry), std::vector<std::string>{path}) << *entry;
  }
}

TEST(DesktopEntry, RefusesControlCharacters) {
  // A newline would end the Exec line and turn the rest of the path into a line of its own in the
  // entry.
  for (const char* path : {"/tmp/new\nline/varek", "/tmp/tab\t/varek"}) {
    auto v = install::exec_value(path);
    ASSERT_FALSE(v) << path;
    EXPECT_NE(v.error().find("控制字符"), std::string::npos);
  }
}

TEST(DesktopEntry, NamesTheAppAndItsWindowClass) {
  auto entry = install::desktop_entry("/opt/Varek.app/Contents/MacOS/varek");
  ASSERT_TRUE(entry);
  // The newline closing each needle makes the value match to its end, so a longer value would not
  // pass. The Exec line also shows that a plain path is written without quotes.
  for (const char* line :
       {"Name=Varek · Quillmar\n", "Icon=com.norrowfeld.varek.workbench\n", "Categories=Office;\n",
        "StartupWMClass=com.norrowfeld.varek.workbench\n",
        "Exec=/opt/Varek.app/Contents/MacOS/varek\n"})
    EXPECT_NE(entry->find(line), std::string::npos) << line;
}

TEST(InstallPlan, FoldersForEachScope) {
  struct Case {
    const char* name;
    install::Scope scope;
    install::Environment env;
    const char* bundle;  // nullptr: the plan fails
    const char* applications;
    const char* hicolor;
    const char* cache;
  };
  using install::Scope;
  // The environment lists the home, the XDG data folder, the XDG cache folder and whether the user
  // is root. The XDG data folder moves the entry and the icons, while the bundle stays under the
  // home.
  const Case cases[] = {
      {"user defaults",
       Scope::User,
       {"/h", "", "", false},
       "/h/.local/opt/Varek.app",
       "/h/.local/share/applications",
       "/h/.local/share/icons/hicolor",
       "/h/.cache/varek"},
      {"XDG folders",
       Scope::User,
       {"/h", "/d", "/c", false},
       "/h/.local/opt/Varek.app",
       "/d/applications",
       "/d/icons/hicolor",
       "/c/varek"},
      {"relative XDG folders are ignored",
       Scope::User,
       {"/h", "d", "c", false},
       "/h/.local/opt/Varek.app",
       "/h/.local/share/applications",
       "/h/.local/share/icons/hicolor",
       "/h/.cache/varek"},
      {"system as root",
       Scope::System,
       {"/root", "", "", true},
       "/opt/Varek.app",
       "/usr/share/applications",
       "/usr/share/icons/hicolor",
       ""},
      {"system without root", Scope::System, {"/h", "", "", false}, nullptr, "", "", ""},
      {"no home", Scope::User, {"", "", "", false}, nullptr, "", "", ""},
      {"relative home", Scope::User, {"h", "", "", false}, nullptr, "", "", ""},
  };
  for (const Case& c : cases) {
    auto layout = install::plan(c.scope, c.env);
    // A null bundle marks a refused plan. The other expectations of that row are then not looked
    // at.
    if (c.bundle == nullptr) {
      EXPECT_FALSE(layout) << c.name;
      continue;
    }
    ASSERT_TRUE(layout) << c.name << ": " << layout.error();
    EXPECT_EQ(layout->bundle, c.bundle) << c.name;
    EXPECT_EQ(layout->applications, c.applications) << c.name;
    EXPECT_EQ(layout->hicolor, c.hicolor) << c.name;
    EXPECT_EQ(layout->cache, c.cache) << c.name;
  }
  auto user = install::plan(Scope::User, {"/h", "/d", "", false});
  ASSERT_TRUE(user);
  // These are the data folders that an uninstall leaves in place. They follow the XDG data folder,
  // here /d, not the home.
  EXPECT_EQ(user->kept, (std::vector<fs::path>{"/d/com.norrowfeld.varek.workbench", "/d/varek"}));
  EXPECT_EQ(user->entry(), "/d/applications/com.norrowfeld.varek.workbench.desktop");
  EXPECT_EQ(user->icon(128), "/d/icons/hicolor/128x128/apps/com.norrowfeld.varek.workbench.png");
  // A system uninstall never removes shared folders such as /opt, even when they are empty.
  EXPECT_TRUE(install::plan(Scope::System, {"/root", "", "", true})->removable_when_empty.empty());
  // The link lies under the home even though the XDG data folder is set to /d.
  EXPECT_EQ(user->command_link, "/h/.local/bin/varek");
  EXPECT_EQ(install::plan(Scope::System, {"/root", "", "", true})->command_link,
            "/usr/local/bin/varek");
}

TEST(InstallPlan, FolderOnPath) {
  // Folders are compared as paths, not as text: a trailing slash or a "." in the middle still
  // matches, while "bin2" and the parent folder do not. Empty elements, as in "::", don't end the
  // search.
  const struct {
    const char* path;
    bool on;
  } cases[] = {
      {"/usr/bin:/h/.local/bin:/bin", true},
      {"/h/.local/bin/", true},
      {"/h/.local/./bin", true},
      {"/usr/bin:/bin", false},
      {"", false},
      {"/h/.local/bin2:/h/.local", false},
      {"::/h/.local/bin", true},
  };
  for (const auto& c : cases) EXPECT_EQ(install::on_path("/h/.local/bin", c.path), c.on) << c.path;
}

// A temp home with a small bundle to install from.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the name makes every installation here depend on correct quoting. The folder is
    // only named, not created, and RefusalsLeaveNothingBehind relies on that.
    home_ = tmp_.path() / "home dir";
    source_ = tmp_.path() / "unpacked" / "Varek.app";
    put(source_ / "Contents/MacOS/varek", "#!/bin/sh\n");
    put(source_ / "Contents/Resources/sidecar/launcher.mjs", "// server\n");
    // The content of each icon names its size, so an icon copied to the wrong folder would be
    // noticed.
    for (int size : install::kIconSizes)
      put(source_ / "Contents/Resources/icons" /
              (std::to_string(size) + "x" + std::to_string(size) + ".png"),
          "png " + std::to_string(size));
    // Empty XDG values put all destinations under the temp home.
    auto layout = install::plan(install::Scope::User, {home_.string(), "", "", false});
    ASSERT_TRUE(layout);
    layout_ = *layout;
    hooks_.run_tool = install::run_desktop_tool;
    // Reads `running_` at the moment of the call, so a test can switch the app on and off between
    // steps.
    hooks_.app_running = [this] { return running_; };
  }

  // Every path under the home, relative to it.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_))
      out.push_back(fs::relative(e.path(), home_).string());
    // Directory iteration has no fixed order, so the list is sorted before two trees can be
    // compared. It holds paths, not contents.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  fs::path home_, source_;
  install::Layout layout_;
  install::Hooks hooks_;
  bool running_ = false;
};

TEST_F(InstallTest, InstallsBundleEntryIconsAndCaches) {
  ASSERT_TRUE(install::install(source_, layout_, hooks_));
  EXPECT_EQ(slurp(layout_.executable()), "#!/bin/sh\n");
  // Read as a launcher would, the path with its space must still be a single argument.
  EXPECT_EQ(launcher_argv(slurp(layout_.entry())),
            std::vector<std::string>{layout_.executable().string()});
  for (int size : install::kIconSizes)
    EXPECT_EQ(slurp(layout_.icon(size)), "png " + std::to_string(size));
  // This cache is written by update-desktop-database and the icon cache by gtk-update-icon-cache,
  // so their presence proves that the tools really ran in the temp home.
  EXPECT_TRUE(fs::exists(layout_.applications / "mimeinfo.cache"));
  EXPECT_TRUE(fs::exists(layout_.hicolor / "icon-theme.cache"));
  // Compares the target stored in the link, so it must be the executable's full path and not just
  // lead to the same file.
  EXPECT_EQ(fs::read_symlink(layout_.command_link), layout_.executable());

  // Twice: the same files, and no leftovers of the copy beside the bundle.
  auto first = tree();
  ASSERT_TRUE(install::install(source_, layout_, hooks_));
  EXPECT_EQ(tree(), first);

  // From the installed bundle itself: the bundle stays as it is.
  ASSERT_TRUE(install::install(layout_.bundle, layout_, hooks_));
  // Source and destination are the same folder here. Removing the old bundle before copying would
  // destroy the source.
  EXPECT_EQ(tree(), first);
}

TEST_F(InstallTest, ReplacesAnEarlierInstallationWhole) {
  ASSERT_TRUE(install::install(source_, layout_, hooks_));
  // Exists in the installed bundle and not in the source, so a copy merged over the old bundle
  // would leave it behind.
  put(layout_.bundle / "Contents/Resources/sidecar/stale.mjs", "old\n");
  put(source_ / "Contents/MacOS/varek", "#!/bin/sh\n# new\n");
  ASSERT_TRUE(install::install(source_, layout_, hooks_));
  EXPECT_FALSE(fs::exists(layout_.bundle / "Contents/Resources/sidecar/stale.mjs"));
  EXPECT_EQ(slurp(layout_.executable()), "#!/bin/sh\n# new\n");
}

TEST_F(InstallTest, RefusalsLeaveNothingBehind) {
  running_ = true;
  auto r = install::install(source_, layout_, hooks_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Varek 正在运行：请先退出 Varek，再安装。");
  // SetUp doesn't create the home, so its absence shows that the check for a running app comes
  // before the first write.
  EXPECT_FALSE(fs::exists(home_));

  running_ = false;
  // One missing icon must be found before anything is copied, otherwise the home would hold half
  // an installation.
  fs::remove(source_ / "Contents/Resources/icons/256x256.png");
  r = install::install(source_, layout_, hooks_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("256x256.png"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(home_));
}

TEST_F(InstallTest, UninstallKeepsOnlyTheDataFolders) {
  ASSERT_TRUE(install::install(source_, layout_, hooks_));
  // Puts a file in each data folder and in the cache, to show that the uninstall tells the two
  // apart.
  for (const fs::path& kept : layout_.kept) put(kept / "kept.txt", "data\n");
  put(layout_.cache / "WebKitCache/blob", "cache\n");

  running_ = true;
  auto refused = install::uninstall(layout_, hooks_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Varek 正在运行：请先退出 Varek，再卸载。");
  EXPECT_TRUE(fs::exists(layout_.executable()));

  running_ = false;
  ASSERT_TRUE(install::uninstall(layout_, hooks_));
  // The emptied `.local/opt`, `applications` and `icons` folders are gone, and so is the app's
  // cache. `.cache`, `.local/bin` and `.local/share` stay, the first two even though nothing is
  // left in them.
  EXPECT_EQ(tree(), (std::vector<std::string>{
                        ".cache",
                        ".local",
                        ".local/bin",
                        ".local/share",
                        ".local/share/com.norrowfeld.varek.workbench",
                        ".local/share/com.norrowfeld.varek.workbench/kept.txt",
                        ".local/share/varek",
                        ".local/share/varek/kept.txt",
                    }));
  // Uninstalling again is harmless.
  EXPECT_TRUE(install::uninstall(layout_, hooks_));
}

// The command link is ours only while it points at the installed executable: another file of
// that name is never replaced nor removed, a link left dangling by an earlier bundle is replaced.
TEST_F(InstallTest, TheCommandLinkReplacesOnlyWhatIsOurs) {
  // Lies outside the home, so clearing the home between cases doesn't remove it.
  const fs::path other = tmp_.path() / "other-varek";
  put(other, "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::function<void()> before;
    bool linked;  // the link points at the installed executable afterwards
  };
  const Case cases[] = {
      {"nothing there", [] {}, true},
      {"a dangling link",
       [&] {
         fs::create_directories(layout_.command_link.parent_path());
         fs::create_symlink(tmp_.path() / "gone/Varek.app/Contents/MacOS/varek",
                            layout_.command_link);
       },
       true},
      {"a link to another program",
       [&] {
         fs::create_directories(layout_.command_link.parent_path());
         fs::create_symlink(other, layout_.command_link);
       },
       false},
      {"a file of the user's", [&] { put(layout_.command_link, "mine\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Every case starts without a home. What `before` sets up must come after this and before the
    // installation.
    fs::remove_all(home_, ec);
    c.before();
    // symlink_status looks at the link itself. A dangling link is therefore reported as a link,
    // not as missing.
    const auto before = fs::symlink_status(layout_.command_link).type();
    // Stays empty unless a link was there, which later tells the foreign link from the user's
    // file.
    const auto target = fs::is_symlink(fs::symlink_status(layout_.command_link))
                            ? fs::read_symlink(layout_.command_link)
                            : fs::path();
    // The installation has to succeed even when the link's place is taken by something else.
    ASSERT_TRUE(install::install(source_, layout_, hooks_));
    // Asks again after the installation. Where the link is ours it is already in place, and the
    // outcome must still be Linked.
    auto outcome = install::place_command_link(layout_);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome == install::LinkOutcome::Linked, c.linked);
    if (c.linked) {
      EXPECT_EQ(fs::read_symlink(layout_.command_link), layout_.executable());
      ASSERT_TRUE(install::uninstall(layout_, hooks_));
      // Checks the link itself. Plain fs::exists follows it and would say false for a link left
      // behind, because its target has just been removed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.command_link)));
      continue;
    }
    ASSERT_TRUE(install::uninstall(layout_, hooks_));
    EXPECT_EQ(fs::symlink_status(layout_.command_link).type(), before);
    if (!target.empty()) {
      EXPECT_EQ(fs::read_symlink(layout_.command_link), target);
    } else {
      EXPECT_EQ(slurp(layout_.command_link), "mine\n");
    }
  }
}

TEST_F(InstallTest, UninstallRefreshesCachesOtherAppsShare) {
  // The MimeType line is what brings this entry into mimeinfo.cache, where the test looks for it
  // after the uninstall.
  put(layout_.applications / "other.desktop",
      "[Desktop Entry]\nType=Application\nName=Other\nExec=other %f\nMimeType=text/x-other;\n");
  put(layout_.hicolor / "32x32/apps/other.png", "other");
  ASSERT_TRUE(install::install(source_, layout_, hooks_));
  // Our icon must be in the cache first, otherwise its absence after the uninstall would prove
  // nothing.
  ASSERT_NE(slurp(layout_.hicolor / "icon-theme.cache").find("com.norrowfeld.varek.workbench"),
            std::string::npos);

  ASSERT_TRUE(install::uninstall(layout_, hooks_));
  // The other app's files keep these folders in use, so the caches must be rebuilt without our
  // entries and not just deleted.
  EXPECT_NE(slurp(layout_.applications / "mimeinfo.cache").find("other.desktop"),
            std::string::npos);
  std::string icons = slurp(layout_.hicolor / "icon-theme.cache");
  EXPECT_NE(icons.find("other"), std::string::npos);
  EXPECT_EQ(icons.find("com.norrowfeld.varek.workbench"), std::string::npos);
  EXPECT_TRUE(fs::exists(layout_.hicolor / "32x32/apps/other.png"));
}

// The bundle's hicolor icons are the same artwork as the bundle's macOS icon set: each PNG is
// byte for byte the entry of its size in icon.icns.
TEST(InstallIcons, SameArtworkAsTheIconSet) {
  std::string icns = slurp(fs::path(VAREK_SOURCE_DIR) / "icons/icon.icns");
  std::vector<std::string> entries;
  // An icns file starts with 8 bytes of magic and total length. Then come the entries, each with a
  // 4-byte type and a 4-byte length.
  for (std::size_t i = 8; i + 8 <= icns.size();) {
    auto b = [&](std::size_t k) {
      // Goes through unsigned char, because a byte such as 0xFF in a signed char would widen to
      // 0xFFFFFFFF and spoil the sum.
      return static_cast<std::uint32_t>(static_cast<unsigned char>(icns[k]));
    };
    // Big-endian, and it counts the entry's own 8-byte header: 00 00 01 08 is 264, which leaves
    // 256 bytes of image.
    std::uint32_t n = b(i + 4) << 24 | b(i + 5) << 16 | b(i + 6) << 8 | b(i + 7);
    // A length under 8 can't hold the header, and 0 would keep the loop in place. One that runs
    // past the end stops the walk too; entries not reached are then missed below.
    if (n < 8 || i + n > icns.size()) break;
    entries.push_back(icns.substr(i + 8, n - 8));
    i += n;
  }
  for (int size : install::kIconSizes) {
    std::string png = slurp(fs::path(VAREK_SOURCE_DIR) / "icons" /
                            (std::to_string(size) + "x" + std::to_string(size) + ".png"));
    // An unreadable icon gives an empty string, which is reported here instead of being compared
    // with the entries.
    ASSERT_FALSE(png.empty()) << size;
    EXPECT_NE(std::find(entries.begin(), entries.end(), png), entries.end()) << size;
  }
}

TEST(CommandLine, Modes) {
  struct Case {
    std::vector<std::string_view> args;
    bool ok;
    shell::Mode mode;
    install::Scope scope;
  };
  using install::Scope;
  using shell::Mode;
  // Order and repetition of options don't matter. `--help` wins over all else in these rows, and
  // `--version` even over an unknown option. `--system` needs an install mode beside it. In
  // refused rows the mode and scope are not compared.
  const Case cases[] = {
      {{}, true, Mode::Run, Scope::User},
      {{"--install"}, true, Mode::Install, Scope::User},
      {{"--install", "--system"}, true, Mode::Install, Scope::System},
      {{"--system", "--uninstall"}, true, Mode::Uninstall, Scope::System},
      {{"--install", "--install"}, true, Mode::Install, Scope::User},
      {{"--install", "--uninstall"}, false, Mode::Run, Scope::User},
      {{"--system"}, false, Mode::Run, Scope::User},
      {{"--installl"}, false, Mode::Run, Scope::User},
      {{"install"}, false, Mode::Run, Scope::User},
      {{"--help"}, true, Mode::Help, Scope::User},
      {{"--version"}, true, Mode::Version, Scope::User},
      {{"--install", "--help"}, true, Mode::Help, Scope::User},
      {{"--bogus", "--version"}, true, Mode::Version, Scope::User},
      {{"--version", "--help"}, true, Mode::Help, Scope::User},
      {{"-h"}, false, Mode::Run, Scope::User},
  };
  for (const Case& c : cases) {
    auto line = shell::parse_command_line(c.args);
    // An ASSERT, since the lines below read either the error or the value depending on `ok`. The
    // message guards against the row without arguments.
    ASSERT_EQ(line.has_value(), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (!c.ok) {
      EXPECT_NE(line.error().find("用法："), std::string::npos);
      continue;
    }
    EXPECT_EQ(line->mode, c.mode);
    EXPECT_EQ(line->scope, c.scope);
  }
}

// The package manager's build: the install modes are refused with the one sentence, and its
// usage does not offer them; --help and --version work as anywhere.
TEST(CommandLine, AManagedBuildRefusesTheInstallModes) {
  using shell::Packaging;
  const std::string managed = shell::usage(Packaging::Managed);
  // "--uninstall" doesn't contain "--install", so both have to be searched for.
  EXPECT_EQ(managed.find("--install"), std::string::npos) << managed;
  EXPECT_EQ(managed.find("--uninstall"), std::string::npos) << managed;
  EXPECT_NE(managed.find("--version"), std::string::npos) << managed;
  EXPECT_NE(shell::usage(Packaging::SelfInstalled).find("--install [--system]"), std::string::npos);
  const std::vector<std::vector<std::string_view>> refused = {
      {"--install"}, {"--install", "--system"}, {"--uninstall"}, {"--system", "--uninstall"}};
  for (const auto& args : refused) {
    auto line = shell::parse_command_line(args, Packaging::Managed);
    ASSERT_FALSE(line.has_value()) << args[0];
    EXPECT_EQ(line.error(), "此 Varek 由系统的软件包管理器安装，请用它安装或卸载（例如 apt）。\n");
    // The same arguments pass in a self-installed build, so the refusal above comes from the
    // packaging alone.
    EXPECT_TRUE(shell::parse_command_line(args, Packaging::SelfInstalled).has_value()) << args[0];
  }
  for (std::string_view arg : {"--help", "--version"})
    EXPECT_TRUE(shell::parse_command_line({arg}, Packaging::Managed).has_value()) << arg;
  auto unknown = shell::parse_command_line({"--bogus"}, Packaging::Managed);
  ASSERT_FALSE(unknown.has_value());
  // The error for an unknown option must not offer the install modes either.
  EXPECT_EQ(unknown.error().find("--install"), std::string::npos) << unknown.error();
}

// --help and --version answer on standard output with status 0, and touch nothing else.
TEST(CommandLine, HelpAndVersionEndTheProcessWithStatusZero) {
  struct Case {
    const char* arg;
    std::string expected_start;
  };
  // The version row spells out the number, so it has to change together with the program's
  // version.
  const Case cases[] = {
      {"--help", "用法：varek "},
      {"--version", "Varek 0.62.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // argv takes writable characters, so the texts live in strings that outlast the call. As in
    // main, a null pointer ends the array and is not counted in the 2.
    std::string arg0 = "varek", arg1 = c.arg;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    testing::internal::CaptureStdout();
    std::optional<int> status = shell::run_install_mode(2, argv);
    std::string out = testing::internal::GetCapturedStdout();
    // The status is optional, and an empty one doesn't equal 0, so this also proves that the
    // process is meant to end here.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out.starts_with(c.expected_start)) << out;
  }
  std::string arg0 = "varek", arg1 = "--help";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  testing::internal::CaptureStdout();
  (void)shell::run_install_mode(2, argv);
  std::string usage = testing::internal::GetCapturedStdout();
  for (const char* option : {"--install", "--uninstall", "--system", "--help", "--version"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// The running app's single-instance claim stops an uninstall from the command line.
TEST(CommandLine, UninstallRefusedWhileTheClaimIsHeld) {
  TempDir tmp;
  // run_install_mode takes its folders from the environment. Pointing HOME at the temp folder and
  // clearing both XDG variables keeps the uninstall away from a real installation.
  EnvGuard home("HOME", tmp.path().string());
  EnvGuard data("XDG_DATA_HOME", std::nullopt);
  EnvGuard cache("XDG_CACHE_HOME", std::nullopt);
  // Must be the folder where the uninstall looks for the claim, or the running app would go
  // unnoticed.
  fs::path data_dir = tmp.path() / ".local/share/com.norrowfeld.varek.workbench";
  fs::path bundle = tmp.path() / ".local/opt/Varek.app";
  put(bundle / "Contents/MacOS/varek", "x");
  auto claim = shell::claim_instance(data_dir);
  ASSERT_TRUE(claim) << claim.error();
  // An answer without an error doesn't yet mean that the claim is ours, so the outcome is checked
  // as well.
  ASSERT_EQ(claim->outcome, shell::ClaimOutcome::Claimed);

  char arg0[] = "varek", arg1[] = "--uninstall";
  char* argv[] = {arg0, arg1, nullptr};
  EXPECT_EQ(shell::run_install_mode(2, argv), 1);
  EXPECT_TRUE(fs::exists(bundle / "Contents/MacOS/varek"));

  // The second run uses the same arguments and differs in the released claim alone, so the claim
  // is what stopped the first.
  claim->claim->release();
  EXPECT_EQ(shell::run_install_mode(2, argv), 0);
  EXPECT_FALSE(fs::exists(bundle));
}

}  // namespace
