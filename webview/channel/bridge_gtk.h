// The engine's own bridge between a page's script and the shell: the web-process extension
// sends each call as a user message, with the calling frame's origin; this side serves it on
// the same route as the channel scheme and answers with a reply message. A page's
// Content-Security-Policy does not govern this path.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "webview/channel/channel.h"

namespace webview::bridge {

// Gives the body of a call that passed the gate, or the text the call fails with. Called at most
// once, on the UI thread, before ServeCall returns; what it gives may be read on another thread.
using TakeBody = std::function<std::expected<CallBody, std::string>()>;
// Serves one call from a page of `view`. `origin` is empty when the caller could not be
// attributed to one; `command` is valid only during the call (it may be huge: nothing copies it
// before the gate); `respond` may be called from any thread.
using ServeCall =
    std::function<void(WebKitWebView* view, std::string origin, std::string_view command,
                       const TakeBody& take, Responder respond)>;
using PostToUi = std::function<void(std::function<void()>)>;

// Points the context's web processes at the extension folder that `folder` names now, before the
// first one starts (a bundle replaced by an update keeps the folder's path, so the processes
// started after it load the new extension), with this shell's protocol version. A folder that
// does not exist loads nothing; the page API then uses the channel scheme.
void init_web_extensions(WebKitWebContext* context, std::function<std::filesystem::path()> folder);

// Calls from pages that the shell holds and has not answered yet: what a web process that died
// may leave behind.
std::size_t calls_in_flight();

// Serves the calls that pages of `view` send. `serve` and `post` must outlive the view.
void attach(WebKitWebView* view, const ServeCall* serve, const PostToUi* post);

}  // namespace webview::bridge
