/*
 * Keeps shared native objects under numbered handles, guarded by one mutex, and turns a number
 * from a page's call back into an object. resource_arg checks the argument's type and range before
 * the registry is searched.
 */
#include "webview/resources.h"

namespace webview {

ResourceId Resources::add(std::string kind, std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  // Numbers count up from 1 and closing one does not free it for reuse, so short of the 32-bit
  // counter wrapping, an old handle finds nothing instead of a newer object.
  ResourceId rid = next_++;
  objects_.emplace(rid, std::make_pair(std::move(kind), std::move(object)));
  return rid;
}

bool Resources::close(ResourceId rid) {
  std::shared_ptr<void> last;  // released after the lock: a destructor may reach the registry
  {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(rid);
    if (it == objects_.end()) return false;
    last = std::move(it->second.second);
    objects_.erase(it);
  }
  return true;
}

// The returned shared_ptr keeps the object alive for the caller even if another thread closes the
// handle meanwhile.
std::pair<std::string, std::shared_ptr<void>> Resources::find(ResourceId rid) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(rid);
  if (it == objects_.end()) return {};
  return it->second;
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
  if (!v) return std::unexpected(v.error());
  if (!v->is_number_integer() || v->get<std::int64_t>() < 0 ||
      v->get<std::int64_t>() > static_cast<std::int64_t>(UINT32_MAX))
    return std::unexpected(invalid_args_text(call.command, key, "expected a resource handle"));
  return static_cast<ResourceId>(v->get<std::int64_t>());
}

}  // namespace webview
