// The web-process side of the command channel: a send function bound to every frame's window,
// which hands each call to the shell as a user message together with the frame's own origin.
//
// This code runs inside the engine's web process. It is small on purpose and decides only what
// the shell cannot see from its side: which origin is calling, read where page script cannot
// reach it. The shell makes the access decision.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/fd.h"
#include "os/handle.h"
#include "webview/base/command_name.h"
#include "webview/base/gobject_gtk.h"
#include "webview/channel/web_extension/protocol.h"

namespace {

using namespace webview::bridge;
using webview::gtk::GErrorOwner;
using webview::gtk::GFree;
using webview::gtk::GRef;

// The shell's protocol version, from the initialization data; 0 when it gave none.
std::uint32_t g_shell_version = 0;
// A script world of our own: `self.origin` and `document.domain` there are the document's, not
// whatever page script has redefined in the page's world. Lives as long as the process.
WebKitScriptWorld* g_isolated_world = nullptr;

// What a bound send function knows of its frame. Weak: the frame and the page may go first.
struct Binding {
  GWeakRef frame;
  GWeakRef page;
};

void free_binding(gpointer data) {
  auto* b = static_cast<Binding*>(data);
  g_weak_ref_clear(&b->frame);
  g_weak_ref_clear(&b->page);
  delete b;
}

// A strong reference to what a weak one still names, or none once it has gone.
template <class T>
GRef<T> strong(GWeakRef* weak) {
  return GRef<T>::adopt(static_cast<T*>(g_weak_ref_get(weak)));
}

using BytesHandle = os::Handle<GBytes, g_bytes_unref>;

// Hands (ok, content type, bytes) to the page's callback, the bytes copied into a new typed
// array of the callback's own realm. `fill` writes exactly `size` bytes into it.
void deliver(JSCValue* done, bool ok, const char* type, std::size_t size,
             const std::function<bool(std::uint8_t*)>& fill) {
  JSCContext* ctx = jsc_value_get_context(done);
  auto bytes = GRef<JSCValue>::adopt(jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size));
  if (!bytes || !jsc_value_is_typed_array(bytes.get())) {
    jsc_context_clear_exception(ctx);
    std::string text =
        "command channel: no memory for a reply of " + std::to_string(size) + " bytes";
    auto small =
        GRef<JSCValue>::adopt(jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, text.size()));
    if (!small) return;
    std::memcpy(jsc_value_typed_array_get_data(small.get(), nullptr), text.data(), text.size());
    auto r = GRef<JSCValue>::adopt(jsc_value_function_call(
        done, G_TYPE_BOOLEAN, FALSE, G_TYPE_STRING, "text/plain; charset=utf-8", JSC_TYPE_VALUE,
        small.get(), G_TYPE_NONE));
    jsc_context_clear_exception(ctx);
    return;
  }
  if (size > 0 &&
      !fill(static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(bytes.get(), nullptr)))) {
    std::string text = "command channel: the reply's bytes cannot be read";
    deliver(done, false, "text/plain; charset=utf-8", text.size(), [&text](std::uint8_t* out) {
      std::memcpy(out, text.data(), text.size());
      return true;
    });
    return;
  }
  auto r = GRef<JSCValue>::adopt(jsc_value_function_call(done, G_TYPE_BOOLEAN, ok ? TRUE : FALSE,
                                                         G_TYPE_STRING, type, JSC_TYPE_VALUE,
                                                         bytes.get(), G_TYPE_NONE));
  jsc_context_clear_exception(ctx);
}

void deliver_text(JSCValue* done, const std::string& text) {
  deliver(done, false, "text/plain; charset=utf-8", text.size(), [&text](std::uint8_t* out) {
    std::memcpy(out, text.data(), text.size());
    return true;
  });
}

