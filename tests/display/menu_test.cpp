// Menus built by a page, in a real window: the menu bar as drawn, clicks and accelerators from
// the X server (xdotool) reaching the page as events, check marks read back, popups, and the
// shell's own Ctrl+Q and Ctrl+W winning over a page's accelerators.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tests/display/harness.h"
#include "webview/base/gobject_gtk.h"
#include "webview/base/resources.h"
#include "webview/engine/backend_gtk.h"

// Last: the X11 headers define names (None, Bool) that others use.
#include <gdk/gdkx.h>

namespace {

using webview::Json;

// A rejected promise comes back as {error: ...}, so it has no "value": that marks the test failed
// without ending it, and a null Json goes to the caller, whose own type check then stops the test.
// Each call clears the probe list first, so menu events a test still needs must be looked at
// before it.
Json value_of(const std::string& window, const std::string& expression) {
  auto p = display::probe(window, expression);
  EXPECT_TRUE(p && p->contains("value")) << expression << ": " << (p ? p->dump() : "no answer");
  return p && p->contains("value") ? (*p)["value"] : Json();
}

// The pointer is borrowed from the backend and is null for a label it does not hold. Look the
// window up again after one may have been destroyed.
webview::gtk::WindowState* window_state(const std::string& label) {
  auto* backend = webview::gtk::backend_of(display::app());
  return backend != nullptr ? backend->find(label) : nullptr;
}

// Looks the bar up afresh on each call, because a change to a shown menu replaces the bar with
// another widget. Null means that the window or its bar is not there, so callers can poll with it.
GtkWidget* menu_bar(const std::string& label) {
  auto* w = window_state(label);
  if (w == nullptr) return nullptr;
  GtkWidget* found = nullptr;
  webview::gtk::GListLinks children(gtk_container_get_children(GTK_CONTAINER(w->layout)));
  for (GList* it = children.get(); it != nullptr; it = it->next)
    if (GTK_IS_MENU_BAR(it->data)) found = GTK_WIDGET(it->data);
  return found;
}

// The child of a menu shell whose label begins with `text` (mnemonic underscores dropped).
GtkWidget* item_labelled(GtkWidget* shell, const std::string& text) {
  GtkWidget* found = nullptr;
  webview::gtk::GListLinks children(gtk_container_get_children(GTK_CONTAINER(shell)));
  for (GList* it = children.get(); it != nullptr && found == nullptr; it = it->next) {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
    if (label == nullptr) continue;
    std::string plain;
    // "文件(_F)" becomes "文件(F)", which the prefix "文件" matches, so a test can leave out the
    // mnemonic letter and its parentheses.
    for (const char* c = label; *c != '\0'; ++c)
      if (*c != '_') plain.push_back(*c);
    if (plain.starts_with(text)) found = GTK_WIDGET(it->data);
  }
  return found;
}

// Where the middle of `widget` is on the screen.
std::pair<int, int> screen_centre(GtkWidget* widget) {
  // An item of an open submenu has the popup window as its toplevel, not the application window,
  // so the same sum works for the bar and for menus hanging from it. The toplevel must be
  // realized, as its GDK window gives the origin.
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  // With the toplevel's origin at (10, 20), the widget at (5, 0) inside it and 60 x 24 in size,
  // the result is (10 + 5 + 30, 20 + 0 + 12) = (45, 32).
  return {ox + x + gtk_widget_get_allocated_width(widget) / 2,
          oy + y + gtk_widget_get_allocated_height(widget) / 2};
}

// std::system blocks this thread, which is also the UI thread, so GTK handles the resulting input
// only when the test next pumps the loop. A missing xdotool gives false just as a failed command
// does.
bool xdotool(const std::string& args) {
  return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The widget must be mapped and laid out, or its centre means nothing. A failed ASSERT here leaves
// this helper but not the calling test, which goes on with the failure recorded.
void click(GtkWidget* widget) {
  auto [x, y] = screen_centre(widget);
  ASSERT_TRUE(
      xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"));
}

// Keys sent by xdotool without a window go to whatever holds the X focus, so this comes before
// each key press that a test checks.
void focus(const std::string& label) {
  auto* w = window_state(label);
  ASSERT_NE(w, nullptr);
  auto xid = GDK_WINDOW_XID(gtk_widget_get_window(w->window));
  ASSERT_TRUE(xdotool("windowfocus --sync " + std::to_string(xid)));
  // Lets GTK take in the focus change before a key follows it.
  display::pump_for(std::chrono::milliseconds(100));
}

// Menu events the page heard, in order.
std::vector<std::string> heard() {
  // The answers of value_of arrive in the same list as {value: ...}, so the payloads are told
  // apart by their "menu" key.
  std::vector<std::string> out;
  for (const Json& p : display::probes())
    if (p.contains("menu")) out.push_back(p["menu"].get<std::string>());
  return out;
}

// An event heard before this call counts too, and nothing is removed from the list. Clear the
// probes before an action whose id may already be there, or the earlier event will satisfy the
// wait.
bool hears(const std::string& id) {
  return display::pump_until(
      [&] {
        auto h = heard();
        return std::find(h.begin(), h.end(), id) != h.end();
      },
      std::chrono::seconds(5));
}

// Builds the page's menu in `window`: 文件 with 保存 (Ctrl+S) and the check item 换行, and one
// item on Ctrl+W; the page forwards each menu event as a probe.
const char* kBuild = R"(
  (async () => {
    const rid = await __VAREK__.invoke('menu.new', {items: [
      {kind: 'submenu', id: 'file', text: '文件(_F)', items: [
        {id: 'save', text: '保存(_S)', accelerator: 'CmdOrCtrl+S'},
        {id: 'wrap', kind: 'check', text: '换行', checked: false},
        {kind: 'separator'},
        {id: 'grab-close', text: '抢关闭', accelerator: 'Ctrl+W'},
        {id: 'grab-quit', text: '抢退出', accelerator: 'CmdOrCtrl+Q'}]}]});
    await __VAREK__.invoke('menu.set_as_window_menu', {rid});
    if (!window.__menuHeard) {
      window.__menuHeard = true;
      await __VAREK__.listen('menu', e =>
        __VAREK__.invoke('event.emit', {event: 'probe', payload: {menu: e.payload}}));
    }
    return rid;
  })())";

// Each test starts from a newly loaded page with its own menu, so that ticks, inserted items and
// listeners of one test do not carry over to the next one's page. A fatal failure in SetUp makes
// gtest skip the test body.
class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display::load("main", "varek://localhost/index.html"));
    // Without a window manager both test windows sit at the screen's corner: "main" goes on top.
    gdk_window_raise(gtk_widget_get_window(window_state("main")->window));
    // The script resolves to the new menu's handle after the menu is set on the window and the
    // listener is in place, so no later click can come before the page listens.
    rid_ = value_of("main", kBuild);
    ASSERT_TRUE(rid_.is_number_integer());
    ASSERT_TRUE(display::pump_until([] {
      // GTK gives a widget that has not been laid out a height of 1, so a greater height together
      // with being mapped shows that screen positions can be used.
      GtkWidget* bar = menu_bar("main");
      return bar != nullptr && gtk_widget_get_allocated_height(bar) > 1 &&
             gtk_widget_get_mapped(bar);
    }));
    display::pump_for(std::chrono::milliseconds(200));
    // Drops the answer to the build script, so the test starts with an empty list.
    display::clear_probes();
  }
  // Runs after a failed test too. Escape closes a menu left open, whose input grab would otherwise
  // take the next test's clicks and keys.
  void TearDown() override {
    (void)xdotool("key Escape");
    display::pump_for(std::chrono::milliseconds(100));
  }
  // Kept as Json so that dump() can paste the handle straight into the next script.
  Json rid_;
};

