#include "webview/base/resources.h"

#include <vector>

#include "os/result.h"

namespace webview {

std::expected<ResourceId, std::string> Resources::add(const Invocation& call, std::string kind,
                                                      std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  auto doc = documents_.find(call.window_label);
  const std::uint64_t current = doc == documents_.end() ? 0 : doc->second;
  // The object is freed by the caller, outside the lock, when the call came too late.
  if (call.document && *call.document != current)
    return std::unexpected(std::string(kDocumentGoneText));
  ResourceId rid = next_++;
  objects_.emplace(rid, Entry{std::move(kind), std::move(object), call.window_label});
  return rid;
}

std::uint64_t Resources::document(std::string_view window) const {
  std::lock_guard lock(mutex_);
  auto doc = documents_.find(window);
  return doc == documents_.end() ? 0 : doc->second;
}

void Resources::document_gone(std::string_view window) {
  std::vector<std::shared_ptr<void>> last;  // released after the lock, as in close()
  {
    std::lock_guard lock(mutex_);
    auto doc = documents_.find(window);
    if (doc == documents_.end())
      documents_.emplace(std::string(window), 1);
    else
      ++doc->second;
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (it->second.window == window) {
        last.push_back(std::move(it->second.object));
        it = objects_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool Resources::close(ResourceId rid) {
  std::shared_ptr<void> last;  // released after the lock: a destructor may reach the registry
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(rid);
    if (it == objects_.end()) return false;
    last = std::move(it->second.object);
    objects_.erase(it);
  }
  return true;
}

std::pair<std::string, std::shared_ptr<void>> Resources::find(ResourceId rid) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(rid);
  if (it == objects_.end()) return {};
  return {it->second.kind, it->second.object};
}

std::size_t Resources::size() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

Resources& resources(const AppHandle& app) {
  if (auto r = app.state<Resources>()) return *r;
  app.manage(std::make_shared<Resources>());
  return *app.state<Resources>();
}

std::expected<ResourceId, std::string> resource_arg(const Invocation& call, std::string_view key) {
  auto v = call.args.json(call.command, key);
  if (!v) return os::error_of(v);
  if (!v->is_number_integer() || v->get<std::int64_t>() < 0 ||
      v->get<std::int64_t>() > static_cast<std::int64_t>(UINT32_MAX))
    return std::unexpected(invalid_args_text(call.command, key, "expected a resource handle"));
  return static_cast<ResourceId>(v->get<std::int64_t>());
}

}  // namespace webview
