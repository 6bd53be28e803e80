// The GTK backend's two URL schemes: the application's own (the embedded pages) and the command
// channel, with the replies that answer a call from whatever thread it finished on.
#include "webview/engine/schemes_gtk.h"

#include <libsoup/soup.h>

#include "webview/base/gobject_gtk.h"
#include "webview/base/resources.h"
#include "webview/channel/access.h"
#include "webview/channel/channel.h"
#include "webview/channel/command_table.h"
#include "webview/channel/request_body_gtk.h"
#include "webview/channel/serial_queue.h"
#include "webview/engine/assets.h"
#include "webview/engine/backend_gtk.h"

namespace webview::gtk {

namespace {

constexpr const char* kChannelScheme = "varek-ipc";

using BytesHandle = os::Handle<GBytes, g_bytes_unref>;

GRef<GInputStream> stream_of(GBytes* bytes) {
  return GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
}

template <class T>
BytesHandle owned_bytes(T&& data) {
  auto* owned = new std::decay_t<T>(std::forward<T>(data));
  return BytesHandle(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::decay_t<T>*>(p); },
      owned));
}

void send_reply(WebKitURISchemeRequest* request, const std::string& origin, Reply& reply) {
  BytesHandle bytes = std::holds_alternative<std::string>(reply.body)
                          ? owned_bytes(std::move(std::get<std::string>(reply.body)))
                          : owned_bytes(std::move(std::get<Bytes>(reply.body)));
  gsize size = g_bytes_get_size(bytes.get());
  auto stream = stream_of(bytes.get());
  auto response =
      GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), reply.status,
                                        reply.status == 200 ? "OK" : "Refused");
  webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // These headers replace the response's own, content type included.
  soup_message_headers_set_content_type(headers, reply.content_type.c_str(), nullptr);
  // Refusals carry only their own text, so they are readable by whichever origin asked.
  if (!origin.empty())
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers one channel request exactly once, on the UI thread, from whatever thread responds.
class PendingRequest {
 public:
  PendingRequest(GRef<WebKitURISchemeRequest> request, std::string origin,
                 std::shared_ptr<GtkBackend> backend)
      : request_(std::move(request)), origin_(std::move(origin)), backend_(std::move(backend)) {}

  void finish(CommandResult result) {
    if (done_.exchange(true)) return;
    auto reply = std::make_shared<Reply>(encode_reply(std::move(result)));
    // The request goes with the reply, so that its last reference is dropped on the UI thread
    // and not on the worker that answered.
    auto send = [request = std::move(request_), origin = origin_, reply] {
      send_reply(request.get(), origin, *reply);
    };
    if (backend_->is_ui_thread())
      send();
    else
      (void)backend_->post_to_ui(std::move(send));
  }

 private:
  GRef<WebKitURISchemeRequest> request_;
  std::string origin_;
  std::shared_ptr<GtkBackend> backend_;
  std::atomic<bool> done_{false};
};

std::string percent_decode(std::string_view s) {
  GFree<> d(g_uri_unescape_segment(s.data(), s.data() + s.size(), nullptr));
  if (!d) return std::string(s);
  return std::string(d.get());
}

// The whole path when it may hold a command name; else its start, enough for the quote of a
// refusal, never cut inside an escape.
std::string_view quotable_part(std::string_view encoded) {
  if (encoded.size() <= 3 * kMaxCommandNameBytes) return encoded;
  std::size_t keep = 3 * 4 * kQuotedCommandChars;
  if (encoded[keep - 1] == '%')
    keep -= 1;
  else if (encoded[keep - 2] == '%')
    keep -= 2;
  return encoded.substr(0, keep);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* schemes = static_cast<Schemes*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> page = lookup_asset(schemes->core->config->assets, path ? path : "/");
  if (!page) {
    GErrorHandle error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  BytesHandle bytes = owned_bytes(std::move(*page));
  gsize size = g_bytes_get_size(bytes.get());
  auto stream = stream_of(bytes.get());
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size),
                                   "text/html; charset=utf-8");
}

// A UI call's body larger than this (or of a size not known) is read and decoded off the UI
// thread: parsing tens of MiB would hold it for hundreds of ms.
constexpr std::uint64_t kReadOffUiBytes = 1024 * 1024;

// UI thread. Whether the body of `command` is read on the window's reader queue: a UI call's
// large body, and any UI call of a window whose earlier calls are still being read there.
bool reads_on_reader_queue(const Schemes& schemes, std::string_view command,
                           const std::string& label, const CallBody& body) {
  const CommandEntry* entry = schemes.core->config->commands->find(command);
  if (entry != nullptr && entry->thread != CommandThread::Ui) return false;
  return schemes.reading->contains(label) || !body.size || *body.size > kReadOffUiBytes;
}