TEST_F(Menus, BarSitsAboveTheWebViewAndIsDrawn) {
  GtkWidget* bar = menu_bar("main");
  auto* w = window_state("main");
  int bar_y = 0, view_y = 0, unused = 0;
  // Both positions are measured in the window's own coordinates, so the bar must start at 0 and
  // the view no higher than the bar's bottom edge.
  gtk_widget_translate_coordinates(bar, w->window, 0, 0, &unused, &bar_y);
  gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, 0, 0, &unused, &view_y);
  EXPECT_EQ(bar_y, 0);
  EXPECT_GE(view_y, gtk_widget_get_allocated_height(bar));

  // What the X server shows in the bar's place: the title's text on the bar's background.
  GtkWidget* title = item_labelled(bar, "文件");
  ASSERT_NE(title, nullptr);
  auto [cx, cy] = screen_centre(title);
  // Reading the root window gives what is really on the screen, including anything that covers the
  // bar. The 40 x 12 pixels reach from (cx - 20, cy - 6), so the title's centre is in the middle.
  auto shot = webview::gtk::GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), cx - 20, cy - 6, 40, 12));
  ASSERT_NE(shot.get(), nullptr);
  const guint8* px = gdk_pixbuf_read_pixels(shot.get());
  // A pixbuf row may be padded beyond width times channels, so the rows are stepped by the stride
  // and the pixels by the channel count.
  const int n = gdk_pixbuf_get_n_channels(shot.get()),
            stride = gdk_pixbuf_get_rowstride(shot.get());
  // Brightness is the sum of three channels, 0 to 765. Starting at the opposite ends makes the
  // first pixel set both values; a plain background would leave a difference near 0, well short of
  // the 200 asked for.
  int darkest = 255 * 3, lightest = 0;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 40; ++x) {
      const guint8* p = px + y * stride + x * n;
      darkest = std::min(darkest, p[0] + p[1] + p[2]);
      lightest = std::max(lightest, p[0] + p[1] + p[2]);
    }
  EXPECT_GT(lightest - darkest, 200) << "no text drawn where the menu title is";

  // The window's minimum size is kept on the window, not on the web view.
  int min_w = 0, min_h = 0;
  // GTK reports -1 for a size request that is not set.
  gtk_widget_get_size_request(GTK_WIDGET(w->view), &min_w, &min_h);
  EXPECT_EQ(min_w, -1);
  EXPECT_EQ(value_of("main", "__VAREK__.invoke('window.inner_size').then(s => s.width > 0)"), true);
}

