// Tray icons spoken directly over D-Bus: one StatusNotifierItem per icon, with its menu exported
// as a com.canonical.dbusmenu tree, registered with the session's StatusNotifierWatcher. Icons
// travel as pixels in IconPixmap, so no icon file is ever written. What an icon shows and does is
// the tray model's (webview/objects/tray_model.h); this file only speaks the protocol.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "webview/base/gobject_gtk.h"
#include "webview/objects/image.h"
#include "webview/objects/menu_gtk.h"
#include "webview/objects/platform_commands.h"
#include "webview/objects/tray_model.h"

namespace webview {

namespace {

using gtk::GFree;
using gtk::GRef;
using menu::ItemKind;
using menu::MenuNode;

// Puts each tray icon on the session bus as a connection of its own and turns a host's calls into
// calls on the tray model. GtkTray::show opens that connection, exports two objects and then
// claims a bus name; once the name is held, the watcher is told of it. Host calls come in through
// on_method, which finds the live icon and picks a handler from a table, while property reads go
// through on_get_property. Changes travel the other way: the model calls BusTray::changed, which
// emits a signal, and the host reads the new state back. Menu item ids mean something only
// relative to the last layout sent, which BusTray remembers in menu_ids.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// Serves both as the watcher's bus name and as its interface name in the registration call.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";

// GDBus checks incoming calls against these signatures before on_method runs, so the g_variant_get
// formats in the handlers rely on them: change an argument here and its handler's format must
// change too. Each method needs an entry in methods() and each property one in item_properties();
// "Status" occurs in both interfaces and is told apart in on_get_property.
constexpr char kItemXml[] = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)XML";

// Parsed on first use and kept for the life of the process: the interface descriptions that show()
// looks up belong to this node and are used by every registered object.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return info;
}

// One icon on the bus: its own connection and name, its two objects, and the menu item ids of
// the last layout the host was given.
class BusTray final : public tray::Peer {
 public:
  // Keeps a plain reference, so the icon must outlive this object.
  explicit BusTray(tray::Icon& model) : icon(model) {}
  // The "closed" handler holds this object's address and the destructor releases its
  // registrations, so a copy would release them twice.
  BusTray(const BusTray&) = delete;
  BusTray& operator=(const BusTray&) = delete;
  // Also cleans up after a show() that failed halfway: an id of 0 means that step was never
  // reached or did not succeed, and is skipped. Unregistering an object also leads GDBus to call
  // free_weak on that object's data.
  ~BusTray() override {
    if (!bus) return;
    // Has to come before the close below: the handler carries a raw pointer to this object, and
    // our own close must not reach the model as a lost tray.
    g_signal_handlers_disconnect_by_data(bus.get(), this);
    if (item_registration != 0) g_dbus_connection_unregister_object(bus.get(), item_registration);
    if (menu_registration != 0) g_dbus_connection_unregister_object(bus.get(), menu_registration);
    if (owner != 0) g_bus_unown_name(owner);
    // Asynchronous with no callback, so destroying an icon does not wait for the bus.
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  }

  // Apart from the status and the menu revision, the signals carry no data: a host that hears
  // "NewIcon" reads IconPixmap again and gets the model's value of that moment. The model must
  // therefore be updated before this is called.
  void changed(tray::Change what) override {
    switch (what) {
      case tray::Change::Icon:
        return item_changed("NewIcon");
      case tray::Change::Title:
        return item_changed("NewTitle");
      case tray::Change::Tooltip:
        return item_changed("NewToolTip");
      case tray::Change::Status:
        return item_changed("NewStatus", g_variant_new("(s)", icon.visible ? "Active" : "Passive"));
      case tray::Change::Menu:
        if (!bus) return;
        // Raised before the signal, so that the number announced is the one get_layout will answer
        // with: after the first menu change the signal says 2, and so does the next layout.
        ++revision;
        // The 0 is the root's id, which marks the whole tree as changed, not one submenu.
        g_dbus_connection_emit_signal(bus.get(), nullptr, kMenuPath, "com.canonical.dbusmenu",
                                      "LayoutUpdated", g_variant_new("(ui)", revision, 0), nullptr);
        return;
    }
  }

