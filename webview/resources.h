// Numbered handles to native objects that a page creates (images, menus, tray icons). The page
// holds only the number; the registry owns the object until the page closes its last handle.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "webview/app.h"

namespace webview {

using ResourceId = std::uint32_t;

class Resources {
 public:
  // A new handle to `object`; `kind` names what it is ("image", "menu", "tray").
  ResourceId add(std::string kind, std::shared_ptr<void> object);
  // False when there is no such handle (never made, or closed).
  bool close(ResourceId rid);
  // The object and its kind, or nothing.
  std::pair<std::string, std::shared_ptr<void>> find(ResourceId rid) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::pair<std::string, std::shared_ptr<void>>> objects_;
};

// The application's registry, made on first use.
Resources& resources(const AppHandle& app);

// The handle in argument `key` of the call: a non-negative integer.
std::expected<ResourceId, std::string> resource_arg(const Invocation& call, std::string_view key);

// The object of kind `kind` behind argument `key`; a missing, closed or foreign handle fails.
template <class T>
std::expected<std::shared_ptr<T>, std::string> resource_of(const AppHandle& app,
                                                           const Invocation& call,
                                                           std::string_view key,
                                                           std::string_view kind) {
  auto rid = resource_arg(call, key);
  if (!rid) return std::unexpected(rid.error());
  auto [found_kind, object] = resources(app).find(*rid);
  if (!object) return std::unexpected("resource " + std::to_string(*rid) + " not found");
  if (found_kind != kind)
    return std::unexpected("resource " + std::to_string(*rid) + " is a " + found_kind + ", not a " +
                           std::string(kind));
  return std::static_pointer_cast<T>(object);
}

}  // namespace webview
