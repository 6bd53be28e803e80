// Tray icons spoken directly over D-Bus: one StatusNotifierItem per icon, with its menu exported
// as a com.canonical.dbusmenu tree, registered with the session's StatusNotifierWatcher. Icons
// travel as pixels in IconPixmap, so no icon file is ever written.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "webview/gobject_gtk.h"
#include "webview/image.h"
#include "webview/menu_gtk.h"
#include "webview/platform_commands.h"
#include "webview/resources.h"

namespace webview {

namespace {

using gtk::GRef;
using menu::ItemKind;
using menu::MenuNode;

// Stored beside each icon in the resource registry. resource_of compares it before casting the
// untyped pointer to Tray, so tray_new and tray_entry have to use the same text.
constexpr char kTrayKind[] = "tray";
constexpr char kNoTrayText[] = "没有可用的系统托盘服务";
constexpr char kTooManyTraysText[] = "托盘图标数量已达上限";
constexpr char kTrayLostText[] = "托盘图标已丢失：与系统托盘的连接已断开，请重新创建";
// Each icon holds one bus connection (two descriptors): this bounds them.
constexpr std::size_t kMaxTrayIcons = 64;
// Icons go on the bus at most this many pixels a side, and texts at most this long, so that no
// property is larger than the bus takes.
constexpr std::uint32_t kMaxTrayIconSide = 256;
constexpr std::size_t kMaxTrayText = 4096;
// What a menu layout may take on the bus: far below the bus's own message limit (128 MiB),
// whatever the menu holds; items past it are left out of the layout.
constexpr std::size_t kMaxLayoutBytes = 16u << 20;
// Both the bus name and the interface name of the watcher: tray_bus asks whether it has an owner,
// and on_name_acquired calls it.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kItemPath[] = "/StatusNotifierItem";
// The path that the item's Menu property reports while the icon has a menu, and the one
// LayoutUpdated is sent from.
constexpr char kMenuPath[] = "/MenuBar";

// GDBus checks calls and property reads against this description before on_method or
// on_get_property runs, and the values they return have to match the types written here. Change a
// signature together with the GVariant format strings that read or build it.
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

// Parsed on the first call and kept for the life of the process, since the interface descriptions
// that tray_new looks up point into it.
GDBusNodeInfo* node_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return info;
}

// One tray icon: what the page has set, and the bus connection that shows it. The resource
// registry holds the owning reference, while the D-Bus objects, the menu listener and TrayState
// hold weak ones, so closing the handle can destroy the icon and take it off the bus.
struct Tray {
  std::string id;
  std::string title;
  std::string tooltip;
  std::string icon_name;
  std::shared_ptr<Image> icon;
  std::shared_ptr<MenuNode> menu;
  bool visible = true;
  bool menu_on_left = true;
  bool menu_on_right = true;
  bool lost = false;  // the bus closed the connection: the host no longer shows the icon
  // Weak, so that an icon does not keep the application core alive; users lock it first and do
  // without it when it is gone.
  std::weak_ptr<AppCore> core;

  GRef<GDBusConnection> bus;
  std::string bus_name;
  guint owner = 0;
  guint item_registration = 0;
  guint menu_registration = 0;
  // Sent with each layout and each LayoutUpdated signal, so that a host can tell that its copy of
  // the menu is out of date.
  std::uint32_t revision = 1;
  // Leads from the ids a host sends back to the menu nodes. The references are weak, so a node
  // freed since the last layout is treated as unknown.
  std::map<std::int32_t, std::weak_ptr<MenuNode>> menu_ids;  // as of the last layout

  Tray() = default;
  // A copy would release the same registrations twice, and the "closed" handler knows the icon by
  // its address.
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // Also cleans up after a tray_new that failed half way: without a bus nothing was exported, and
  // an id of 0 marks a step that was not reached. The "closed" handler is disconnected first
  // because it holds a raw pointer to this object, and closing the connection would otherwise
  // report a deliberately removed icon as lost.
  ~Tray() {
    if (!bus) return;
    g_signal_handlers_disconnect_by_data(bus.get(), this);
    if (item_registration != 0) g_dbus_connection_unregister_object(bus.get(), item_registration);
    if (menu_registration != 0) g_dbus_connection_unregister_object(bus.get(), menu_registration);
    if (owner != 0) g_bus_unown_name(owner);
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  }

