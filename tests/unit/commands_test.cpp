// Every command of the table, run by its real handler over a fake backend, with the arguments of
// tests/fixtures/commands.json that fit and with wrong ones (those of the file, else those the
// row's parameters imply): each answers exactly once, wrong arguments are refused with a text. The
// update feed is a loopback server answering 204, the dialogs are the fake's (cancelled), links go
// to a recorder and the session bus is unreachable, so nothing leaves the test. The sanitizer build
// runs it too.
#include "shell/commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "folder_bridge/opener.h"
#include "shell/context.h"
#include "tests/support/command_cases.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped.h"
#include "webview/channel/command_table.h"

namespace {

using testing_support::HttpReply;
using testing_support::HttpServer;
using webview::Bytes;
using webview::Json;

struct Answers {
  std::mutex mutex;
  std::vector<webview::CommandResult> got;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

// An array of integers 0-255 travels as a byte part, as the page API sends it.
webview::Args page_args(const Json& args) {
  Json plain = Json::object();
  std::map<std::string, Bytes, std::less<>> bytes;
  for (const auto& [key, v] : args.items()) {
    const bool byte_array =
        v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), [](const Json& b) {
          return b.is_number_integer() && b.get<int>() >= 0 && b.get<int>() <= 255;
        });
    if (byte_array) {
      Bytes b;
      for (const Json& x : v) b.push_back(static_cast<std::uint8_t>(x.get<int>()));
      bytes.emplace(key, std::move(b));
    } else {
      plain[key] = v;
    }
  }
  return webview::Args(std::move(plain), std::move(bytes));
}

class EveryCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.ok());
    feed_.route("/latest.json", HttpReply{204, "text/plain", "", {}});
    auto built = shell::build_context(shell::compiled_source());
    ASSERT_TRUE(built) << built.error();
    auto config = std::make_shared<webview::AppConfig>(**built);
    config->updater.endpoints = {feed_.url("127.0.0.1", "/latest.json")};
    config->updater.dangerous_insecure_transport_protocol = true;
    app_.handle.core()->config = config;
    table_ = config->commands;
    folder_bridge::set_link_opener(
        [this](const std::string& url) -> std::expected<void, std::string> {
          links_.push_back(url);
          return {};
        });
  }
  void TearDown() override { folder_bridge::set_link_opener({}); }

  // Runs one call and waits for its answer; fails the test on none or more than one.
  std::optional<webview::CommandResult> run(const std::string& command, const Json& args) {
    auto answers = std::make_shared<Answers>();
    webview::Invocation call{command, page_args(args), "main", "http://127.0.0.1:18787",
                             [answers](webview::CommandResult r) {
                               std::lock_guard lock(answers->mutex);
                               answers->got.push_back(std::move(r));
                             }};
    webview::route_call(app_.handle, *table_, call);
    app_.backend->pump_until([&] { return answers->count() > 0; }, std::chrono::seconds(20));
    app_.backend->pump_until([] { return false; }, std::chrono::milliseconds(5));
    EXPECT_EQ(answers->count(), 1u) << command << " " << args.dump();
    if (answers->count() == 0) return std::nullopt;
    std::lock_guard lock(answers->mutex);
    return std::move(answers->got.front());
  }

  Json value(const std::string& command, const Json& args) {
    auto r = run(command, args);
    EXPECT_TRUE(r && *r) << command << ": " << (r && !*r ? r->error() : "");
    return r && *r && std::holds_alternative<Json>(**r) ? std::get<Json>(**r) : Json();
  }

  testing_support::TempDir tmp_;
  testing_support::FakeApp app_ = testing_support::make_fake_app(tmp_.path() / "data");
  testing_support::EnvGuard no_bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varek"};
  HttpServer feed_{"127.0.0.1"};
  std::shared_ptr<const webview::CommandTable> table_;
  std::vector<std::string> links_;
};

