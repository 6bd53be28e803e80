// The feed check and the package download against a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "os/text.h"
#include "self_update/feed.h"
#include "self_update/http.h"
#include "self_update/updater.h"
#include "semver/semver.h"
#include "tests/support/http_server.h"
#include "tests/unit/self_update_fixture.h"

namespace {

using self_update::Release;
using testing_support::HttpReply;
using testing_support::HttpServer;

// The braces fill HttpReply in order: status, content type, body, extra headers. The redirect test
// below passes its Location in that last slot. A caller hands over a temporary body, which is
// moved on instead of copied.
HttpReply json_reply(std::string body) {
  return {200, "application/json", std::move(body), {}};
}

// The rows that end in a release must have this entry as the chosen one, because the loop compares
// the release's url and signature with these same two values. Change it together with those
// checks.
constexpr const char* kEntry = R"({"url":"http://127.0.0.1/p.tar.gz","signature":"c2ln"})";

// One feed answer per row and what the check of a running 1.0.0 makes of it.
struct FeedCase {
  const char* name;
  HttpReply reply;
  // Expected: an error text (prefix), or a release version ("" for no release).
  std::string error_prefix;
  // Read only when error_prefix is empty. An empty text here means that the check succeeds and
  // offers nothing, which is not the same as a failure.
  std::string version;
  // A row that stops at the version expects the release to have neither notes nor a date, since
  // both default to nullopt and are compared in any case.
  std::optional<std::string> notes = std::nullopt;
  std::optional<std::string> pub_date = std::nullopt;
};

// This build's own platform key without its kind ("linux-x86_64", "linux-aarch64").
std::string own_key() {
  // The arch comes from the build under test, so the tables below name the right entry on x86_64
  // and on aarch64. The "-app" variant is made by appending to this key.
  return "linux-" + self_update::this_target().arch;
}

// Each row is served by a server of its own and read by a full check, so parsing, version
// comparison and the choice of platform are tested together. The comparison is with a running
// 1.0.0.
TEST(UpdateFeed, CheckReadsTheManifest) {
  SKIP_WITHOUT_UPDATER();
  // A std::string copy is needed because the rows join raw literals with it by +, which does not
  // work between two plain character pointers.
  const std::string entry = kEntry;
  const std::string own = own_key();
  // Some rows pin down an order of steps. 0.9.0 lists only a foreign platform and still gives no
  // error, so the version is compared before the platforms are looked up. 1.0.0+2 counts as newer
  // than 1.0.0, although semver precedence ignores build metadata. "vv1.4.0" loses both leading
  // letters. In the row with the kind-specific key, the bare key lacks a signature and the darwin
  // entry has a number as url, so reading either one would fail the check.
  const FeedCase cases[] = {
      {"204 ends the check", {204, "text/plain", "", {}}, "", ""},
      {"newer without either platform key",
       json_reply(R"({"version":"2.0.0","platforms":{"darwin-x86_64":)" + entry + "}}"),
       "None of the fallback platforms `[\"" + own + "-app\", \"" + own +
           "\"]` were found in the response `platforms` object",
       ""},
      {"older release: platforms are not examined",
       json_reply(R"({"version":"0.9.0","platforms":{"darwin-x86_64":)" + entry + "}}"), "", ""},
      {"the same version is not newer",
       json_reply(R"({"version":"1.0.0","platforms":{")" + own + R"(":)" + entry + "}}"), "", ""},
      {"build metadata makes it newer",
       json_reply(R"({"version":"1.0.0+2","platforms":{")" + own + R"(":)" + entry + "}}"), "",
       "1.0.0+2"},
      {"bad pub_date",
       json_reply(
           R"({"version":"2.0.0","pub_date":"2025-13-01T00:00:00Z","url":"u","signature":"s"})"),
       "invalid value for `pub_date`: ", ""},
      {"name and version together",
       json_reply(R"({"name":"2.0.0","version":"2.0.0","url":"u","signature":"s"})"),
       "duplicate field `version`", ""},
      {"missing version", json_reply(R"({"url":"u","signature":"s"})"), "missing field `version`",
       ""},
      {"notes of the wrong type",
       json_reply(R"({"version":"2.0.0","notes":5,"url":"u","signature":"s"})"),
       "invalid type: expected a string for `notes`", ""},
      {"not JSON", json_reply("<html>"), "error decoding response body: ", ""},
      {"leading v, name alias, no notes or date",
       json_reply(R"({"name":"vv1.4.0","platforms":{")" + own + R"(":)" + entry + "}}"), "",
       "1.4.0"},
      {"the kind-specific key first; another platform's broken entry is not read",
       json_reply(R"({"version":"2.0.0","notes":"n","pub_date":"2025-03-04T15:06:07.500+08:00",)"
                  R"("platforms":{"darwin-x86_64":{"url":5},")" +
                  own + R"(":{"url":"x"},")" + own + R"(-app":)" + entry + "}}"),
       "", "2.0.0", "n", "2025-03-04 15:06:07.5 +08:00:00"},
      {"the chosen entry without a signature",
       json_reply(R"({"version":"2.0.0","platforms":{")" + own + R"(":{"url":"x"}}})"),
       "the `signature` field was not set on the updater response", ""},
      {"a member given twice in the chosen entry",
       json_reply(R"({"version":"2.0.0","platforms":{")" + own +
                  R"(":{"url":"x","url":"y","signature":"s"}}})"),
       "duplicate field `url`", ""},
  };
  // The server lives for one pass only, so a route from an earlier row cannot answer for a later
  // one.
  for (const FeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    ASSERT_TRUE(server.ok());
    server.route("/latest.json", c.reply);
    auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")});
    auto r = self_update::check(u);
    // Only the start is compared: some of these errors go on with details of the parser that the
    // table leaves out.
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(r) << "no error";
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // The result has two layers: the outer one tells success from failure, the inner optional
    // tells a release from nothing newer. Both have to be checked before the double dereference
    // below.
    if (c.version.empty()) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    const Release& rel = **r;
    EXPECT_EQ(semver::to_string(rel.version), c.version);
    EXPECT_EQ(rel.url, "http://127.0.0.1/p.tar.gz");
    EXPECT_EQ(rel.signature, "c2ln");
    EXPECT_EQ(rel.notes, c.notes);
    // Stays empty when the release has no date, so a missing date compares equal to the row's
    // nullopt. A present one is compared as formatted text, which covers its offset too.
    std::optional<std::string> date;
    if (rel.pub_date) date = self_update::format_pub_date(*rel.pub_date);
    EXPECT_EQ(date, c.pub_date);
  }
}

