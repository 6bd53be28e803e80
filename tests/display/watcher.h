// A StatusNotifierWatcher for display tests: the host side of the tray protocol, on a
// connection of its own to the session bus.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "os/handle.h"
#include "tests/display/harness.h"
#include "webview/base/gobject_gtk.h"

namespace display {

// Plays the desktop panel's part on the session bus, so that a test can see a tray icon register
// and then question it. The constructor exports the watcher object and claims the watcher name;
// GIO callbacks then fill the state that `owned()`, `items()` and `layout_updates()` report. Those
// callbacks run only while the main context that was the thread's default at construction is
// iterated, so a test pumps before it expects a change. `call()` asks in the other direction, and
// `property()` and `has_owner()` are built on it.
inline constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";

using Variant = webview::gtk::GRef<GVariant>;

// `g_bus_get_sync` would hand back the connection shared by the whole process; dialling the
// address gives this side a unique name of its own. The message-bus flag makes GIO say Hello,
// without which the bus routes nothing. Errors are dropped.
inline webview::gtk::GRef<GDBusConnection> own_connection() {
  webview::gtk::GFree<> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  return webview::gtk::GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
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
    info_.reset(g_dbus_node_info_new_for_xml(xml, nullptr));
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            auto* w = static_cast<TestWatcher*>(self);
            std::lock_guard lock(w->mutex_);
            // An item may register with an object path instead of a bus name. The caller's unique
            // name is kept then: "/Item" sent by ":1.42" is recorded as ":1.42", which `call()`
            // can address.
            w->items_.push_back(service[0] == '/' ? sender : service);
          }
          // Host registrations are answered too, though not recorded; without a reply the caller
          // would wait until its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer) -> GVariant* {
          if (std::string_view(name) == "ProtocolVersion") return g_variant_new_int32(0);
          if (std::string_view(name) == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
          // The remaining property, the list of items, reads as an empty array even after
          // registrations; tests use `items()`.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    registration_ =
        g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher",
                                          info_->interfaces[0], &vtable, this, nullptr, nullptr);
    // Hosts hear of a changed menu through this signal and only then read the layout again.
    layout_updates_subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) { ++static_cast<TestWatcher*>(self)->layout_updates_; },
        this, nullptr);
    // Claimed after the object is exported, so whoever sees the name appear finds the object
    // already there.
    owner_ = g_bus_own_name_on_connection(
        bus_.get(), kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<TestWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
  }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;
  ~TestWatcher() {
    // The callbacks hold `this`, and releasing the name needs an open connection, so closing comes
    // last.
    g_dbus_connection_signal_unsubscribe(bus_.get(), layout_updates_subscription_);
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_.get(), registration_);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }

  bool owned() const { return owned_; }
  int layout_updates() const { return layout_updates_; }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

  // A call to an item, made on another thread while the UI thread keeps serving.
  Variant call(const std::string& service, const char* path, const char* interface,
               const char* method, GVariant* args) {
    // `std::launch::async` matters: a deferred task would never report ready below, and would then
    // run on the UI thread.
    auto done = std::async(std::launch::async, [&] {
      return g_dbus_connection_call_sync(bus_.get(), service.c_str(), path, interface, method, args,
                                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    });
    display::pump_until(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // Waits for the worker even if pumping gave up, since the lambda borrows this frame; the 5000
    // ms timeout bounds the call. A failed call gives a null Variant.
    return Variant::adopt(done.get());
  }
  Variant property(const std::string& service, const char* name) {
    Variant reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return {};
    GVariant* v = nullptr;
    g_variant_get(reply.get(), "(v)", &v);
    // `Get` replies with a boxed value, so `(<'Active'>,)` comes back as `'Active'`. Unpacking
    // yields a new reference, which is adopted.
    return Variant::adopt(v);
  }
  bool has_owner(const std::string& name) {
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()));
    // Stays FALSE if the call fails, so an unanswered question reads as no owner.
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
  }

 private:
  webview::gtk::GRef<GDBusConnection> bus_;
  os::Handle<GDBusNodeInfo, g_dbus_node_info_unref> info_;
  guint registration_ = 0;
  guint owner_ = 0;
  guint layout_updates_subscription_ = 0;
  std::atomic<bool> owned_{false};
  std::atomic<int> layout_updates_{0};
  std::mutex mutex_;
  std::vector<std::string> items_;
};

}  // namespace display