  tray::Icon& icon;  // the owner of this side
  GRef<GDBusConnection> bus;
  std::string bus_name;
  guint owner = 0;
  // Registration ids from GDBus; 0 stands for not registered.
  guint item_registration = 0;
  guint menu_registration = 0;
  // Goes out with every layout and every LayoutUpdated, letting a host tell whether the layout it
  // holds is current.
  std::uint32_t revision = 1;
  // Weak, so an item removed from the menu is not kept alive by a host's old layout; its id then
  // finds nothing. Filled by layout_variant and emptied at the start of each new layout.
  std::map<std::int32_t, std::weak_ptr<MenuNode>> menu_ids;  // as of the last layout

 private:
  // A null destination makes the signal a broadcast, heard by whichever host has subscribed.
  // Without a connection nothing is sent.
  void item_changed(const char* name, GVariant* args = nullptr) {
    if (!bus) return;
    g_dbus_connection_emit_signal(bus.get(), nullptr, kItemPath, "org.kde.StatusNotifierItem", name,
                                  args, nullptr);
  }
};

// ARGB32 in network byte order, as the protocol carries pixels.
GVariant* pixmaps(const std::shared_ptr<Image>& icon) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    Bytes argb(icon->rgba.size());
    // Moves alpha from last to first in each pixel: the bytes 10 20 30 FF (red, green, blue,
    // alpha) become FF 10 20 30. Being written byte by byte, the order does not depend on the
    // machine's endianness. The bound i + 3 keeps the reads within the buffer.
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // g_variant_new_fixed_array copies the bytes, so argb may go at the end of this block.
    g_variant_builder_add(
        &b, "(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&b);
}

// GLib requires a non-null, UTF-8 string here.
GVariant* text(const char* value) {
  return g_variant_new_string(value);
}

// The item's properties, as the host reads them; each call makes a new floating value.
using Property = GVariant* (*)(const tray::Icon&);
// One table for both interfaces, keyed by property name alone. Values are computed from the icon
// at each read and nothing is cached, so a changed() signal is enough to bring a host up to date.
const std::map<std::string_view, Property>& item_properties() {
  static const std::map<std::string_view, Property> table = {
      {"Category", [](const tray::Icon&) { return text("ApplicationStatus"); }},
      {"Id", [](const tray::Icon& t) { return text(t.id.c_str()); }},
      {"Title", [](const tray::Icon& t) { return text(t.title.c_str()); }},
      {"Status", [](const tray::Icon& t) { return text(t.visible ? "Active" : "Passive"); }},
      {"WindowId", [](const tray::Icon&) { return g_variant_new_int32(0); }},
      {"IconName", [](const tray::Icon& t) { return text(t.icon_name.c_str()); }},
      {"IconPixmap", [](const tray::Icon& t) { return pixmaps(t.icon); }},
      {"OverlayIconPixmap", [](const tray::Icon&) { return pixmaps(nullptr); }},
      {"AttentionIconPixmap", [](const tray::Icon&) { return pixmaps(nullptr); }},
      {"OverlayIconName", [](const tray::Icon&) { return text(""); }},
      {"AttentionIconName", [](const tray::Icon&) { return text(""); }},
      {"AttentionMovieName", [](const tray::Icon&) { return text(""); }},
      {"ToolTip",
       [](const tray::Icon& t) {
         // The tooltip's parts are icon name, icon pixels, title and description; the text goes in
         // as the title, the others stay empty.
         return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), t.tooltip.c_str(), "");
       }},
      {"ItemIsMenu", [](const tray::Icon&) { return g_variant_new_boolean(FALSE); }},
      {"Menu",
       [](const tray::Icon& t) { return g_variant_new_object_path(t.menu ? kMenuPath : "/"); }},
      {"Version", [](const tray::Icon&) { return g_variant_new_uint32(3); }},
      {"TextDirection", [](const tray::Icon&) { return text("ltr"); }},
      {"IconThemePath", [](const tray::Icon&) { return g_variant_new_strv(nullptr, 0); }},
  };
  return table;
}