TEST(UpdateFeed, RequestsCarryAcceptAndUserAgent) {
  SKIP_WITHOUT_UPDATER();
  HttpServer server;
  // A 204 ends the check without a release, so one request is all the server should see.
  server.route("/latest.json", HttpReply{204, "text/plain", "", {}});
  auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")});
  ASSERT_TRUE(self_update::check(u));
  ASSERT_EQ(server.requests().size(), 1u);
  // The line break added at the end lets a header match even if it is the last in the head. The
  // break at the front of the searched text ties the name to the start of a line, so a longer
  // header name ending in "Accept" does not count.
  const std::string head = server.requests()[0].head + "\r\n";
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find(std::string("\r\nUser-Agent: varek-updater/") + VAREK_TEST_VERSION + "\r\n"),
            std::string::npos)
      << head;
}

// The endpoints are tried in order; an unreachable one is remembered only until a manifest comes.
TEST(UpdateFeed, EndpointsAreTriedInOrder) {
  SKIP_WITHOUT_UPDATER();
  HttpServer server;
  server.route("/good.json",
               json_reply(R"({"version":"2.0.0","url":"http://h/p","signature":"s"})"));
  server.route("/bad.json", json_reply(R"({"url":"u"})"));
  // The Location is a bare path, so the client has to resolve it against the address it asked.
  server.route("/redirect", HttpReply{302, "text/plain", "", {{"Location", "/good.json"}}});
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without any outside network.
  const std::string dead = "http://127.0.0.1:1/latest.json";

  // The dead endpoint comes first: a release can only be found here if the check moves on after a
  // failed connection.
  auto u = testing_support::loopback_updater({dead, server.url("127.0.0.1", "/good.json")});
  auto r = self_update::check(u);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_value());

  // A manifest that does not read, then a 404: the manifest's fault is what is reported.
  u = testing_support::loopback_updater(
      {server.url("127.0.0.1", "/bad.json"), server.url("127.0.0.1", "/missing")});
  r = self_update::check(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing field `version`");

  // With a 404 as the only answer there is no fault of a manifest to report, so the general text
  // appears.
  u = testing_support::loopback_updater({server.url("127.0.0.1", "/missing")});
  r = self_update::check(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");

  u = testing_support::loopback_updater({dead});
  r = self_update::check(u);
  ASSERT_FALSE(r);
  // The wording of a failed connection is left open; the test asks only that some reason is given.
  EXPECT_FALSE(r.error().empty());

  u = testing_support::loopback_updater({server.url("127.0.0.1", "/redirect")});
  r = self_update::check(u);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_value());
}

// For 2 this gives "[[]]". The object around it in the manifest counts as a level too, so
// nested(63) makes 64 levels, the most that is accepted, and nested(64) makes 65.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The text is the whole answer, status line and headers included, so a test can send a
// Content-Length that does not fit the body. With hold_open the connection is kept after the last
// byte, which makes the client face silence instead of an end.
HttpReply raw_reply(std::string head_and_body, bool hold_open = false) {
  HttpReply r;
  r.raw = std::move(head_and_body);
  r.hold_open = hold_open;
  return r;
}

// A reply whose body comes after the head in `pieces`, `delay` apart.
HttpReply trickle(std::string head, std::vector<std::string> pieces,
                  std::chrono::milliseconds delay) {
  HttpReply r = raw_reply(std::move(head));
  r.pieces = std::move(pieces);
  r.piece_delay = delay;
  return r;
}

// Builds a body in chunked transfer coding: the size in hexadecimal, that many spaces, then the
// empty chunk that ends it. A chunk of 65536 bytes starts with "10000". Spaces are legal JSON
// whitespace, so in a feed only the size is at fault.
std::string chunked(std::size_t chunks, std::size_t size) {
  // Room enough for the largest size_t: 16 hexadecimal digits, the line break and the final zero
  // make 19 bytes.
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  std::string out;
  for (std::size_t i = 0; i < chunks; ++i) out += line + std::string(size, ' ') + "\r\n";
  return out + "0\r\n\r\n";
}

struct HostileFeed {
  const char* name;
  HttpReply reply;
  std::string error;  // "": the release is offered
  // True for errors that carry parser details or a quoted piece of the feed; then only the start
  // of the text is compared.
  bool prefix = false;
  // Whether a good second endpoint is still asked (a body that is not JSON ends the check).
  bool next_tried = true;
};

// Feeds that once crashed the app, filled its memory or held the check for minutes: each one
// now fails with a short, bounded text, and all but a body that is not JSON leave the next
// endpoint its turn.
TEST(UpdateFeed, HostileFeedsAreRefused) {
  SKIP_WITHOUT_UPDATER();
  // Serves two ends: it is the good second endpoint, and cut into single bytes it is the body that
  // comes too slowly.
  const std::string manifest = R"({"version":"2.0.0","url":"http://h/p","signature":"s"})";
  // The manifest has 54 characters; at 100 ms apiece it takes over five seconds, far past the 400
  // ms deadline. The gaps are well below the stall limit of 10 seconds, so the deadline alone can
  // end this row.
  std::vector<std::string> bytewise;
  for (char c : manifest) bytewise.emplace_back(1, c);
  // The character takes three bytes in UTF-8, so this is 150,000 bytes. An error that quotes it
  // has to be shortened, and a cut at an arbitrary byte could split a character; the UTF-8 check
  // at the end of the loop would show that.
  std::string han_version;
  for (int i = 0; i < 50000; ++i) han_version += "版";
  // The cap set below is 262,144 bytes. The rows about size go past it: 100 pieces of 16,384
  // bytes, or five chunks of 65,536, which is 327,680. The rows about nesting, the open string and
  // the long version stay under it at about 200,000 bytes or less, so that they reach the parser
  // and fail for their own reason. Keep both groups on their side if the cap changes.
  const HostileFeed cases[] = {
      {"100,000 nested arrays in a platform entry",
       json_reply(R"({"version":"2.0.0","platforms":{"linux-x86_64":)" + nested(100000) + "}}"),
       "更新信息的嵌套超过 64 层"},
      {"65 levels",
       json_reply(R"({"version":"2.0.0","url":"u","signature":"s","x":)" + nested(64) + "}"),
       "更新信息的嵌套超过 64 层"},
      {"64 levels are a manifest",
       json_reply(R"({"version":"2.0.0","url":"u","signature":"s","x":)" + nested(63) + "}"), ""},
      {"a declared size over the cap, and then silence",
       raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n{", true),
       "更新信息太大（超过 256 KiB）"},
      {"no declared size and a body without end",
       trickle("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
               std::vector<std::string>(100, std::string(16384, ' ')),
               std::chrono::milliseconds(0)),
       "更新信息太大（超过 256 KiB）"},
      {"a chunked body past the cap",
       raw_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(5, 65536)),
       "更新信息太大（超过 256 KiB）"},
      {"a byte at a time, past the deadline",
       trickle("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", bytewise,
               std::chrono::milliseconds(100)),
       "超过 400 毫秒仍未收完服务器的回应"},
      {"an unterminated string", json_reply(R"({"version":")" + std::string(200000, 'a')),
       "error decoding response body: [json.exception.parse_error.101]", true, false},
      {"ill-formed UTF-8", json_reply("{\"version\":\"\xff\xfe\"}"),
       "error decoding response body: ", true, false},
      {"a version of 150 KB", json_reply(R"({"version":"1.0.0-)" + han_version + R"(!"})"),
       "invalid semantic version \"1.0.0-版", true},
  };
  for (const HostileFeed& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    ASSERT_TRUE(server.ok());
    server.route("/hostile.json", c.reply);
    server.route("/good.json", json_reply(manifest));
    // The first pass shows the row's own error, the second whether the good endpoint behind it
    // still gets its turn.
    for (bool with_next : {false, true}) {
      std::vector<std::string> endpoints = {server.url("127.0.0.1", "/hostile.json")};
      if (with_next) endpoints.push_back(server.url("127.0.0.1", "/good.json"));
      auto u = testing_support::loopback_updater(endpoints);
      // The limits are set on the finished updater and are small enough to be reached quickly. The
      // stall limit is long on purpose, so that silence is not what ends a row.
      u.limits.feed_size = 256 * 1024;
      u.limits.feed_deadline = std::chrono::milliseconds(400);
      u.limits.stall = std::chrono::seconds(10);
      auto r = self_update::check(u);
      // A release is expected either from the feed itself, in the row without an error, or from
      // the second endpoint. Both carry 2.0.0, so one comparison serves for both.
      if (c.error.empty() || (with_next && c.next_tried)) {
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(semver::to_string((*r)->version), "2.0.0");
        continue;
      }
      // Reached by the failing rows when they are asked alone, and again with a second endpoint by
      // the rows whose body is not JSON: their error must stay the same even though a good feed
      // was available.
      ASSERT_FALSE(r) << "no error";
      if (c.prefix)
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error().substr(0, 400);
      else
        EXPECT_EQ(r.error(), c.error);
      // The size is counted in bytes, not characters. The version of 150,000 bytes would break
      // this bound if it were quoted whole.
      EXPECT_LE(r.error().size(), 400u) << "the error quotes too much of the feed";
      // Covers two risks: a quote cut in the middle of a character, and the bytes ff fe of the
      // ill-formed feed passed on as they came.
      EXPECT_TRUE(os::is_valid_utf8(r.error()));
    }
  }
}

// A server that accepts and then says nothing fails the check and the download once the stall
// limit passes, instead of holding the worker for ever.
TEST(UpdateFeed, AStalledServerFails) {
  SKIP_WITHOUT_UPDATER();
  HttpServer server;
  HttpReply silent;
  silent.raw = "";
  silent.hold_open = true;
  server.route("/latest.json", silent);
  HttpReply half;
  // Announces 100 bytes and sends 11, then keeps the connection open, so the download waits for a
  // rest that does not come.
  half.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes";
  half.hold_open = true;
  server.route("/p.tar.gz", half);

  // Starting from the defaults changes the stall limit alone. The error texts below contain the
  // 300 ms, so they have to follow this value.
  self_update::UpdateLimits limits = self_update::default_limits();
  limits.stall = std::chrono::milliseconds(300);
  auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")}, {}, limits);

  auto r = self_update::check(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "服务器没有发来任何数据（300 ms）");

  Release rel;
  rel.url = server.url("127.0.0.1", "/p.tar.gz");
  std::size_t got = 0;
  auto d = self_update::download(u, rel, [&](std::size_t n, auto) { got += n; });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "服务器没有发来任何数据（300 ms）");
  // The 11 bytes of "first bytes" were reported before the failure. Progress is therefore no sign
  // of success; only the result of the download is.
  EXPECT_EQ(got, 11u);
}

// The stall limit is a limit on silence, not on the whole transfer: a body that keeps coming,
// however slowly, is never cut.
TEST(UpdateDownload, ASlowButMovingDownloadIsNotCut) {
  SKIP_WITHOUT_UPDATER();
  HttpServer server;
  HttpReply slow;
  slow.raw = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n";
  // The gaps of 150 ms are under the 400 ms limit, while the four pieces together take longer than
  // it. A limit on the whole transfer would fail here.
  slow.pieces = {"ab", "cd", "ef", "gh"};
  slow.piece_delay = std::chrono::milliseconds(150);
  server.route("/p", slow);
  self_update::UpdateLimits limits = self_update::default_limits();
  limits.stall = std::chrono::milliseconds(400);  // less than the whole transfer takes
  limits.chunk_size = 1;                          // every piece is reported
  auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")}, {}, limits);
  Release rel;
  rel.url = server.url("127.0.0.1", "/p");
  int pieces = 0;
  auto d = self_update::download(u, rel, [&](std::size_t, auto) { ++pieces; });
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(std::string(d->begin(), d->end()), "abcdefgh");
  // Not an exact four, because the network may deliver neighbouring pieces in one read.
  EXPECT_GE(pieces, 2);
}

// The buffer's pages are mapped ahead of the bytes on another thread: a body well past that
// lead, and one that outgrows its announced size (the buffer moves while pages are mapped ahead),
// both arrive whole and in order.
TEST(UpdateDownload, LargeBodiesArriveWholeWhilePagesAreMappedAhead) {
  SKIP_WITHOUT_UPDATER();
  // The first term repeats after 256 bytes, so alone it would make all pages alike. The second
  // adds one more after each 4099 bytes, which makes neighbouring pages differ: byte 3 is 21 and
  // byte 4099, one page further on, is 22. A page that is lost or swapped with its neighbour
  // therefore shows up in the comparison.
  auto pattern = [](std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
    return body;
  };
  const std::string big = pattern(80u << 20);
  const std::string grown = pattern(24u << 20);
  // Holds the 24 MiB body as 24 chunks of 1 MiB, each headed by "100000", the size in hexadecimal.
  // The closing empty chunk is added in the table.
  std::string chunks;
  for (std::size_t at = 0; at < grown.size(); at += 1u << 20) {
    char line[32];
    std::snprintf(line, sizeof line, "%x\r\n", 1u << 20);
    chunks += line + grown.substr(at, 1u << 20) + "\r\n";
  }
  struct Case {
    const char* name;
    HttpReply reply;
    // A reference, to avoid another copy of many megabytes. The strings it points to are locals
    // declared before the table and outlive it.
    const std::string& body;
  };
  // In the second row the chunked coding decides where the body ends, while the Content-Length of
  // 8,388,608 still serves as the announced size. The body is three times that, so the buffer has
  // to grow on the way.
  const Case cases[] = {
      {"80 MiB announced and sent", {200, "application/octet-stream", big, {}}, big},
      {"8 MiB announced, 24 MiB sent in chunks",
       raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\nTransfer-Encoding: chunked\r\n"
                 "\r\n" +
                 chunks + "0\r\n\r\n"),
       grown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.route("/p", c.reply);
    auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")});
    Release rel;
    rel.url = server.url("127.0.0.1", "/p");
    std::size_t reported = 0;
    auto d = self_update::download(u, rel, [&](std::size_t n, auto) { reported += n; });
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(reported, c.body.size());
    // This has to stop the test before the comparison below, which walks the length of the
    // download and would read past the end of the expected body if the download were longer.
    ASSERT_EQ(d->size(), c.body.size());
    // The cast is needed because char may be signed: a byte of 0x80 or more would then be negative
    // and unequal to the same byte held as uint8_t.
    EXPECT_TRUE(std::equal(d->begin(), d->end(), c.body.begin(), [](std::uint8_t a, char b) {
      return a == static_cast<std::uint8_t>(b);
    }));
  }
}

struct HostilePackage {
  const char* name;
  HttpReply reply;
  std::string error;          // "": downloaded whole
  // For a row that succeeds this is also the exact size expected, both of the result and of the
  // reported sum.
  std::size_t most_reported;  // the bytes the progress may show at most
};

// Packages past the size cap are refused, a declared one before any of its body is read; a
// trickle under the minimum rate ends, a slow download above it does not.
TEST(UpdateDownload, HostilePackagesAreRefused) {
  SKIP_WITHOUT_UPDATER();
  // The row "exactly the cap" writes this value out as 65536 in its header, so the two have to
  // change together.
  constexpr std::size_t kCap = 64 * 1024;
  // The first row sends "abc" but allows no progress at all, which shows that the declared size is
  // judged before the body. The rate rows stand on either side of 1,024 bytes a second: 10 bytes
  // per 50 ms is 200 a second, 512 bytes per 50 ms is 10,240. The faster one lasts about 800 ms,
  // twice the window, so the rate really is measured.
  const HostilePackage cases[] = {
      {"100 GB declared, and then silence",
       raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\nabc", true), "更新包太大",
       0},
      {"no declared size and a body past the cap",
       raw_reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100 * 1024, 'x')),
       "更新包太大", kCap},
      {"a chunked body past its declared size and the cap",
       raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 chunked(4, 32 * 1024)),
       "更新包太大", kCap},
      {"exactly the cap",
       raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(kCap, 'x')), "",
       kCap},
      {"200 bytes a second",
       trickle("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
               std::vector<std::string>(100, std::string(10, 'x')), std::chrono::milliseconds(50)),
       "传输太慢：最近 400 毫秒里平均每秒不到 1 KiB", 1000},
      {"10 KiB a second for longer than the window",
       trickle("HTTP/1.1 200 OK\r\nContent-Length: 8192\r\n\r\n",
               std::vector<std::string>(16, std::string(512, 'x')), std::chrono::milliseconds(50)),
       "", 8192},
  };
  for (const HostilePackage& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    ASSERT_TRUE(server.ok());
    server.route("/p", c.reply);
    auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")});
    u.limits.package_size = kCap;
    u.limits.package_rate = 1024;
    u.limits.rate_window = std::chrono::milliseconds(400);
    // Much longer than the 50 ms gaps of the rate rows and than the rate window, so the trickle
    // fails for its speed and not for silence.
    u.limits.stall = std::chrono::seconds(10);
    u.limits.chunk_size = 1;
    Release rel;
    rel.url = server.url("127.0.0.1", "/p");
    std::size_t reported = 0;
    auto d = self_update::download(u, rel, [&](std::size_t n, auto) { reported += n; });
    // Checked before the branch, so it holds for refused packages too: no more than the cap is
    // reported even if more was sent.
    EXPECT_LE(reported, c.most_reported);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->size(), c.most_reported);
      EXPECT_EQ(reported, c.most_reported);
      continue;
    }
    ASSERT_FALSE(d) << "downloaded " << d->size() << " bytes";
    EXPECT_EQ(d.error(), c.error);
  }
}

