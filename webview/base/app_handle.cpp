/*
 * Carries window operations and application events to the platform backend and settles which
 * thread each runs on. A window operation captures its label and arguments by value, then runs at
 * once on the UI thread or is queued there. An event goes first to the native listeners, on the
 * emitting thread, then to the pages as one script expression through run_on_ui. The listener
 * table and its id counter live in the shared AppCore and are used here under listeners_mutex.
 * From another thread, success means queued, not done.
 */
#include "webview/base/app_handle.h"

#include <unistd.h>

namespace webview {

namespace fs = std::filesystem;

// On the UI thread the task has finished before this returns, so a caller there must not hold a
// lock that the task takes.
std::expected<void, std::string> AppHandle::run_on_ui(std::function<void()> task) const {
  if (core_->backend->is_ui_thread()) {
    task();
    return {};
  }
  return core_->backend->post_to_ui(std::move(task));
}

std::optional<WindowRef> AppHandle::get_window(std::string_view label) const {
  if (!core_->backend->has_window(label)) return std::nullopt;
  // The answer holds a label, not a window: the window may close right after the check, and each
  // later operation looks the label up again.
  return WindowRef(core_, std::string(label));
}

namespace {

// Runs `op` on the UI thread for a window that may be gone by then; answers its result when
// called there, else whether it could be queued.
std::expected<void, std::string> on_window(
    const std::shared_ptr<AppCore>& core, std::string label,
    std::function<std::expected<void, std::string>(Backend&, const std::string&)> op) {
  if (core->backend->is_ui_thread()) return op(*core->backend, label);
  // The closure owns the core, label and operation because the caller may have returned before it
  // runs. For the same reason the operation's own error is dropped.
  return core->backend->post_to_ui(
      [core, label = std::move(label), op = std::move(op)] { (void)op(*core->backend, label); });
}

}  // namespace

std::expected<void, std::string> WindowRef::navigate(std::string url) const {
  return on_window(core_, label_, [url = std::move(url)](Backend& b, const std::string& label) {
    return b.navigate(label, url);
  });
}

std::string local_server_url(std::uint16_t port, std::string_view path) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  // "docs" and "/docs" on port 8080 both end in ":8080/docs", and an empty path becomes "/".
  // Nothing is escaped.
  if (!path.starts_with('/')) url += '/';
  return url.append(path);
}

std::expected<void, std::string> WindowRef::show_server(std::uint16_t port,
                                                        std::string path) const {
  return on_window(core_, label_,
                   [port, path = std::move(path)](Backend& b, const std::string& label) {
                     return b.show_server(label, port, path);
                   });
}

std::expected<void, std::string> WindowRef::show_notice(Notice notice) const {
  return on_window(core_, label_,
                   [notice = std::move(notice)](Backend& b, const std::string& label) {
                     return b.show_notice(label, notice);
                   });
}

std::expected<void, std::string> WindowRef::hide_notice() const {
  return on_window(core_, label_, [](Backend& b, const std::string& label) {
    b.hide_notice(label);
    return std::expected<void, std::string>();
  });
}

std::expected<void, std::string> WindowRef::eval(std::string script) const {
  return on_window(core_, label_,
                   [script = std::move(script)](Backend& b, const std::string& label) {
                     return b.eval(label, script);
                   });
}

namespace {}  // namespace

std::string event_payload_too_large_text() {
  return "an event payload may hold at most " + std::to_string(kMaxEventPayloadBytes >> 20) +
         " MiB";
}

