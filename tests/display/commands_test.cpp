// Every command of the access table, called from the workbench's origin (a loopback page in the
// window "main") once with arguments that fit and once with wrong ones: each settles with a value
// or a failure text, none hangs, and the shell still answers afterwards. Every handler is the real
// one; the update feed is the harness's loopback server answering 204, the dialogs answer as if
// cancelled and links go to a recorder, so no call reaches the network, waits for a person or
// opens a browser.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "folder_bridge/opener.h"
#include "shell/context.h"
#include "tests/display/harness.h"
#include "tests/display/watcher.h"
#include "tests/support/command_cases.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped.h"
#include "webview/channel/command_table.h"
#include "webview/engine/backend_gtk.h"

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;
using webview::Json;

// tests/fixtures/commands.json: [command, arguments that fit, wrong arguments (null: those the
// row's parameters imply, if any)]. Handles are named by the fixtures made first: $img, $menu,
// $menu2, $item, $check, $icon, $sub, $doomed, $spare, $tray; $png is the bytes of a small PNG,
// $dir an authorized folder and $png_path that PNG in it. The cases, shared with the unit test that
// runs the same calls against a fake backend.
std::string cases() {
  std::ifstream in(std::string(VAREK_SOURCE_DIR) + "/tests/fixtures/commands.json");
  auto config = shell::build_context(shell::compiled_source());
  if (!config) return "[]";
  return testing_support::with_generated_wrong_args(Json::parse(in), *(*config)->commands).dump();
}

// Makes the fixtures, then calls every case twice; a call that does not settle in five seconds
// counts as a hang.
std::string runner(const std::string& png, const std::string& dir, const std::string& png_path) {
  return std::string(R"JS(
(async () => {
  const V = window.__VAREK__, $ = {};
  const call = (cmd, args) => Promise.race([
    V.invoke(cmd, args).then(v => ({ok: true}), e => ({ok: false, error: typeof e === 'string' ? e : 'not a text: ' + e})),
    new Promise(r => setTimeout(() => r({hang: true}), 5000))]);
  $.png = )JS") +
         png + ";\n  $.dir = " + Json(dir).dump() + ";\n  $.png_path = " + Json(png_path).dump() +
         R"JS(;
  await V.invoke('pick_folder');  // the dialog answers $dir, which authorizes it
  $.img = await V.invoke('image.new', {width: 1, height: 1, rgba: [9, 9, 9, 255]});
  $.spare = await V.invoke('image.new', {width: 1, height: 1, rgba: [9, 9, 9, 255]});
  $.menu = await V.invoke('menu.new', {items: [{id: 'i1', text: 'one'}, {id: 'gone', text: 'gone'},
    {id: 'ck', kind: 'check', text: 'check'}, {id: 'ic', kind: 'icon', text: 'icon'},
    {id: 'sub', kind: 'submenu', text: 'sub', items: [{text: 'inner'}]}]});
  $.menu2 = await V.invoke('menu.new', {items: [{kind: 'submenu', text: '文件', items: [{text: '关闭'}]}]});
  const get = async id => (await V.invoke('menu.get', {rid: $.menu, id})).rid;
  $.item = await get('i1'); $.doomed = await get('gone'); $.check = await get('ck');
  $.icon = await get('ic'); $.sub = await get('sub');
  $.tray = await V.invoke('tray.new', {id: 'fixture-tray', title: 'fixture'});
  const fill = v => typeof v === 'string' && v[0] === '$' ? $[v.slice(1)]
    : Array.isArray(v) ? v.map(fill)
    : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x)]))
    : v;
  const out = [];
  for (const [cmd, good, bad] of )JS" +
         cases() + R"JS() {
    const r = {cmd, good: await call(cmd, fill(good))};
    if (cmd === 'webview.toggle_devtools') await call(cmd, {});  // closed again
    if (cmd === 'window.toggle_maximize') await call(cmd, {});
    if (bad !== null) r.bad = await call(cmd, fill(bad));
    out.push(r);
  }
  return {results: out, alive: await V.invoke('app.version')};
})())JS";
}

// Calls whose fitting arguments still answer a failure here, and why.
const std::set<std::string> kFailsHere = {
    "install_app_update",  // the test program is not an installed bundle
};