struct DownloadCase {
  const char* name;
  std::string raw;
  // The total that the progress callback should get; nullopt when the answer has no
  // Content-Length.
  std::optional<std::uint64_t> total;
  std::string body;
};

// The announced total is the raw Content-Length header; a body may be shorter or longer when
// the server streams it chunked.
TEST(UpdateDownload, ReportsEveryPieceWithTheAnnouncedTotal) {
  SKIP_WITHOUT_UPDATER();
  // The total is only an announcement. One row announces 0 and delivers 3 bytes, another announces
  // 2 and delivers 6, so code that shows progress must be ready for a sum above the total and for
  // a total of zero.
  const DownloadCase cases[] = {
      {"no Content-Length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcdef", std::nullopt,
       "abcdef"},
      {"Content-Length 0 and a chunked body",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       0, "abc"},
      {"a body longer than announced",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
       2, "abcdef"},
      {"a plus sign", "HTTP/1.1 200 OK\r\nContent-Length: +4\r\n\r\nabcd", 4, "abcd"},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    HttpReply reply;
    reply.raw = c.raw;
    server.route("/p", reply);
    auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")});
    Release rel;
    rel.url = server.url("127.0.0.1", "/p");
    std::size_t sum = 0;
    // Keeps the total of each callback, so that a value that changes during the transfer is
    // noticed as well.
    std::vector<std::optional<std::uint64_t>> totals;
    auto d = self_update::download(u, rel, [&](std::size_t n, std::optional<std::uint64_t> t) {
      sum += n;
      totals.push_back(t);
    });
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(std::string(d->begin(), d->end()), c.body);
    EXPECT_EQ(sum, c.body.size());
    // Without this the loop below would pass on an empty list, that is, if progress were not
    // reported at all.
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_EQ(t, c.total);
    EXPECT_NE(
        (server.requests().at(0).head + "\r\n").find("\r\nAccept: application/octet-stream\r\n"),
        std::string::npos);
  }
}