bool read_all_at(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct PendingCall {
  GRef<JSCValue> done;  // the page's callback, held until the reply
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
  JSCValue* done = pending->done.get();
  GErrorOwner error;
  auto reply = GRef<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
  if (!reply) {
    std::string text = std::string("command channel unavailable: ") +
                       (error.error != nullptr ? error.error->message : "no reply");
    deliver_text(done, text);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  const char* name = webkit_user_message_get_name(reply.get());
  if (params == nullptr || g_strcmp0(name, kReplyMessage) != 0 ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(kReplyFormat))) {
    std::uint32_t theirs = 0;
    if (params != nullptr && g_variant_is_container(params) && g_variant_n_children(params) > 0) {
      auto first = GRef<GVariant>::adopt(g_variant_get_child_value(params, 0));
      if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_UINT32))
        theirs = g_variant_get_uint32(first.get());
    }
    deliver_text(done, version_mismatch_text(kProtocolVersion, theirs));
    return;
  }
  std::uint32_t version = 0;
  gboolean ok = FALSE;
  const char* type = nullptr;
  GVariant* raw_body = nullptr;
  g_variant_get(params, "(ub&s@ay)", &version, &ok, &type, &raw_body);
  auto inline_body = GRef<GVariant>::adopt(raw_body);
  if (version != kProtocolVersion) {
    deliver_text(done, version_mismatch_text(kProtocolVersion, version));
    return;
  }
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply.get());
  if (fds != nullptr && g_unix_fd_list_get_length(fds) > 0) {
    os::UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size < 0) {
      deliver_text(done, "command channel: the reply's bytes cannot be read");
      return;
    }
    int raw = fd.get();
    deliver(done, ok, type, static_cast<std::size_t>(st.st_size), [raw, &st](std::uint8_t* out) {
      return read_all_at(raw, out, static_cast<std::size_t>(st.st_size));
    });
    return;
  }
  gsize size = 0;
  const void* bytes = g_variant_get_fixed_array(inline_body.get(), &size, 1);
  deliver(done, ok, type, size, [bytes, size](std::uint8_t* out) {
    std::memcpy(out, bytes, size);
    return true;
  });
}

// The frame's origin as the document has it, or nothing when the call cannot be attributed to
// one: the calling function belongs to another document than the frame's current one (a page
// kept it across a navigation of the frame), the frame has been removed from its page, or the
// document relaxed document.domain.
std::optional<std::string> calling_origin(WebKitFrame* frame, JSCContext* current) {
  auto frame_ctx = GRef<JSCContext>::adopt(webkit_frame_get_js_context(frame));
  if (!frame_ctx || frame_ctx.get() != current) return std::nullopt;
  auto isolated = GRef<JSCContext>::adopt(
      webkit_frame_get_js_context_for_script_world(frame, g_isolated_world));
  if (!isolated) return std::nullopt;
  // A frame removed from its page keeps its document and its functions, but no longer a parent.
  auto v = GRef<JSCValue>::adopt(jsc_context_evaluate(
      isolated.get(), "self.parent === null ? '' : self.origin + '\\n' + document.domain", -1));
  if (jsc_context_get_exception(isolated.get()) != nullptr) {
    jsc_context_clear_exception(isolated.get());
    return std::nullopt;
  }
  if (!v || !jsc_value_is_string(v.get())) return std::nullopt;
  GFree<> text(jsc_value_to_string(v.get()));
  std::string both = text ? text.get() : "";
  auto nl = both.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string origin = both.substr(0, nl);
  std::string domain = both.substr(nl + 1);
  if (origin == "null" || !domain_matches_origin(domain, origin)) return std::nullopt;
  return origin;
}

constexpr const char* kCutMark = "\u2026";      // …: the rest of a long name left out
constexpr const char* kReplacement = "\uFFFD";  // where a NUL or a lone surrogate stood

// The length of the UTF-8 sequence that begins with `lead` (the engine gives valid UTF-8).
std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// The name to send for the page's command value. A name that cannot be a command is sent as a
// name that is none, so that the shell judges the caller as for any unknown name and no longer
// name runs in its place: one longer than kMaxCommandNameBytes as its first characters and "…",
// read character by character so that the page's string is never copied whole; one with a NUL
// or a lone surrogate (where the engine's UTF-8 would end early) with U+FFFD there.
std::string command_name(JSCValue* command) {
  JSCContext* ctx = jsc_value_get_context(command);
  // A string's length and its characters are its own fixed properties: no script can change them.
  auto length_value = GRef<JSCValue>::adopt(jsc_value_object_get_property(command, "length"));
  jsc_context_clear_exception(ctx);
  const double units = length_value && jsc_value_is_number(length_value.get())
                           ? jsc_value_to_double(length_value.get())
                           : -1;
  if (units < 0 || units > static_cast<double>(webview::kMaxCommandNameBytes)) {
    std::string shown;
    for (unsigned i = 0; i < webview::kQuotedCommandChars && i < units; ++i) {
      auto unit = GRef<JSCValue>::adopt(jsc_value_object_get_property_at_index(command, i));
      GFree<> text(unit ? jsc_value_to_string(unit.get()) : nullptr);
      // Half of a surrogate pair converts to nothing: the name is cut before that character.
      bool whole = text && *text != '\0';
      if (whole) shown += text.get();
      if (!whole) break;
    }
    jsc_context_clear_exception(ctx);
    return shown + kCutMark;
  }
  BytesHandle bytes(jsc_value_to_string_as_bytes(command));
  jsc_context_clear_exception(ctx);
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : "";
  std::string name;
  std::size_t chars = 0, utf16_units = 0;
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(data[i])), size - i);
    if (chars == webview::kQuotedCommandChars && size > webview::kMaxCommandNameBytes) {
      name += kCutMark;
      break;
    }
    if (data[i] == '\0')
      name += kReplacement;
    else
      name.append(data + i, n);
    utf16_units += n == 4 ? 2 : 1;
    ++chars;
    i += n;
  }
  // Fewer characters than the string holds: the conversion stopped at a lone surrogate.
  if (size <= webview::kMaxCommandNameBytes && utf16_units < static_cast<std::size_t>(units))
    name += kReplacement;
  return name;
}

