// The command channel's wire format and the shell's own portable commands.
#include "webview/channel/channel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tests/support/fake_backend.h"
#include "webview/channel/command_table.h"
#include "webview/channel/core_commands.h"

namespace {

using webview::Bytes;
using webview::Json;

// Builds a raw call body: a 4-byte little-endian length, the JSON head, then the part bytes.
// `declared` is independent of the head's real size so that tests can lie about it; 100 becomes 64
// 00 00 00.
std::string with_header(std::uint32_t declared, std::string head, std::string tail = "") {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((declared >> (8 * i)) & 0xFF));
  return out + head + tail;
}

TEST(ChannelBody, RoundTripsJsonAndByteParts) {
  std::string body = webview::encode_call_body({{"dir", "/a"}, {"name", "n"}},
                                               {{"data", Bytes{0, 1, 255}}, {"empty", Bytes{}}});
  auto args = webview::decode_call_body(body);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args->string("cmd", "dir"), "/a");
  EXPECT_EQ(*args->bytes("cmd", "data"), (Bytes{0, 1, 255}));
  EXPECT_EQ(*args->bytes("cmd", "empty"), Bytes{});
  // A byte part read as a string is reported as an array, the same wording a JSON list would get,
  // so the error does not reveal how the value travelled.
  EXPECT_EQ(args->string("cmd", "data").error(),
            "invalid args `data` for command `cmd`: expected a string, got an array");
}

TEST(ChannelBody, MalformedBodiesAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    const char* prefix;
  };
  // Apart from the two cases about the length itself (100 and the limit plus one), each number is
  // the head's exact size. Edit a head and its number must follow, or the case fails on its length
  // before it reaches the check it is named for.
  const Case cases[] = {
      {"shorter than the length", "ab", "invalid request"},
      {"length past the end", with_header(100, "{}"), "invalid request"},
      {"not JSON", with_header(3, "{x}"), "invalid args: the request is not valid JSON"},
      {"arguments not an object", with_header(10, R"({"args":1})"),
       "invalid args: the arguments must be an object"},
      {"part past the end", with_header(30, R"({"args":{},"bytes":[["d",10]]})", "abc"),
       "invalid request"},
      {"bytes after the parts", with_header(2, "{}", "zz"), "invalid request"},
      {"part of the wrong shape", with_header(25, R"({"args":{},"bytes":[[1]]})"),
       "invalid request"},
      {"nested too deep", with_header(2000, std::string(1000, '[') + std::string(1000, ']')),
       "invalid args: nested deeper than 128 levels"},
      {"part of an unknown form", with_header(36, R"({"args":{},"bytes":[["d",0,"blob"]]})"),
       "invalid request: bad byte part"},
      // Refused on its declared length, before a byte of it is read.
      {"head past its limit", with_header(webview::kMaxCallHeadBytes + 1, "{"),
       "invalid request: the JSON part of a call may hold at most 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = webview::decode_call_body(c.body);
    ASSERT_FALSE(args);
    EXPECT_TRUE(args.error().starts_with(c.prefix)) << args.error();
  }
  // Brackets inside strings do not count as nesting.
  std::string text = R"({"args":{"s":")" + std::string(500, '[') + R"("}})";
  // 500 brackets are well past the 128 levels allowed, so a depth counter that looked inside
  // strings would refuse this body.
  auto inside = webview::decode_call_body(with_header(text.size(), text));
  EXPECT_TRUE(inside) << inside.error();
}

// The parse counts the values it makes and stops past the limit, whatever the head's size;
// a head just within it is taken whole.
TEST(ChannelBody, AHeadOfTooManyValuesIsRefusedAsItIsParsed) {
  // Builds a JSON list of n zeros, so zeros(3) is "[0,0,0]": the cheapest way to reach a given
  // number of values with a small head.
  auto zeros = [](std::size_t n) {
    std::string list = "[";
    for (std::size_t i = 0; i < n; ++i) list += i == 0 ? "0" : ",0";
    return list + "]";
  };
  // The envelope, its arguments and the list take three values besides the list's own.
  for (const auto& [entries, fits] : {std::pair{webview::kMaxCallValues - 3, true},
                                      std::pair{webview::kMaxCallValues - 2, false}}) {
    SCOPED_TRACE(entries);
    // With a limit of 250000, a list of 249997 entries comes to exactly 250000 with the three
    // values around it and passes; 249998 entries make 250001 and are refused.
    const std::string head = R"({"args":{"k":)" + zeros(entries) + "}}";
    auto args = webview::decode_call_body(with_header(head.size(), head));
    if (fits) {
      ASSERT_TRUE(args) << args.error();
      EXPECT_EQ(args->raw()["k"].size(), entries);
    } else {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), "invalid args: a call may hold at most 250000 JSON values");
    }
  }
}

