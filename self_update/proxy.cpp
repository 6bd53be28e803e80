#include "self_update/proxy.h"

#include <gio/gio.h>

#include <array>
#include <memory>

namespace self_update {

namespace {

template <class T>
struct Unref {
  void operator()(T* p) const noexcept { g_object_unref(p); }
};

struct UriRelease {
  void operator()(GUri* u) const noexcept { g_uri_unref(u); }
};
using UriHandle = std::unique_ptr<GUri, UriRelease>;

UriHandle parse(const std::string& text, GUriFlags flags = G_URI_FLAGS_NONE) {
  return UriHandle(g_uri_parse(text.c_str(), flags, nullptr));
}

// One lookup on this (worker) thread's own main context, cancelled past the limit.
struct Lookup {
  bool done = false;
  gchar** proxies = nullptr;
};

void on_lookup(GObject* resolver, GAsyncResult* result, gpointer data) {
  auto* lookup = static_cast<Lookup*>(data);
  lookup->proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, nullptr);
  lookup->done = true;
}

gboolean on_limit(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gchar** look_up(GProxyResolver* resolver, const std::string& url, std::chrono::milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::unique_ptr<GCancellable, Unref<GCancellable>> cancel(g_cancellable_new());
  Lookup lookup;
  g_proxy_resolver_lookup_async(resolver, url.c_str(), cancel.get(), on_lookup, &lookup);
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, on_limit, cancel.get(), nullptr);
  g_source_attach(timer, context);
  while (!lookup.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return lookup.proxies;
}

}  // namespace

bool loopback_url(const std::string& url) {
  UriHandle uri = parse(url);
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (host == nullptr) return false;
  const std::string h = host;
  if (g_ascii_strcasecmp(host, "localhost") == 0) return true;
  std::unique_ptr<GInetAddress, Unref<GInetAddress>> address(
      g_inet_address_new_from_string(h.c_str()));
  return address && g_inet_address_get_is_loopback(address.get());
}

std::optional<ProxyUri> curl_proxy_uri(std::string_view resolver_uri) {
  static constexpr std::array<std::pair<const char*, const char*>, 7> kSchemes = {{
      {"http", "http"},
      {"https", "https"},
      {"socks", "socks5"},
      {"socks5", "socks5"},
      {"socks5h", "socks5h"},
      {"socks4", "socks4"},
      {"socks4a", "socks4a"},
  }};
  // Encoded: the user information goes to the client as it was written.
  UriHandle uri = parse(std::string(resolver_uri), G_URI_FLAGS_ENCODED);
  if (!uri || g_uri_get_host(uri.get()) == nullptr || *g_uri_get_host(uri.get()) == '\0')
    return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  for (const auto& [theirs, ours] : kSchemes) {
    if (g_ascii_strcasecmp(scheme, theirs) != 0) continue;
    std::string host = g_uri_get_host(uri.get());
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const int port = g_uri_get_port(uri.get());
    const std::string authority = port > 0 ? host + ":" + std::to_string(port) : host;
    std::string userinfo;
    if (const char* u = g_uri_get_userinfo(uri.get()); u != nullptr)
      userinfo = u + std::string("@");
    return ProxyUri{std::string(ours) + "://" + userinfo + authority, authority};
  }
  return std::nullopt;
}

ProxyChoice proxy_for(const std::string& url, std::chrono::milliseconds limit) {
  if (loopback_url(url)) return ProxyChoice{std::string(), {}};
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // owned by GIO
  // Without a module of its own GIO answers "direct://" for everything: the client's own
  // reading of the proxy environment is the better guess then.
  if (resolver == nullptr || g_strcmp0(G_OBJECT_TYPE_NAME(resolver), "GDummyProxyResolver") == 0)
    return ProxyChoice{};
  gchar** proxies = look_up(resolver, url, limit);
  ProxyChoice choice{std::string(), {}};
  for (gchar** p = proxies; p != nullptr && *p != nullptr; ++p) {
    if (g_ascii_strcasecmp(*p, "direct://") == 0) break;
    if (auto usable = curl_proxy_uri(*p)) {
      choice = ProxyChoice{usable->curl, usable->shown};
      break;
    }
  }
  g_strfreev(proxies);
  return choice;
}

}  // namespace self_update
