// Numbered handles to native objects that a page creates (images, menus, tray icons). The page
// holds only the number; the registry owns the object until the page closes its last handle, or
// until the document that made it goes (a reload, a navigation, the window's end): each handle
// belongs to the window's document of the call that made it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "webview/base/app_handle.h"

namespace webview {

using ResourceId = std::uint32_t;

inline constexpr char kDocumentGoneText[] = "发出调用的页面已经离开";

class Resources {
 public:
  // A new handle to `object`, owned by the document of `call` (the one its window showed when
  // the call arrived); `kind` names what it is ("image", "menu", "tray"). Fails, and drops
  // nothing but its own reference, when that document has gone meanwhile.
  [[nodiscard]] std::expected<ResourceId, std::string> add(const Invocation& call, std::string kind,
                                                           std::shared_ptr<void> object);
  // The window's current document, counted from 0; a call records it as it arrives.
  std::uint64_t document(std::string_view window) const;
  // The window's document has gone: every handle it made is closed, and adds recorded for it
  // fail from now on.
  void document_gone(std::string_view window);
  // False when there is no such handle (never made, or closed).
  bool close(ResourceId rid);
  // The object and its kind, or nothing.
  std::pair<std::string, std::shared_ptr<void>> find(ResourceId rid) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  struct Entry {
    std::string kind;
    std::shared_ptr<void> object;
    std::string window;
  };
  ResourceId next_ = 1;
  std::map<ResourceId, Entry> objects_;
  std::map<std::string, std::uint64_t, std::less<>> documents_;
};

// The application's registry, made on first use.
Resources& resources(const AppHandle& app);

// The handle in argument `key` of the call: a non-negative integer.
[[nodiscard]] std::expected<ResourceId, std::string> resource_arg(const Invocation& call,
                                                                  std::string_view key);

// The object of kind `kind` behind handle `rid`; a closed or foreign handle fails.
template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> resource_by_id(const AppHandle& app,
                                                                            ResourceId rid,
                                                                            std::string_view kind) {
  auto [found_kind, object] = resources(app).find(rid);
  if (!object) return std::unexpected("resource " + std::to_string(rid) + " not found");
  if (found_kind != kind)
    return std::unexpected("resource " + std::to_string(rid) + " is a " + found_kind + ", not a " +
                           std::string(kind));
  return std::static_pointer_cast<T>(object);
}

// The object of kind `kind` behind argument `key`; a missing, closed or foreign handle fails.
template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> resource_of(const AppHandle& app,
                                                                         const Invocation& call,
                                                                         std::string_view key,
                                                                         std::string_view kind) {
  auto rid = resource_arg(call, key);
  if (!rid) return std::unexpected(rid.error());
  return resource_by_id<T>(app, *rid, kind);
}

}  // namespace webview
