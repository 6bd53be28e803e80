// The wrong arguments of the every-command tests, generated from the rows' declared parameters:
// the first parameter that a value can get wrong gets one of another type. tests/fixtures/
// commands.json names its own wrong arguments where a row declares none it could get wrong, or
// where the command's own checks are the point.
#pragma once

#include <optional>

#include "webview/channel/command_table.h"

namespace testing_support {

// {key: wrong value}, or nothing for a row without a parameter a value can get wrong.
inline std::optional<webview::Json> generated_wrong_args(const webview::CommandEntry& entry) {
  using webview::Json;
  using webview::ParamType;
  for (const webview::Param& p : entry.params) {
    switch (p.type) {
      case ParamType::Text:
        return Json{{p.key, 1}};
      case ParamType::Flag:
      case ParamType::Integer:
      case ParamType::Number:
      case ParamType::ByteData:
      case ParamType::Texts:
        return Json{{p.key, "x"}};
      case ParamType::JsonValue:
      case ParamType::Payload:
        if (!p.optional) return Json::object();  // any value fits; only a missing one is wrong
        break;
    }
  }
  return std::nullopt;
}

// `cases` ([command, fitting arguments, wrong arguments or null]) with each null replaced by the
// wrong arguments generated from the command's row, where there are some.
inline webview::Json with_generated_wrong_args(webview::Json cases,
                                               const webview::CommandTable& table) {
  for (webview::Json& c : cases) {
    if (!c[2].is_null()) continue;
    if (const webview::CommandEntry* entry = table.find(c[0].get<std::string>()))
      if (auto wrong = generated_wrong_args(*entry)) c[2] = std::move(*wrong);
  }
  return cases;
}

}  // namespace testing_support