TEST_F(EveryCommand, AnswersOnceAndRefusesWrongArguments) {
  std::ifstream in(std::string(VAREK_SOURCE_DIR) + "/tests/fixtures/commands.json");
  const Json cases = testing_support::with_generated_wrong_args(Json::parse(in), *table_);
  std::ifstream png_in(std::string(VAREK_SOURCE_DIR) + "/tests/fixtures/images/rgba-3x2.png",
                       std::ios::binary);
  Json png = Json::array();
  for (int c = png_in.get(); c != EOF; c = png_in.get()) png.push_back(c);

  std::map<std::string, Json> fixtures;
  fixtures["png"] = png;
  fixtures["img"] = value("image.new", {{"width", 1}, {"height", 1}, {"rgba", {9, 9, 9, 255}}});
  fixtures["spare"] = value("image.new", {{"width", 1}, {"height", 1}, {"rgba", {9, 9, 9, 255}}});
  fixtures["menu"] =
      value("menu.new",
            {{"items",
              {{{"id", "i1"}, {"text", "one"}},
               {{"id", "gone"}, {"text", "gone"}},
               {{"id", "ck"}, {"kind", "check"}, {"text", "check"}},
               {{"id", "ic"}, {"kind", "icon"}, {"text", "icon"}},
               {{"id", "sub"}, {"kind", "submenu"}, {"text", "sub"}, {"items", Json::array()}}}}});
  fixtures["menu2"] = value("menu.new", {{"items", {{{"text", "x"}}}}});
  for (auto [name, id] :
       {std::pair{"item", "i1"}, std::pair{"doomed", "gone"}, std::pair{"check", "ck"},
        std::pair{"icon", "ic"}, std::pair{"sub", "sub"}})
    fixtures[name] = value("menu.get", {{"rid", fixtures["menu"]}, {"id", id}})["rid"];
  fixtures["tray"] = 0;  // no session bus here, so no tray icon
  // A folder that is never authorized here: the file commands refuse it.
  fixtures["dir"] = (tmp_.path() / "case").string();
  fixtures["png_path"] = (tmp_.path() / "case" / "a.png").string();
  std::filesystem::create_directory(tmp_.path() / "case");
  std::filesystem::copy_file(std::string(VAREK_SOURCE_DIR) + "/tests/fixtures/images/rgba-3x2.png",
                             tmp_.path() / "case" / "a.png");

  std::function<Json(const Json&)> fill = [&](const Json& v) -> Json {
    if (v.is_string() && v.get<std::string>().starts_with("$"))
      return fixtures.at(v.get<std::string>().substr(1));
    if (v.is_array() || v.is_object()) {
      Json out = v;
      for (auto it = out.begin(); it != out.end(); ++it) *it = fill(*it);
      return out;
    }
    return v;
  };

  std::set<std::string> called;
  for (const Json& c : cases) {
    const std::string command = c[0];
    SCOPED_TRACE(command);
    called.insert(command);
    (void)run(command, fill(c[1]));
    if (c[2].is_null()) continue;
    auto bad = run(command, fill(c[2]));
    ASSERT_TRUE(bad);
    ASSERT_FALSE(*bad) << "wrong arguments were accepted: " << c[2].dump();
    EXPECT_FALSE(bad->error().empty());
    // A wrong value of a declared parameter is named by the decoder.
    if (auto wrong = testing_support::generated_wrong_args(*table_->find(command));
        wrong && *wrong == c[2] && !wrong->empty()) {
      EXPECT_TRUE(bad->error().starts_with("invalid args `" + wrong->begin().key() +
                                           "` for command `" + command + "`: "))
          << bad->error();
    }
  }
  std::set<std::string> table;
  for (const auto& [name, entry] : table_->entries())
    if (entry.exposure == webview::Exposure::Granted) table.insert(name);
  EXPECT_EQ(called, table);
  EXPECT_EQ(links_, std::vector<std::string>{"https://www.gov.cn/"});
  // The updater runs only from an installed bundle; outside one it asks no feed at all.
  EXPECT_TRUE(feed_.requests().empty());
}

}  // namespace