// Members are appended as they are read: a repeated key keeps its first place and its last
// value, as a parse into an ordered object would, and an object of many keys is read whole (in
// time in proportion to them: a linear lookup per key took seconds for 50,000).
TEST(ChannelBody, ObjectMembersKeepTheirOrderAndTheLastOfARepeatedKey) {
  // "b" is read as 1, then "a", then "b" again as 3: the value is replaced but "b" stays in front.
  // The inner "x" shows that the same rule holds in nested objects.
  const std::string head = R"({"args":{"b":1,"a":2,"b":3,"c":{"x":1,"x":[2]}}})";
  auto args = webview::decode_call_body(with_header(head.size(), head));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->raw().dump(), R"({"b":3,"a":2,"c":{"x":[2]}})");

  std::string many = R"({"args":{)";
  // The keys share the value limit with the envelope and the arguments object, so this stays just
  // under it and the body is refused for neither its count nor its size.
  const std::size_t keys = webview::kMaxCallValues - 4;
  for (std::size_t i = 0; i < keys; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  many += "}}";
  auto wide = webview::decode_call_body(with_header(many.size(), many));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->raw().size(), keys);
  EXPECT_EQ(wide->raw()["k123"], 0);
}

// Each byte part keeps the form the page had it in: a typed array, or an Array of numbers.
TEST(ChannelBody, BytePartsKeepTheirForm) {
  const std::string head =
      R"({"args":{},"bytes":[["typed",1,"uint8array"],["plain",1,"array"],["bare",1]]})";
  // The three bytes are dealt out in the order the parts are declared, one each, so "bare" gets
  // 'c'. A part that names no form counts as a plain Array.
  auto args = webview::decode_call_body(with_header(head.size(), head, "abc"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_TRUE(args->typed_part("typed"));
  EXPECT_FALSE(args->typed_part("plain"));
  EXPECT_FALSE(args->typed_part("bare"));
  EXPECT_EQ(*args->bytes("cmd", "bare"), Bytes{'c'});
}

std::string le32(std::uint32_t n) {
  return with_header(n, "");
}

// Lengths that the body does not back: each is refused, and decoding them in a process whose
// address space leaves 256 MiB free neither fails to allocate nor throws.
TEST(ChannelBody, DeclaredLengthsCostOnlyTheBytesThatArrive) {
  // This one part claims 2^40 bytes, 1 TiB, while three bytes follow it.
  std::string huge_part = R"({"args":{},"bytes":[["d",1099511627776]]})";
  std::string many_parts = R"({"args":{},"bytes":[)";
  // Each of the 64 parts claims 1 GiB, which is under the limit for a whole body; only their sum,
  // 64 GiB, is over it.
  for (int i = 0; i < 64; ++i) many_parts += (i ? "," : "") + std::string(R"(["p",1073741824])");
  many_parts += "]}";
  const std::string bodies[] = {
      le32(0xFFFFFFFF),
      le32(0xFFFFFFFF) + std::string(1000, '{'),
      with_header(huge_part.size(), huge_part, "abc"),
      with_header(many_parts.size(), many_parts, std::string(100, 'x')),
  };
  // The bodies are first decoded here without a memory limit, so a wrong answer shows up as an
  // ordinary test failure with its text; the child process below can only report an exit code.
  for (const auto& body : bodies) {
    auto args = webview::decode_call_body(body);
    ASSERT_FALSE(args);
    EXPECT_TRUE(args.error().starts_with("invalid request")) << args.error();
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  // The limit is set in a child because it covers the whole process and an unprivileged process
  // cannot raise its hard limit again. A crash in the decoder also ends only the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what the process maps now plus 256 MiB, far below any declared length above.
    std::size_t mapped = 0;
    // The first field of statm is the total mapped size in pages, and the page size turns it into
    // bytes. The limit has to start from there, since it counts what the process has mapped
    // already.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      unsigned long pages = 0;
      if (std::fscanf(f, "%lu", &pages) == 1) mapped = pages * ::sysconf(_SC_PAGESIZE);
      std::fclose(f);
    }
    rlimit limit{mapped + (256u << 20), mapped + (256u << 20)};
    ::setrlimit(RLIMIT_AS, &limit);
    // The child reports through its exit code: 0 when all four bodies were refused, 1 when some
    // were accepted, 2 when something was thrown. `_exit` leaves without running the exit handlers
    // or flushing the buffers copied from the parent.
    int refused = 0;
    try {
      for (const auto& body : bodies)
        if (!webview::decode_call_body(body)) ++refused;
    } catch (...) {
      ::_exit(2);  // never back into the test runner from the child
    }
    ::_exit(refused == static_cast<int>(std::size(bodies)) ? 0 : 1);
  }
  // A child killed by a signal has no exit code, so the last check uses -1 for it, a value that
  // cannot be mistaken for 0, 1 or 2.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "the decoder died: signal " << WTERMSIG(status);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
#endif
}

// Past the channel's limit a body is refused on its declared lengths, before a byte of its parts
// is read, whether or not its real size is known.
TEST(ChannelBody, ABodyOverTheLimitIsRefusedBeforeItsParts) {
  const std::uint64_t limit = webview::kMaxCallBodyBytes;
  // Writes a head that declares one part for each length, such as `["p",16]`, without making any
  // part bytes. That lets a case claim a gigabyte at the cost of a few characters.
  auto parts = [](std::initializer_list<std::uint64_t> lengths) {
    std::string head = R"({"args":{},"bytes":[)";
    bool first = true;
    for (std::uint64_t n : lengths) {
      head += (first ? "" : ",") + std::string(R"(["p",)") + std::to_string(n) + "]";
      first = false;
    }
    return head + "]}";
  };
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::uint64_t> total;
    bool too_large;
  };
  // The limit covers the whole body, so a part of exactly `limit` bytes is already too much once
  // the length and head are added, and so are two halves. The third case declares only 16 bytes
  // and is refused on its real size. The last one fits and must fail for another reason, as only
  // three bytes arrive.
  const Case cases[] = {
      {"one part over it", parts({limit}), std::nullopt, true},
      {"two parts over it together", parts({limit / 2, limit / 2}), std::nullopt, true},
      {"a real size over it", parts({16}), limit + 1, true},
      {"a part that fits, cut short", parts({limit / 2}), std::nullopt, false},
  };
  const std::string too_large = "invalid request: a call body may hold at most 1025 MiB";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = with_header(static_cast<std::uint32_t>(c.head.size()), c.head, "abc");
    std::size_t at = 0;
    auto args = webview::read_call_body(
        [&](char* buf, std::size_t n) -> std::ptrdiff_t {
          // Behaves like a stream: it hands out at most what is left and returns 0 at the end.
          // `at` then tells how far the decoder read.
          std::size_t k = std::min(n, body.size() - at);
          std::memcpy(buf, body.data() + at, k);
          at += k;
          return static_cast<std::ptrdiff_t>(k);
        },
        c.total);
    ASSERT_FALSE(args);
    if (c.too_large) {
      EXPECT_EQ(args.error(), too_large);
      // The 4 length bytes and the head may be consumed, but none of the "abc" after them.
      EXPECT_LE(at, 4 + c.head.size()) << "a part was read";
    } else {
      EXPECT_NE(args.error(), too_large);
    }
  }
}

