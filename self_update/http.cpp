// libcurl behind the updater's HTTP client, through the table loaded at the first transfer.
#include "self_update/http.h"

#include <memory>
#include <optional>

#include "self_update/curl_api.h"
#include "self_update/pace.h"
#include "self_update/proxy.h"

namespace self_update {

namespace {

// Carries the table because libcurl is reached only through loaded function pointers. `api` must
// be set before a handle is owned, as the deleter calls through it.
struct EasyRelease {
  const CurlApi* api;
  void operator()(CURL* c) const noexcept { api->easy_cleanup(c); }
};
struct ListRelease {
  const CurlApi* api;
  void operator()(curl_slist* l) const noexcept { api->slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, EasyRelease>;
using HeaderList = std::unique_ptr<curl_slist, ListRelease>;

// State of one http_get call, handed to the libcurl callbacks as their user pointer. It lives on
// http_get's stack, the callbacks run inside easy_perform, and the pointers are borrowed from
// http_get's locals and arguments.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const BodyCallback* on_body = nullptr;
  const HeadCallback* on_head = nullptr;
  HttpHead head;
  bool head_known = false;
  // Counted per response: only exactly one Content-Length header gives a usable length, so a
  // repeated one counts as unknown even when the values agree.
  int content_length_headers = 0;
  std::optional<std::uint64_t> content_length;
  Pace pace;
  // Written by on_progress and read by http_get after the transfer, to tell a broken time or rate
  // limit from a fault reported by libcurl.
  Overrun overrun = Overrun::none;
  bool stopped = false;  // by a callback, or at a non-2xx status: not a transfer fault
  bool heard = false;    // a byte of the server's own answer arrived
};

// Header lines arrive with their line ending, so CR and LF are cut at the back only; a line that
// becomes empty marks the end of a head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale; header names are case-insensitive in HTTP.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The head of the final response: complete at the end of a 2xx head, or once its first body
// piece or its end arrives.
void settle_head(Transfer* t) {
  // Reached from on_header, on_write and http_get; the first call wins, so trailers arriving after
  // the body can't change the head.
  if (t->head_known) return;
  t->head_known = true;
  t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->head.status);
  if (t->content_length_headers == 1) t->head.content_length = t->content_length;
}

bool success(long status) {
  return status >= 200 && status <= 299;
}

// Every header line of every response in the chain (and a chunked body's trailers); a status
// line starts a new response, an empty line ends its head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  note_bytes(t->pace, t->request->limits.clock->now());
  t->heard = true;
  if (line.starts_with("HTTP/")) {
    // Forget the length of the previous response, or a redirect's Content-Length would be taken
    // for that of the final answer.
    t->content_length_headers = 0;
    t->content_length.reset();
  } else if (iequals_prefix(line, "content-length:")) {
    ++t->content_length_headers;
    // 15 is the length of "content-length:". From "Content-Length: 1024\r\n" the rest is "
    // 1024\r\n", trimmed to "1024" and read as 1024.
    t->content_length = parse_content_length(trim(line.substr(15)));
  } else if (trim(line).empty() && !t->head_known) {
    long status = 0;
    t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A redirect's head or an interim 1xx is not the final one.
    if (success(status)) {
      // Settled first, so that the callback sees the status and length. An empty `on_head` is
      // skipped.
      settle_head(t);
      if (*t->on_head && !(*t->on_head)(t->head)) {
        t->stopped = true;
        // A count other than the one offered makes libcurl end with CURLE_WRITE_ERROR; `stopped`
        // tells http_get that this was deliberate.
        return 0;
      }
    }
  }
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  note_bytes(t->pace, t->request->limits.clock->now());
  settle_head(t);
  const std::size_t n = size * count;
  // The status is tested first, so an error page never reaches `on_body`; the transfer ends at its
  // first piece.
  if (!success(t->head.status) || !(*t->on_body)(std::span<const char>(data, n), t->head)) {
    t->stopped = true;
    return 0;
  }
  // Only body bytes that the callback accepted are added; header bytes are noted for the pace but
  // not counted here.
  t->pace.received += n;
  return n;
}

// libcurl calls this also while no data moves, which lets a silent connection be noticed. It
// ignores libcurl's own counters, and a nonzero result aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const HttpLimits& l = t->request->limits;
  t->overrun = check_pace(t->pace, l, l.clock->now());
  return t->overrun == Overrun::none ? 0 : 1;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view v) {
  // One sign only: "+5" gives 5, while "+" and "++5" give nothing.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `n` never wraps. With n = 1844674407370955161, a next digit 5
    // gives exactly UINT64_MAX and passes; 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Takes the largest unit that divides the size exactly, so nothing is rounded: 1572864 gives "1536
// KiB", and 1536 stays in bytes. The `>=` test keeps 0 from becoming "0 TiB".
std::string size_text(std::uint64_t bytes) {
  static constexpr std::pair<std::uint64_t, const char*> kUnits[] = {
      {1ull << 40, " TiB"}, {1ull << 30, " GiB"}, {1ull << 20, " MiB"}, {1ull << 10, " KiB"}};
  for (const auto& [unit, name] : kUnits)
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + name;
  return std::to_string(bytes) + " 字节";
}

std::string status_with_reason(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {426, "Upgrade Required"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status);
}

// Blocks until the transfer ends, running both callbacks on the calling thread. The caller must
// check the returned status, since a 404 comes back as a value, not an error.
std::expected<HttpHead, std::string> http_get(const HttpRequest& request,
                                              const BodyCallback& on_body,
                                              const HeadCallback& on_head) {
  auto loaded = curl_api();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& api = **loaded;
  CurlHandle curl(api.easy_init(), EasyRelease{&api});
  if (!curl) return std::unexpected(std::string("无法建立网络连接（内存不足）"));
  Transfer t;
  t.api = &api;
  t.curl = curl.get();
  t.request = &request;
  t.on_body = &on_body;
  t.on_head = &on_head;
  char errors[CURL_ERROR_SIZE] = {};

  // libcurl copies the string but not the list, so `headers` must stay alive until the transfer is
  // over.
  HeaderList headers(api.slist_append(nullptr, ("Accept: " + request.accept).c_str()),
                     ListRelease{&api});
  // Set for the first request and for redirects alike, so an https feed can't be redirected to
  // plain http unless the request allows it.
  const char* protocols = request.insecure_transport ? "http,https" : "https";
  const ProxyChoice proxy = proxy_for(request.url, request.limits.connect);
  CURL* c = curl.get();
  // easy_setopt is variadic and converts nothing: numeric options must be passed as long, hence
  // the `L` suffixes and the cast.
  auto set = api.easy_setopt;
  set(c, CURLOPT_URL, request.url.c_str());
  set(c, CURLOPT_HTTPHEADER, headers.get());
  set(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  set(c, CURLOPT_PROTOCOLS_STR, protocols);
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // The desktop's proxy for this URL; a redirect to loopback still goes there directly.
  if (proxy.curl_proxy) set(c, CURLOPT_PROXY, proxy.curl_proxy->c_str());
  set(c, CURLOPT_NOPROXY, kLoopbackHosts);
  set(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's head is not the server's
  set(c, CURLOPT_FOLLOWLOCATION, 1L);
  set(c, CURLOPT_MAXREDIRS, 5L);
  set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_ERRORBUFFER, errors);
  set(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  // The two flags are independent: this one drops the certificate chain check, the next one the
  // host name check.
  if (request.accept_invalid_certs) set(c, CURLOPT_SSL_VERIFYPEER, 0L);
  if (request.accept_invalid_hostnames) set(c, CURLOPT_SSL_VERIFYHOST, 0L);
  set(c, CURLOPT_HEADERFUNCTION, on_header);
  set(c, CURLOPT_HEADERDATA, &t);
  set(c, CURLOPT_WRITEFUNCTION, on_write);
  set(c, CURLOPT_WRITEDATA, &t);
  set(c, CURLOPT_NOPROGRESS, 0L);
  set(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(c, CURLOPT_XFERINFODATA, &t);

  // Started right before the transfer, so loading libcurl and looking up the proxy don't use up
  // the limits.
  t.pace = start_pace(request.limits.clock->now());
  const CURLcode rc = api.easy_perform(c);
  // Covers answers without a body, such as an empty 404, for which on_write never settled the
  // head.
  settle_head(&t);
  // Checked before `rc`, because an abort by on_progress also makes easy_perform fail, and its
  // generic text would hide which limit was passed.
  if (t.overrun != Overrun::none) return std::unexpected(overrun_text(t.overrun, request.limits));
  // A deliberate stop is forgiven only together with the write error it causes; any other code is
  // still a fault.
  if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
    std::string text = api.easy_strerror(rc);
    if (errors[0] != '\0') text += ": " + std::string(errors);
    // Nothing came from the server: the way there, through the proxy, failed.
    if (!proxy.shown.empty() && !t.heard)
      return std::unexpected("无法通过代理 " + proxy.shown + " 连接更新服务器（" + text + "）");
    return std::unexpected(std::move(text));
  }
  return t.head;
}

}  // namespace self_update
