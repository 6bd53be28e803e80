// The dispatcher: exact names, argument checks before any work, one answer per call, and the
// dialog commands' hop to the UI thread.
#include <thread>

#include "folder_bridge/oneshot.h"
#include "folder_bridge/opener.h"
#include "tests/unit/folder_bridge_fixture.h"
#include "webview/base/command.h"

namespace folder_bridge_test {
namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own. The
// fixture supplies the fake app, the case folder and the authorize helper.
class FolderBridgeDispatch : public BridgeTest {};

// Near misses in case, spacing, punctuation and a trailing newline, plus the empty name. An
// unknown name is neither handled nor answered, so replying to the page is left to the caller.
TEST_F(FolderBridgeDispatch, NamesAreExact) {
  // The folder is authorized and the file exists, so a name accepted by mistake would succeed and
  // show up, rather than be refused for some other reason.
  authorize(case_dir);
  write_text(case_dir / "f.txt", "x");
  for (const char* name : {"Read_file", "READ_FILE", "read_file ", " read_file", "readfile",
                           "list-folder", "pick_folder\n", ""}) {
    SCOPED_TRACE(name);
    auto r = invoke(app.handle, name, {{"path", case_dir / "f.txt"}});
    EXPECT_FALSE(r.handled);
    EXPECT_EQ(r.answers, 0);
  }
  EXPECT_TRUE(app.backend->fake_dialogs().folder_requests.empty());
}

// The expected texts come from invalid_args_text, so what is tested is the command, the key and
// the reason, not the wording around them.
TEST_F(FolderBridgeDispatch, ArgumentErrorsStopTheCommand) {
  authorize(case_dir);
  struct Case {
    const char* command;
    webview::Json args;
    std::string expected;
  };
  // The keys have to match exactly: "paths" does not stand in for "path", nor "default_name" for
  // "defaultName". In {1, 256} the 1 is accepted and the message names 256, the first value that
  // does not fit in a byte.
  const Case cases[] = {
      {"list_folder", webview::Json::object(),
       webview::invalid_args_text("list_folder", "path", "missing required key")},
      {"list_folder",
       {{"path", 5}},
       webview::invalid_args_text("list_folder", "path", "expected a string, got a number")},
      {"read_file",
       {{"paths", "x"}},
       webview::invalid_args_text("read_file", "path", "missing required key")},
      {"write_to_folder",
       {{"dir", case_dir}, {"name", "w.txt"}, {"data", "abc"}},
       webview::invalid_args_text("write_to_folder", "data",
                                  "expected an array of integers 0-255, got a string")},
      {"write_to_folder",
       {{"dir", case_dir}, {"name", "w.txt"}, {"data", {1, 256}}},
       webview::invalid_args_text("write_to_folder", "data",
                                  "expected an array of integers 0-255, found 256")},
      // Read in the declared order: the first missing key is named.
      {"write_to_folder",
       {{"data", {1}}},
       webview::invalid_args_text("write_to_folder", "dir", "missing required key")},
      {"write_to_folder",
       {{"dir", case_dir}, {"data", {1}}},
       webview::invalid_args_text("write_to_folder", "name", "missing required key")},
      {"pick_save_path",
       {{"default_name", "a.pdf"}},
       webview::invalid_args_text("pick_save_path", "defaultName", "missing required key")},
      {"open_external",
       {{"url", nullptr}},
       webview::invalid_args_text("open_external", "url", "expected a string, got null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = invoke(app.handle, c.command, c.args);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.answers, 1);
    EXPECT_EQ(r.error(), c.expected);
  }
  // Two of the write cases name a valid folder and file and are wrong only in their data, so a
  // file here would mean that work began before all arguments were checked.
  EXPECT_FALSE(fs::exists(case_dir / "w.txt"));
  EXPECT_TRUE(app.backend->fake_dialogs().save_requests.empty());
}

TEST_F(FolderBridgeDispatch, ExtraKeysAreIgnoredAndBinaryPartsAreAccepted) {
  authorize(case_dir);
  // The first braces hold the JSON arguments and the second the binary parts. The data key arrives
  // as raw bytes here instead of as an array of integers.
  auto w = invoke(app.handle, "write_to_folder",
                  {{"dir", case_dir}, {"name", "b.bin"}, {"unused", true}},
                  {{"data", webview::Bytes{0, 255, 10}}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w.answers, 1);
  EXPECT_EQ(w.json(), (case_dir / "b.bin").string());
  // The dir value has the wrong type, but read_file does not take that key and so does not look at
  // it.
  auto r = invoke(app.handle, "read_file", {{"path", case_dir / "b.bin"}, {"dir", 1}});
  EXPECT_EQ(r.bytes(), (webview::Bytes{0, 255, 10}));
  EXPECT_EQ(r.answers, 1);
}

TEST_F(FolderBridgeDispatch, OpenExternalAnswersNull) {
  std::vector<std::string> opened;
  // The opener is set for the whole process, not for one app, and this one writes to a local
  // vector.
  folder_bridge::set_link_opener([&](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  });
  auto r = invoke(app.handle, "open_external", {{"url", "https://www.gov.cn/"}});
  auto refused = invoke(app.handle, "open_external", {{"url", "http://www.gov.cn/"}});
  // Put back before the first ASSERT, which could leave the test early with an opener that still
  // refers to the local vector.
  folder_bridge::set_link_opener({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.json().is_null());
  EXPECT_EQ(refused.error(), "只能打开 https 官方页面");
  // The http address was refused before it got to the opener, so only the https one was recorded.
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.gov.cn/"});
}

// Runs a dispatcher call on another thread while this (UI) thread serves its UI tasks.
Outcome invoke_from_worker(testing_support::FakeApp& app, std::string command, webview::Json args) {
  Outcome outcome;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    outcome = invoke(app.handle, command, args);
    done = true;
  });
  bool finished = app.backend->pump_until([&] { return done.load(); });
  // Joined before anything is returned: the worker writes to locals of this function, and the join
  // is what makes its outcome readable here.
  worker.join();
  EXPECT_TRUE(finished);
  return outcome;
}

TEST_F(FolderBridgeDispatch, DialogsRunOnTheUiThreadWhenCalledFromAnother) {
  // The answer is queued before the call, since the fake dialog takes its reply from this list.
  // The folder that was picked is then also recorded as an allowed root.
  app.backend->fake_dialogs().answers.push_back(case_dir);
  auto picked = invoke_from_worker(app, "pick_folder", webview::Json::object());
  EXPECT_EQ(picked.json(), case_dir.string());
  EXPECT_EQ(folder_bridge::load_roots(app.handle), std::vector<fs::path>{case_dir});

  app.backend->fake_dialogs().answers.push_back(tmp.path() / "out.pdf");
  auto saved = invoke_from_worker(app, "pick_save_path", {{"defaultName", "out.pdf"}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The page gets a string of 32 characters and not the chosen path.
  EXPECT_EQ(saved.json().get<std::string>().size(), 32u);
}

// The task never reaches the UI thread, yet each command still answers once. pick_folder passes
// the reason on as it is, while pick_save_path puts its own text in front.
TEST_F(FolderBridgeDispatch, SubmissionFailureIsAnswered) {
  app.backend->fail_posts(true);
  auto picked = invoke_from_worker(app, "pick_folder", webview::Json::object());
  EXPECT_EQ(picked.error(), "the event loop is not running");
  auto saved = invoke_from_worker(app, "pick_save_path", {{"defaultName", "a.zip"}});
  EXPECT_EQ(saved.error(), "无法打开保存对话框：the event loop is not running");
  EXPECT_EQ(picked.answers + saved.answers, 2);
}

TEST_F(FolderBridgeDispatch, WhileADialogIsOpenAnotherIsRefusedAtOnce) {
  auto& dialogs = app.backend->fake_dialogs();
  dialogs.open = true;
  // An answer lies ready, so a command that opened its dialog all the same would succeed and fail
  // the test.
  dialogs.answers.push_back(case_dir);
  for (auto [command, args] :
       {std::pair{"pick_folder", webview::Json::object()},
        std::pair{"pick_save_path", webview::Json{{"defaultName", "a.zip"}}}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(invoke_from_worker(app, command, args).error(),
              "已有一个对话框打开，请先完成或关闭它");
  }
  // The refusal comes before any dialog request and before anything is written about roots or save
  // grants.
  EXPECT_TRUE(dialogs.folder_requests.empty());
  EXPECT_TRUE(dialogs.save_requests.empty());
  EXPECT_FALSE(fs::exists(roots_path()));
  EXPECT_FALSE(fs::exists(data / "save-grants"));
}

// A backend whose event loop drops the tasks it is given, as one that is shutting down does.
class DroppingBackend : public testing_support::FakeBackend {
 public:
  // Reports success but destroys the task, and with it whatever the task captured. The waiting
  // side therefore learns of the loss only through its closed channel.
  std::expected<void, std::string> post_to_ui(std::function<void()> task) override {
    task = nullptr;
    return {};
  }
};

// The app core is put together by hand so that DroppingBackend stands behind the handle. The calls
// come from a second thread to force the hop to the UI thread, and the join returns only because a
// dropped task ends the wait.
TEST_F(FolderBridgeDispatch, ADroppedDialogTaskClosesTheChannel) {
  auto core = std::make_shared<webview::AppCore>();
  core->backend = std::make_shared<DroppingBackend>();
  core->config = std::make_shared<webview::AppConfig>();
  core->paths.app_data_dir = data;
  webview::AppHandle handle(core);

  Outcome picked, saved;
  std::thread worker([&] {
    picked = invoke(handle, "pick_folder", webview::Json::object());
    saved = invoke(handle, "pick_save_path", {{"defaultName", "a.zip"}});
  });
  worker.join();
  EXPECT_EQ(picked.error(), "receiving on a closed channel");
  EXPECT_EQ(saved.error(), "保存对话框中断：receiving on a closed channel");
  EXPECT_FALSE(fs::exists(data / "save-grants"));
}

TEST(FolderBridgeOneShot, DeliversOnceAndClosesWhenTheSenderIsGone) {
  folder_bridge::OneShot<int> channel;
  {
    auto tx = channel.sender();
    auto copy = tx;
    // Joined before the next send, so 7 is certain to be first. The copy and the original feed the
    // same channel.
    std::thread([copy] { copy.send(7); }).join();
    tx.send(8);  // a second answer is dropped
  }
  // Both senders are gone by now; a value that was sent before they went is still delivered.
  EXPECT_EQ(channel.receive().value(), 7);

  folder_bridge::OneShot<int> unanswered;
  std::thread([tx = unanswered.sender()] { (void)tx; }).join();
  EXPECT_EQ(unanswered.receive().error(), "receiving on a closed channel");
}

}  // namespace
}  // namespace folder_bridge_test