TEST(UpdateDownload, FailsOnStatusAndOnPlainHttpUnlessAllowed) {
  SKIP_WITHOUT_UPDATER();
  HttpServer server;
  server.route("/gone", HttpReply{404, "text/plain", "nope", {}});
  // 599 has no standard reason phrase. The expected error has the number alone, so the server's
  // own "Whatever" is not copied into the text.
  HttpReply odd;
  odd.raw = "HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\n\r\n";
  server.route("/odd", odd);
  auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")});
  Release rel;
  std::size_t pieces = 0;
  auto count = [&](std::size_t, auto) { ++pieces; };
  rel.url = server.url("127.0.0.1", "/gone");
  auto d = self_update::download(u, rel, count);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "`Download request failed with status: 404 Not Found`");
  rel.url = server.url("127.0.0.1", "/odd");
  d = self_update::download(u, rel, count);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "`Download request failed with status: 599`");
  // The 404 came with the body "nope"; the body of a failed answer must not be counted as
  // progress.
  EXPECT_EQ(pieces, 0u);

  // Without the insecure-transport setting a plain http package address is refused.
  u.settings.dangerous_insecure_transport_protocol = false;
  rel.url = server.url("127.0.0.1", "/gone");
  d = self_update::download(u, rel, count);
  ASSERT_FALSE(d);
  // The two requests are those for /gone and /odd above. A third would mean that the address was
  // judged only after it had been contacted.
  EXPECT_TRUE(server.requests().size() == 2u) << "the refused request reached the server";
}

