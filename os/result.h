// Passing a failure on to the caller: `if (!r) return os::error_of(r);` in a function whose
// result holds another value than r does. `r` must hold an error.
#pragma once

#include <expected>
#include <utility>

namespace os {

template <class T, class E>
[[nodiscard]] std::unexpected<E> error_of(const std::expected<T, E>& r) {
  return std::unexpected<E>(r.error());
}

// A result that is not used after the return gives its error up instead of copying it.
template <class T, class E>
[[nodiscard]] std::unexpected<E> error_of(std::expected<T, E>&& r) {
  return std::unexpected<E>(std::move(r).error());
}

}  // namespace os