  void signal(const char* interface, const char* name, GVariant* args = nullptr) {
    if (!bus) return;
    g_dbus_connection_emit_signal(bus.get(), nullptr, kItemPath, interface, name, args, nullptr);
  }
  // Apart from NewStatus, the item's signals carry no value: the host reads the property again.
  // The field therefore has to be set before this is called.
  void item_changed(const char* name, GVariant* args = nullptr) {
    signal("org.kde.StatusNotifierItem", name, args);
  }
  // The revision is raised before the signal is built, so the signal and the next GetLayout reply
  // agree. The first change of a new icon sends (2, 0); parent 0 is the root, which tells the host
  // that the whole tree is stale.
  void menu_changed() {
    if (!bus) return;
    ++revision;
    g_dbus_connection_emit_signal(bus.get(), nullptr, kMenuPath, "com.canonical.dbusmenu",
                                  "LayoutUpdated", g_variant_new("(ui)", revision, 0), nullptr);
  }
};

// ARGB32 in network byte order, as the protocol carries pixels.
GVariant* pixmaps(const std::shared_ptr<Image>& icon) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  // Without an icon the array stays empty, which is also how the overlay, attention and tooltip
  // pictures are answered.
  if (icon) {
    Bytes argb(icon->rgba.size());
    // Alpha moves from last place to first: the RGBA bytes 10 20 30 255 become 255 10 20 30.
    // Working byte by byte gives network order on any machine, and the loop bound skips an
    // incomplete last pixel.
    for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
      argb[i] = icon->rgba[i + 3];
      argb[i + 1] = icon->rgba[i];
      argb[i + 2] = icon->rgba[i + 1];
      argb[i + 3] = icon->rgba[i + 2];
    }
    // The array is copied into the variant, so `argb` may be destroyed before the reply is sent.
    g_variant_builder_add(
        &b, "(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&b);
}

// Looks up properties of both interfaces by name alone. That works because Status is the one name
// they share, and on_get_property answers the menu's Status before coming here. The result is a
// floating reference for GDBus to take, or null for an unknown name.
GVariant* item_property(Tray& t, const char* name) {
  const std::string_view n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(t.id.c_str());
  if (n == "Title") return g_variant_new_string(t.title.c_str());
  // Hiding an icon changes nothing but this value: a Passive item keeps its connection, bus name
  // and exported menu.
  if (n == "Status") return g_variant_new_string(t.visible ? "Active" : "Passive");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string(t.icon_name.c_str());
  if (n == "IconPixmap") return pixmaps(t.icon);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps(nullptr);
  if (n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
    return g_variant_new_string("");
  // The tooltip text goes in the title field, the third of four; the icon name, the pictures and
  // the longer description are left empty.
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), t.tooltip.c_str(), "");
  // False says that the item is more than a menu, so a left click should arrive as Activate, where
  // on_method can apply menu_on_left.
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // A D-Bus object path cannot be an empty string, so "/" stands for having no menu.
  if (n == "Menu") return g_variant_new_object_path(t.menu ? kMenuPath : "/");
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// The dbusmenu properties of one item.
GVariant* menu_properties(const MenuNode& n) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // A separator can be a kind of its own or a predefined item. Either way its type is sent alone,
  // without label or state.
  if (n.kind == ItemKind::Separator || n.predefined == "separator") {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(n.text.c_str()));
  g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(n.enabled));
  // The toggle properties are sent for check items alone; on any other item their absence tells
  // the host that there is nothing to tick.
  if (n.kind == ItemKind::Check) {
    g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(n.checked ? 1 : 0));
  }
  // Marks the item as one that opens a submenu; the entries inside it come from layout_of.
  if (menu::is_container(n))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