// The whole text must be a number, with at most one plus sign before it. 18446744073709551615 is
// the largest 64-bit value; one more gives nullopt instead of wrapping round to 0. The function
// needs no server or updater, so this test is not skipped.
TEST(UpdateDownload, ContentLengthIsReadStrictly) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"123", 123},
      {"+123", 123},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"1, 1", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(self_update::parse_content_length(text), want) << text;
}

// The settings are mended one step at a time, so each call gets as far as the next obstacle: no
// endpoints, then an endpoint over plain http, then the place of the executable.
TEST(UpdaterBuild, RefusesWhatCannotWork) {
  webview::UpdaterConfig settings;
  const std::string exe = "/opt/Varek.app/Contents/MacOS/varek";
  auto u = self_update::build_updater(settings, "1.0.0", exe);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "Updater does not have any endpoints set.");

  settings.endpoints = {"http://127.0.0.1:1/latest.json"};
  u = self_update::build_updater(settings, "1.0.0", exe);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_FALSE(self_update::check_settings(settings));

  settings.endpoints = {"https://example.invalid/latest.json"};
  // Where the updater is not available, even a path inside a bundle is refused with the extract
  // path error. The rest needs a working updater, so the test ends here.
  if (!self_update::updater_available()) {
    u = self_update::build_updater(settings, "1.0.0", exe);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "Failed to determine updater package extract path.");
    return;
  }
  // Each path misses part of the expected shape: the first two have no bundle layout at all, the
  // third has no directory above Contents, the fourth lacks Contents, and the last is relative.
  for (const char* outside : {"/usr/bin/varek", "/work/build/varek", "/Contents/MacOS/varek",
                              "/x/MacOS/varek", "Varek.app/Contents/MacOS/varek"}) {
    u = self_update::build_updater(settings, "1.0.0", outside);
    ASSERT_FALSE(u) << outside;
    EXPECT_EQ(u.error(), "Failed to determine updater package extract path.");
  }
  u = self_update::build_updater(settings, "1.0.0", exe);
  ASSERT_TRUE(u) << u.error();
  // The bundle is the directory above Contents/MacOS, three levels up from the executable.
  EXPECT_EQ(u->installed_bundle, "/opt/Varek.app");
}

