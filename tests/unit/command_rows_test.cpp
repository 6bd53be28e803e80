// The parameter decoder of the command rows: each parameter type with its argument missing, of
// the wrong type and fitting, the order in which a bad argument is named, and a row's handler
// receiving the decoded values.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/fake_backend.h"
#include "webview/command_table.h"

namespace {

using webview::ArgValue;
using webview::Bytes;
using webview::Json;
using webview::Param;
namespace arg = webview::arg;

webview::Invocation call_with(Json args, std::map<std::string, Bytes, std::less<>> bytes = {}) {
  return {
      "t.cmd", webview::Args(std::move(args), std::move(bytes)), "main", "varek://localhost", {}};
}

struct DecodeCase {
  const char* what;
  Param param;
  Json args;
  std::map<std::string, Bytes, std::less<>> bytes;
  // The decoded value, or the refusal's text.
  std::variant<ArgValue, std::string> expected;
};

std::string invalid(const char* key, const char* reason) {
  return std::string("invalid args `") + key + "` for command `t.cmd`: " + reason;
}

TEST(CommandRows, EachParameterTypeDecodesOrNamesTheBadArgument) {
  const Json none = Json::object();
  const char* missing = "missing required key";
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
      {"json missing", arg::json("k").param, none, {}, invalid("k", missing)},
      {"json fits", arg::json("k").param, {{"k", {{"a", 1}}}}, {}, ArgValue(Json{{"a", 1}})},
      {"json from bytes", arg::json("k").param, none, {{"k", {7, 8}}}, ArgValue(Json{7, 8})},
      {"optional json absent", arg::optional_json("k").param, none, {}, ArgValue()},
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
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = call_with(c.args, c.bytes);
    auto got = webview::decode_args({c.param}, call);
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *text);
    } else {
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(got->front(), std::get<ArgValue>(c.expected));
    }
  }
}

TEST(CommandRows, TheFirstBadArgumentInDeclaredOrderIsNamedAndOtherKeysAreIgnored) {
  const std::vector<Param> params = {arg::text("a").param, arg::flag("b").param,
                                     arg::integer("c").param};
  struct Case {
    Json args;
    std::optional<std::string> refusal;
  };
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
  int runs = 0;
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
  ASSERT_EQ(entry.params.size(), 4u);
  EXPECT_EQ(entry.params[3].key, "data");

  std::optional<webview::CommandResult> answer;
  auto respond = [&answer](webview::CommandResult r) { answer = std::move(r); };
  auto call = call_with({{"name", "n"}, {"rid", 7}}, {{"data", Bytes(3, 1)}});
  call.respond = respond;
  entry.handler(fake.handle, call);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(std::get<Json>(**answer).dump(), R"({"name":"n","flag":null,"rid":7,"size":3})");
  EXPECT_EQ(runs, 1);

  answer.reset();
  auto bad = call_with({{"name", "n"}, {"rid", -1}}, {{"data", Bytes(3, 1)}});
  bad.respond = respond;
  entry.handler(fake.handle, bad);
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), invalid("rid", "expected a resource handle"));
  EXPECT_EQ(runs, 1);
}

}  // namespace