// Null for a name not in the table, which on_get_property turns into a D-Bus error.
GVariant* item_property(const tray::Icon& t, const char* name) {
  auto it = item_properties().find(name);
  return it != item_properties().end() ? it->second(t) : nullptr;
}

// The dbusmenu properties of one item.
GVariant* menu_properties(const MenuNode& n) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // A separator comes in two forms, as a kind of its own and as the predefined item "separator".
  // Both must leave here with the type alone, before a label is added.
  if (n.kind == ItemKind::Separator || n.predefined == "separator") {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(n.text.c_str()));
  g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(n.enabled));
  if (n.kind == ItemKind::Check) {
    g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(n.checked ? 1 : 0));
  }
  // Tells the host that the item opens a submenu.
  if (menu::is_container(n))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

// The layout the model walked, as the protocol carries it; the ids are kept for the host's
// later calls.
GVariant* layout_variant(BusTray& t, const tray::LayoutItem& item) {
  t.menu_ids[item.id] = item.node;
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (const tray::LayoutItem& child : item.items)
    g_variant_builder_add(&children, "v", layout_variant(t, child));
  // Id 0 is the root, which is never drawn as an item and so gets an empty property set.
  GVariant* props = item.id == 0 ? g_variant_new("a{sv}", nullptr) : menu_properties(*item.node);
  return g_variant_new("(i@a{sv}av)", item.id, props, &children);
}

// One method call from the host on a live icon.
struct MethodCall {
  const AppHandle& app;
  tray::Icon& icon;
  BusTray& bus;
  GVariant* params;  // the message's, borrowed for the call
  GDBusMethodInvocation* invocation;
};

// Every call must be answered exactly once, through this or refuse(), because both use up the
// invocation. A null value is the empty reply, right only for methods without out arguments; a
// floating value is taken over.
void answer(const MethodCall& c, GVariant* value = nullptr) {
  g_dbus_method_invocation_return_value(c.invocation, value);
}

void refuse(const MethodCall& c, const char* error, const char* text) {
  g_dbus_method_invocation_return_dbus_error(c.invocation, error, text);
}

// Null both for an id the last layout did not contain and for an item destroyed since. The
// returned pointer keeps the item alive while the caller works on it.
std::shared_ptr<MenuNode> menu_item(const BusTray& t, std::int32_t id) {
  auto it = t.menu_ids.find(id);
  return it != t.menu_ids.end() ? it->second.lock() : nullptr;
}

// The host's event on item `id`; false when the last layout has no such item.
bool item_event(const MethodCall& c, std::int32_t id, const char* event) {
  auto n = menu_item(c.bus, id);
  if (!n) return false;
  // The event name is passed on as the host sent it; the model decides what it means. Holding n
  // keeps the item alive even if handling the event takes it out of the menu.
  tray::menu_event(c.app, *gtk::menu_backend(), n, event);
  return true;
}

// Shared by the three click methods, which differ only in the button. The coordinates are the
// host's, on the screen. The reply goes out after the model has handled the click.
void click(const MethodCall& c, tray::Button button) {
  gint x = 0, y = 0;
  g_variant_get(c.params, "(ii)", &x, &y);
  tray::clicked(c.app, *gtk::menu_backend(), c.icon, button, x, y);
  answer(c);
}

