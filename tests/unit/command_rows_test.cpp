// The parameter decoder of the command rows: each parameter type with its argument missing, of
// the wrong type and fitting, the order in which a bad argument is named, and a row's handler
// receiving the decoded values.
#include <gtest/gtest.h>
#include <malloc.h>

#include <optional>
#include <string>

#include "tests/support/fake_backend.h"
#include "tests/support/test_clock.h"
#include "webview/channel/channel.h"
#include "webview/channel/command_table.h"

namespace {

using webview::ArgValue;
using webview::Bytes;
using webview::Json;
using webview::Param;
namespace arg = webview::arg;

// The JSON values and the byte parts go in separately, since a call carries the two apart. The
// last member, respond, stays empty: a test that only decodes needs no reply, while one that runs
// a handler must assign call.respond first. The command name is the one spelled out in invalid(),
// so the two change together.
webview::Invocation call_with(Json args, std::map<std::string, Bytes, std::less<>> bytes = {}) {
  return {
      "t.cmd", webview::Args(std::move(args), std::move(bytes)), "main", "varek://localhost", {}};
}

// The alternative held by expected picks the branch of the loop: a std::string means the decoder
// must refuse with that text, an ArgValue means it must succeed. That is why a decoded text is
// written ArgValue(std::string("v")); a bare string would be taken for a refusal.
struct DecodeCase {
  const char* what;
  Param param;
  Json args;
  std::map<std::string, Bytes, std::less<>> bytes;
  // The decoded value, or the refusal's text.
  std::variant<ArgValue, std::string> expected;
};

// The tests compare the whole text for equality, so a change to the decoder's wording has to be
// made here too. For example invalid("k", "expected a boolean") gives: invalid args `k` for
// command `t.cmd`: expected a boolean.
std::string invalid(const char* key, const char* reason) {
  return std::string("invalid args `") + key + "` for command `t.cmd`: " + reason;
}

// Absent and null are different inputs: an absent optional text decodes to a default ArgValue, but
// an explicit null is refused, while json_if_given keeps null as a value of its own. Limits are
// inclusive: integer("k", 0, 9) takes 9 and refuses -1 and 10, and a text limited to 2 takes "ab"
// and refuses "abc".
TEST(CommandRows, EachParameterTypeDecodesOrNamesTheBadArgument) {
  const Json none = Json::object();
  const char* missing = "missing required key";
  // Braces in the args column follow the JSON library's rule: a list made up of pairs that start
  // with a string becomes an object, other lists become arrays. So {{"k", {{"a", 1}}}} is
  // {"k":{"a":1}}, but {{"k", {"a", 1}}} is {"k":["a",1]}. In the bytes column the same shape is a
  // map entry whose value is a run of raw bytes.
  const DecodeCase cases[] = {
      {"text missing", arg::text("k").param, none, {}, invalid("k", missing)},
      {"text wrong",
       arg::text("k").param,
       {{"k", 5}},
       {},
       invalid("k", "expected a string, got a number")},
      {"text as bytes",
       arg::text("k").param,
       none,
       {{"k", {1}}},
       invalid("k", "expected a string, got an array")},
      {"text fits", arg::text("k").param, {{"k", "v"}}, {}, ArgValue(std::string("v"))},
      {"text at its limit",
       arg::text("k", 2).param,
       {{"k", "ab"}},
       {},
       ArgValue(std::string("ab"))},
      {"text past its limit",
       arg::optional_text("k", 2).param,
       {{"k", "abc"}},
       {},
       invalid("k", "longer than 2 bytes")},
      {"optional text absent", arg::optional_text("k").param, none, {}, ArgValue()},
      {"optional text null",
       arg::optional_text("k").param,
       {{"k", nullptr}},
       {},
       invalid("k", "expected a string, got null")},
      {"optional text fits",
       arg::optional_text("k").param,
       {{"k", "v"}},
       {},
       ArgValue(std::string("v"))},
      {"flag missing", arg::flag("k").param, none, {}, invalid("k", missing)},
      {"flag wrong", arg::flag("k").param, {{"k", "yes"}}, {}, invalid("k", "expected a boolean")},
      {"flag fits", arg::flag("k").param, {{"k", true}}, {}, ArgValue(true)},
      {"optional flag absent", arg::optional_flag("k").param, none, {}, ArgValue()},
      {"integer missing", arg::integer("k", 0, 9).param, none, {}, invalid("k", missing)},
      {"integer wrong",
       arg::integer("k", 0, 9).param,
       {{"k", 1.5}},
       {},
       invalid("k", "expected an integer")},
      {"integer below",
       arg::integer("k", 0, 9).param,
       {{"k", -1}},
       {},
       invalid("k", "expected an integer")},
      {"integer above",
       arg::integer("k", 0, 9).param,
       {{"k", 10}},
       {},
       invalid("k", "expected an integer")},
      {"integer fits", arg::integer("k", 0, 9).param, {{"k", 9}}, {}, ArgValue(std::int64_t{9})},
      {"optional integer absent", arg::optional_integer("k").param, none, {}, ArgValue()},
      {"resource wrong",
       arg::resource("k").param,
       {{"k", "x"}},
       {},
       invalid("k", "expected a resource handle")},
      {"resource too large",
       arg::resource("k").param,
       {{"k", 4294967296}},
       {},
       invalid("k", "expected a resource handle")},
      {"resource fits",
       arg::resource("k").param,
       {{"k", 4294967295}},
       {},
       ArgValue(std::int64_t{4294967295})},
      {"number missing", arg::number("k").param, none, {}, invalid("k", missing)},
      {"number wrong", arg::number("k").param, {{"k", "1"}}, {}, invalid("k", "expected a number")},
      {"number fits", arg::number("k").param, {{"k", 2.5}}, {}, ArgValue(2.5)},
      {"number in range",
       arg::optional_number("k", 0, 10, "far").param,
       {{"k", 10}},
       {},
       ArgValue(10.0)},
      {"number below",
       arg::optional_number("k", 0, 10, "far").param,
       {{"k", -0.5}},
       {},
       invalid("k", "far")},
      {"number not one",
       arg::optional_number("k", 0, 10, "far").param,
       {{"k", "1"}},
       {},
       invalid("k", "far")},
      {"ranged number absent", arg::optional_number("k", 0, 10, "far").param, none, {}, ArgValue()},
      {"json missing", arg::json("k").param, none, {}, invalid("k", missing)},
      {"json fits", arg::json("k").param, {{"k", {{"a", 1}}}}, {}, ArgValue(Json{{"a", 1}})},
      {"json from bytes", arg::json("k").param, none, {{"k", {7, 8}}}, ArgValue(Json{7, 8})},
      {"optional json absent", arg::optional_json("k").param, none, {}, ArgValue()},
      {"given json absent", arg::json_if_given("k").param, none, {}, ArgValue()},
      {"given json null",
       arg::json_if_given("k").param,
       {{"k", nullptr}},
       {},
       ArgValue(Json(nullptr))},
      {"data missing", arg::data("k").param, none, {}, invalid("k", missing)},
      {"data wrong",
       arg::data("k").param,
       {{"k", "abc"}},
       {},
       invalid("k", "expected an array of integers 0-255, got a string")},
      {"data out of range",
       arg::data("k").param,
       {{"k", {1, 256}}},
       {},
       invalid("k", "expected an array of integers 0-255, found 256")},
      {"data from a byte part",
       arg::data("k").param,
       none,
       {{"k", {1, 2, 255}}},
       ArgValue(Bytes{1, 2, 255})},
      {"data from an array", arg::data("k").param, {{"k", {3}}}, {}, ArgValue(Bytes{3})},
      {"texts missing", arg::texts("k").param, none, {}, invalid("k", missing)},
      {"texts wrong",
       arg::texts("k").param,
       {{"k", "a"}},
       {},
       invalid("k", "expected an array of strings")},
      {"texts with a number",
       arg::texts("k").param,
       {{"k", {"a", 1}}},
       {},
       invalid("k", "expected an array of strings")},
      {"texts fit",
       arg::texts("k").param,
       {{"k", {"a", "b"}}},
       {},
       ArgValue(std::vector<std::string>{"a", "b"})},
      // A byte part where no bytes fit is refused as it is, with the type's own reason.
      {"flag as bytes",
       arg::flag("k").param,
       none,
       {{"k", {1}}},
       invalid("k", "expected a boolean")},
      {"integer as bytes",
       arg::integer("k", 0, 9).param,
       none,
       {{"k", {1}}},
       invalid("k", "expected an integer")},
      {"number as bytes",
       arg::number("k").param,
       none,
       {{"k", {1}}},
       invalid("k", "expected a number")},
      {"texts as bytes",
       arg::texts("k").param,
       none,
       {{"k", {97}}},
       invalid("k", "expected an array of strings")},
      {"json from too many bytes",
       arg::json("k").param,
       none,
       {{"k", Bytes(webview::kMaxCallValues + 1)}},
       invalid("k", "a byte array read as JSON may hold at most 250000 values, got 250001")},
      {"json from as many bytes as values",
       arg::json("k").param,
       none,
       {{"k", Bytes(webview::kMaxCallValues)}},
       ArgValue(Json(Json::array_t(webview::kMaxCallValues, Json(0))))},
      {"payload from bytes",
       arg::optional_payload("k").param,
       none,
       {{"k", {1, 2}}},
       ArgValue(webview::Payload{Bytes{1, 2}, false})},
      {"payload from JSON",
       arg::optional_payload("k").param,
       {{"k", {1, 2}}},
       {},
       ArgValue(webview::Payload{Json{1, 2}, false})},
      {"payload absent", arg::optional_payload("k").param, none, {}, ArgValue()},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The case is const, so its arguments are copied here; decoding then empties the copy and
    // leaves the table as it was.
    auto call = call_with(c.args, c.bytes);
    auto got = webview::decode_args({c.param}, call);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      // A fatal assertion is needed before error() is read, because a result that holds a value
      // has no error to read. It also ends the whole test, so later cases do not run after such a
      // failure.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *text);
    } else {
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), 1u);
      // Variants are equal only when they hold the same alternative, so this checks the decoded
      // type as well as the value: the JSON integer 10 given to a number parameter must arrive as
      // the double 10.0, and the array [3] given to a data parameter as Bytes, not as Json.
      EXPECT_EQ(got->front(), std::get<ArgValue>(c.expected));
    }
  }
}

