// Every command of the access table, called from the workbench's origin (a loopback page in the
// window "main") once with arguments that fit and once with wrong ones: each settles with a value
// or a failure text, none hangs, and the shell still answers afterwards. In this harness the
// application's own eight commands are recorded rather than run, so no call reaches the network,
// a dialog or the link opener.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "shell/context.h"
#include "tests/display/harness.h"
#include "tests/display/watcher.h"
#include "tests/support/http_server.h"

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;
using webview::Json;

// [command, arguments that fit, wrong arguments (null: the command takes none)]. Handles are
// named by the fixtures the page makes first: $img, $menu, $menu2, $item, $check, $icon, $sub,
// $doomed, $spare, $tray; $png is the bytes of a small PNG.
const char* kCases = R"JS([
  ["app.name", {}, null], ["app.version", {}, null], ["app.identifier", {}, null],
  ["app.bundle_type", {}, null], ["app.shell_version", {}, null],
  ["app.supports_multiple_windows", {}, null], ["app.register_listener", {}, null],
  ["app.remove_listener", {}, null],
  ["event.emit", {"event": "x", "payload": 1}, {"event": 5}],
  ["event.emit_to", {"target": "main", "event": "x"}, {"target": 1, "event": "x"}],
  ["event.listen", {"event": "x", "handler": 1}, {"event": "x", "handler": "a"}],
  ["event.unlisten", {"event": "x", "eventId": 1}, {}],
  ["image.new", {"width": 1, "height": 1, "rgba": [1, 2, 3, 4]}, {"width": 2, "height": 1, "rgba": [1, 2, 3, 4]}],
  ["image.from_bytes", {"bytes": "$png"}, {"bytes": [1, 2, 3]}],
  ["image.from_path", {"path": "/etc/hostname"}, {"path": 1}],
  ["image.rgba", {"rid": "$img"}, {"rid": "x"}],
  ["image.size", {"rid": "$img"}, {"rid": 999999}],
  ["menu.new", {"items": [{"text": "a"}]}, {"items": 5}],
  ["menu.create_default", {}, null],
  ["menu.get", {"rid": "$menu", "id": "i1"}, {"rid": "$menu"}],
  ["menu.items", {"rid": "$menu"}, {"rid": "$img"}],
  ["menu.append", {"rid": "$menu", "items": [{"text": "b"}]}, {"rid": "$menu", "items": [{"kind": "x"}]}],
  ["menu.prepend", {"rid": "$menu", "items": [{"text": "c"}]}, {"rid": "$item", "items": []}],
  ["menu.insert", {"rid": "$menu", "items": [{"text": "d"}], "position": 0}, {"rid": "$menu", "items": [], "position": 99}],
  ["menu.remove", {"rid": "$menu", "item": "$doomed"}, {"rid": "$menu", "item": "$img"}],
  ["menu.remove_at", {"rid": "$menu", "position": 0}, {"rid": "$menu", "position": -1}],
  ["menu.popup", {"rid": "$menu", "x": 10, "y": 10}, {"rid": "$menu", "x": "a"}],
  ["menu.text", {"rid": "$item"}, {"rid": -1}],
  ["menu.set_text", {"rid": "$item", "text": "t"}, {"rid": "$item", "text": 1}],
  ["menu.is_checked", {"rid": "$check"}, {}],
  ["menu.set_checked", {"rid": "$check", "checked": true}, {"rid": "$item", "checked": true}],
  ["menu.is_enabled", {"rid": "$item"}, {"rid": "x"}],
  ["menu.set_enabled", {"rid": "$item", "enabled": false}, {"rid": "$item", "enabled": "no"}],
  ["menu.set_accelerator", {"rid": "$item", "accelerator": "Ctrl+K"}, {"rid": "$item", "accelerator": "Ctrl+Bogus"}],
  ["menu.set_icon", {"rid": "$icon", "icon": "$img"}, {"rid": "$item", "icon": "$img"}],
  ["menu.set_as_app_menu", {"rid": "$menu2"}, {"rid": "$img"}],
  ["menu.set_as_window_menu", {"rid": "$menu2"}, {"rid": "$menu2", "window": "nope"}],
  ["menu.set_as_help_menu", {"rid": "$sub"}, {"rid": "x"}],
  ["menu.set_as_windows_menu", {"rid": "$sub"}, {}],
  ["path.basename", {"path": "/a/b"}, {"path": 1}],
  ["path.dirname", {"path": "/a/b"}, {"path": []}],
  ["path.extname", {"path": "/a/b.c"}, {}],
  ["path.is_absolute", {"path": "a"}, {"path": null}],
  ["path.join", {"paths": ["a", "b"]}, {"paths": "a"}],
  ["path.normalize", {"path": "/a/../b"}, {"path": 2}],
  ["path.resolve", {"paths": ["a"]}, {"paths": 3}],
  ["path.resolve_directory", {"directory": "home"}, {"directory": "nowhere"}],
  ["path.resolve_sidecar", {"name": "node"}, {"name": "a/b"}],
  ["resources.close", {"rid": "$spare"}, {"rid": "x"}],
  ["tray.new", {"id": "t1", "title": "T"}, {"id": 5}],
  ["tray.get_by_id", {"id": "t1"}, {}],
  ["tray.remove_by_id", {"id": "t-none"}, {"id": 1}],
  ["tray.set_icon", {"rid": "$tray", "icon": "$img"}, {"rid": "$tray", "icon": "$menu"}],
  ["tray.set_icon_as_template", {"rid": "$tray", "asTemplate": true}, {"rid": "$tray"}],
  ["tray.set_is_template", {"rid": "$tray", "asTemplate": false}, {"rid": "$img", "asTemplate": true}],
  ["tray.set_icon_with_template", {"rid": "$tray", "icon": "$img", "asTemplate": true}, {"rid": "$img", "icon": "$img"}],
  ["tray.set_menu", {"rid": "$tray", "menu": "$menu"}, {"rid": "$tray", "menu": "$item"}],
  ["tray.set_native_icon", {"rid": "$tray", "name": "folder"}, {"rid": "$tray"}],
  ["tray.set_show_menu_on_left_click", {"rid": "$tray", "enable": true}, {"rid": "$tray", "enable": 1}],
  ["tray.set_show_menu_on_right_click", {"rid": "$tray", "enable": true}, {"rid": "$tray", "enable": "x"}],
  ["tray.set_temp_dir_path", {"rid": "$tray", "path": "/tmp/x"}, {"rid": "$tray", "path": 5}],
  ["tray.set_title", {"rid": "$tray", "title": "x"}, {"rid": "$tray"}],
  ["tray.set_tooltip", {"rid": "$tray", "tooltip": "x"}, {"rid": "$tray", "tooltip": false}],
  ["tray.set_visible", {"rid": "$tray", "visible": false}, {"rid": "$tray", "visible": "x"}],
  ["tray.show_menu", {"rid": "$tray"}, {"rid": 0}],
  ["webview.get_all", {}, null], ["webview.position", {}, {"label": 7}],
  ["webview.size", {}, {"label": 7}], ["webview.toggle_devtools", {}, {"label": 7}],
  ["window.title", {}, {"label": 7}], ["window.theme", {}, {"label": 7}],
  ["window.inner_position", {}, {"label": 7}], ["window.outer_position", {}, {"label": 7}],
  ["window.inner_size", {}, {"label": 7}], ["window.outer_size", {}, {"label": 7}],
  ["window.scale_factor", {}, {"label": 7}], ["window.current_monitor", {}, {"label": 7}],
  ["window.primary_monitor", {}, {"label": 7}], ["window.available_monitors", {}, {"label": 7}],
  ["window.monitor_from_point", {"x": 1, "y": 1}, {"x": "a", "y": 1}],
  ["window.cursor_position", {}, {"label": 7}], ["window.activity_name", {}, {"label": 7}],
  ["window.scene_identifier", {}, {"label": 7}], ["window.get_all", {}, {"label": 7}],
  ["window.is_maximized", {}, {"label": 7}], ["window.is_minimized", {}, {"label": 7}],
  ["window.is_visible", {}, {"label": 7}], ["window.is_focused", {}, {"label": 7}],
  ["window.is_decorated", {}, {"label": 7}], ["window.is_resizable", {}, {"label": 7}],
  ["window.is_closable", {}, {"label": 7}], ["window.is_maximizable", {}, {"label": 7}],
  ["window.is_minimizable", {}, {"label": 7}], ["window.is_always_on_top", {}, {"label": 7}],
  ["window.is_fullscreen", {}, {"label": 7}], ["window.is_enabled", {}, {"label": 7}],
  ["window.toggle_maximize", {}, {"label": 7}],
  ["check_app_update", {}, null], ["install_app_update", {}, null],
  ["list_folder", {"path": "/"}, null], ["open_external", {"url": "https://www.gov.cn/"}, null],
  ["pick_folder", {}, null], ["pick_save_path", {"defaultName": "a.txt"}, null],
  ["read_file", {"path": "/x"}, null], ["write_to_folder", {"dir": "/", "name": "a", "data": [1]}, null]
])JS";

