// Every text of our own that a user sees is Chinese: the sources that hold the user's texts (the
// command line, the installer, the server bar and splash reports, the folder, file and update
// failures, the window's notices and the workbench page) are read, and each text is refused
// when ASCII letters stand outside its parentheses, other than the product's and the system's
// names and the texts whose wording is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The sources whose texts reach the user: in C++, every literal with a non-ASCII character and
// every literal inside a failure (`unexpected(…)`, `fail(…)`); on the page, every text with one.
const char* const kCppTables[] = {
    "shell/command_line.cpp",
    "shell/instance.cpp",
    "install/install.cpp",
    "local_server/supervisor.cpp",
    "local_server/watch.cpp",
    "local_server/spawn.cpp",
    "local_server/early_start.cpp",
    "local_server/health.cpp",
    "folder_bridge/links.cpp",
    "folder_bridge/opener.cpp",
    "folder_bridge/dispatch.cpp",
    "folder_bridge/files.cpp",
    "folder_bridge/folders.cpp",
    "folder_bridge/save.cpp",
    "folder_bridge/store.cpp",
    "folder_bridge/opener_linux.cpp",
    "folder_bridge/token.cpp",
    "self_update/self_update.cpp",
    "self_update/install.cpp",
    "self_update/install_linux.cpp",
    "self_update/feed.cpp",
    "self_update/minisign.cpp",
    "self_update/updater.cpp",
    "self_update/http.cpp",
    "self_update/pace.cpp",
    "self_update/probation.cpp",
    "self_update/tree.cpp",
    "self_update/admin_step_linux.cpp",
    "webview/engine/sandbox_linux.cpp",
    "webview/objects/image.cpp",
    "webview/objects/image_gtk.cpp",
};
const char* const kPageTables[] = {"sidecar/public/app.js", "sidecar/public/index.html"};

// Texts whose wording is fixed for the page and the update server's tools, kept word for word.
const char* const kFixed[] = {
    "The configured updater endpoint must use a secure protocol like `https`.",
    "Updater does not have any endpoints set.",
    "Failed to determine updater package extract path.",
    "Could not fetch a valid release JSON from the remote",
    "error decoding response body: ",
    "the `url` field was not set on the updater response",
    "the `signature` field was not set on the updater response",
    "None of the fallback platforms `…` were found in the response `platforms` object",
    "`Download request failed with status: ",
    "Invalid encoding in minisign data",
    "Unexpected signature algorithm",
    "The signature was created with a different key than the one provided",
    "This signature algorithm is not supported by this implementation",
    "The signature verification failed",
    "Failed to move the new app into place",
    "Failed to move the new app into place: ",
    "failed to install the update and to restore the previous app, which was left at ",
    "archive entry `…` would be written outside the new bundle",
    "invalid value for `pub_date`: ",
    // The JSON reader's own texts for a feed of the wrong shape.
    "duplicate field `…`",
    "missing field `version`",
    "invalid type: expected a string for `version`",
    "invalid type: expected a string for `…`",
    "invalid type: expected an object for `platforms`",
    "invalid type: expected an object for platform `…`",
    "invalid type: expected a JSON object for the release manifest",
    "receiving on a closed channel",
    "The update was signed for version … but the update endpoint announced version …. The "
    "endpoint response may have been tampered with to force installing a different release.",
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.",
};

// Names that stay as they are in a Chinese sentence.
const char* const kNames[] = {
    "Varek",   "varek", "GB18030", "Quillmar", "Node.js", "node", "apt",  "xdg-open", "xdg-utils",
    "pkexec",  "open",  "root",    "sudo",     "PATH",    "HOME", "PDF",  "PNG",      "JPEG",
    "RGBA",    "JSON",  "Base64",  "MiB",      "KiB",     "GiB",  "Word", "Excel",    "bubblewrap",
    "Flatpak", "Snap",  "Ctrl",    "Enter",    "Esc",     "IHDR",
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool non_ascii(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
}

// The C++ source's string literals in order, with where each begins; comments and character
// literals are skipped.
struct Literal {
  std::size_t at;
  std::size_t end;
  std::string text;
};
std::vector<Literal> literals(const std::string& src) {
  std::vector<Literal> out;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i);
      if (i == std::string::npos) break;
      ++i;
    } else if (src[i] == '\'') {
      for (++i; i < src.size() && src[i] != '\''; ++i)
        if (src[i] == '\\') ++i;
    } else if (src[i] == '"') {
      Literal l{i, 0, {}};
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        if (src[i] == '\\') l.text += src[i++];
        l.text += src[i];
      }
      l.end = i + 1;
      out.push_back(std::move(l));
    }
  }
  return out;
}