TEST(UpdateFeed, EndpointTemplatesAreFilledIn) {
  // The version holds characters that cannot stand in an address unchanged: the plus sign becomes
  // %2B and ü, two bytes in UTF-8, becomes %C3%BC. The template also has one placeholder whose
  // braces are already percent-encoded, which has to be recognised like the plain ones.
  const self_update::TemplateValues v{"1.0.0-rc.1+b.ü", "linux", "x86_64", "app"};
  EXPECT_EQ(self_update::substitute_endpoint(
                "https://h/{{target}}/{{arch}}/%7B%7Bbundle_type%7D%7D/{{current_version}}", v),
            "https://h/linux/x86_64/app/1.0.0-rc.1%2Bb.%C3%BC");
  // The order matters, because the first key found in the feed wins: the one with the kind comes
  // before the bare one. An unknown kind adds no key of its own.
  EXPECT_EQ(self_update::platform_keys("linux", "aarch64", "app"),
            (std::vector<std::string>{"linux-aarch64-app", "linux-aarch64"}));
  EXPECT_EQ(self_update::platform_keys("linux", "x86_64", "unknown"),
            (std::vector<std::string>{"linux-x86_64"}));
}

// The ELF machine of the running executable, as the updater's package check reads it.
std::string running_machine() {
  // On Linux this path leads to the file of the running process, so the answer does not depend on
  // how the test was started.
  std::FILE* f = std::fopen("/proc/self/exe", "rb");
  // The failure texts equal no arch name, so the comparison in the test fails and its message
  // shows the cause.
  if (!f) return "unreadable";
  // Just long enough: the machine field of an ELF header is the two bytes at offset 18.
  unsigned char head[20] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n != sizeof head) return "short";
  // Puts the field together with the low byte first, as in little-endian files: the bytes b7 00
  // give 183, which is aarch64.
  const unsigned machine = head[18] | (head[19] << 8);
  return machine == 62    ? "x86_64"
         : machine == 183 ? "aarch64"
                          : "machine " + std::to_string(machine);
}