// Dialogs that answer at once: the folder picker with one folder, the save dialog as if the user
// cancelled.
class AnsweringDialogs : public webview::Dialogs {
 public:
  explicit AnsweringDialogs(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::optional<std::filesystem::path> pick_folder(const webview::FolderDialogOptions&) override {
    ++asked;
    return folder_;
  }
  std::optional<std::filesystem::path> save_file(const webview::SaveDialogOptions&) override {
    ++asked;
    return std::nullopt;
  }
  int asked = 0;

 private:
  std::filesystem::path folder_;
};

// The application's own commands run for real, with the dialogs and the link opener above, for
// as long as it lives.
class RealAppCommands {
 public:
  explicit RealAppCommands(const std::filesystem::path& folder) {
    auto dialogs = std::make_unique<AnsweringDialogs>(folder);
    dialogs_ = dialogs.get();
    native_ = backend()->replace_dialogs(std::move(dialogs));
    folder_bridge::set_link_opener(
        [this](const std::string& url) -> std::expected<void, std::string> {
          links.push_back(url);
          return {};
        });
    display::run_app_commands(true);
  }
  ~RealAppCommands() {
    display::run_app_commands(false);
    folder_bridge::set_link_opener({});
    backend()->replace_dialogs(std::move(native_));
  }
  int dialogs_asked() const { return dialogs_->asked; }
  std::vector<std::string> links;

 private:
  static webview::gtk::GtkBackend* backend() { return webview::gtk::backend_of(display::app()); }
  AnsweringDialogs* dialogs_;
  std::unique_ptr<webview::Dialogs> native_;
};

TEST(EveryCommand, SettlesWithItsValueOrItsFailureText) {
  display::TestWatcher watcher;  // tray icons need a host to register with
  ASSERT_TRUE(display::pump_until([&] { return watcher.owned(); }));
  HttpServer server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  server.route("/commands", HttpReply{200, "text/html; charset=utf-8", "<p>commands</p>", {}});
  ASSERT_TRUE(display::load("main", server.url("127.0.0.1", "/commands")));
  testing_support::TempDir folder;
  std::filesystem::copy_file(std::string(VAREK_SOURCE_DIR) + "/tests/fixtures/images/rgba-3x2.png",
                             folder.path() / "a.png");
  RealAppCommands real(folder.path());

  std::ifstream in(std::string(VAREK_SOURCE_DIR) + "/tests/fixtures/images/rgba-3x2.png",
                   std::ios::binary);
  Json png = Json::array();
  for (int c = in.get(); c != EOF; c = in.get()) png.push_back(c);

  auto got = display::probe(
      "main", runner(png.dump(), folder.path().string(), (folder.path() / "a.png").string()));
  ASSERT_TRUE(got && got->contains("value")) << (got ? got->dump() : "no answer");
  const Json& v = (*got)["value"];
  EXPECT_EQ(v["alive"], "0.62.0") << "the shell answers after every command";

  auto config = shell::build_context(shell::compiled_source());
  ASSERT_TRUE(config);
  std::set<std::string> expected;
  for (const auto& [name, entry] : (*config)->commands->entries())
    if (entry.exposure == webview::Exposure::Granted) expected.insert(name);
  std::set<std::string> called;
  for (const Json& r : v["results"]) {
    const std::string cmd = r["cmd"];
    called.insert(cmd);
    SCOPED_TRACE(cmd);
    EXPECT_FALSE(r["good"].contains("hang"));
    if (!kFailsHere.contains(cmd)) {
      EXPECT_EQ(r["good"]["ok"], true) << r["good"].dump();
    }
    if (r.contains("bad")) {
      EXPECT_FALSE(r["bad"].contains("hang"));
      EXPECT_EQ(r["bad"]["ok"], false) << "wrong arguments were accepted";
      EXPECT_FALSE(r["bad"].value("error", std::string()).empty());
      EXPECT_FALSE(r["bad"].value("error", std::string()).starts_with("not a text"));
    }
  }
  EXPECT_EQ(called, expected);
  EXPECT_EQ(real.links, std::vector<std::string>{"https://www.gov.cn/"});
  EXPECT_EQ(real.dialogs_asked(), 3) << "the folder picker twice, the save dialog once";
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "a.txt")) << "write_to_folder wrote";
  (void)std::system("xdotool key Escape >/dev/null 2>&1");
  display::pump_for(std::chrono::milliseconds(100));
}

}  // namespace
