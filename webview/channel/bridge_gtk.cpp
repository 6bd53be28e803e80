#include "webview/channel/bridge_gtk.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "os/error.h"
#include "os/fd.h"
#include "os/memory.h"
#include "os/result.h"
#include "webview/base/gobject_gtk.h"
#include "webview/channel/sealed_body.h"
#include "webview/channel/web_extension/protocol.h"

namespace webview::bridge {

namespace {

using gtk::GRef;

struct Attachment {
  const ServeCall* serve;
  const PostToUi* post;
};

// A reply encoded off the UI thread: large bodies are already in a sealed memfd.
struct EncodedReply {
  bool ok = false;
  std::string content_type;
  std::string inline_body;
  os::UniqueFd fd;
};

EncodedReply encode(CommandResult result) {
  Reply reply = encode_reply(std::move(result));
  EncodedReply out;
  out.ok = reply.status == 200;
  out.content_type = std::move(reply.content_type);
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (auto* text = std::get_if<std::string>(&reply.body)) {
    data = reinterpret_cast<const std::uint8_t*>(text->data());
    size = text->size();
  } else {
    auto& bytes = std::get<Bytes>(reply.body);
    data = bytes.data();
    size = bytes.size();
  }
  if (size <= kInlineLimit) {
    out.inline_body.assign(reinterpret_cast<const char*>(data), size);
    return out;
  }
  os::UniqueFd fd(sealed_memfd("varek-reply", data, size));
  if (!fd) {
    out.ok = false;
    out.content_type = "text/plain; charset=utf-8";
    out.inline_body = "command channel: cannot pass the reply's bytes: " + os::error_text(errno);
    return out;
  }
  out.fd = std::move(fd);
  // The bytes are in the memfd now; a large buffer is given back in slices, not in one go.
  if (auto* bytes = std::get_if<Bytes>(&reply.body)) os::release_pages(*bytes);
  return out;
}

void send(WebKitUserMessage* message, EncodedReply reply) {
  GVariant* body = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, reply.inline_body.data(),
                                             reply.inline_body.size(), 1);
  GVariant* params = g_variant_new("(ubs@ay)", kProtocolVersion, reply.ok ? TRUE : FALSE,
                                   reply.content_type.c_str(), body);
  WebKitUserMessage* answer = nullptr;
  if (reply.fd) {
    int raw = reply.fd.release();
    auto fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&raw, 1));
    answer = webkit_user_message_new_with_fd_list(kReplyMessage, params, fds.get());
  } else {
    answer = webkit_user_message_new(kReplyMessage, params);
  }
  webkit_user_message_send_reply(message, answer);
}

std::atomic<std::size_t> g_in_flight{0};

// Answers one message exactly once, on the UI thread, from whatever thread responds.
class PendingMessage {
 public:
  PendingMessage(GRef<WebKitUserMessage> message, const PostToUi* post)
      : message_(std::move(message)), post_(post) {
    ++g_in_flight;
  }
  ~PendingMessage() { --g_in_flight; }
  PendingMessage(const PendingMessage&) = delete;
  PendingMessage& operator=(const PendingMessage&) = delete;

  void finish(CommandResult result) {
    if (done_.exchange(true)) return;
    auto reply = std::make_shared<EncodedReply>(encode(std::move(result)));
    // The message goes with the reply, so that its last reference is dropped on the UI thread
    // and not on the worker that answered.
    (*post_)([message = std::move(message_), reply] { send(message.get(), std::move(*reply)); });
  }

 private:
  GRef<WebKitUserMessage> message_;
  const PostToUi* post_;
  std::atomic<bool> done_{false};
};

std::uint32_t leading_version(GVariant* params) {
  if (params == nullptr || !g_variant_is_container(params) || g_variant_n_children(params) == 0)
    return 0;
  auto first = GRef<GVariant>::adopt(g_variant_get_child_value(params, 0));
  return g_variant_is_of_type(first.get(), G_VARIANT_TYPE_UINT32)
             ? g_variant_get_uint32(first.get())
             : 0;
}

