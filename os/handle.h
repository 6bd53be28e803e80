// The owner of a C resource that one plain function releases: a curl handle, an archive, a URL,
// a GLib string. `Handle<CURL, curl_easy_cleanup>` frees with curl_easy_cleanup when it goes;
// null is never passed to the release function.
//
// Reference-counted GLib objects have their own owner beside the GTK backend
// (`webview/base/gobject_gtk.h`): a Handle is for resources with exactly one owner.
#pragma once

#include <memory>

namespace os {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Release(p);  // unique_ptr never calls a deleter with null
  }
};

template <class T, auto Release>
using Handle = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace os