// The layout of `node` as item `id`; `left` is what the layout may still take on the bus.
GVariant* layout_of(Tray& t, const std::shared_ptr<MenuNode>& node, std::int32_t id,
                    std::int32_t& next, std::size_t& left) {
  // Ids run depth first through the shared `next`. For a menu with A, which holds A1, followed by
  // B, the root is 0, A is 1, A1 is 2 and B is 3. Recording each id here is what lets later events
  // and property requests find the node.
  t.menu_ids[id] = node;
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (const auto& child : node->items) {
    const std::size_t cost = 128 + child->text.size();  // the properties' names and framing
    // Ends this level only; the levels above go on with whatever is left. An item with a 20-byte
    // label costs 148 bytes, so even with empty labels the 16 MiB budget ends at 131072 items. An
    // item left out gets no id and cannot be clicked.
    if (cost > left) break;
    left -= cost;
    // The child takes its number before its own children are numbered, and `next` and `left` come
    // back advanced past its whole subtree.
    g_variant_builder_add(&children, "v", layout_of(t, child, next++, next, left));
  }
  // The root is the menu itself and not a visible entry, so it goes out without properties.
  GVariant* props = id == 0 ? g_variant_new("a{sv}", nullptr) : menu_properties(*node);
  return g_variant_new("(i@a{sv}av)", id, props, &children);
}

// Tells the page about a click, whether or not the click also opened the menu. Once the core is
// gone there is nobody to tell.
void emit_click(Tray& t, const char* button, gint x, gint y) {
  auto core = t.core.lock();
  if (!core) return;
  (void)AppHandle(core).emit(
      "tray",
      Json{
          {"id", t.id}, {"type", "Click"}, {"button", button}, {"position", {{"x", x}, {"y", y}}}});
}