TEST_F(Menus, ClicksAndAcceleratorsReachThePageWithTheItemId) {
  GtkWidget* file = item_labelled(menu_bar("main"), "文件");
  ASSERT_NE(file, nullptr);
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(file));
  click(file);
  ASSERT_TRUE(display::pump_until([&] { return gtk_widget_get_mapped(submenu); }));
  // Being mapped comes before the menu has settled in its place, so the item's centre is read a
  // little later.
  display::pump_for(std::chrono::milliseconds(100));
  click(item_labelled(submenu, "保存"));
  EXPECT_TRUE(hears("save"));

  // Without this the "save" from the click would also pass for the one from the accelerator.
  display::clear_probes();
  focus("main");
  ASSERT_TRUE(xdotool("key ctrl+s"));
  EXPECT_TRUE(hears("save"));

  // A check item: the click toggles it, the page reads the new state back.
  display::clear_probes();
  // Looked up again rather than reused, since a bar that was drawn again in the meantime is
  // another widget with another submenu.
  file = item_labelled(menu_bar("main"), "文件");
  submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(file));
  click(file);
  ASSERT_TRUE(display::pump_until([&] { return gtk_widget_get_mapped(submenu); }));
  display::pump_for(std::chrono::milliseconds(100));
  click(item_labelled(submenu, "换行"));
  EXPECT_TRUE(hears("wrap"));
  // The item was built with checked: false, so one click must read back as true. It is fetched by
  // id from the top menu although it sits inside the 文件 submenu.
  EXPECT_EQ(value_of("main", "__VAREK__.invoke('menu.get', {rid: " + rid_.dump() +
                                 ", id: 'wrap'}).then(i => __VAREK__.invoke('menu.is_checked', "
                                 "{rid: i.rid}))"),
            true);
}