// Starts a new set of ids: from here on, the host's events and property reads are resolved against
// this layout.
void get_layout(const MethodCall& c) {
  gint parent = 0, depth = -1;
  g_variant_get(c.params, "(ii^a&s)", &parent, &depth, nullptr);
  // Checked before the ids are cleared, so a refused call leaves the last layout's ids as they
  // were.
  if (!c.icon.menu) return refuse(c, "org.freedesktop.DBus.Error.Failed", "no menu");
  // Without this, ids of items no longer in the menu would still resolve for as long as those
  // items lived elsewhere.
  c.bus.menu_ids.clear();
  // Only the whole tree is answered; hosts ask for the root.
  GVariant* layout = layout_variant(c.bus, tray::layout(c.icon.menu));
  answer(c, g_variant_new("(u@(ia{sv}av))", c.bus.revision, layout));
}

using IterHandle = os::Handle<GVariantIter, g_variant_iter_free>;

// Ids that no longer resolve are left out and do not fail the whole call. The host's list of
// wanted property names is not used; each item found is answered with its full set.
void get_group_properties(const MethodCall& c) {
  GVariantIter* ids_out = nullptr;
  g_variant_get(c.params, "(ai^a&s)", &ids_out, nullptr);
  // g_variant_get hands over the iterator, which has to be freed on the way out.
  IterHandle ids(ids_out);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
  gint32 id = 0;
  while (g_variant_iter_next(ids.get(), "i", &id))
    if (auto n = menu_item(c.bus, id))
      g_variant_builder_add(&b, "(i@a{sv})", id, menu_properties(*n));
  answer(c, g_variant_new("(a(ia{sv}))", &b));
}

// Builds the item's whole property set and picks one value from it, so the answer agrees with what
// a layout would say. Asking a plain item for "toggle-state" is refused, since only check items
// carry it.
void get_property(const MethodCall& c) {
  gint32 id = 0;
  const gchar* name = nullptr;
  g_variant_get(c.params, "(i&s)", &id, &name);
  auto n = menu_item(c.bus, id);
  auto props = n ? GRef<GVariant>::adopt(menu_properties(*n)) : GRef<GVariant>();
  auto v = props ? GRef<GVariant>::adopt(g_variant_lookup_value(props.get(), name, nullptr))
                 : GRef<GVariant>();
  // One refusal covers three cases: an unknown id, an item that is gone, and a property the item
  // does not have.
  if (!v) return refuse(c, "org.freedesktop.DBus.Error.InvalidArgs", "no such item or property");
  answer(c, g_variant_new("(v)", v.get()));
}

void event(const MethodCall& c) {
  gint32 id = 0;
  const gchar* name = nullptr;
  // The name is borrowed from the message and valid only while the call's parameters are. The
  // event's data and timestamp are skipped.
  g_variant_get(c.params, "(i&svu)", &id, &name, nullptr, nullptr);
  if (!item_event(c, id, name))
    return refuse(c, "org.freedesktop.DBus.Error.InvalidArgs", "no such item");
  answer(c);
}

// Unknown items do not stop the rest: for events on ids 3 and 99, where only 3 is in the last
// layout, 3 gets its event and the reply lists 99.
void event_group(const MethodCall& c) {
  GVariantIter* events_out = nullptr;
  g_variant_get(c.params, "(a(isvu))", &events_out);
  IterHandle events(events_out);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  gint32 id = 0;
  const gchar* name = nullptr;
  GVariant* data = nullptr;
  guint32 stamp = 0;
  while (g_variant_iter_next(events.get(), "(i&svu)", &id, &name, &data, &stamp)) {
    // Each step of the iterator returns a new reference to the event's data; it is owned here only
    // to be released, since the data is not used.
    auto owned = GRef<GVariant>::adopt(data);
    if (!item_event(c, id, name)) g_variant_builder_add(&errors, "i", id);
  }
  answer(c, g_variant_new("(ai)", &errors));
}

using Method = void (*)(const MethodCall&);