// Serves the calls of both interfaces. `data` is the weak pointer that tray_new made for the
// registration; locking it keeps the icon alive until the call ends, even if a menu action closes
// its handle. The return functions use up the invocation, so each path answers once and then
// leaves.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto tray = static_cast<std::weak_ptr<Tray>*>(data)->lock();
  auto core = tray ? tray->core.lock() : nullptr;
  if (!tray || !core) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownObject", "the tray icon is gone");
    return;
  }
  Tray& t = *tray;
  AppHandle app(core);
  const std::string_view m = method;
  // Activate counts as the left button, ContextMenu as the right and SecondaryActivate as the
  // middle one. A middle click opens no menu whatever the settings are, but is still reported to
  // the page.
  if (m == "Activate" || m == "ContextMenu" || m == "SecondaryActivate") {
    gint x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    const bool left = m == "Activate";
    const char* button = left ? "Left" : m == "ContextMenu" ? "Right" : "Middle";
    // The left- and right-click settings decide which click opens the menu.
    if (t.menu && ((left && t.menu_on_left) || (m == "ContextMenu" && t.menu_on_right)))
      menu::popup_on_screen(app, *t.menu, std::pair{x, y});
    emit_click(t, button, x, y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // Acknowledged so that the host gets no error; the page is not told about scrolling.
  if (m == "Scroll") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (m == "GetLayout") {
    gint parent = 0, depth = -1;
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    // The menu object stays exported while the icon has no menu, so a host may still ask for a
    // layout.
    if (!t.menu) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "no menu");
      return;
    }
    // Numbering starts again at 1 for each layout, so an old entry could lead a click to a
    // different item. Ids from an earlier layout stop being valid here.
    t.menu_ids.clear();
    std::int32_t next = 1;
    std::size_t left = kMaxLayoutBytes;
    GVariant* layout = layout_of(t, t.menu, 0, next, left);
    // Only the whole tree is answered; hosts ask for the root.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", t.revision, layout));
    return;
  }
  if (m == "GetGroupProperties") {
    // The iterator is allocated by g_variant_get and freed after the loop. The list of wanted
    // property names is skipped: each item found is sent with all its properties, and an unknown
    // id is left out instead of failing the call.
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id))
      if (auto it = t.menu_ids.find(id); it != t.menu_ids.end())
        if (auto n = it->second.lock())
          g_variant_builder_add(&b, "(i@a{sv})", id, menu_properties(*n));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    return;
  }
  if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    auto it = t.menu_ids.find(id);
    auto n = it != t.menu_ids.end() ? it->second.lock() : nullptr;
    // Builds the item's whole dictionary and picks one entry from it. A property that the item
    // does not carry, such as toggle-state on a plain item, gives the same error as an unknown id.
    GVariant* props = n ? menu_properties(*n) : nullptr;
    GVariant* v = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // menu_properties returns a floating reference, so it is sunk and then dropped to free the
    // dictionary. `v` has a reference of its own and stays valid.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (v == nullptr) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such item or property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", v));
    g_variant_unref(v);
    return;
  }
  // Shared by Event and EventGroup. False means that the id has no living node, which the callers
  // report as an error; events other than a click, and clicks on a submenu, succeed without doing
  // anything. The locked `n` keeps the node alive while its action runs.
  auto clicked = [&](gint32 id, const char* event) {
    auto it = t.menu_ids.find(id);
    auto n = it != t.menu_ids.end() ? it->second.lock() : nullptr;
    if (!n) return false;
    if (std::string_view(event) != "clicked" || menu::is_container(*n)) return true;
    // A check item is toggled before it is activated, so whatever handles the activation finds the
    // new state.
    if (n->kind == ItemKind::Check) {
      n->checked = !n->checked;
      menu::changed(app, *n);  // the new state, to the host and to a window bar showing it too
    }
    menu::activated(app, n, "");
    return true;
  };
  if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!clicked(id, event)) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such item");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* ignored = nullptr;
    guint32 stamp = 0;
    // `event` points into the received data and is not freed, while `ignored` is a new reference
    // in each round and has to be dropped. An unknown id does not stop the batch: it joins the
    // error list and the remaining events still run.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &ignored, &stamp)) {
      if (!clicked(id, event)) g_variant_builder_add(&errors, "i", id);
      g_variant_unref(ignored);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    return;
  }
  // Nothing is rebuilt just before a menu opens, since changes are announced with LayoutUpdated
  // when they happen; the answer is therefore that no update is needed.
  if (m == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* name, GError** error, gpointer data) {
  auto tray = static_cast<std::weak_ptr<Tray>*>(data)->lock();
  GVariant* v = nullptr;
  if (tray) {
    // Both interfaces have a Status property with different values: the menu's is "normal", the
    // item's is "Active" or "Passive". The interface name decides which one is meant.
    if (std::string_view(interface) == "com.canonical.dbusmenu" &&
        std::string_view(name) == "Status")
      v = g_variant_new_string("normal");
    else
      v = item_property(*tray, name);
  }
  // GDBus expects an error to be set whenever a getter returns null. This covers an icon that is
  // gone as well as an unknown name.
  if (v == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
  return v;
}

// There is no setter because kItemXml declares each property as read-only.
const GDBusInterfaceVTable kVtable = {on_method, on_get_property, nullptr, {}};

// GDBus calls this when a registration ends. The item and the menu each have a weak pointer of
// their own on the heap, so neither registration frees the other's.
void free_weak(gpointer data) {
  delete static_cast<std::weak_ptr<Tray>*>(data);
}

// Runs once the bus name is owned, which is after tray_new has registered both objects, so a host
// that reacts at once finds them. Only the bus name is passed, because the object path is fixed.
void on_name_acquired(GDBusConnection* bus, const gchar* name, gpointer) {
  // The watcher tells the host; nothing waits for its answer.
  g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr, nullptr);
}

// A connection of the icon's own to the session bus: each icon is one StatusNotifierItem with
// its own bus name, at the protocol's one object path.
std::expected<GRef<GDBusConnection>, std::string> tray_bus() {
  gtk::GErrorOwner error;
  // g_bus_get_sync would return the connection shared by the whole process, and on that one a
  // second icon could not be registered at kItemPath.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (address == nullptr) return std::unexpected(std::string(kNoTrayText));
  auto bus = GRef<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  g_free(address);
  if (!bus) return std::unexpected(std::string(kNoTrayText));
  // Losing the bus should mark the icon as lost through on_bus_closed, not end the process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // Asked before anything is made: no watcher, no tray.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // Stays false when the call fails or gets no answer within a second, so an unresponsive bus
  // counts as having no tray service.
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (!owned) {
    // No Tray owns the connection yet, so its destructor cannot close it; that has to happen here.
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    return std::unexpected(std::string(kNoTrayText));
  }
  return bus;
}