// The fixture's menu puts Ctrl+W and Ctrl+Q on two page items. Each key must cause exactly one
// request to the shell and no menu event.
TEST_F(Menus, TheShellsCtrlQAndCtrlWWinOverAPagesAccelerators) {
  auto* backend = webview::gtk::backend_of(display::app());
  auto* w = window_state("main");
  // The quit and the close are asked for; the test keeps the application and the window.
  int exit_requests = 0, close_requests = 0;
  // The old handler is kept for putting back; the replacement counts the request instead of ending
  // the application that the remaining tests run in.
  auto exit_request = std::exchange(backend->on_exit_request, [&](int) { ++exit_requests; });
  gulong handler = g_signal_connect(
      w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        // TRUE tells GTK that the event is handled, which keeps it from destroying the window.
        return TRUE;
      }),
      &close_requests);
  // Both handlers point at counters on this test's stack, so they must be gone before the test
  // returns, also when an ASSERT leaves early. Being declared after the counters, this object is
  // destroyed before them.
  struct Restore {
    webview::gtk::GtkBackend* backend;
    GtkWidget* window;
    gulong handler;
    std::function<void(int)> exit_request;
    ~Restore() {
      g_signal_handler_disconnect(window, handler);
      backend->on_exit_request = std::move(exit_request);
    }
  } restore{backend, w->window, handler, std::move(exit_request)};
  struct Case {
    const char* key;
    int* requests;
  };
  for (const Case& c : {Case{"ctrl+q", &exit_requests}, Case{"ctrl+w", &close_requests}}) {
    SCOPED_TRACE(c.key);
    focus("main");
    ASSERT_TRUE(xdotool(std::string("key ") + c.key));
    EXPECT_TRUE(display::pump_until([&] { return *c.requests > 0; }, std::chrono::seconds(5)));
    // The wait above ends at the first request; these 300 ms give a second one time to arrive, so
    // that the count of 1 means something.
    display::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*c.requests, 1);
  }
  // gtest evaluates the message only when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(heard().empty()) << heard().front();
}

TEST_F(Menus, PopupOpensAtTheAskedPosition) {
  Json popup = value_of("main",
                        "__VAREK__.invoke('menu.new', {items: [{id: 'p1', text: '弹出项'}]})"
                        ".then(rid => __VAREK__.invoke('menu.popup', {rid, x: 100, y: 120})"
                        ".then(() => rid))");
  ASSERT_TRUE(popup.is_number_integer());
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(display::pump_until([&] {
    // GTK shows a popup menu in a toplevel of its own with the menu as its child, so it is
    // searched for among all toplevels. The item's text tells it from other menus.
    webview::gtk::GListLinks tops(gtk_window_list_toplevels());
    for (GList* it = tops.get(); it != nullptr; it = it->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
      if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child) &&
          item_labelled(child, "弹出项") != nullptr)
        shown = GTK_WIDGET(it->data);
    }
    return shown != nullptr;
  }));
  auto* w = window_state("main");
  int vx = 0, vy = 0, px = 0, py = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->view)), &vx, &vy);
  gdk_window_get_origin(gtk_widget_get_window(shown), &px, &py);
  // The page's x and y count from the web view's corner, not the window's, which lies higher by
  // the menu bar. Up to 8 pixels of difference are accepted.
  EXPECT_NEAR(px, vx + 100, 8);
  EXPECT_NEAR(py, vy + 120, 8);
  click(item_labelled(gtk_bin_get_child(GTK_BIN(shown)), "弹出项"));
  EXPECT_TRUE(hears("p1"));
}

TEST_F(Menus, BadArgumentsAndForeignHandlesAreRefused) {
  // `call` is pasted after an opening quote, so it holds the command's name, the closing quote and
  // the arguments, but no closing parenthesis. `error` is only the beginning of the expected
  // message.
  struct Case {
    std::string call;
    std::string error;
  };
  const std::string r = rid_.dump();
  const Case cases[] = {
      {"menu.text', {rid: 99999}", "resource 99999 not found"},
      {"menu.append', {rid: " + r + ", items: [{kind: 'bogus'}]}",
       "invalid args `items` for command `menu.append`: unknown item kind"},
      {"menu.append', {rid: " + r + ", items: [" + r + "]}", "invalid args `items`"},
      {"menu.append', {rid: " + r + ", items: [{text: 'x', accelerator: 'Ctrl+Nope'}]}",
       "无法识别的快捷键"},
      {"menu.insert', {rid: " + r + ", items: [], position: 99}", "invalid args `position`"},
      {"menu.remove_at', {rid: " + r + ", position: -1}", "invalid args `position`"},
      {"menu.set_checked', {rid: " + r + ", checked: true}", "invalid args `rid`"},
      {"menu.set_as_window_menu', {rid: " + r + ", window: 'nope'}", "window not found"},
      {"menu.popup', {rid: " + r + ", x: 'a'}", "invalid args `x`"},
  };
  for (const Case& c : cases) {
    // Success and refusal both become a string. The "ok:" prefix makes a call that wrongly
    // succeeds fail the comparison and show its result.
    Json got = value_of("main", "__VAREK__.invoke('" + c.call + ").then(v => 'ok:' + v, e => e)");
    ASSERT_TRUE(got.is_string()) << c.call;
    EXPECT_TRUE(got.get<std::string>().starts_with(c.error)) << c.call << " -> " << got;
  }
  // An image handle is not a menu.
  Json image = value_of("main",
                        "__VAREK__.invoke('image.new', {width: 1, height: 1, rgba: [1, 2, 3, 4]})"
                        ".then(rid => __VAREK__.invoke('menu.text', {rid})).catch(e => e)");
  EXPECT_NE(image.get<std::string>().find("is a image, not a menu"), std::string::npos) << image;
}

