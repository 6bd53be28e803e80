// The application's data is its user's alone: every place that creates the data folder, its
// files and the grants folder gives them 0700 and 0600, and what an earlier version left
// readable by everyone is fixed at start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "folder_bridge/store.h"
#include "os/fs.h"
#include "shell/instance.h"
#include "tests/support/fake_backend.h"
#include "tests/support/scoped.h"
#include "tests/unit/folder_bridge_fixture.h"
#include "tests/unit/local_server_fixture.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

void write_shared(const fs::path& p, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  folder_bridge_test::write_text(p, "old");
  ::chmod(p.c_str(), mode);
}

class PrivateData : public ::testing::Test {
 protected:
  testing_support::TempDir tmp;
  // Two levels that do not exist yet, as on a first start with no ~/.local/share.
  fs::path data = tmp.path() / "home" / "share" / "com.norrowfeld.varek.workbench";
  testing_support::FakeApp app = testing_support::make_fake_app(data);
  fs::path case_dir = tmp.path() / "case";
  void SetUp() override { fs::create_directories(case_dir); }

  // Each place that creates the data folder, with what it writes there.
  struct Site {
    const char* name;
    std::function<void(PrivateData&)> run;
    std::vector<fs::path> files;  // relative to the data folder
  };
  static std::vector<Site> sites() {
    return {
        {"the server launch",
         [](PrivateData& t) {
           fs::path sidecar = local_server_test::make_sidecar(
               t.tmp.path() / "sidecar", local_server_test::kFixtures / "healthy_launcher.mjs",
               local_server_test::SidecarNode::None);
           folder_bridge_test::write_text(sidecar / "node", "#!/bin/sh\nexit 0\n");
           ::chmod((sidecar / "node").c_str(), 0755);
           auto launched = local_server::spawn_sidecar(sidecar, t.data);
           ASSERT_TRUE(launched) << launched.error();
           int status = 0;
           ::waitpid(launched->child.pid, &status, 0);
         },
         {"server.log"}},
        {"the instance claim",
         [](PrivateData& t) {
           auto claim = shell::claim_instance(t.data);
           ASSERT_TRUE(claim) << claim.error();
         },
         {"instance.lock"}},
        {"the folder store",
         [](PrivateData& t) {
           ASSERT_TRUE(folder_bridge::add_root(t.app.handle, *os::canonicalize(t.case_dir)));
         },
         {folder_bridge::kRootsFileName}},
        {"a save grant",
         [](PrivateData& t) {
           t.app.backend->fake_dialogs().answers.push_back(t.tmp.path() / "out.pdf");
           auto r = folder_bridge_test::invoke(t.app.handle, "pick_save_path",
                                               {{"defaultName", "out.pdf"}});
           ASSERT_TRUE(r.ok()) << r.error();
           t.grant = fs::path("save-grants") / (r.json().get<std::string>() + ".txt");
         },
         {}},
    };
  }
  fs::path grant;  // the grant file "a save grant" made
};

TEST_F(PrivateData, EveryCreationSiteMakesItPrivate) {
  for (const Site& site : sites()) {
    SCOPED_TRACE(site.name);
    std::error_code ec;
    fs::remove_all(tmp.path() / "home", ec);
    grant.clear();
    site.run(*this);
    for (const fs::path& dir : {tmp.path() / "home", tmp.path() / "home" / "share", data})
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    std::vector<fs::path> files = site.files;
    if (!grant.empty()) {
      EXPECT_EQ(mode_of(data / "save-grants"), 0700u);
      files.push_back(grant);
    }
    for (const fs::path& f : files) EXPECT_EQ(mode_of(data / f), 0600u) << f;
  }
}

// A data folder an earlier version made 0755, with files of 0644: the sites that write a file
// narrow it explicitly (the atomic replace alone would keep the old mode), and the start fixes
// all of it, also the grants and what the server wrote, without following links out.
TEST_F(PrivateData, WhatAnEarlierVersionLeftOpenIsClosed) {
  auto earlier = [&] {
    std::error_code ec;
    fs::remove_all(tmp.path() / "home", ec);
    fs::create_directories(data / "save-grants");
    for (const fs::path& d :
         {tmp.path() / "home", tmp.path() / "home" / "share", data, data / "save-grants"})
      ::chmod(d.c_str(), 0755);
    for (const char* f : {"server.log", "allowed-folders.json", "workbench-state.json",
                          "instance.lock", "save-grants/0123.txt"})
      write_shared(data / f);
  };
  for (const Site& site : sites()) {
    if (site.files.empty() || site.files[0] == "instance.lock") continue;  // nothing it rewrites
    SCOPED_TRACE(site.name);
    earlier();
    site.run(*this);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / site.files[0]), 0600u);
  }

  earlier();
  write_shared(tmp.path() / "outside.txt");
  fs::create_symlink(tmp.path() / "outside.txt", data / "link.txt");
  write_shared(data / "read-only.txt", 0444);
  os::make_private_tree(data);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "save-grants"), 0700u);
  for (const char* f : {"server.log", "allowed-folders.json", "workbench-state.json",
                        "instance.lock", "save-grants/0123.txt"})
    EXPECT_EQ(mode_of(data / f), 0600u) << f;
  EXPECT_EQ(mode_of(data / "read-only.txt"), 0400u) << "the owner's own bits stay";
  EXPECT_EQ(mode_of(tmp.path() / "outside.txt"), 0644u) << "a link is not followed";
  // Above the data folder nothing is changed: those are the user's own folders.
  EXPECT_EQ(mode_of(tmp.path() / "home" / "share"), 0755u);
}

TEST(PrivateDirs, AFolderKeptReadOnlyStaysReadOnly) {
  testing_support::TempDir tmp;
  fs::path dir = tmp.path() / "ro";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0555);
  ASSERT_TRUE(os::make_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0500u);
  fs::path file = tmp.path() / "f";
  ASSERT_TRUE(os::make_private_dir(tmp.path()));
  folder_bridge_test::write_text(file, "x");
  EXPECT_FALSE(os::make_private_dir(file));
  EXPECT_FALSE(os::make_private_dir(std::string("a\0b", 3)));
}

}  // namespace