// Has no lock because the tray commands are all registered for the UI thread. An entry in `by_id`
// can outlast its icon when the handle is closed directly, so its readers also ask the resource
// registry whether the handle is still open.
struct TrayState {
  std::map<std::string, ResourceId, std::less<>> by_id;
  std::uint64_t next = 1;
  std::vector<std::weak_ptr<Tray>> live;  // every icon that still exists
};

// Forgets destroyed icons before counting. An icon that lost its bus still counts until its last
// reference goes.
std::size_t live_icons(TrayState& state) {
  std::erase_if(state.live, [](const std::weak_ptr<Tray>& t) { return t.expired(); });
  return state.live.size();
}

// The icon as it goes on the bus: the page's image when it is small enough, else a copy scaled
// to at most kMaxTrayIconSide a side, so that the page's large one can go.
std::expected<std::shared_ptr<Image>, std::string> bus_icon(std::shared_ptr<Image> image) {
  // A null image means no icon and passes through unchanged.
  if (!image || (image->width <= kMaxTrayIconSide && image->height <= kMaxTrayIconSide))
    return image;
  const double scale =
      static_cast<double>(kMaxTrayIconSide) / std::max(image->width, image->height);
  // One factor serves both sides, so the shape is kept: 1024x512 gives 0.25 and becomes 256x128.
  // Adding 0.5 rounds to the nearest pixel, and the lower bound of 1 saves very thin images:
  // 1000x1 would otherwise get a height of 0.
  const int w = std::max(1, static_cast<int>(image->width * scale + 0.5));
  const int h = std::max(1, static_cast<int>(image->height * scale + 0.5));
  // Reserved before the scaled pixels are allocated, so a refusal costs nothing; 256x128 asks for
  // 131072 bytes.
  auto memory = reserve_image_memory(static_cast<std::uint64_t>(w) * h * 4);
  if (!memory) return std::unexpected(memory.error());
  // The pixels are only read while the small copy is made, so they are not copied first.
  GBytes* bytes = g_bytes_new_static(image->rgba.data(), image->rgba.size());
  // The pixbuf borrows the page image's pixels. The `image` parameter holds them until this
  // function returns, which is after the scaled copy has been made.
  auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image->width),
      static_cast<int>(image->height), static_cast<int>(image->width) * 4));
  g_bytes_unref(bytes);
  auto scaled =
      GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(pixbuf.get(), w, h, GDK_INTERP_BILINEAR));
  if (!scaled) return std::unexpected(std::string(kImageMemoryText));
  auto out = std::make_shared<Image>();
  out->width = static_cast<std::uint32_t>(w);
  out->height = static_cast<std::uint32_t>(h);
  out->rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  const guint8* src = gdk_pixbuf_read_pixels(scaled.get());
  const int stride = gdk_pixbuf_get_rowstride(scaled.get());
  // Copied row by row because a pixbuf row may be padded beyond its w * 4 bytes of pixels, while
  // Image rows follow each other without gaps.
  for (int y = 0; y < h; ++y)
    std::memcpy(out->rgba.data() + static_cast<std::size_t>(y) * w * 4,
                src + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(w) * 4);
  // The reservation moves into the copy, so it lasts as long as the pixels it accounts for.
  out->memory = std::move(*memory);
  return out;
}

// A text of the icon, within kMaxTrayText bytes.
std::expected<std::string, std::string> text_arg(const Invocation& call, std::string_view key) {
  auto v = call.args.string(call.command, key);
  if (!v) return std::unexpected(v.error());
  // The limit counts bytes, not characters: 4096 passes and 4097 fails, which is 1365 characters
  // at three bytes each in UTF-8.
  if (v->size() > kMaxTrayText)
    return std::unexpected(invalid_args_text(
        call.command, key, "longer than " + std::to_string(kMaxTrayText) + " bytes"));
  return v;
}

// `data` is a plain pointer, valid because ~Tray disconnects this handler first. The icon is only
// marked, not released: tray_entry refuses further commands on it, and the page is told so that it
// can remove it and create another.
void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* t = static_cast<Tray*>(data);
  t->lost = true;
  if (auto core = t->core.lock())
    (void)AppHandle(core).emit("tray", Json{{"id", t->id}, {"type", "Lost"}});
}

