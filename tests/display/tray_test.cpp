// Tray icons on the session bus: without a StatusNotifierWatcher the shell refuses at once; under
// a small watcher that this test runs, an icon registers, a host reads its title, tooltip and
// pixels and clicks it and its menu, and the page hears both.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "tests/display/harness.h"

namespace {

using webview::Json;

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

Json value_of(const std::string& expression) {
  auto p = display::probe("main", expression);
  EXPECT_TRUE(p && p->contains("value")) << expression << ": " << (p ? p->dump() : "no answer");
  return p && p->contains("value") ? (*p)["value"] : Json();
}

GDBusConnection* own_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

// The host side of the protocol, as far as a test needs it: it takes registrations and records
// which services registered.
class TestWatcher {
 public:
  TestWatcher() : bus_(own_connection()) {
    static const char* xml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)XML";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            auto* w = static_cast<TestWatcher*>(self);
            std::lock_guard lock(w->mutex_);
            w->items_.push_back(service[0] == '/' ? sender : service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
          if (std::string_view(name) == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<TestWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;
  ~TestWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }

  bool owned() const { return owned_; }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // A call to an item, made on another thread while the UI thread keeps serving.
  GVariant* call(const std::string& service, const char* path, const char* interface,
                 const char* method, GVariant* args) {
    auto done = std::async(std::launch::async, [&] {
      return g_dbus_connection_call_sync(bus_, service.c_str(), path, interface, method, args,
                                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    });
    display::pump_until(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return done.get();
  }
  GVariant* property(const std::string& service, const char* name) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    g_variant_unref(reply);
    return v;
  }
  bool has_owner(const std::string& name) {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned;
  }

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  std::atomic<bool> owned_{false};
  std::mutex mutex_;
  std::vector<std::string> items_;
};

std::vector<Json> heard(const char* key) {
  std::vector<Json> out;
  for (const Json& p : display::probes())
    if (p.contains(key)) out.push_back(p[key]);
  return out;
}

// The dbusmenu id of the item labelled `label` in a GetLayout answer.
int menu_id(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = menu_id(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display::load("main", "varek://localhost/index.html")); }
};

TEST_F(Tray, WithoutAWatcherCreationIsRefusedAtOnce) {
  Json got = value_of("__VAREK__.invoke('tray.new', {title: 'x'}).then(v => 'ok:' + v, e => e)");
  EXPECT_EQ(got, "没有可用的系统托盘服务");
}

TEST_F(Tray, RegistersAndHearsTheHostsClicks) {
  TestWatcher watcher;
  ASSERT_TRUE(display::pump_until([&] { return watcher.owned(); }));
  Json rid = value_of(R"((async () => {
    const icon = await __VAREK__.invoke('image.new', {width: 2, height: 1,
                                                      rgba: [255, 0, 0, 255, 0, 0, 255, 128]});
    const menu = await __VAREK__.invoke('menu.new', {items: [
      {id: 'show', text: '显示窗口'}, {id: 'mute', kind: 'check', text: '静音', checked: false}]});
    if (!window.__trayHeard) {
      window.__trayHeard = true;
      await __VAREK__.listen('tray', e =>
        __VAREK__.invoke('event.emit', {event: 'probe', payload: {tray: e.payload}}));
      await __VAREK__.listen('menu', e =>
        __VAREK__.invoke('event.emit', {event: 'probe', payload: {menu: e.payload}}));
    }
    return __VAREK__.invoke('tray.new', {id: 'case-tray', title: 'Varek', tooltip: '案件工作台',
                                         icon, menu, menuOnLeftClick: false});
  })())");
  ASSERT_TRUE(rid.is_number_integer()) << rid;
  ASSERT_TRUE(display::pump_until([&] { return !watcher.items().empty(); }));
  const std::string service = watcher.items().front();
  display::clear_probes();

  GVariant* title = watcher.property(service, "Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Varek");
  g_variant_unref(title);
  GVariant* tooltip = watcher.property(service, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* tip = nullptr;
  g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip, nullptr);
  EXPECT_STREQ(tip, "案件工作台");
  g_variant_unref(tooltip);
  GVariant* pixmap = watcher.property(service, "IconPixmap");
  ASSERT_NE(pixmap, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmap), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmap, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(std::vector<int>(argb, argb + 8), (std::vector<int>{255, 255, 0, 0, 128, 0, 0, 255}))
      << "ARGB in network byte order";
  g_variant_unref(bytes);
  g_variant_unref(pixmap);

  GVariant* reply = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                 "Activate", g_variant_new("(ii)", 10, 20));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  ASSERT_TRUE(display::pump_until([] { return !heard("tray").empty(); }));
  EXPECT_EQ(heard("tray").front(), (Json{{"id", "case-tray"},
                                         {"type", "Click"},
                                         {"button", "Left"},
                                         {"position", {{"x", 10}, {"y", 20}}}}));

  GVariant* layout = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  const int show = menu_id(root, "显示窗口");
  const int mute = menu_id(root, "静音");
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_GT(show, 0);
  for (int id : {show, mute}) {
    reply = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }
  ASSERT_TRUE(display::pump_until([] { return heard("menu").size() >= 2; }));
  EXPECT_EQ(heard("menu"), (std::vector<Json>{"show", "mute"}));

  // Closed and foreign handles are refused; removing the icon takes it off the bus.
  Json image = value_of("__VAREK__.invoke('image.new', {width: 1, height: 1, rgba: [0, 0, 0, 0]})");
  Json foreign = value_of("__VAREK__.invoke('tray.set_title', {rid: " + image.dump() +
                          ", title: 'x'}).catch(e => e)");
  EXPECT_EQ(foreign, "resource " + image.dump() + " is a image, not a tray");
  EXPECT_EQ(value_of("__VAREK__.invoke('tray.get_by_id', {id: 'case-tray'})"), rid);
  EXPECT_EQ(value_of("__VAREK__.invoke('tray.remove_by_id', {id: 'case-tray'})"), true);
  Json closed = value_of("__VAREK__.invoke('tray.set_tooltip', {rid: " + rid.dump() +
                         ", tooltip: 'x'}).catch(e => e)");
  EXPECT_EQ(closed, "resource " + rid.dump() + " not found");
  EXPECT_TRUE(display::pump_until([&] { return !watcher.has_owner(service); }))
      << "the icon's bus name is released";
}

}  // namespace