// Makes the fixtures, then calls every case twice; a call that does not settle in five seconds
// counts as a hang.
std::string runner(const std::string& png) {
  return std::string(R"JS(
(async () => {
  const V = window.__VAREK__, $ = {};
  const call = (cmd, args) => Promise.race([
    V.invoke(cmd, args).then(v => ({ok: true}), e => ({ok: false, error: typeof e === 'string' ? e : 'not a text: ' + e})),
    new Promise(r => setTimeout(() => r({hang: true}), 5000))]);
  $.png = )JS") +
         png + R"JS(;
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
         std::string(kCases) + R"JS() {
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
    "image.from_path",  // no folder is authorized in this harness
};

TEST(EveryCommand, SettlesWithItsValueOrItsFailureText) {
  display::TestWatcher watcher;  // tray icons need a host to register with
  ASSERT_TRUE(display::pump_until([&] { return watcher.owned(); }));
  HttpServer server("127.0.0.1");
  ASSERT_TRUE(server.ok());
  server.route("/commands", HttpReply{200, "text/html; charset=utf-8", "<p>commands</p>", {}});
  ASSERT_TRUE(display::load("main", server.url("127.0.0.1", "/commands")));

  std::ifstream in(std::string(VAREK_SOURCE_DIR) + "/tests/fixtures/images/rgba-3x2.png",
                   std::ios::binary);
  Json png = Json::array();
  for (int c = in.get(); c != EOF; c = in.get()) png.push_back(c);

  auto got = display::probe("main", runner(png.dump()));
  ASSERT_TRUE(got && got->contains("value")) << (got ? got->dump() : "no answer");
  const Json& v = (*got)["value"];
  EXPECT_EQ(v["alive"], "0.62.0") << "the shell answers after every command";

  auto config = shell::build_context(shell::compiled_source());
  ASSERT_TRUE(config);
  std::set<std::string> expected;
  for (const auto& [name, entries] : (*config)->access) expected.insert(name);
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
  EXPECT_EQ(called.size(), 105u);
  (void)std::system("xdotool key Escape >/dev/null 2>&1");
  display::pump_for(std::chrono::milliseconds(100));
}

}  // namespace