TEST_F(Menus, ItemsAreReadBackAndChangedAfterCreation) {
  const std::string r = rid_.dump();
  // The submenu begins with save, wrap. Inserting at 1 gives save, open, wrap; removing position 0
  // then leaves open first. The handle of "open" stays usable although its position has changed.
  Json got = value_of("main", R"((async () => {
    const file = await __VAREK__.invoke('menu.get', {rid: )" +
                                  r + R"(, id: 'file'});
    await __VAREK__.invoke('menu.insert', {rid: file.rid, position: 1,
                                           items: [{id: 'open', text: '打开', enabled: false}]});
    const open = await __VAREK__.invoke('menu.get', {rid: )" +
                                  r + R"(, id: 'open'});
    await __VAREK__.invoke('menu.set_text', {rid: open.rid, text: '打开…'});
    const before = (await __VAREK__.invoke('menu.items', {rid: file.rid})).map(i => i.id);
    await __VAREK__.invoke('menu.remove_at', {rid: file.rid, position: 0});
    const after = (await __VAREK__.invoke('menu.items', {rid: file.rid})).map(i => i.id);
    return {before, after, text: await __VAREK__.invoke('menu.text', {rid: open.rid}),
            enabled: await __VAREK__.invoke('menu.is_enabled', {rid: open.rid})};
  })())");
  EXPECT_EQ(got["before"][0], "save");
  EXPECT_EQ(got["before"][1], "open");
  EXPECT_EQ(got["after"][0], "open");
  EXPECT_EQ(got["text"], "打开…");
  EXPECT_EQ(got["enabled"], false);
  display::pump_for(std::chrono::milliseconds(50));
  GtkWidget* submenu =
      gtk_menu_item_get_submenu(GTK_MENU_ITEM(item_labelled(menu_bar("main"), "文件")));
  // The prefix includes the "…", so an item still showing the old text 打开 would not be found.
  GtkWidget* open = item_labelled(submenu, "打开…");
  ASSERT_NE(open, nullptr) << "the bar is drawn again after a change";
  EXPECT_FALSE(gtk_widget_get_sensitive(open));
}

// A check mark clicked in one window's bar shows in every other bar that holds the same menu.
TEST_F(Menus, ACheckClickShowsInEveryBarOfTheMenu) {
  auto* backend = webview::gtk::backend_of(display::app());
  // A copy of the first window's configuration is enough, but the label must be its own, since
  // windows are found by label.
  webview::WindowConfig spare = display::app().config().windows.front();
  spare.label = "spare";
  spare.title = "spare";
  backend->create_window(spare);
  struct Close {
    webview::gtk::GtkBackend* backend;
    ~Close() {
      // Goes by label rather than by a kept pointer, so it does nothing if the window is already
      // gone. Running on every way out keeps the spare window from covering "main" in later tests.
      if (auto* w = backend->find("spare")) gtk_widget_destroy(w->window);
    }
  } close{backend};
  EXPECT_EQ(value_of("main", "__VAREK__.invoke('menu.set_as_window_menu', {rid: " + rid_.dump() +
                                 ", window: 'spare'})"),
            nullptr);
  // Walks from bar to item on each call and gives null where a step is missing, so it can be
  // polled while bars are being replaced.
  auto spare_wrap = [] {
    GtkWidget* bar = menu_bar("spare");
    GtkWidget* file = bar != nullptr ? item_labelled(bar, "文件") : nullptr;
    GtkWidget* menu = file != nullptr ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(file)) : nullptr;
    return menu != nullptr ? item_labelled(menu, "换行") : nullptr;
  };
  ASSERT_NE(spare_wrap(), nullptr);
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(spare_wrap())));

  // Every bar was drawn again: the clicks wait for the new one in "main".
  gdk_window_raise(gtk_widget_get_window(window_state("main")->window));
  ASSERT_TRUE(display::pump_until([] {
    GtkWidget* bar = menu_bar("main");
    return bar != nullptr && gtk_widget_get_allocated_height(bar) > 1 && gtk_widget_get_mapped(bar);
  }));
  display::pump_for(std::chrono::milliseconds(200));
  GtkWidget* file = item_labelled(menu_bar("main"), "文件");
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(file));
  click(file);
  ASSERT_TRUE(display::pump_until([&] { return gtk_widget_get_mapped(submenu); }));
  display::pump_for(std::chrono::milliseconds(100));
  click(item_labelled(submenu, "换行"));
  EXPECT_TRUE(hears("wrap"));
  // Nothing was clicked in the spare window: its tick can come only from the menu both bars share.
  EXPECT_TRUE(display::pump_until([&] {
    GtkWidget* item = spare_wrap();
    return item != nullptr && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  }));
}