// Both interfaces' methods: their names are distinct.
const std::map<std::string_view, Method>& methods() {
  static const std::map<std::string_view, Method> table = {
      {"Activate", [](const MethodCall& c) { click(c, tray::Button::Left); }},
      {"ContextMenu", [](const MethodCall& c) { click(c, tray::Button::Right); }},
      {"SecondaryActivate", [](const MethodCall& c) { click(c, tray::Button::Middle); }},
      {"Scroll", [](const MethodCall& c) { answer(c); }},
      {"GetLayout", get_layout},
      {"GetGroupProperties", get_group_properties},
      {"GetProperty", get_property},
      {"Event", event},
      {"EventGroup", event_group},
      {"AboutToShow", [](const MethodCall& c) { answer(c, g_variant_new("(b)", FALSE)); }},
      {"AboutToShowGroup",
       [](const MethodCall& c) { answer(c, g_variant_new("(aiai)", nullptr, nullptr)); }},
  };
  return table;
}

// The common entry for both objects. The data is a weak pointer, so a call delivered after the
// icon went is answered with an error and touches nothing. The locked icon and core stay alive
// until the handler returns, even if the handler makes the model drop the icon.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto icon = static_cast<std::weak_ptr<tray::Icon>*>(data)->lock();
  auto core = icon ? icon->core.lock() : nullptr;
  // The cast holds because these objects are registered only by GtkTray::show, which makes a
  // BusTray as the icon's peer.
  auto* bus = icon ? static_cast<BusTray*>(icon->peer.get()) : nullptr;
  if (!icon || !core || bus == nullptr) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownObject", "the tray icon is gone");
    return;
  }
  auto it = methods().find(method);
  if (it == methods().end()) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  AppHandle app(core);
  it->second(MethodCall{app, *icon, *bus, params, invocation});
}

// GDBus takes over the returned value; a null return must come with the error set, as happens both
// for an unknown name and for an icon that is gone.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* name, GError** error, gpointer data) {
  auto icon = static_cast<std::weak_ptr<tray::Icon>*>(data)->lock();
  GVariant* v = nullptr;
  if (icon) {
    // The one name both interfaces share: the menu's "Status" is "normal", while the item's is
    // "Active" or "Passive". Without this test the table would give the menu the icon's answer.
    if (std::string_view(interface) == "com.canonical.dbusmenu" &&
        std::string_view(name) == "Status")
      v = g_variant_new_string("normal");
    else
      v = item_property(*icon, name);
  }
  if (v == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
  return v;
}

// There is no setter, since every property in kItemXml is read only.
const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {}};

// Each registered object has its own heap-allocated weak pointer, which GDBus hands back here once
// the object is unregistered.
void free_weak(gpointer data) {
  delete static_cast<std::weak_ptr<tray::Icon>*>(data);
}

// Registration waits for this moment because the watcher and the host reach the item through this
// name, so it must already be owned.
void on_name_acquired(GDBusConnection* bus, const gchar* name, gpointer) {
  // The watcher tells the host; nothing waits for its answer.
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr, nullptr);
}

// The raw pointer is good here because ~BusTray disconnects this handler before anything else.
void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  tray::lost(static_cast<BusTray*>(data)->icon);
}

// A connection of the icon's own to the session bus: each icon is one StatusNotifierItem with
// its own bus name, at the protocol's one object path.
std::expected<GRef<GDBusConnection>, std::string> tray_bus() {
  gtk::GErrorOwner error;
  GFree<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!address) return std::unexpected(std::string(tray::kNoTrayText));
  auto bus = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  if (!bus) return std::unexpected(std::string(tray::kNoTrayText));
  // With exit-on-close on, GDBus would end the process when the bus goes away; here the loss goes
  // to on_bus_closed instead.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // Asked before anything is made: no watcher, no tray.
  auto reply = GRef<GVariant>::adopt(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
  // Stays FALSE if the call fails or gets no reply within its 1000 ms, so an unanswered question
  // counts as no watcher.
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  if (!owned) {
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    return std::unexpected(std::string(tray::kNoTrayText));
  }
  return bus;
}