// Both transports end here. The gate comes first, on the UI thread, judged on what the engine
// reports (the window, the calling document's origin) and the name: a refused call is answered
// without its body being touched, so no body of a refused frame is read, copied or kept. Only
// then is the body taken and, on the thread that the command's table entry names, read and
// routed; a UI call's large body is read on the window's reader queue first. `after_read` runs
// on the reading thread once the body has been read.
void serve_call(const Schemes& schemes, std::string_view method, WebKitWebView* view,
                const std::string& origin, std::string_view command, const bridge::TakeBody& take,
                Responder respond, std::function<void()> after_read = {}) {
  const AppConfig& config = *schemes.core->config;
  std::string label = schemes.backend->label_of(view);
  if (auto refused = refuse_call(config, method, origin, command, label,
                                 schemes.backend->server_port_of(view))) {
    respond(std::unexpected(std::move(*refused)));
    return;
  }
  auto body = take();
  if (!body) {
    respond(std::unexpected(std::move(body.error())));
    return;
  }
  // On a worker, a large body keeps only that worker busy while it is read.
  std::shared_ptr<AppCore> core = schemes.core;
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  // What the call makes belongs to the document that made it, also when it ends after a reload.
  const std::uint64_t document = resources(AppHandle(core)).document(label);
  auto route = [core, label, origin, command = std::string(command), shared_respond,
                document](std::expected<Args, std::string> args) {
    if (!args) {
      (*shared_respond)(std::unexpected(std::move(args.error())));
      return;
    }
    Invocation call{command, std::move(*args), label, origin, std::move(*shared_respond), document};
    route_call(AppHandle(core), *core->config->commands, call);
  };
  if (reads_on_reader_queue(schemes, command, label, *body)) {
    // The body is read and decoded on the window's reader queue; only the call itself runs on
    // the UI thread, in the order the window's UI calls came.
    auto reading = schemes.reading;
    ++(*reading)[label];
    auto read = [backend = schemes.backend, reading, label, body = std::move(*body),
                 after_read = std::move(after_read), route = std::move(route)]() mutable {
      auto args =
          std::make_shared<std::expected<Args, std::string>>(read_call_body(body.read, body.size));
      if (after_read) after_read();
      (void)backend->post_to_ui([reading, label, args, route = std::move(route)] {
        if (auto it = reading->find(label); it != reading->end() && --it->second == 0)
          reading->erase(it);
        route(std::move(*args));
      });
    };
    if (!run_on_reader_queue(AppHandle(core), label, std::move(read))) {
      if (auto it = reading->find(label); it != reading->end() && --it->second == 0)
        reading->erase(it);
      (*shared_respond)(std::unexpected(std::string("the application is shutting down")));
    }
    return;
  }
  auto run = [body = std::move(*body), after_read = std::move(after_read),
              route = std::move(route)] {
    auto args = read_call_body(body.read, body.size);
    if (after_read) after_read();
    route(std::move(args));
  };
  if (!run_on_command_thread(AppHandle(core), *config.commands, command, label, std::move(run)))
    (*shared_respond)(std::unexpected(std::string("the application is shutting down")));
}

void on_channel_request(WebKitURISchemeRequest* raw, gpointer data) {
  auto* schemes = static_cast<Schemes*>(data);
  auto request = GRef<WebKitURISchemeRequest>::retain(raw);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw);
  const char* origin_header =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header != nullptr ? origin_header : "";
  auto pending = std::make_shared<PendingRequest>(request, origin, schemes->backend);

  const char* method = webkit_uri_scheme_request_get_http_method(raw);
  const char* path = webkit_uri_scheme_request_get_path(raw);
  std::string_view encoded = path != nullptr && *path == '/' ? path + 1 : "";
  // Each byte of a name takes at most three characters of the path: a longer path is a name too
  // long to be one. Only as much of it is decoded as a refusal quotes, marked as cut.
  std::string command = percent_decode(quotable_part(encoded));
  if (encoded.size() > 3 * kMaxCommandNameBytes) command += "\u2026";

  // The engine's stream is released on the UI thread, where its other objects live.
  auto body = std::make_shared<RequestBody>();
  auto release = [body, backend = schemes->backend] {
    if (!backend->is_ui_thread()) (void)backend->post_to_ui([stream = std::move(body->stream)] {});
  };
  // The engine's body accessor is reached only for a call that passed the gate: it cannot be
  // made safe for every kind of body a page can send (a Blob crashes it).
  bridge::TakeBody take = [raw, body]() -> std::expected<CallBody, std::string> {
    *body = request_body(raw);
    return CallBody{[body](char* buf, std::size_t n) -> std::ptrdiff_t {
                      return read_request_stream(*body, buf, n);
                    },
                    body->size};
  };
  serve_call(
      *schemes, method != nullptr ? method : "", webkit_uri_scheme_request_get_web_view(raw),
      origin, command, take, [pending](CommandResult r) { pending->finish(std::move(r)); },
      std::move(release));
}

// The bundle's extension folder, else the one the application names (a build tree's).
std::filesystem::path extension_folder(const Schemes& schemes) {
  if (schemes.core->paths.resource_dir) {
    std::filesystem::path in_bundle = *schemes.core->paths.resource_dir / "web-extension";
    std::error_code ec;
    if (std::filesystem::is_directory(in_bundle, ec)) return in_bundle;
  }
  return schemes.web_extension_folder;
}

}  // namespace

void register_schemes(Schemes* schemes) {
  const std::string& app_scheme = schemes->core->config->app_scheme;
  WebKitWebContext* context = schemes->backend->web_context();
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_asset_request, schemes,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, kChannelScheme, on_channel_request, schemes,
                                         nullptr);
  schemes->serve = [schemes](WebKitWebView* view, std::string origin, std::string_view command,
                             const bridge::TakeBody& take, Responder respond) {
    // The extension's messages are the engine's own, like a POST whose Origin it set.
    serve_call(*schemes, "POST", view, origin, command, take, std::move(respond));
  };
  schemes->post = [backend = schemes->backend](std::function<void()> task) {
    if (backend->is_ui_thread())
      task();
    else
      (void)backend->post_to_ui(std::move(task));
  };
  bridge::init_web_extensions(context, [schemes] { return extension_folder(*schemes); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, kChannelScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kChannelScheme);
  // Starts the engine's network process now, while the window is still being built, rather
  // than when the window first leaves the splash page for the local server.
  webkit_web_context_prefetch_dns(context, "127.0.0.1");
}

void attach_bridge(Schemes* schemes, WebKitWebView* view) {
  bridge::attach(view, &schemes->serve, &schemes->post);
}

}  // namespace webview::gtk