// A window that goes lets go of its menu bar: once the page has closed its handle, closing the
// window frees the menu.
TEST_F(Menus, ClosingTheWindowFreesItsMenu) {
  auto* backend = webview::gtk::backend_of(display::app());
  webview::WindowConfig spare = display::app().config().windows.front();
  spare.label = "spare";
  spare.title = "spare";
  backend->create_window(spare);
  struct Close {
    webview::gtk::GtkBackend* backend;
    // A fallback for an early return. When the test gets to its end, it has destroyed the window
    // itself and find gives null.
    ~Close() {
      if (auto* w = backend->find("spare")) gtk_widget_destroy(w->window);
    }
  } close{backend};
  ASSERT_NE(window_state("spare"), nullptr);

  // The page in "main" makes the menu and holds the handle, while the bar is in "spare", so the
  // two holders can be let go one at a time.
  Json rid = value_of("main",
                      "__VAREK__.invoke('menu.new', {items: [{kind: 'submenu', text: '备用', "
                      "items: [{id: 'spare-item', text: '项'}]}]})"
                      ".then(rid => __VAREK__.invoke('menu.set_as_window_menu', "
                      "{rid, window: 'spare'}).then(() => rid))");
  ASSERT_TRUE(rid.is_number_integer()) << rid;
  // A weak pointer watches the menu without keeping it alive; a shared one would make the last
  // expiry check fail.
  std::weak_ptr<void> menu = webview::resources(display::app()).find(rid.get<int>()).second;
  ASSERT_FALSE(menu.expired());
  ASSERT_NE(menu_bar("spare"), nullptr);
  // Gives up the page's hold, which leaves the spare window's bar as the one that keeps the menu.
  EXPECT_EQ(value_of("main", "__VAREK__.invoke('resources.close', {rid: " + rid.dump() + "})"),
            nullptr);
  EXPECT_FALSE(menu.expired()) << "the window's menu bar holds the menu";

  gtk_widget_destroy(window_state("spare")->window);
  display::pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(window_state("spare"), nullptr);
  EXPECT_TRUE(menu.expired()) << "the closed window still holds its menu";
  EXPECT_NE(menu_bar("main"), nullptr) << "another window's menu bar stays";
}

}  // namespace