// The literals of each `name(…)` call, joined by "…" where code stands between them.
std::vector<std::string> call_texts(const std::string& src, const std::vector<Literal>& lits,
                                    const std::string& name) {
  std::vector<std::string> out;
  for (std::size_t at = src.find(name + "("); at != std::string::npos;
       at = src.find(name + "(", at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_'))
      continue;
    const bool inside = std::any_of(lits.begin(), lits.end(),
                                    [&](const Literal& l) { return l.at < at && at < l.end; });
    if (inside) continue;
    std::size_t i = at + name.size() + 1;
    int depth = 1;
    std::string text;
    std::size_t last_end = 0;
    for (const Literal& l : lits) {
      if (l.at < i) continue;
      // Where the call closes before this literal.
      for (; i < l.at && depth > 0; ++i) depth += src[i] == '(' ? 1 : src[i] == ')' ? -1 : 0;
      if (depth == 0) break;
      if (!text.empty()) text += src.find_first_not_of(" \n", last_end) == l.at ? "" : "…";
      text += l.text;
      last_end = l.end;
      i = l.end;
    }
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

// The page's texts: in a script, its string and template literals (without the template's
// `${…}` parts) that hold a non-ASCII character; in a document, also the text between tags.
std::vector<std::string> page_texts(const std::string& src, bool markup) {
  std::vector<std::string> out;
  auto keep = [&](const std::string& t) {
    if (non_ascii(t)) out.push_back(std::regex_replace(t, std::regex(R"(\$\{[^}]*\})"), ""));
  };
  char last = '(';  // the last character of code that is not a space: decides what "/" opens
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (markup && c == '>') {
      const std::size_t end = src.find('<', i);
      keep(src.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1));
      if (end == std::string::npos) break;
      i = end;
    } else if (!markup && c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (!markup && c == '/' &&
               std::string_view("(,=:[!&|?{};").find(last) != std::string_view::npos) {
      // A regular expression, skipped to its closing slash outside a character class.
      bool cls = false;
      for (++i; i < src.size() && (cls || src[i] != '/'); ++i) {
        if (src[i] == '\\')
          ++i;
        else if (src[i] == '[')
          cls = true;
        else if (src[i] == ']')
          cls = false;
      }
      last = 'x';
    } else if (c == '\'' || c == '"' || c == '`') {
      std::string text;
      for (++i; i < src.size() && src[i] != c; ++i) {
        if (src[i] == '\\') text += src[i++];
        text += src[i];
      }
      keep(text);
      last = 'x';
    } else if (c != ' ' && c != '\n') {
      last = c;
    }
  }
  return out;
}

// `text` without what stands in parentheses (full-width or not, nested) or in backticks.
std::string without_parentheses(const std::string& text) {
  std::string out;
  int depth = 0;
  bool code = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "（") == 0 || text[i] == '(') {
      ++depth;
    } else if ((text.compare(i, 3, "）") == 0 || text[i] == ')') && depth > 0) {
      --depth;
    } else if (text[i] == '`') {
      code = !code;
    } else if (depth == 0 && !code) {
      out += text[i];
      continue;
    }
    if (text.compare(i, 3, "（") == 0 || text.compare(i, 3, "）") == 0) i += 2;
  }
  return out;
}

// What is left of `text` that is neither Chinese, nor a name, nor in parentheses.
std::string stray_latin(std::string text) {
  text = without_parentheses(text);
  const std::regex drop[] = {
      std::regex(R"(%[0-9.]*[a-z]+)"),
      std::regex(R"(\\[nt"\\])"),
      std::regex(R"(--[a-z][a-z-]*)"),                      // command-line options
      std::regex(R"([A-Z][A-Z0-9]*(_[A-Z0-9]+)+)"),         // environment variables
      std::regex(R"([A-Za-z0-9_.~-]*/[A-Za-z0-9_./~-]*)"),  // paths
      std::regex(R"(\S*\.(log|app|json|txt|mjs|desktop))"),
      std::regex(R"(^[A-Za-z]+=)"),  // a desktop entry's keys
  };
  for (const std::regex& r : drop) text = std::regex_replace(text, r, " ");
  for (const char* name : kNames)
    text = std::regex_replace(
        text, std::regex(std::string("(^|[^A-Za-z])") + name + "(?![A-Za-z])"), "$1");
  return std::regex_search(text, std::regex("[A-Za-z]")) ? text : "";
}

TEST(UserTexts, StrayLatinIsFoundOutsideParenthesesAndNames) {
  const struct {
    const char* text;
    bool refused;
  } cases[] = {
      {"下载或校验更新包失败：the update package holds no executable", true},
      {"无法启动本机服务：找不到 node（No such file or directory (os error 2)）", false},
      {"Varek 已在运行，但没有回应：%s\\n", false},
      {"此 Varek 由系统的软件包管理器安装，请用它安装或卸载（例如 apt）。", false},
      {"~/.local/bin 还不在 PATH 中：请运行 ~/.local/bin/varek", false},
      {"--install 与 --uninstall 只能选一个。", false},
      {"检查更新失败：timeout", true},
      {"窗口 main 不存在", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!stray_latin(c.text).empty(), c.refused) << c.text;
}

TEST(UserTexts, EveryTextOfOurOwnIsChinese) {
  const fs::path root = VAREK_SOURCE_DIR;
  std::vector<std::string> refused;
  std::size_t seen = 0;
  auto judge = [&](const char* file, const std::string& text) {
    ++seen;
    if (std::find(std::begin(kFixed), std::end(kFixed), text) != std::end(kFixed)) return;
    if (!non_ascii(text) && text.find(' ') == std::string::npos) return;  // a word, not a text
    if (std::string rest = stray_latin(text); !rest.empty())
      refused.push_back(std::string(file) + ": \"" + text + "\" (left: " + rest + ")");
  };
  for (const char* file : kCppTables) {
    const std::string src = slurp(root / file);
    ASSERT_FALSE(src.empty()) << file;
    const auto lits = literals(src);
    for (const Literal& l : lits)
      if (non_ascii(l.text)) judge(file, l.text);
    for (const char* call : {"unexpected", "fail"})
      for (const std::string& text : call_texts(src, lits, call)) judge(file, text);
  }
  for (const char* file : kPageTables) {
    const std::string src = slurp(root / file);
    ASSERT_FALSE(src.empty()) << file;
    for (const std::string& text : page_texts(src, fs::path(file).extension() == ".html"))
      judge(file, text);
  }
  EXPECT_GT(seen, 200u) << "the tables were not read";
  std::string all;
  for (const std::string& r : refused) all += r + "\n";
  EXPECT_TRUE(refused.empty()) << all;
}

}  // namespace