TEST(ChannelBody, LargePartsArriveWhole) {
  // The odd size keeps the end of the part off any round buffer boundary. The pattern i * 7 runs
  // through all 256 byte values before it repeats, so a piece that is lost or moved changes the
  // bytes unless the shift is a multiple of 256.
  Bytes big(5 * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  std::string body = webview::encode_call_body({{"k", 1}}, {{"a", big}, {"b", Bytes{9}}});
  // A reader that hands the body out in small, uneven pieces, as a stream may.
  std::size_t at = 0;
  auto args = webview::read_call_body([&](char* buf, std::size_t n) -> std::ptrdiff_t {
    // Each call gives at most 1000 to 1776 bytes, depending on the position, even when more is
    // asked for. The decoder therefore has to keep reading until a part is full and must not take
    // a short read for the end.
    std::size_t k = std::min({n, body.size() - at, std::size_t{1000} + at % 777});
    std::memcpy(buf, body.data() + at, k);
    at += k;
    return static_cast<std::ptrdiff_t>(k);
  });
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args->bytes("cmd", "a"), big);
  EXPECT_EQ(*args->bytes("cmd", "b"), Bytes{9});
}

// With the body's real size known, lengths that do not add up to it are refused before any
// part byte is read; lengths that do are read straight into buffers of their size.
TEST(ChannelBody, AKnownSizeMustMatchTheDeclaredLengths) {
  // This head is 37 bytes long, so the exact body is 4 + 37 + 5 = 46 bytes. The cases below give a
  // total of 46, 44 (parts too long), 47 (one byte over) and 10 (too short even for the head).
  std::string head = R"({"args":{},"bytes":[["a",3],["b",2]]})";
  std::string exact = with_header(head.size(), head, "xyzuv");
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t total;
    const char* error;  // nullptr: accepted
    // The most bytes the decoder may take from the reader. For a refusal it is 41, the length and
    // the head, or just 4 when the head's own length cannot be right.
    std::size_t read_at_most;
  };
  const Case cases[] = {
      {"lengths add up", exact, exact.size(), nullptr, exact.size()},
      {"parts longer than the body", with_header(head.size(), head, "xyz"), 4 + head.size() + 3,
       "invalid request: byte part exceeds the body", 4 + head.size()},
      {"bytes left after the parts", exact + "!", exact.size() + 1,
       "invalid request: trailing bytes after the parts", 4 + head.size()},
      {"header longer than the body", exact, 10, "invalid request: header length exceeds the body",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    auto args = webview::read_call_body(
        [&](char* buf, std::size_t n) -> std::ptrdiff_t {
          std::size_t k = std::min(n, c.body.size() - at);
          std::memcpy(buf, c.body.data() + at, k);
          at += k;
          return static_cast<std::ptrdiff_t>(k);
        },
        c.total);
    // Checked before the outcome, so reading too far fails the test even when the right error
    // comes back.
    EXPECT_LE(at, c.read_at_most);
    if (c.error == nullptr) {
      ASSERT_TRUE(args) << args.error();
      EXPECT_EQ(*args->bytes("cmd", "a"), (Bytes{'x', 'y', 'z'}));
      EXPECT_EQ(*args->bytes("cmd", "b"), (Bytes{'u', 'v'}));
    } else {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), c.error);
    }
  }
}

