// The generated context and its command table.
#include "shell/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>

#include "self_update/self_update.h"
#include "tests/support/fake_backend.h"
#include "webview/channel/command_table.h"
#include "webview/channel/serial_queue.h"

namespace {

// Every command a page can name, by permission group, as the application is meant to have them.
const std::map<std::string, std::vector<std::string>>& expected_groups() {
  // The map is built on the first call and never freed, so the reference handed out stays valid
  // until the process ends. The order of names inside a group matters:
  // HoldsEveryCommandInItsGroupWithAHandler compares these vectors element by element with what
  // the table yields, so a new name goes in at its place in ascending byte order
  // (menu.set_as_window_menu before menu.set_as_windows_menu, because '_' sorts below 's').
  static const auto* groups = new std::map<std::string, std::vector<std::string>>{
      {"varek",
       {"check_app_update", "install_app_update", "list_folder", "open_external", "pick_folder",
        "pick_save_path", "read_file", "write_to_folder"}},
      {"core:app",
       {"app.bundle_type", "app.identifier", "app.name", "app.register_listener",
        "app.remove_listener", "app.shell_version", "app.supports_multiple_windows",
        "app.version"}},
      {"core:event", {"event.emit", "event.emit_to", "event.listen", "event.unlisten"}},
      {"core:image",
       {"image.from_bytes", "image.from_path", "image.new", "image.rgba", "image.size"}},
      {"core:menu",
       {"menu.append",
        "menu.create_default",
        "menu.get",
        "menu.insert",
        "menu.is_checked",
        "menu.is_enabled",
        "menu.items",
        "menu.new",
        "menu.popup",
        "menu.prepend",
        "menu.remove",
        "menu.remove_at",
        "menu.set_accelerator",
        "menu.set_as_app_menu",
        "menu.set_as_help_menu",
        "menu.set_as_window_menu",
        "menu.set_as_windows_menu",
        "menu.set_checked",
        "menu.set_enabled",
        "menu.set_icon",
        "menu.set_text",
        "menu.text"}},
      {"core:path",
       {"path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join",
        "path.normalize", "path.resolve", "path.resolve_directory", "path.resolve_sidecar"}},
      {"core:resources", {"resources.close"}},
      {"core:tray",
       {"tray.get_by_id", "tray.new", "tray.remove_by_id", "tray.set_icon",
        "tray.set_icon_as_template", "tray.set_icon_with_template", "tray.set_is_template",
        "tray.set_menu", "tray.set_native_icon", "tray.set_show_menu_on_left_click",
        "tray.set_show_menu_on_right_click", "tray.set_temp_dir_path", "tray.set_title",
        "tray.set_tooltip", "tray.set_visible", "tray.show_menu"}},
      {"core:webview",
       {"webview.get_all", "webview.position", "webview.size", "webview.toggle_devtools"}},
      {"core:window",
       {"window.activity_name",
        "window.available_monitors",
        "window.current_monitor",
        "window.cursor_position",
        "window.get_all",
        "window.inner_position",
        "window.inner_size",
        "window.is_always_on_top",
        "window.is_closable",
        "window.is_decorated",
        "window.is_enabled",
        "window.is_focused",
        "window.is_fullscreen",
        "window.is_maximizable",
        "window.is_maximized",
        "window.is_minimizable",
        "window.is_minimized",
        "window.is_resizable",
        "window.is_visible",
        "window.monitor_from_point",
        "window.outer_position",
        "window.outer_size",
        "window.primary_monitor",
        "window.scale_factor",
        "window.scene_identifier",
        "window.theme",
        "window.title",
        "window.toggle_maximize"}},
      {"process", {"process.exit", "process.restart"}},
      {"updater",
       {"updater.check", "updater.download", "updater.download_and_install", "updater.install"}},
  };
  return *groups;
}

// A failed build is reported here and turned into null, which is why callers assert on the pointer
// before they read through it. EXPECT is used because the ASSERT macros return without a value and
// cannot stand in a function that returns one. The error text is read only when there is no value.
std::shared_ptr<const webview::AppConfig> built() {
  auto c = shell::build_context(shell::compiled_source());
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? *c : nullptr;
}

// Works for vectors and any other container with begin and end. The target is a set, so a name
// listed in two groups would be kept once, and the count of 105 below would then come out short.
template <class List>
void insert_all(std::set<std::string>& out, const List& list) {
  out.insert(list.begin(), list.end());
}

// These literals pin what the build compiles in, so a release or a rename has to change them on
// purpose. The version is repeated in the expected answer of
// CheckAnswersSkippedWithTheCurrentVersion.
TEST(Context, IdentityAndPackage) {
  auto config = built();
  ASSERT_TRUE(config);
  const auto& p = config->package;
  EXPECT_EQ(p.product_name, "Varek");
  EXPECT_EQ(p.version, "0.62.0");
  EXPECT_EQ(p.identifier, "com.norrowfeld.varek.workbench");
  EXPECT_EQ(p.package_name, "Varek");
  EXPECT_EQ(p.authors, "Varek");
  EXPECT_EQ(p.description, "Varek · Quillmar 桌面端");
  EXPECT_EQ(p.build_name, "varek-desktop");
  EXPECT_EQ(config->dev_url, "http://127.0.0.1:8787/");
  EXPECT_EQ(config->app_scheme, "varek");
}

TEST(Context, OneMainWindow) {
  auto config = built();
  ASSERT_TRUE(config);
  // Stops the test on an empty list, since the next line takes element 0.
  ASSERT_EQ(config->windows.size(), 1u);
  const webview::WindowConfig& w = config->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Varek \u00B7 Quillmar");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.width, 1320);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 390);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_TRUE(w.resizable);
  EXPECT_FALSE(w.file_drop_handling);
  EXPECT_TRUE(w.create_at_start);
}

// Checks the shape of the endpoint and the key rather than their exact values, so either can be
// replaced by another of the same form without touching the test.
TEST(Context, UpdaterSectionHasTheConfiguredForm) {
  auto config = built();
  ASSERT_TRUE(config);
  const auto& u = config->updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_TRUE(u.endpoints[0].starts_with("https://")) << u.endpoints[0];
  EXPECT_TRUE(u.endpoints[0].ends_with("/releases/latest.json")) << u.endpoints[0];
  EXPECT_EQ(u.endpoints[0].find_first_of("?{}"), std::string::npos) << u.endpoints[0];
  EXPECT_EQ(u.pubkey.size(), 152u);
  // Looks for a first character outside the base64 alphabet; npos means there is none. A line
  // break inside the key would be caught too. The key is judged by length and alphabet and is not
  // decoded.
  EXPECT_EQ(u.pubkey.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(u.windows_install_mode, "passive");
  // The shipped defaults: nothing loosened.
  EXPECT_FALSE(u.require_signed_version);
  EXPECT_FALSE(u.allow_downgrades);
  EXPECT_FALSE(u.dangerous_insecure_transport_protocol);
  EXPECT_FALSE(u.dangerous_accept_invalid_certs);
  EXPECT_FALSE(u.dangerous_accept_invalid_hostnames);
}

// The source is a local copy, so setting the flag leaves the compiled values seen by the other
// tests alone. Together with the test above it shows that the option is off as compiled and
// reaches the updater section when the source sets it.
TEST(Context, InsecureTransportIsATestBuildSwitch) {
  shell::ContextSource source = shell::compiled_source();
  source.updater_insecure_transport = true;
  auto config = shell::build_context(source);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE((*config)->updater.dangerous_insecure_transport_protocol);
}

TEST(Context, EmbedsTheSplashPageAndIcon) {
  auto config = built();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->assets.size(), 1u);
  // The asset key starts with a slash, while the main window's start_page names the same page
  // without one.
  EXPECT_EQ(config->assets[0].key, "/index.html");
  EXPECT_EQ(config->default_icon.width, 32);
  EXPECT_EQ(config->default_icon.height, 32);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(config->default_icon.rgba.size(), 4096u);
}

TEST(Context, GrantsTheAccessTablesCommandsToMainFromLocalAndLoopback) {
  auto config = built();
  ASSERT_TRUE(config && config->commands);
  std::set<std::string> expected;
  // The process and updater groups are left out because their entries are in the table as Refused;
  // FacilityCommandsAreRefused covers them.
  for (const auto& [group, names] : expected_groups())
    if (group != "process" && group != "updater") insert_all(expected, names);
  // The access table's own figure: the one check that expected_groups above lists it whole. A
  // new command is a change to that table, here and in expected_groups.
  ASSERT_EQ(expected.size(), 105u);

  // Both sides are sets, so the comparison works in both directions: a command granted without
  // being listed fails it just as a listed one that is not granted does.
  std::set<std::string> got;
  for (const auto& [name, entry] : config->commands->entries())
    if (entry.exposure == webview::Exposure::Granted) got.insert(name);
  EXPECT_EQ(got, expected);
  // The list is compared as text and no URL is matched against it here. It must hold exactly this
  // one pattern, so an added origin fails the test.
  EXPECT_EQ(config->remote_origins, std::vector<std::string>{"http://127.0.0.1:*/*"});
  EXPECT_EQ(config->app_scheme, "varek");
}

// Refused and Unknown are different answers. A facility command is in the table and marked
// Refused, while a name that is not in the table at all is reported as Unknown.
TEST(Context, FacilityCommandsAreRefused) {
  auto config = built();
  ASSERT_TRUE(config && config->commands);
  std::set<std::string> facility;
  insert_all(facility, expected_groups().at("process"));
  insert_all(facility, expected_groups().at("updater"));
  std::set<std::string> refused;
  for (const auto& [name, entry] : config->commands->entries())
    if (entry.exposure == webview::Exposure::Refused) refused.insert(name);
  EXPECT_EQ(refused, facility);
  EXPECT_EQ(config->commands->exposure("no_such_command"), webview::Exposure::Unknown);
}

// One way to spoil a good source. The change is a plain function pointer, so the lambdas in the
// case list must not capture anything.
struct BrokenSource {
  const char* what;
  void (*apply)(shell::ContextSource&);
};

// Each case spoils one field of a source that otherwise builds, so the failure can only come from
// that field. Port 99999 is a well-formed number but lies above 65535, the highest port there is.
TEST(Context, ABrokenValueFailsTheBuild) {
  const BrokenSource cases[] = {
      {"two-part version", [](shell::ContextSource& s) { s.version_text = "0.62"; }},
      {"empty version", [](shell::ContextSource& s) { s.version_text = ""; }},
      {"prefixed version", [](shell::ContextSource& s) { s.version_text = "v0.62.0"; }},
      {"dev url without scheme", [](shell::ContextSource& s) { s.dev_url = "127.0.0.1:8787"; }},
      {"dev url with bad port", [](shell::ContextSource& s) { s.dev_url = "http://h:99999/"; }},
      {"pattern without scheme",
       [](shell::ContextSource& s) { s.remote_url_pattern = "127.0.0.1:*/*"; }},
      {"pattern without path",
       [](shell::ContextSource& s) { s.remote_url_pattern = "http://127.0.0.1:*"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one case's damage does not carry over into the next.
    shell::ContextSource source = shell::compiled_source();
    c.apply(source);
    auto result = shell::build_context(source);
    // Has to stop the test, because the next line reads the error, which exists only when the
    // build failed.
    ASSERT_FALSE(result) << c.what;
    EXPECT_FALSE(result.error().empty()) << c.what;
  }
  // The message must quote the offending value, so that whoever reads it can tell which setting to
  // look at.
  shell::ContextSource source = shell::compiled_source();
  source.version_text = "0.62";
  EXPECT_NE(shell::build_context(source).error().find("0.62"), std::string::npos);
}

// Turns the table's flat entries back into groups and compares the result with expected_groups.
// Unlike the two exposure tests it covers all groups at once, so a command filed under the wrong
// group fails here even if its exposure is right.
TEST(CommandTable, HoldsEveryCommandInItsGroupWithAHandler) {
  auto config = built();
  ASSERT_TRUE(config && config->commands);
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [name, entry] : config->commands->entries()) {
    // Names are appended in the order entries() gives them and are not sorted afterwards, so that
    // order is part of what is compared.
    got[entry.group].push_back(name);
    EXPECT_TRUE(entry.handler) << name;
  }
  EXPECT_EQ(got, expected_groups());
}

// The fields are given in the order name, group, thread, handler and, optionally, exposure. The
// group and thread of the second a.b differ from the first, which shows that the name alone makes
// two entries clash.
TEST(CommandTable, RefusesTwoEntriesOfOneNameAndEntriesWithoutHandler) {
  auto noop = [](const webview::AppHandle&, webview::Invocation&) {};
  webview::CommandTable table;
  ASSERT_TRUE(table.add({"a.b", "core:a", webview::CommandThread::Ui, noop}));
  auto twice = table.add({"a.b", "core:x", webview::CommandThread::Worker, noop});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "command a.b is in the table twice");
  // The refused add leaves the first entry as it was, with its own group.
  EXPECT_EQ(table.find("a.b")->group, "core:a");
  // From here each entry lacks one thing: the handler, the group, the name, and last a usable
  // exposure. Unknown is what the table answers for names it does not hold, so no entry may carry
  // it.
  EXPECT_FALSE(table.add({"c", "g", webview::CommandThread::Ui, {}}));
  EXPECT_FALSE(table.add({"d", "", webview::CommandThread::Ui, noop}));
  EXPECT_FALSE(table.add({"", "g", webview::CommandThread::Ui, noop}));
  EXPECT_FALSE(table.add({"e", "g", webview::CommandThread::Ui, noop, webview::Exposure::Unknown}));
}

// The bindings hold the process and updater commands, the same ones the table refuses. The
// script's key is in camel case while the command keeps its own name: downloadAndInstall leads to
// updater.download_and_install.
TEST(CommandTable, PageBindingsComeFromTheFacilityEntries) {
  auto config = built();
  ASSERT_TRUE(config && config->commands);
  const webview::Json bindings = webview::page_bindings(*config->commands);
  EXPECT_EQ(bindings.dump(),
            R"({"process":{"exit":{"command":"process.exit","params":["code"]},)"
            R"("restart":{"command":"process.restart","params":[]}},)"
            R"("updater":{"check":{"command":"updater.check","params":[]},)"
            R"("download":{"command":"updater.download","params":[]},)"
            R"("downloadAndInstall":{"command":"updater.download_and_install","params":[]},)"
            R"("install":{"command":"updater.install","params":[]}}})");
  // The placeholder is swapped for the bindings' JSON and the text on both sides of it stays, so
  // the result is a complete script statement.
  const std::string script = webview::page_api_with_bindings(
      std::string("var B = ") + std::string(webview::kPageBindingsPlaceholder) + ";",
      *config->commands);
  EXPECT_EQ(script, "var B = " + bindings.dump() + ";");
}

// The update commands of an app without an updater section, through the rows the app runs and
// on the thread their entries name: answered from a worker thread.
class UpdateCommands : public ::testing::Test {
 protected:
  // Sends one command the way a page's call goes: the table picks the thread, route_call runs the
  // handler there, and the answer comes back through a promise along with the id of the thread
  // that gave it. The result is returned for the test to judge.
  webview::CommandResult call(const std::string& command) {
    auto app = testing_support::make_fake_app({});
    auto table = std::make_shared<webview::CommandTable>();
    EXPECT_TRUE(table->add_all(self_update::commands()));
    // Held by reference in the respond callback, so this frame has to outlive the answer;
    // future.get() below makes sure of that. A promise takes one value only, so a second answer
    // would throw.
    std::promise<std::pair<webview::CommandResult, std::thread::id>> answered;
    auto invocation = std::make_shared<webview::Invocation>(webview::Invocation{
        command, {}, "main", "varek://localhost", [&answered](webview::CommandResult r) {
          answered.set_value({std::move(r), std::this_thread::get_id()});
        }});
    // The task holds its own copies of the handle and of the shared pointers to the table and the
    // invocation, so they live as long as the task needs them.
    EXPECT_TRUE(webview::run_on_command_thread(app.handle, *table, command, "main",
                                               [handle = app.handle, table, invocation] {
                                                 webview::route_call(handle, *table, *invocation);
                                               }));
    // The answer may already be there; the promise keeps it until the future collects it.
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [result, thread] = future.get();
    // The handler must not have run on the test's own thread, which is the one that made the call.
    EXPECT_NE(thread, std::this_thread::get_id());
    return result;
  }
};

// With no endpoints configured a check is not an error: it succeeds with skipped set to true and
// the version fields null. The text is compared whole, so the order of the keys counts as well.
TEST_F(UpdateCommands, CheckAnswersSkippedWithTheCurrentVersion) {
  auto result = call("check_app_update");
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<webview::Json>(*result).dump(),
            R"({"available":false,"currentVersion":"0.62.0","version":null,"notes":null,)"
            R"("pubDate":null,"skipped":true})");
}

