// The checks the web-process extension makes on a calling frame's origin and document.domain.
#include <gtest/gtest.h>

#include "webview/channel/web_extension/protocol.h"

namespace {

using webview::bridge::domain_matches_origin;
using webview::bridge::origin_host;

// The host comes back without scheme, port or IPv6 brackets. An address such as ::1 has colons of
// its own, so the port cannot be cut at the first colon; a bracket that never closes gives an
// empty host.
TEST(BridgeProtocol, OriginHost) {
  struct Case {
    const char* origin;
    const char* host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18787", "127.0.0.1"},
      {"varek://localhost", "localhost"},
      {"http://[::1]:8080", "::1"},
      {"https://app.example.org", "app.example.org"},
      {"null", ""},
      {"http://[::1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_host(c.origin), c.host) << c.origin;
}

TEST(BridgeProtocol, DocumentDomainMustBeTheOriginsHost) {
  struct Case {
    const char* domain;
    const char* origin;
    bool matches;
  };
  // The comparison ignores case and accepts IPv6 with or without brackets, but otherwise wants the
  // whole host. For "null" both the domain and the host are empty, so plain equality would say
  // yes; an empty host has to be refused explicitly.
  const Case cases[] = {
      {"127.0.0.1", "http://127.0.0.1:18787", true},
      {"localhost", "varek://localhost", true},
      {"APP.localhost", "http://app.localhost:80", true},
      {"[::1]", "http://[::1]:8080", true},
      {"::1", "http://[::1]:8080", true},
      // Relaxed to a parent domain.
      {"localhost", "http://app.localhost:80", false},
      {"example.org", "https://app.example.org", false},
      // An opaque origin has no host to match.
      {"", "null", false},
      {"", "http://127.0.0.1:1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(domain_matches_origin(c.domain, c.origin), c.matches) << c.domain << " " << c.origin;
}

}  // namespace
