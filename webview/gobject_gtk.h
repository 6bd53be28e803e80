// Owners for GLib and GObject handles, for the GTK backend only.
//
// Floating references: GTK widgets start floating and are sunk by their container, so a widget
// placed in a container or a toplevel window is never wrapped here. Everything else that a
// constructor returns with a full reference (WebKitUserContentManager, GInputStream, GBytes, ...)
// is adopted with GRef::adopt; a borrowed pointer that must outlive the call is taken with
// GRef::retain.
#pragma once

#include <glib-object.h>

#include <utility>

namespace webview::gtk {

template <class T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* p) { return GRef(p); }
  static GRef retain(T* p) {
    if (p != nullptr) g_object_ref(p);
    return GRef(p);
  }
  GRef(const GRef& o) : p_(o.p_) {
    if (p_ != nullptr) g_object_ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

struct GErrorOwner {
  GError* error = nullptr;
  GErrorOwner() = default;
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;
  ~GErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
};

}  // namespace webview::gtk