// The same missing endpoints that a check passes over make an install fail. The error is the
// command's own prefix followed by the updater's text.
TEST_F(UpdateCommands, InstallFailsWithTheInitialisationPrefix) {
  auto result = call("install_app_update");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "初始化更新器失败：Updater does not have any endpoints set.");
}

// Calls the handlers directly, past the table and its exposure check, to show that they refuse by
// themselves.
TEST(UpdaterFacility, ItsBindingsAnswerNotAllowedEvenIfReached) {
  auto fake = testing_support::make_fake_app("/data");
  for (webview::CommandEntry& e : self_update::commands()) {
    // The list also holds check_app_update and install_app_update, which belong to another group
    // and do real work.
    if (!e.name.starts_with("updater.")) continue;
    EXPECT_EQ(e.group, "updater");
    std::optional<webview::CommandResult> got;
    webview::Invocation call{
        e.name, {}, "main", "varek://localhost", [&](webview::CommandResult r) {
          got = std::move(r);
        }};
    e.handler(fake.handle, call);
    // Tells three outcomes apart: no answer, a success, and the failure that is wanted. It is read
    // right after the handler returns, so the answer has to be given before that.
    ASSERT_TRUE(got && !*got) << e.name;
    EXPECT_EQ(got->error(), "Command " + e.name + " not allowed by ACL");
  }
}

}  // namespace