gboolean on_message(WebKitWebView* view, WebKitUserMessage* raw, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(raw), kCallMessage) != 0) return FALSE;
  auto* attachment = static_cast<Attachment*>(data);
  auto pending =
      std::make_shared<PendingMessage>(GRef<WebKitUserMessage>::retain(raw), attachment->post);
  GVariant* params = webkit_user_message_get_parameters(raw);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(kCallFormat)) ||
      leading_version(params) != kProtocolVersion) {
    pending->finish(
        std::unexpected(version_mismatch_text(leading_version(params), kProtocolVersion)));
    return TRUE;
  }
  const char* command = nullptr;
  const char* origin = nullptr;
  GVariant* inline_body = nullptr;
  std::uint32_t version = 0;
  g_variant_get(params, "(u&s&s@ay)", &version, &command, &origin, &inline_body);
  gsize inline_size = 0;
  const char* inline_data =
      static_cast<const char*>(g_variant_get_fixed_array(inline_body, &inline_size, 1));

  // The body: a sealed memfd, or the message's own bytes. The reader owns both, so the call
  // may read it on another thread.
  struct Source {
    os::UniqueFd fd;
    GRef<GVariant> inline_body;
    const char* inline_data = nullptr;
    std::size_t inline_size = 0;
    off_t at = 0;
  };
  auto source = std::make_shared<Source>();
  source->inline_body = GRef<GVariant>::adopt(inline_body);  // owned from here
  source->inline_data = inline_data;
  source->inline_size = inline_size;
  // Looked at only once the call has passed the gate: a refused caller's body is not touched.
  TakeBody take = [source, raw]() -> std::expected<CallBody, std::string> {
    CallBody body;
    // Taken out of the message, not copied: the memfd's pages are then freed where the body is
    // read and dropped, not on the UI thread with the message (hundreds of MiB take tens of ms).
    GUnixFDList* fds = webkit_user_message_get_fd_list(raw);
    const gint count = fds != nullptr ? g_unix_fd_list_get_length(fds) : 0;
    if (count > 0) {
      gtk::GFree<gint> stolen(g_unix_fd_list_steal_fds(fds, nullptr));
      source->fd.reset(stolen.get()[0]);
      for (gint i = 1; i < count; ++i) ::close(stolen.get()[i]);
      // The sender lays a body out one way only: inline up to the limit, else in one memfd.
      if (count != 1 || source->inline_size != 0)
        return std::unexpected(std::string("command channel: the call's bytes are laid out badly"));
      auto size = sealed_body_size(source->fd.get(), kInlineLimit, kMaxCallBodyBytes);
      if (!size) return os::error_of(size);
      body.size = *size;
    } else {
      body.size = source->inline_size;
    }
    body.read = [source](char* buf, std::size_t n) -> std::ptrdiff_t {
      Source& s = *source;
      if (s.fd) {
        for (;;) {
          ssize_t got = ::pread(s.fd.get(), buf, n, s.at);
          if (got < 0 && errno == EINTR) continue;
          if (got > 0) s.at += got;
          return got;
        }
      }
      std::size_t k = std::min(n, s.inline_size - static_cast<std::size_t>(s.at));
      std::memcpy(buf, s.inline_data + s.at, k);
      s.at += static_cast<off_t>(k);
      return static_cast<std::ptrdiff_t>(k);
    };
    return body;
  };
  // The name stays in the message: judged where it is, never copied before the gate.
  (*attachment->serve)(view, origin, command, take,
                       [pending](CommandResult r) { pending->finish(std::move(r)); });
  return TRUE;
}

}  // namespace

void init_web_extensions(WebKitWebContext* context, std::function<std::filesystem::path()> folder) {
  // Set on the context before its first web process: a process gets the folder (and, in the
  // sandbox, its read-only view of it) only when it is launched after this. The same folder
  // holds a replaced bundle's extension, so later processes load that one.
  std::filesystem::path dir = folder();
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext* ctx, gpointer) {
                     webkit_web_context_set_web_extensions_initialization_user_data(
                         ctx, g_variant_new(kInitFormat, kProtocolVersion));
                   }),
                   nullptr);
}

std::size_t calls_in_flight() {
  return g_in_flight.load();
}

void attach(WebKitWebView* view, const ServeCall* serve, const PostToUi* post) {
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(on_message), new Attachment{serve, post},
      +[](gpointer data, GClosure*) { delete static_cast<Attachment*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace webview::bridge