// One release for both Linux machines, as scripts/release --merge writes it: each machine takes
// its own entry, the running build the one for the machine it was built for.
TEST(UpdateFeed, AFeedForBothMachinesGivesEachItsOwnEntry) {
  const std::string feed =
      R"({"version":"2.0.0","platforms":{)"
      R"("linux-x86_64-app":{"url":"https://h/Varek-2.0.0-linux-x86_64.app.tar.gz","signature":"eDg2"},)"
      R"("linux-aarch64-app":{"url":"https://h/Varek-2.0.0-linux-aarch64.app.tar.gz","signature":"YXJt"}}})";
  auto manifest = self_update::parse_manifest(feed);
  ASSERT_TRUE(manifest) << manifest.error();
  auto current = semver::parse_semver("1.0.0");
  ASSERT_TRUE(current) << current.error();
  struct Case {
    const char* arch;
    std::string url;  // empty: no entry
    const char* signature;
  };
  const Case cases[] = {
      {"x86_64", "https://h/Varek-2.0.0-linux-x86_64.app.tar.gz", "eDg2"},
      {"aarch64", "https://h/Varek-2.0.0-linux-aarch64.app.tar.gz", "YXJt"},
      {"riscv64", "", ""},
  };
  // Works on the parsed manifest without a server, so both machines' choices are tested on either
  // one. riscv64 stands for a machine the feed does not serve, and the error must name both keys
  // that were tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch);
    auto r = self_update::choose_release(*manifest, *current, false,
                                         self_update::platform_keys("linux", c.arch, "app"));
    if (c.url.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("None of the fallback platforms `[\"linux-") + c.arch +
                               "-app\", \"linux-" + c.arch +
                               "\"]` were found in the response `platforms` object");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->url, c.url);
    EXPECT_EQ((*r)->signature, c.signature);
  }

  // This build names the machine its executable runs on (also under an emulator), and its check
  // of the same feed served from loopback takes that machine's entry.
  EXPECT_EQ(self_update::this_target().arch, running_machine());
  // Placed this late because it skips only what follows; the choices above and the check of the
  // arch also run where there is no updater.
  SKIP_WITHOUT_UPDATER();
  HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/latest.json", json_reply(feed));
  auto u = testing_support::loopback_updater({server.url("127.0.0.1", "/latest.json")});
  auto r = self_update::check(u);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->url, "https://h/Varek-2.0.0-" + own_key() + ".app.tar.gz");
}

