// The engine's own folders, which hold the pages' storage (the workbench's note draft among it),
// are made the user's alone before the engine starts.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

TEST(EngineFolders, AreTheUsersAlone) {
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    const std::filesystem::path dir = std::filesystem::path(base) / "varek";
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

}  // namespace