std::shared_ptr<TrayState> tray_state(const AppHandle& app) {
  if (auto s = app.state<TrayState>()) return s;
  app.manage(std::make_shared<TrayState>());
  return app.state<TrayState>();
}

// Separates three outcomes: an error, a null argument as an empty pointer that clears the icon,
// and an image already reduced to the size allowed on the bus.
std::expected<std::shared_ptr<Image>, std::string> image_or_null(const AppHandle& app,
                                                                 const Invocation& call,
                                                                 std::string_view key) {
  auto v = call.args.json(call.command, key);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::shared_ptr<Image>();
  auto image = resource_of<Image>(app, call, key, kImageKind);
  if (!image) return std::unexpected(image.error());
  return bus_icon(std::move(*image));
}

// As with images, null gives an empty pointer and so removes the menu.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_or_null(const AppHandle& app,
                                                                   const Invocation& call,
                                                                   std::string_view key) {
  auto v = call.args.json(call.command, key);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::shared_ptr<MenuNode>();
  auto m = resource_of<MenuNode>(app, call, key, menu::kMenuKind);
  // Matching the resource kind is not enough, since the node also has to be one that can hold
  // items. A failed lookup skips this check and is returned as it is.
  if (m && !menu::is_container(**m))
    return std::unexpected(invalid_args_text(call.command, key, "not a menu"));
  return m;
}