class GtkTray final : public tray::Backend {
 public:
  // The order matters: the BusTray takes the connection first, so that each later failure is
  // cleaned up by its destructor, and both objects are exported before the name is claimed, so
  // that a host hearing of the name finds them in place.
  std::expected<std::unique_ptr<tray::Peer>, std::string> show(
      const std::shared_ptr<tray::Icon>& icon) override {
    auto bus = tray_bus();
    if (!bus) return std::unexpected(bus.error());
    auto t = std::make_unique<BusTray>(*icon);
    t->bus = std::move(*bus);
    g_signal_connect(t->bus.get(), "closed", G_CALLBACK(on_bus_closed), t.get());
    static std::uint64_t serial = 0;
    // Process id and a running number keep names apart between processes and between icons: the
    // second icon of process 4242 is org.kde.StatusNotifierItem-4242-2.
    t->bus_name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    GDBusInterfaceInfo* item =
        g_dbus_node_info_lookup_interface(node_info(), "org.kde.StatusNotifierItem");
    GDBusInterfaceInfo* menu_if =
        g_dbus_node_info_lookup_interface(node_info(), "com.canonical.dbusmenu");
    // The registration owns this weak pointer. A shared one would keep the icon alive until the
    // object is unregistered, which happens only when the icon's own peer is destroyed.
    t->item_registration =
        g_dbus_connection_register_object(t->bus.get(), kItemPath, item, &kVtable,
                                          new std::weak_ptr<tray::Icon>(icon), free_weak, nullptr);
    t->menu_registration =
        g_dbus_connection_register_object(t->bus.get(), kMenuPath, menu_if, &kVtable,
                                          new std::weak_ptr<tray::Icon>(icon), free_weak, nullptr);
    if (t->item_registration == 0 || t->menu_registration == 0)
      return std::unexpected(std::string(tray::kNoTrayText));
    // Returns before the name is held; on_name_acquired runs later, from the main loop.
    t->owner =
        g_bus_own_name_on_connection(t->bus.get(), t->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_name_acquired, nullptr, nullptr, nullptr);
    return t;
  }

  // Takes and returns tightly packed RGBA, four bytes a pixel: a 16 by 16 result is 1024 bytes.
  // Both target sizes must be above zero, as gdk_pixbuf_scale_simple demands.
  std::expected<Bytes, std::string> scale(const Image& image, std::uint32_t width,
                                          std::uint32_t height) override {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    // The pixels are only read while the small copy is made, so they are not copied first.
    os::Handle<GBytes, g_bytes_unref> bytes(
        g_bytes_new_static(image.rgba.data(), image.rgba.size()));
    // The last argument is the source's row length in bytes, width times 4, since the image's rows
    // have no padding. TRUE and 8 say that there is an alpha channel and 8 bits per channel.
    auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width) * 4));
    auto scaled =
        GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(pixbuf.get(), w, h, GDK_INTERP_BILINEAR));
    // GdkPixbuf answers null when it cannot allocate the scaled copy.
    if (!scaled) return std::unexpected(std::string(kImageMemoryText));
    Bytes out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    const guint8* src = gdk_pixbuf_read_pixels(scaled.get());
    // GdkPixbuf chooses its own row length, which may be more than w * 4, so rows are copied one
    // by one and any padding is left behind.
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    for (int y = 0; y < h; ++y)
      std::memcpy(out.data() + static_cast<std::size_t>(y) * w * 4,
                  src + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(w) * 4);
    return out;
  }

  menu::Backend& menus() override { return *gtk::menu_backend(); }
};

}  // namespace

// The only name here visible outside; platform_commands adds these entries to the command table.
// The model keeps the GtkTray and calls it whenever an icon has to be shown or scaled.
std::vector<CommandEntry> tray_commands() {
  return tray::commands(std::make_shared<GtkTray>());
}

}  // namespace webview