// An item has one place, a tree stays within its depth and item count also when items are
// passed by handle, and a change redraws only the bars that show the changed menu.
TEST_F(Menus, ItemsHaveOnePlaceAndTreesStayWithinTheirBounds) {
  // A bar drawn again is another widget: the one drawn now carries a mark.
  ASSERT_NE(menu_bar("main"), nullptr);
  // The mark is stored on the widget itself, so it goes when the bar is replaced, and marked()
  // tells whether the same bar is still in place.
  g_object_set_data(G_OBJECT(menu_bar("main")), "varek-test-mark", GINT_TO_POINTER(1));
  auto marked = [] {
    GtkWidget* bar = menu_bar("main");
    return bar != nullptr && g_object_get_data(G_OBJECT(bar), "varek-test-mark") != nullptr;
  };
  // An item in d15 is on level 16, the deepest allowed, and one in d16 would be on level 17. The
  // handle t brings a level of its own: in d15 its child would reach 17, in d14 it ends at 16. The
  // refused calls come before handleFits and must leave t unplaced, or that call would be refused
  // as well.
  Json got = value_of("main", R"((async () => {
    const V = __VAREK__;
    const out = {};
    const tryIt = p => p.then(() => 'ok', e => e);
    // Sixteen submenus deep, d1 to d16.
    let desc = {kind: 'submenu', id: 'd16', text: 'd16', items: []};
    for (let i = 15; i >= 1; --i) desc = {kind: 'submenu', id: 'd' + i, text: 'd' + i, items: [desc]};
    const deep = await V.invoke('menu.new', {items: [desc]});
    const at = async id => (await V.invoke('menu.get', {rid: deep, id})).rid;
    out.below16 = await tryIt(V.invoke('menu.append', {rid: await at('d16'), items: [{text: 'x'}]}));
    out.at16 = await tryIt(V.invoke('menu.append', {rid: await at('d15'), items: [{text: 'x'}]}));
    // A submenu two levels high, taken out of its menu: by handle it counts its own levels.
    const spare = await V.invoke('menu.new', {items: [{kind: 'submenu', id: 't', text: 't',
                                                       items: [{id: 'in', text: 'in'}]}]});
    const t = (await V.invoke('menu.get', {rid: spare, id: 't'})).rid;
    out.placedTwice = await tryIt(V.invoke('menu.append', {rid: deep, items: [t]}));
    await V.invoke('menu.remove', {rid: spare, item: t});
    out.twiceInOneCall = await tryIt(V.invoke('menu.append', {rid: deep, items: [t, t]}));
    out.handleTooDeep = await tryIt(V.invoke('menu.append', {rid: await at('d15'), items: [t]}));
    out.handleFits = await tryIt(V.invoke('menu.append', {rid: await at('d14'), items: [t]}));
    out.cycle = await tryIt(V.invoke('menu.append', {rid: await at('d16'), items: [await at('d1')]}));
    // Ten thousand items in one tree.
    const many = n => Array.from({length: n}, (_, i) => ({id: 'i' + i, text: 'i' + i}));
    const big = await V.invoke('menu.new', {items: many(10000)});
    out.overNew = await tryIt(V.invoke('menu.new', {items: many(10001)}));
    out.overAppend = await tryIt(V.invoke('menu.append', {rid: big, items: [{text: 'one more'}]}));
    const item = (await V.invoke('menu.get', {rid: big, id: 'i5'})).rid;
    const start = performance.now();
    for (let i = 0; i < 50; ++i) await V.invoke('menu.set_text', {rid: item, text: 'n' + i});
    out.msPerChangeShownNowhere = (performance.now() - start) / 50;
    return out;
  })())");
  const std::string too_deep = "invalid args `items` for command `menu.append`: nested deeper";
  struct Case {
    const char* key;
    std::string starts;
  };
  // The cycle is refused because d1 already has its place in the top menu. For the count, exactly
  // 10000 items are accepted, while 10001 at once or one more appended are not.
  const Case cases[] = {
      {"below16", too_deep},
      {"at16", "ok"},
      {"placedTwice",
       "invalid args `items` for command `menu.append`: the item is already in a menu"},
      {"twiceInOneCall",
       "invalid args `items` for command `menu.append`: the item is already in a menu"},
      {"handleTooDeep", too_deep},
      {"handleFits", "ok"},
      {"cycle", "invalid args `items` for command `menu.append`: the item is already in a menu"},
      {"overNew", "invalid args `items` for command `menu.new`: a menu holds at most 10000 items"},
      {"overAppend",
       "invalid args `items` for command `menu.append`: a menu holds at most 10000 items"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(got[c.key].is_string()) << c.key << ": " << got;
    EXPECT_TRUE(got[c.key].get<std::string>().starts_with(c.starts)) << c.key << ": " << got[c.key];
  }
  // The time is printed for the reader and not checked, so a slow machine does not fail the test.
  std::printf("a change to a 10,000-item menu shown nowhere: %.2f ms\n",
              got["msPerChangeShownNowhere"].get<double>());
  // The menus changed so far were not set on any window, so the marked bar must still be there.
  EXPECT_TRUE(marked()) << "changes to menus shown nowhere leave the bar as it was";

  // This item belongs to the menu shown in "main", so the change must replace the bar, and the
  // mark goes with the old widget.
  EXPECT_EQ(value_of("main", "__VAREK__.invoke('menu.get', {rid: " + rid_.dump() +
                                 ", id: 'save'}).then(i => __VAREK__.invoke('menu.set_text', "
                                 "{rid: i.rid, text: '另存'}))"),
            nullptr);
  EXPECT_FALSE(marked()) << "a change to the bar's own menu draws it again";
}