TEST(ChannelBody, TheReplyFormComesFromTheEnvelope) {
  struct Case {
    const char* envelope;
    std::optional<bool> typed;  // nothing: refused
  };
  // The last two cases leave `typed` out, which makes it empty and means refused. Without
  // "replyBytes" the reply is a plain Array, but an unknown name or a value that is not a string
  // is an error and does not fall back to that default.
  const Case cases[] = {
      {R"({"args":{}})", false},
      {R"({"args":{},"replyBytes":"array"})", false},
      {R"({"args":{},"replyBytes":"uint8array"})", true},
      {R"({"args":{},"replyBytes":"blob"})"},
      {R"({"args":{},"replyBytes":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    auto args = webview::decode_call_body(with_header(std::strlen(c.envelope), c.envelope));
    if (!c.typed) {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), "invalid request: bad reply form");
    } else {
      ASSERT_TRUE(args) << args.error();
      EXPECT_EQ(args->typed_reply(), *c.typed);
    }
  }
}

TEST(ChannelReply, KeepsFailureTextsAndSendsBytesRaw) {
  // A failure is sent as status 400 with the message itself as the body, not wrapped in JSON, so
  // the Chinese text must arrive unchanged.
  auto refused = webview::encode_reply(std::unexpected(std::string("这不是一个文件夹")));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(std::get<std::string>(refused.body), "这不是一个文件夹");
  auto bytes = webview::encode_reply(webview::Value(Bytes{9, 8}));
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(std::get<Bytes>(bytes.body), (Bytes{9, 8}));
  // The members keep the order in which they were inserted; sorted by key, "is_dir" would come
  // first and the text would differ.
  auto json = webview::encode_reply(webview::Value(Json{{"name", "a"}, {"is_dir", false}}));
  EXPECT_EQ(std::get<std::string>(json.body), R"({"name":"a","is_dir":false})");
  // A null result still has a body, the four letters "null", so that the page can parse it like
  // other JSON replies.
  auto null = webview::encode_reply(webview::Value(Json(nullptr)));
  EXPECT_EQ(std::get<std::string>(null.body), "null");
}