// send(command, body, done): `body` is the channel's call body as a typed array; `done` is
// called once with (ok, content type, Uint8Array body).
void on_send(JSCValue* command, JSCValue* body, JSCValue* done, gpointer data) {
  JSCContext* current = jsc_context_get_current();
  if (!jsc_value_is_function(done) || !jsc_value_is_string(command) ||
      !jsc_value_is_typed_array(body)) {
    jsc_context_throw_with_name(current, "TypeError", "send(command, bytes, done)");
    return;
  }
#ifndef VAREK_BRIDGE_SEND_ANY_VERSION
  if (g_shell_version != kProtocolVersion) {
    deliver_text(done, version_mismatch_text(kProtocolVersion, g_shell_version));
    return;
  }
#endif
  auto* binding = static_cast<Binding*>(data);
  auto page = strong<WebKitWebPage>(&binding->page);
  if (!page) {
    deliver_text(done, "command channel unavailable: the page has closed");
    return;
  }
  auto frame = strong<WebKitFrame>(&binding->frame);
  // An empty origin is refused by the shell like a missing Origin header.
  std::string origin;
  if (frame) origin = calling_origin(frame.get(), current).value_or("");

  const std::string cmd = command_name(command);
  std::size_t size = jsc_value_typed_array_get_size(body);
  auto* bytes = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(body, nullptr));
  GVariant* inline_body = nullptr;
  GRef<GUnixFDList> fds;
  if (size <= kInlineLimit) {
    inline_body = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, size, 1);
  } else {
    os::UniqueFd fd(sealed_memfd("varek-call", bytes, size));
    if (!fd) {
      deliver_text(done, std::string("command channel: cannot pass the call's bytes: ") +
                             std::strerror(errno));
      return;
    }
    int raw = fd.release();
    fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&raw, 1));
    inline_body = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  }
  GVariant* params =
      g_variant_new("(uss@ay)", kProtocolVersion, cmd.c_str(), origin.c_str(), inline_body);
  WebKitUserMessage* message =
      fds ? webkit_user_message_new_with_fd_list(kCallMessage, params, fds.get())
          : webkit_user_message_new(kCallMessage, params);
  webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply,
                                       new PendingCall{GRef<JSCValue>::retain(done)});
}

// Every new document of a frame gets its own function, in its own realm, which page script can
// neither replace nor delete.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  auto ctx = GRef<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  if (!ctx) return;
  auto* binding = new Binding;
  g_weak_ref_init(&binding->frame, frame);
  g_weak_ref_init(&binding->page, page);
  auto fn = GRef<JSCValue>::adopt(
      jsc_value_new_function(ctx.get(), kSendFunction, G_CALLBACK(on_send), binding, free_binding,
                             G_TYPE_NONE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
  auto global = GRef<JSCValue>::adopt(jsc_context_get_global_object(ctx.get()));
  jsc_value_object_define_property_data(global.get(), kSendFunction,
                                        static_cast<JSCValuePropertyFlags>(0), fn.get());
  jsc_context_clear_exception(ctx.get());
}

// Tells the shell which namespaces this process got, once for each page: the engine can leave
// its sandbox off by itself, and the shell says so when it did.
std::string namespace_of(const char* kind) {
  std::string link = std::string("/proc/self/ns/") + kind;
  char buf[128];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void report_process(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  GVariant* params = g_variant_new(kProcessFormat, kProtocolVersion, namespace_of("pid").c_str(),
                                   namespace_of("mnt").c_str(), static_cast<gint64>(::getpid()));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kProcessMessage, params),
                                       nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE(kInitFormat)))
    g_variant_get(data, kInitFormat, &g_shell_version);
  g_isolated_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(report_process), nullptr);
}