// Decoding moves each value out of the arguments: a second read of the same key finds nothing,
// so no handler holds a value twice.
TEST(CommandRows, DecodingMovesValuesOutOfTheArguments) {
  auto call = call_with({{"t", "text"}, {"j", {{"a", 1}}}, {"l", {"x", "y"}}});
  // The three kinds picked here own memory: a string, a JSON tree and a list of strings.
  const std::vector<Param> params = {arg::text("t").param, arg::json("j").param,
                                     arg::texts("l").param};
  auto got = webview::decode_args(params, call);
  ASSERT_TRUE(got) << got.error();
  // Results stand in the order of params, so index 2 is "l". Checking its content shows that the
  // move delivered the value and did not merely drop it from the arguments.
  EXPECT_EQ(std::get<std::vector<std::string>>((*got)[2]), (std::vector<std::string>{"x", "y"}));
  for (const char* key : {"t", "j", "l"}) EXPECT_FALSE(call.args.has(key)) << key;
}

// A missing key gets no priority over a wrong type: both count as bad at the parameter's own place
// in the declared list.
TEST(CommandRows, TheFirstBadArgumentInDeclaredOrderIsNamedAndOtherKeysAreIgnored) {
  const std::vector<Param> params = {arg::text("a").param, arg::flag("b").param,
                                     arg::integer("c").param};
  // An empty refusal means that the arguments must decode.
  struct Case {
    Json args;
    std::optional<std::string> refusal;
  };
  // Each refused case also has a bad argument after the one it names, except the third, where "c"
  // is the last. In the first all three are wrong and "a" is named; in the second "b" is absent
  // and "c" is a string, and "b" is named.
  const Case cases[] = {
      {{{"a", 1}, {"b", 1}, {"c", "x"}}, invalid("a", "expected a string, got a number")},
      {{{"a", "x"}, {"c", "x"}}, invalid("b", "missing required key")},
      {{{"a", "x"}, {"b", false}, {"c", "x"}}, invalid("c", "expected an integer")},
      {{{"a", "x"}, {"b", false}, {"c", 3}, {"extra", Json::array()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto call = call_with(c.args);
    auto got = webview::decode_args(params, call);
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
}

// A row hands its handler typed values, moves a byte part out rather than copying it, and never
// runs the handler on a bad argument.
TEST(CommandRows, ARowsHandlerGetsTypedValuesOnlyWhenEveryArgumentFits) {
  auto fake = testing_support::make_fake_app("/data");
  // Counted apart from the reply, so that a handler which ran and whose result was then replaced
  // by a refusal would still be noticed.
  int runs = 0;
  // After the application and the call, the handler's parameters line up one by one with the arg::
  // list at the end: text gives a string, optional_flag an optional bool, resource a 32-bit
  // unsigned id and data a Bytes taken by value. Adding or reordering one side means doing the
  // same on the other.
  webview::CommandEntry entry = webview::row(
      {"t.cmd", "core:t"},
      [&runs](const webview::AppHandle&, webview::Invocation&, const std::string& name,
              std::optional<bool> flag, std::uint32_t rid, Bytes data) -> webview::CommandResult {
        ++runs;
        return Json{{"name", name},
                    {"flag", flag ? Json(*flag) : Json(nullptr)},
                    {"rid", rid},
                    {"size", data.size()}};
      },
      arg::text("name"), arg::optional_flag("flag"), arg::resource("rid"), arg::data("data"));
  // Fatal, because the next line indexes the fourth parameter.
  ASSERT_EQ(entry.params.size(), 4u);
  EXPECT_EQ(entry.params[3].key, "data");

  // Two layers tell three outcomes apart: an empty optional means no reply came, a filled one
  // holds either a value or a refusal.
  std::optional<webview::CommandResult> answer;
  // Both calls below get a copy of this lambda, and both copies write to the same answer. The test
  // reads it as soon as the handler returns, so it relies on the handler replying before that.
  auto respond = [&answer](webview::CommandResult r) { answer = std::move(r); };
  // The flag is left out on purpose and must reach the handler as an empty optional, which it
  // reports as null. The byte part is three bytes of value 1, hence the size of 3 in the reply.
  auto call = call_with({{"name", "n"}, {"rid", 7}}, {{"data", Bytes(3, 1)}});
  call.respond = respond;
  entry.handler(fake.handle, call);
  ASSERT_TRUE(answer && *answer);
  // Comparing the dumped text also pins the order of the keys, which is the order of insertion;
  // sorted keys would put "flag" first.
  EXPECT_EQ(std::get<Json>(**answer).dump(), R"({"name":"n","flag":null,"rid":7,"size":3})");
  EXPECT_EQ(runs, 1);

  // Without this, a second call that never replied would leave the first reply in place to be
  // examined.
  answer.reset();
  // Only "rid" is bad: -1 is no unsigned id. The name before it and the data after it both fit, so
  // the refusal can come from nothing else.
  auto bad = call_with({{"name", "n"}, {"rid", -1}}, {{"data", Bytes(3, 1)}});
  bad.respond = respond;
  entry.handler(fake.handle, bad);
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), invalid("rid", "expected a resource handle"));
  // Still 1 from the first call, so the handler was not entered for the refused one.
  EXPECT_EQ(runs, 1);
}

// A checked parameter is looked at as soon as it is decoded, so its refusal wins over a bad
// argument after it; the row's own first check runs before any argument is read.
TEST(CommandRows, ChecksRunInTheOrderOfTheParametersAfterTheRowsOwnFirstCheck) {
  auto fake = testing_support::make_fake_app("/data");
  // Captured by reference in the first check, so one row serves all the cases and each case
  // switches the check on or off.
  bool full = false;
  webview::RowHead head{"t.cmd", "core:t"};
  // Must be set before head is moved into the row. An error returned here becomes the reply
  // unchanged, without the "invalid args" prefix that the decoder adds.
  head.before = [&full](const webview::AppHandle&,
                        const webview::Invocation&) -> std::expected<void, std::string> {
    if (full) return std::unexpected(std::string("full"));
    return {};
  };
  // The check receives the decoded id, and what it returns takes the id's place as the handler's
  // argument. With rid 7 the handler therefore gets the string "seven" as its object, never the
  // number.
  const auto known =
      arg::checked(arg::resource("rid"),
                   [](const webview::AppHandle&, webview::Invocation&,
                      std::uint32_t rid) -> std::expected<std::string, std::string> {
                     if (rid != 7)
                       return std::unexpected("resource " + std::to_string(rid) + " not found");
                     return "seven";
                   });
  // The first handler argument is a string although the caller sends an integer, because the check
  // stands between them. The optional id is empty when the caller sends null.
  webview::CommandEntry entry = webview::row(
      std::move(head),
      [](const webview::AppHandle&, webview::Invocation&, const std::string& object,
         std::optional<std::uint32_t> other, const std::string& text) -> webview::CommandResult {
        return Json{
            {"object", object}, {"other", other ? Json(*other) : Json(nullptr)}, {"text", text}};
      },
      known, arg::resource_or_null("other"), arg::text("text"));
  ASSERT_EQ(entry.params.size(), 3u);
  // The list of parameters describes what the caller sends, so it shows the integer and not the
  // string that the check makes of it.
  EXPECT_EQ(entry.params[0].type, webview::ParamType::Integer) << "the check keeps its parameter";
  struct Case {
    bool full;
    Json args;
    std::string answer;  // the reply as JSON, or the refusal
  };
  // The third case has three faults: id 8 is unknown, "other" is a string and "text" is absent.
  // The check's refusal comes out, so it ran before "other" was decoded. The fifth shows that
  // resource_or_null accepts null but not a missing key. In the last, rid is of the wrong type,
  // yet the reply is "full".
  const Case cases[] = {
      {false,
       {{"rid", 7}, {"other", nullptr}, {"text", "t"}},
       R"({"object":"seven","other":null,"text":"t"})"},
      {false,
       {{"rid", 7}, {"other", 3}, {"text", "t"}},
       R"({"object":"seven","other":3,"text":"t"})"},
      {false, {{"rid", 8}, {"other", "x"}}, "resource 8 not found"},
      {false, {{"rid", 7}, {"other", "x"}}, invalid("other", "expected a resource handle")},
      {false, {{"rid", 7}, {"text", "t"}}, invalid("other", "missing required key")},
      {false,
       {{"rid", 7}, {"other", -1}, {"text", "t"}},
       invalid("other", "expected a resource handle")},
      {true, {{"rid", "x"}}, "full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    full = c.full;
    // Declared inside the loop, so each case starts with no reply and needs no reset.
    std::optional<webview::CommandResult> answer;
    auto call = call_with(c.args);
    call.respond = [&answer](webview::CommandResult r) { answer = std::move(r); };
    entry.handler(fake.handle, call);
    ASSERT_TRUE(answer);
    // Value and refusal are both brought to a string, which lets one column of the table hold
    // either.
    EXPECT_EQ(*answer ? std::get<Json>(**answer).dump() : answer->error(), c.answer);
  }
}

// A handler reads the time from the application it is given, so a test clock reaches it.
TEST(CommandRows, AHandlerReadsTheApplicationsClock) {
  auto fake = testing_support::make_fake_app("/data");
  testing_support::TestClock clock;
  // The application is given a pointer, not a copy, so the clock has to be alive whenever a
  // handler runs, and advancing it later is seen through the application.
  fake.handle.core()->clock = &clock;
  // The start must come from the same clock; otherwise the handler would subtract times with
  // unrelated origins.
  fake.handle.core()->started = clock.now();
  webview::CommandEntry uptime = webview::row(
      {"t.uptime", "core:t"},
      [](const webview::AppHandle& app, webview::Invocation&) -> webview::CommandResult {
        return Json(
            std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - app.started())
                .count());
      });
  // Advanced after the row is built and before it is called, so the handler passes only if it
  // reads the clock at the time of the call: 90 seconds give 90000 milliseconds.
  clock.advance(std::chrono::seconds(90));
  std::optional<webview::CommandResult> answer;
  auto call = call_with(Json::object());
  call.respond = [&answer](webview::CommandResult r) { answer = std::move(r); };
  uptime.handler(fake.handle, call);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(std::get<Json>(**answer), 90000);
}

// The bytes the allocator hands out now, small blocks and mapped ones alike.
std::size_t allocated() {
  // Large blocks are mapped on their own and are missing from uordblks, so hblkhd has to be added
  // or a 32 MiB buffer could go uncounted. The sum covers everything alive in the process, so only
  // the difference of two readings is useful.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Commas go between elements only: list_of(3, "[]") gives [[],[],[]], and a count of 0 gives [].
std::string list_of(std::size_t n, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += element;
  }
  return out + "]";
}

// The body is a 4-byte length of the JSON head, the head itself, then the raw bytes. A non-empty
// part replaces the head, so value_json is then ignored and "k" is listed under "bytes" with its
// size; an empty part means that the value is sent as JSON.
std::string body_of(std::string_view value_json, Bytes part = {}) {
  std::string head = R"({"args":{"k":)" + std::string(value_json) + "}}";
  if (!part.empty()) head = R"({"args":{},"bytes":[["k",)" + std::to_string(part.size()) + "]]}";
  std::string out;
  // The length goes lowest byte first: a head of 300 bytes (0x012C) is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((head.size() >> (8 * i)) & 0xFF));
  out += head;
  out.append(part.begin(), part.end());
  return out;
}

// The worst case of each parameter type, decoded from a real body: what the arguments and the
// decoded value hold together, per byte of the body, stays within the figure that the table
// beside ParamType gives (with room for the allocator's own rounding).
TEST(CommandRows, EachTypesWorstCaseHoldsNoMoreThanItsTableSays) {
  {
    // The inner block frees both probe vectors before anything is measured.
    std::vector<char> probe(1 << 20);
    const std::size_t before = allocated();
    std::vector<char> more(1 << 20);
    // One more live MiB must raise the reading by at least 1048576. If it does not, the
    // differences below would say nothing and the upper bounds could pass without testing
    // anything, so the test is skipped.
    if (allocated() < before + (1 << 20))
      GTEST_SKIP() << "this allocator does not report what it hands out (a sanitizer build)";
  }
  const std::size_t big = 32u << 20;
  // Slightly under the limit on values in a call, so the list is about as long as it can be while
  // the body is still accepted.
  const std::size_t values = webview::kMaxCallValues - 8;
  struct Case {
    const char* what;
    Param param;
    std::string body;
    double most_per_byte;  // held after decoding, per byte sent
    bool refused;
  };
  // The list cases are the dense ones: an empty text or list costs 3 bytes in the body with its
  // comma, so 23 per byte allows about 69 bytes for each element, and 12 allows about 36. The
  // cases that offer bytes to a type that refuses them are held to 1.1, so a refusal must not
  // first expand 32 MiB into something larger.
  const Case cases[] = {
      {"text", arg::text("k").param, body_of('"' + std::string(big, 'x') + '"'), 1.1, false},
      {"flag offered bytes", arg::flag("k").param, body_of("", Bytes(big, 1)), 1.1, true},
      {"integer offered bytes", arg::integer("k").param, body_of("", Bytes(big, 1)), 1.1, true},
      {"number offered bytes", arg::number("k").param, body_of("", Bytes(big, 1)), 1.1, true},
      {"json of empty texts", arg::json("k").param, body_of(list_of(values, R"("")")), 23, false},
      {"json of empty lists", arg::json("k").param, body_of(list_of(values, "[]")), 23, false},
      {"json offered bytes", arg::json("k").param, body_of("", Bytes(big, 1)), 1.1, true},
      {"data", arg::data("k").param, body_of("", Bytes(big, 1)), 1.1, false},
      {"texts of empty texts", arg::texts("k").param, body_of(list_of(values, R"("")")), 12, false},
      {"texts offered bytes", arg::texts("k").param, body_of("", Bytes(big, 1)), 1.1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read after the table of cases is built, so the bodies themselves are already in this figure
    // and drop out of the difference.
    const std::size_t before = allocated();
    auto args = webview::decode_call_body(c.body);
    ASSERT_TRUE(args) << args.error() << " " << c.what;
    // The arguments are moved in; a copy here would be counted as held and spoil the ratio.
    webview::Invocation call{"t.cmd", std::move(*args), "main", "varek://localhost", {}};
    auto decoded = webview::decode_args({c.param}, call);
    EXPECT_EQ(!decoded, c.refused);
    // Both call and decoded are still alive at this point, which is what makes the figure cover
    // the two together. Measuring after either is gone would understate it.
    const double held = static_cast<double>(allocated() - before);
    const double per_byte = held / static_cast<double>(c.body.size());
    // Puts the measured ratio in the test report even when the case passes, so a drift towards the
    // bound can be seen.
    RecordProperty(c.what, std::to_string(per_byte));
    EXPECT_LE(per_byte, c.most_per_byte) << held << " bytes held for " << c.body.size() << " sent";
  }
}

}  // namespace