TEST(UpdateFeed, DatesAreRfc3339AndFormattedWithTheirOffset) {
  // The expected texts show the format: the hour has no leading zero, the fraction loses its
  // trailing zeros but keeps one digit, and the offset is written out to seconds. Digits after the
  // ninth are dropped, so .0000000001 becomes .0. Lower-case t and z and a leap second of 60 are
  // accepted.
  const std::pair<const char*, const char*> good[] = {
      {"2025-03-04T05:06:07Z", "2025-03-04 5:06:07.0 +00:00:00"},
      {"2025-03-04T15:06:07.25+08:00", "2025-03-04 15:06:07.25 +08:00:00"},
      {"2025-03-04t15:06:07.500-05:30", "2025-03-04 15:06:07.5 -05:30:00"},
      {"2024-02-29T23:59:60.123456789z", "2024-02-29 23:59:60.123456789 +00:00:00"},
      {"2024-01-01T00:00:00.0000000001Z", "2024-01-01 0:00:00.0 +00:00:00"},
  };
  for (const auto& [in, out] : good) {
    auto t = self_update::parse_rfc3339(in);
    ASSERT_TRUE(t) << in << ": " << t.error();
    EXPECT_EQ(self_update::format_pub_date(*t), out);
  }
  // Each text breaks one rule: no time, a space in place of T, a 29 February outside a leap year,
  // hour 24, no offset, a point without digits, an offset without its colon, a trailing character,
  // and a year of two digits.
  for (const char* bad :
       {"2025-03-04", "2025-03-04 05:06:07Z", "2023-02-29T00:00:00Z", "2025-03-04T24:00:00Z",
        "2025-03-04T05:06:07", "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07+0800",
        "2025-03-04T05:06:07Zx", "25-03-04T05:06:07Z"})
    EXPECT_FALSE(self_update::parse_rfc3339(bad)) << bad;
}

}  // namespace