// Arguments are checked before the bus is touched, so a bad call opens no connection. After that
// an early return drops the last reference to `t`, and ~Tray undoes whatever was set up.
CommandResult tray_new(const AppHandle& app, Invocation& call) {
  auto t = std::make_shared<Tray>();
  auto state = tray_state(app);
  if (live_icons(*state) >= kMaxTrayIcons) return std::unexpected(std::string(kTooManyTraysText));
  // The number is used up even when the page gives its own id: after a first icon called "main",
  // the next one without an id becomes "tray-2".
  t->id = "tray-" + std::to_string(state->next++);
  if (call.args.has("id")) {
    auto id = text_arg(call, "id");
    if (!id) return std::unexpected(id.error());
    // An id is taken only while its handle is still open; one left behind by a closed icon can be
    // used again.
    if (state->by_id.contains(*id) && resources(app).find(state->by_id[*id]).second)
      return std::unexpected(invalid_args_text(call.command, "id", "a tray icon has this id"));
    t->id = *id;
  }
  for (auto [key, field] : {std::pair{"title", &t->title}, std::pair{"tooltip", &t->tooltip}}) {
    if (!call.args.has(key)) continue;
    auto v = text_arg(call, key);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  if (call.args.has("icon")) {
    auto icon = image_or_null(app, call, "icon");
    if (!icon) return std::unexpected(icon.error());
    t->icon = *icon;
  }
  if (call.args.has("menu")) {
    auto m = menu_or_null(app, call, "menu");
    if (!m) return std::unexpected(m.error());
    t->menu = *m;
  }
  if (call.args.has("menuOnLeftClick")) {
    auto v = call.args.boolean(call.command, "menuOnLeftClick");
    if (!v) return std::unexpected(v.error());
    t->menu_on_left = *v;
  }
  auto bus = tray_bus();
  if (!bus) return std::unexpected(bus.error());
  t->bus = std::move(*bus);
  // Set before the "closed" handler is connected, since on_bus_closed needs the core to report the
  // loss.
  t->core = app.core();
  g_signal_connect(t->bus.get(), "closed", G_CALLBACK(on_bus_closed), t.get());
  static std::uint64_t serial = 0;
  // The process id keeps names apart between processes and the serial between icons: process 4242
  // gets names ending in -4242-1, then -4242-2.
  t->bus_name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  GDBusInterfaceInfo* item =
      g_dbus_node_info_lookup_interface(node_info(), "org.kde.StatusNotifierItem");
  GDBusInterfaceInfo* menu_if =
      g_dbus_node_info_lookup_interface(node_info(), "com.canonical.dbusmenu");
  // The objects are exported before the name is requested, because owning the name sets off the
  // registration with the watcher. They hold weak pointers: the icon owns the connection, so a
  // strong reference from the connection would keep both alive for good.
  t->item_registration = g_dbus_connection_register_object(
      t->bus.get(), kItemPath, item, &kVtable, new std::weak_ptr<Tray>(t), free_weak, nullptr);
  t->menu_registration = g_dbus_connection_register_object(
      t->bus.get(), kMenuPath, menu_if, &kVtable, new std::weak_ptr<Tray>(t), free_weak, nullptr);
  if (t->item_registration == 0 || t->menu_registration == 0)
    return std::unexpected(std::string(kNoTrayText));
  t->owner =
      g_bus_own_name_on_connection(t->bus.get(), t->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   on_name_acquired, nullptr, nullptr, nullptr);
  // The host keeps the layout it was given until it hears of a new one.
  menu::on_change(app, [weak = std::weak_ptr<Tray>(t)](const MenuNode& changed) {
    // The listener holds a weak reference as well and returns false once the icon is gone. Changes
    // to menus that this icon does not show are ignored.
    auto tray = weak.lock();
    if (tray && tray->menu && menu::shows(*tray->menu, changed)) tray->menu_changed();
    return tray != nullptr;
  });
  auto rid = resources(app).add(call, kTrayKind, t);
  if (!rid) return std::unexpected(rid.error());
  // The id is recorded only after the handle exists, so a failed creation leaves no entry behind.
  state->by_id[t->id] = *rid;
  state->live.push_back(t);
  return Value(Json(*rid));
}

using TrayHandler = std::function<CommandResult(const AppHandle&, Invocation&, Tray&)>;

// Wraps a handler with the checks its commands share: the "rid" argument has to name an open tray
// icon, and one that has not lost its bus. Handlers can therefore use the Tray without checking
// either again.
CommandEntry tray_entry(const char* name, TrayHandler handler) {
  return {name, "core:tray", CommandThread::Ui,
          answer_now([handler = std::move(handler)](const AppHandle& app,
                                                    Invocation& call) -> CommandResult {
            auto t = resource_of<Tray>(app, call, "rid", kTrayKind);
            if (!t) return std::unexpected(t.error());
            if ((*t)->lost) return std::unexpected(std::string(kTrayLostText));
            return handler(app, call, **t);
          })};
}

CommandResult done() {
  return Value(Json(nullptr));
}

// Serves both tray.set_icon and tray.set_icon_with_template. The new image is stored before the
// signal goes out, because the host answers the signal by reading IconPixmap.
CommandResult set_icon(const AppHandle& app, Invocation& call, Tray& t) {
  auto icon = image_or_null(app, call, "icon");
  if (!icon) return std::unexpected(icon.error());
  t.icon = *icon;
  t.item_changed("NewIcon");
  return done();
}

}  // namespace

