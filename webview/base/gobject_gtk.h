// Owners for GLib and GObject handles, for the GTK backend, the web extension and their tests.
// Two kinds, and nothing else:
//
// - GRef<T>, reference-counted, for every GObject and GVariant. Floating references: GTK widgets
//   start floating and are sunk by their container, so a widget placed in a container or a
//   toplevel window is never wrapped here. Everything else that a constructor returns with a full
//   reference (WebKitUserContentManager, GInputStream, GdkPixbuf, ...) is adopted with GRef::adopt;
//   a borrowed pointer that must outlive the call is taken with GRef::retain. A GVariant is sunk on
//   entry (adopt and retain both), so a floating one from g_variant_new and a full one from a
//   D-Bus reply are owned alike.
// - os::Handle<T, release> for what one function frees: GLib strings and errors (the aliases
//   below), and any other single-owner C resource, boxed types such as GBytes included (they are
//   no GObjects: g_object_unref must never see them).
#pragma once

#include <glib-object.h>

#include <utility>

#include "os/handle.h"

namespace webview::gtk {

// How a reference is taken and given back: GObjects by g_object_ref/unref, GVariants by sinking.
// An adopted GVariant that is not floating is already a full reference: g_variant_take_ref
// sinks a floating one and leaves a full one as it is (g_variant_ref_sink would add a second).
template <class T>
struct RefCounting {
  static void take_adopted(T*) {}
  static void take_borrowed(T* p) { g_object_ref(p); }
  static void give_back(T* p) { g_object_unref(p); }
};
template <>
struct RefCounting<GVariant> {
  static void take_adopted(GVariant* p) { g_variant_take_ref(p); }
  static void take_borrowed(GVariant* p) { g_variant_ref_sink(p); }
  static void give_back(GVariant* p) { g_variant_unref(p); }
};

template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a full reference (or, for a GVariant, sinks a floating one).
  static GRef adopt(T* p) {
    if (p != nullptr) RefCounting<T>::take_adopted(p);
    return GRef(p);
  }
  // Takes a reference of its own on a borrowed pointer.
  static GRef retain(T* p) {
    if (p != nullptr) RefCounting<T>::take_borrowed(p);
    return GRef(p);
  }
  GRef(const GRef& o) : p_(o.p_) {
    if (p_ != nullptr) RefCounting<T>::take_borrowed(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_ != nullptr) RefCounting<T>::give_back(p_);
  }
  T* get() const { return p_; }
  // Hands the reference to a caller that takes ownership (a GTask result, a container).
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// A string or block from g_malloc (g_strdup, g_variant_dup_string, g_file_get_path, ...).
template <class T = char>
using GFree = os::Handle<T, g_free>;
using GErrorHandle = os::Handle<GError, g_error_free>;
// The links of a list handed over by a call such as gtk_window_list_toplevels: the elements in it
// are borrowed.
using GListLinks = os::Handle<GList, g_list_free>;

// The GError** out-parameter of a GLib call: pass out(), read `error` after the call. Whatever
// the call left there is freed as a GErrorHandle.
struct GErrorOwner {
  GError* error = nullptr;
  GErrorOwner() = default;
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;
  ~GErrorOwner() { GErrorHandle owned(error); }
  GError** out() { return &error; }
};

}  // namespace webview::gtk