namespace {

// Returns copies so that the lock is released before a listener runs; a listener may then call
// listen or unlisten without deadlock. One removed after the copy can still receive this event.
std::vector<NativeListener> listeners_of(const std::shared_ptr<AppCore>& core,
                                         const std::string& event) {
  std::vector<NativeListener> matching;
  std::lock_guard lock(core->listeners_mutex);
  auto [first, last] = core->listeners.equal_range(event);
  for (auto it = first; it != last; ++it) matching.push_back(it->second.second);
  return matching;
}

// Hands the payload's script expression to the pages, on the UI thread, moved there whole.
std::expected<void, std::string> to_pages(const std::shared_ptr<AppCore>& core, std::string target,
                                          std::string event, std::string expression) {
  AppHandle app(core);
  return app.run_on_ui([core, target = std::move(target), event = std::move(event),
                        expression = std::move(expression)]() mutable {
    // Moving out of the capture is why the lambda is mutable, and the task must run only once: a
    // second run would find the expression moved away.
    core->backend->emit_to_pages(event, std::move(expression), target);
  });
}

std::expected<void, std::string> emit_impl(const std::shared_ptr<AppCore>& core, std::string target,
                                           std::string event, const Json& payload) {
  // Serialised once, on the emitting thread, for the native listeners and every page alike.
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Checked before the listeners run, so an oversized event reaches neither them nor the pages.
  if (text.size() > kMaxEventPayloadBytes) return std::unexpected(event_payload_too_large_text());
  // Native listeners run on the emitting thread, as the event is raised.
  for (auto& listener : listeners_of(core, event)) listener(text);
  // JSON text already serves as a script expression. Listeners were given a view of `text`, so one
  // that needs the payload later must copy it.
  return to_pages(core, std::move(target), std::move(event), std::move(text));
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// `bytes` in base64, appended to `out`.
void append_base64(std::string& out, const Bytes& bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make four 6-bit indexes: 77, 97, 110 give 19, 22, 5, 46, which is "TWFu".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  if (i < n) {
    // One or two bytes remain, with zeros filling the gap: 77 alone gives "TQ==", and 77, 97 give
    // "TWE=".
    const std::uint32_t v = (bytes[i] << 16) | (i + 1 < n ? bytes[i + 1] << 8 : 0);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
}

}  // namespace

std::string bytes_payload_expression(const Bytes& bytes, bool typed) {
  std::string out = "window.__VAREK__.__bytes(\"";
  // Rounds up to whole groups, so 7 bytes reserve 12 characters; the 8 more fit the longer ending,
  // `",false)`.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + 8);
  append_base64(out, bytes);
  out += typed ? "\",true)" : "\",false)";
  return out;
}

std::expected<void, std::string> AppHandle::emit_bytes(std::string target_label, std::string event,
                                                       Bytes payload, bool typed) const {
  // The limit counts raw bytes; the base64 expression sent on is about a third longer.
  if (payload.size() > kMaxEventPayloadBytes)
    return std::unexpected(event_payload_too_large_text());
  // Native listeners read JSON; the bytes become numbers only when there is one to read them.
  if (auto native = listeners_of(core_, event); !native.empty()) {
    // Bytes 1 and 255 reach the listeners as "[1,255]", whatever `typed` says.
    Json numbers = Json::array();
    for (auto b : payload) numbers.push_back(b);
    const std::string text = numbers.dump();
    for (auto& listener : native) listener(text);
  }
  std::string expression = bytes_payload_expression(payload, typed);
  // Lets go of the raw bytes before the expression is queued, so that both aren't held while it
  // waits.
  payload = Bytes();
  return to_pages(core_, std::move(target_label), std::move(event), std::move(expression));
}

std::expected<void, std::string> AppHandle::emit(std::string event, Json payload) const {
  return emit_impl(core_, {}, std::move(event), payload);
}

// The target narrows the pages only: native listeners of the event run for any target, and an
// empty one means every window.
std::expected<void, std::string> AppHandle::emit_to(std::string target_label, std::string event,
                                                    Json payload) const {
  return emit_impl(core_, std::move(target_label), std::move(event), payload);
}

std::uint64_t AppHandle::listen(std::string event, NativeListener listener) const {
  std::lock_guard lock(core_->listeners_mutex);
  std::uint64_t id = core_->next_listener_id++;
  core_->listeners.emplace(std::move(event), std::make_pair(id, std::move(listener)));
  return id;
}

// The table is keyed by event, so an id is found by scanning. An unknown id changes nothing. The
// listener is destroyed under the lock, so its captures must not call listen or unlisten as they
// are destroyed.
void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->listeners_mutex);
  for (auto it = core_->listeners.begin(); it != core_->listeners.end(); ++it) {
    if (it->second.first == id) {
      core_->listeners.erase(it);
      return;
    }
  }
}

std::string_view bundle_type() {
  return "app";
}

ResolvedPaths resolve_paths(const fs::path& executable, std::string_view identifier) {
  ResolvedPaths paths;
  fs::path contents = executable.parent_path().parent_path();
  // Works on the path's text alone: "/x/App/bin/run" gives "/x/App/Resources", while "run",
  // "bin/run" and "/bin/run" have no usable folder two levels up and store an error.
  if (executable.empty() || contents.empty() || contents == executable.root_path())
    paths.resource_dir =
        std::unexpected("cannot resolve the resource directory of " + executable.string());
  else
    paths.resource_dir = contents / "Resources";
  paths.app_data_dir = app_data_dir_for(identifier);
  return paths;
}

}  // namespace webview