std::vector<CommandEntry> tray_commands() {
  std::vector<CommandEntry> out;
  out.push_back({"tray.new", "core:tray", CommandThread::Ui, answer_now(tray_new)});
  // These two look icons up by id and do not go through tray_entry, so a lost icon can still be
  // found and removed.
  for (const char* name : {"tray.get_by_id", "tray.remove_by_id"}) {
    const bool remove = std::string_view(name) == "tray.remove_by_id";
    out.push_back({name, "core:tray", CommandThread::Ui,
                   answer_now([remove](const AppHandle& app, Invocation& call) -> CommandResult {
                     auto id = call.args.string(call.command, "id");
                     if (!id) return std::unexpected(id.error());
                     auto state = tray_state(app);
                     auto it = state->by_id.find(*id);
                     const bool open =
                         it != state->by_id.end() && resources(app).find(it->second).second;
                     // Closing the handle drops the registry's reference, and with the last one
                     // the icon leaves the bus. A leftover entry is erased too, but the answer is
                     // true only if the handle was still open.
                     if (remove) {
                       if (open) resources(app).close(it->second);
                       if (it != state->by_id.end()) state->by_id.erase(it);
                       return Value(Json(open));
                     }
                     return Value(open ? Json(it->second) : Json(nullptr));
                   })});
  }
  out.push_back(tray_entry("tray.set_icon", set_icon));
  out.push_back(tray_entry("tray.set_icon_with_template", set_icon));
  // Template icons are a macOS notion (tinted to the menu bar); the flag changes nothing here.
  for (const char* name : {"tray.set_icon_as_template", "tray.set_is_template"})
    out.push_back(tray_entry(name, [](const AppHandle&, Invocation& call, Tray&) -> CommandResult {
      // The flag is still checked, so a wrong type fails here as it does for the other switches.
      auto v = call.args.boolean(call.command, "asTemplate");
      if (!v) return std::unexpected(v.error());
      return done();
    }));
  out.push_back(tray_entry("tray.set_menu", [](const AppHandle& app, Invocation& call, Tray& t) {
    auto m = menu_or_null(app, call, "menu");
    if (!m) return CommandResult(std::unexpected(m.error()));
    // Null takes the menu away, after which GetLayout answers "no menu". The signal follows the
    // assignment so that a host asking at once gets the new tree.
    t.menu = *m;
    t.menu_changed();
    return done();
  }));
  out.push_back(tray_entry("tray.set_native_icon", [](const AppHandle&, Invocation& call, Tray& t) {
    auto name = text_arg(call, "name");
    if (!name) return CommandResult(std::unexpected(name.error()));
    // Sets the name sent as IconName and leaves the pixels in `icon` as they are.
    t.icon_name = *name;
    t.item_changed("NewIcon");
    return done();
  }));
  for (const char* name :
       {"tray.set_show_menu_on_left_click", "tray.set_show_menu_on_right_click"}) {
    // Only the left-click command has "left" in its name, so one handler can serve both. on_method
    // reads the setting at each click, so no signal is needed.
    const bool left = std::string_view(name).find("left") != std::string_view::npos;
    out.push_back(tray_entry(name, [left](const AppHandle&, Invocation& call, Tray& t) {
      auto v = call.args.boolean(call.command, "enable");
      if (!v) return CommandResult(std::unexpected(v.error()));
      (left ? t.menu_on_left : t.menu_on_right) = *v;
      return done();
    }));
  }
  // Icons go over the bus as pixels: there is no file, so no folder for one to be chosen.
  out.push_back(tray_entry("tray.set_temp_dir_path", [](const AppHandle&, Invocation& call, Tray&) {
    if (call.args.has("path")) {
      auto v = call.args.json(call.command, "path");
      if (!v->is_string() && !v->is_null())
        return CommandResult(
            std::unexpected(invalid_args_text(call.command, "path", "expected a string or null")));
    }
    return done();
  }));
  out.push_back(tray_entry("tray.set_title", [](const AppHandle&, Invocation& call, Tray& t) {
    auto v = text_arg(call, "title");
    if (!v) return CommandResult(std::unexpected(v.error()));
    t.title = *v;
    t.item_changed("NewTitle");
    return done();
  }));
  out.push_back(tray_entry("tray.set_tooltip", [](const AppHandle&, Invocation& call, Tray& t) {
    auto v = text_arg(call, "tooltip");
    if (!v) return CommandResult(std::unexpected(v.error()));
    t.tooltip = *v;
    t.item_changed("NewToolTip");
    return done();
  }));
  out.push_back(tray_entry("tray.set_visible", [](const AppHandle&, Invocation& call, Tray& t) {
    auto v = call.args.boolean(call.command, "visible");
    if (!v) return CommandResult(std::unexpected(v.error()));
    t.visible = *v;
    // This signal carries the new value itself, using the same two words that item_property gives
    // for Status.
    t.item_changed("NewStatus", g_variant_new("(s)", t.visible ? "Active" : "Passive"));
    return done();
  }));
  out.push_back(tray_entry("tray.show_menu", [](const AppHandle& app, Invocation&, Tray& t) {
    if (!t.menu) return CommandResult(std::unexpected(std::string("这个托盘图标没有菜单")));
    // No click position is known here, unlike in on_method, so none is passed.
    menu::popup_on_screen(app, *t.menu, std::nullopt);
    return done();
  }));
  return out;
}

}  // namespace webview