// Built on the first call and then shared by the tests that use it. The table is never deleted, so
// no destructor runs for it at exit.
const webview::CommandTable& core_table() {
  static const auto* table = [] {
    auto* t = new webview::CommandTable();
    EXPECT_TRUE(t->add_all(webview::core_commands()));
    return t;
  }();
  return *table;
}

struct CoreCase {
  const char* command;
  Json args;
  Json expected;  // the value, or {"error": prefix}
};

TEST(CoreCommands, AnswerFromTheApplication) {
  auto fake = testing_support::make_fake_app("/data/dir", "/bundle/Resources");
  // The two folders given to the fake application come back through "appData" and "resource".
  // `path.join` works on the joined text: "/a", "b" and "../c" give "/a/b/../c", which reduces to
  // "/a/c". A rid of 1 is well formed but unknown, while -1 already fails as an argument, hence
  // the two different errors.
  const CoreCase cases[] = {
      {"app.version", Json::object(), "0.62.0"},
      {"app.name", Json::object(), "Varek"},
      {"app.identifier", Json::object(), "com.norrowfeld.varek.workbench"},
      {"path.basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"path.basename", {{"path", "/a/b/"}}, "b"},
      {"path.dirname", {{"path", "/a/b.txt"}}, "/a"},
      {"path.extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"path.extname", {{"path", "/a/b"}}, ""},
      {"path.is_absolute", {{"path", "a/b"}}, false},
      {"path.normalize", {{"path", "/a/./b/../c"}}, "/a/c"},
      {"path.join", {{"paths", {"/a", "b", "../c"}}}, "/a/c"},
      {"path.join", {{"paths", {"/a", 1}}}, {{"error", "invalid args `paths`"}}},
      {"path.resolve_directory", {{"directory", "appData"}, {"path", "x"}}, "/data/dir/x"},
      {"path.resolve_directory", {{"directory", "resource"}}, "/bundle/Resources"},
      {"path.resolve_directory", {{"directory", "nowhere"}}, {{"error", "unknown directory"}}},
      {"resources.close", {{"rid", 1}}, {{"error", "resource 1 not found"}}},
      {"resources.close", {{"rid", -1}}, {{"error", "invalid args `rid`"}}},
      {"event.listen", {{"event", "x"}, {"handler", 4}}, 4},
      {"event.listen", {{"event", "x"}}, {{"error", "invalid args `handler`"}}},
  };
  for (const CoreCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Filled by the reply callback. The check right after `route_call` requires these commands to
    // answer before the call returns.
    std::optional<webview::CommandResult> got;
    webview::Invocation call{c.command, webview::Args(c.args, {}), "main", "varek://localhost",
                             [&](webview::CommandResult r) { got = std::move(r); }};
    webview::route_call(fake.handle, core_table(), call);
    ASSERT_TRUE(got);
    // An expected object with an "error" key stands for a failure and is compared by prefix, so
    // this table cannot describe a command that succeeds with such an object.
    if (c.expected.is_object() && c.expected.contains("error")) {
      ASSERT_FALSE(*got);
      EXPECT_TRUE(got->error().starts_with(c.expected["error"].get<std::string>())) << got->error();
    } else {
      ASSERT_TRUE(*got) << got->error();
      // The first star opens the optional and the second the result inside it; `std::get` throws
      // if the command answered with bytes.
      EXPECT_EQ(std::get<Json>(**got), c.expected);
    }
  }
}

TEST(CommandRouting, UnknownNamesAndThrowingHandlersAnswerOnce) {
  auto fake = testing_support::make_fake_app("/data");
  webview::CommandTable table;
  // The handler throws without answering, so the single reply the test expects has to come from
  // `route_call`, which catches the exception and puts its text into the error.
  ASSERT_TRUE(table.add({"boom", "g", webview::CommandThread::Ui,
                         [](const webview::AppHandle&, webview::Invocation&) {
                           throw std::runtime_error("bad state");
                         }}));
  struct Case {
    const char* command;
    const char* text;
  };
  for (const Case& c : {Case{"list_folder", "Command list_folder not found"},
                        Case{"boom", "internal error: bad state"}}) {
    // Collected in a list because an optional would hide a second answer by overwriting the first.
    std::vector<webview::CommandResult> answers;
    webview::Invocation call{c.command, {}, "main", "", [&](webview::CommandResult r) {
                               answers.push_back(std::move(r));
                             }};
    webview::route_call(fake.handle, table, call);
    ASSERT_EQ(answers.size(), 1u) << c.command;
    ASSERT_FALSE(answers[0]);
    EXPECT_EQ(answers[0].error(), c.text);
  }
}

TEST(CoreCommands, EmitReachesNativeListenersAndPages) {
  auto fake = testing_support::make_fake_app("/data");
  std::vector<std::string> heard;
  // The native listener receives the payload alone, as JSON text, while the backend records the
  // event name in front of it.
  fake.handle.listen("case:saved", [&](std::string_view p) { heard.emplace_back(p); });
  webview::Invocation call{"event.emit",
                           webview::Args({{"event", "case:saved"}, {"payload", {{"n", 1}}}}, {}),
                           "main", "", [](webview::CommandResult) {}};
  webview::route_call(fake.handle, core_table(), call);
  EXPECT_EQ(heard, std::vector<std::string>{R"({"n":1})"});
  EXPECT_EQ(fake.backend->emitted(), std::vector<std::string>{R"(case:saved {"n":1})"});
}

// A byte payload goes to the pages as bytes, in the form the emitter had it, and one past the
// cap is refused before anything is sent.
TEST(CoreCommands, AByteEventStaysBytes) {
  auto fake = testing_support::make_fake_app("/data");
  struct Case {
    const char* what;
    Bytes payload;
    bool typed;
    std::optional<std::string> sent;  // else refused
  };
  // The bytes travel as base64 inside a script expression, with the flag for a typed array as its
  // second argument. One byte, 'M' (0x4D), gives "TQ==" and two bytes give one "=", so all three
  // padding lengths are covered. The last payload is a single byte past the cap.
  const Case cases[] = {
      {"typed", Bytes{1, 2, 3}, true, R"(case:bytes window.__VAREK__.__bytes("AQID",true))"},
      {"an Array", Bytes{255, 0}, false, R"(case:bytes window.__VAREK__.__bytes("/wA=",false))"},
      {"one byte", Bytes{'M'}, true, R"(case:bytes window.__VAREK__.__bytes("TQ==",true))"},
      {"past the cap", Bytes(webview::kMaxEventPayloadBytes + 1), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one backend whose record keeps growing, so each compares against the count
    // taken before its own call.
    const std::size_t before = fake.backend->emitted().size();
    webview::Args args({{"event", "case:bytes"}}, {{"payload", c.payload}});
    // The mark has to be set before `args` is moved into the call below.
    if (c.typed) args.mark_typed_part("payload");
    std::optional<webview::CommandResult> answer;
    webview::Invocation call{"event.emit", std::move(args), "main", "",
                             [&](webview::CommandResult r) { answer = std::move(r); }};
    webview::route_call(fake.handle, core_table(), call);
    ASSERT_TRUE(answer);
    if (c.sent) {
      EXPECT_TRUE(*answer) << answer->error();
      ASSERT_EQ(fake.backend->emitted().size(), before + 1);
      EXPECT_EQ(fake.backend->emitted().back(), *c.sent);
    } else {
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error(),
                "invalid args `payload` for command `event.emit`: an event payload may hold at "
                "most 64 MiB");
      EXPECT_EQ(fake.backend->emitted().size(), before);
    }
  }
}

}  // namespace
