// pick_save_path: the save dialog, its proposed name and filter, and the grant file.
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <cstdlib>
#include <system_error>

#include "folder_bridge/dispatch.h"
#include "folder_bridge/oneshot.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/text.h"
#include "webview/base/user_dirs.h"

namespace folder_bridge {

namespace fs = std::filesystem;

namespace {

// Decodes the code point at text[i] and advances i; an invalid byte decodes as -1 and counts one.
long next_code_point(std::string_view text, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = b(i);
  // How many continuation bytes the lead byte asks for: 0xE4 gives 2. The value 4 marks a stray
  // continuation byte (0x80 to 0xBF), which is refused below.
  std::size_t need = b0 < 0x80 ? 0 : b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 4;
  if (need == 0) {
    ++i;
    return b0;
  }
  // The bounds test must come before substr is validated: a sequence cut off by the end of the
  // text counts as invalid. Only one byte is skipped, so decoding resumes at the very next byte.
  if (need > 3 || i + need >= text.size() || !os::is_valid_utf8(text.substr(i, need + 1))) {
    ++i;
    return -1;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 continuation
  // bytes. C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  long cp = b0 & (0x3F >> need);
  for (std::size_t k = 1; k <= need; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += need + 1;
  return cp;
}

// The inverse of next_code_point. It does not check its input, so cp must be a real code point,
// never the -1 of an invalid byte.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The lower bound keeps -1 out, so an invalid byte is not taken for a control character.
bool is_control(long cp) {
  return (cp >= 0 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

// Lowers one code point at a time and copies invalid bytes through unchanged. The result may be
// longer than the input: U+0130 grows from two bytes to three.
std::string lower_text(std::string_view text) {
  // The C.UTF-8 character table has the full Unicode case mapping, independent of the user's
  // locale; where it is missing only ASCII is lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    long cp = next_code_point(text, i);
    if (cp < 0) {
      out.append(text.substr(start, i - start));
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else if (cp == 0x130) {
      out.append("i\xCC\x87");  // the one unconditional mapping to two code points
    } else if (utf8 != static_cast<locale_t>(0)) {
      // towlower_l maps one code point to exactly one, which is why U+0130 is handled before this
      // branch.
      append_utf8(out, static_cast<unsigned long>(::towlower_l(static_cast<wint_t>(cp), utf8)));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Puts one underscore in place of each reserved code point, however many bytes it had, and keeps
// invalid bytes as they are: "a/b:c.pdf" becomes "a_b_c.pdf".
std::string proposed_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    long cp = next_code_point(name, i);
    bool reserved = cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '/' || cp == '\\' ||
                    cp == '|' || cp == '?' || cp == '*' || is_control(cp);
    if (reserved)
      out.push_back('_');
    else
      out.append(name.substr(start, i - start));
  }
  return out;
}

// The lowered text after the last dot: "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz". A
// leading dot alone starts no extension, so ".profile" gives nothing, while "name." gives an empty
// string, which callers must tell apart from nothing.
std::optional<std::string> file_extension(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return lower_text(name.substr(dot + 1));
}

// Matches exactly, so the extension must already be lowered, as file_extension leaves it.
std::string filter_label(std::string_view extension) {
  if (extension == "zip") return "压缩包";
  if (extension == "pdf") return "PDF 文档";
  if (extension == "docx") return "Word 文档";
  if (extension == "xlsx") return "Excel 表格";
  return "文件";
}

webview::SaveDialogOptions save_dialog_options(std::string_view default_name) {
  webview::SaveDialogOptions options;
  options.title = kSaveDialogTitle;
  options.proposed_name = proposed_file_name(default_name);
  // Taken from the cleaned name, so the filter agrees with the name the dialog proposes. Without a
  // usable extension no filter is added.
  if (auto ext = file_extension(options.proposed_name); ext && !ext->empty())
    options.filters.push_back(webview::FileFilter{filter_label(*ext), {*ext}});
  options.start_folder = webview::downloads_folder();
  return options;
}

// Answers with a token, with an empty optional when the dialog gave no path, or with an error. The
// chosen path itself is not returned: it goes into a grant file named after the token. The calling
// thread waits until the dialog is answered.
std::expected<std::optional<std::string>, std::string> pick_save_path(
    const webview::AppHandle& app, const std::string& default_name) {
  webview::SaveDialogOptions options = save_dialog_options(default_name);
  if (app.get_window("main")) options.parent_window = "main";

  auto received = on_ui_thread<std::optional<fs::path>>(
      app,
      [app, options]() -> std::expected<std::optional<fs::path>, std::string> {
        // Tested inside the UI task, right before the dialog is shown, so no other UI task can
        // open one in between.
        if (app.dialogs().showing()) return std::unexpected(std::string(kDialogOpenText));
        return app.dialogs().save_file(options);
      },
      kSaveSubmitPrefix, kSaveInterruptedPrefix);
  if (!received) return std::unexpected(received.error());
  const std::optional<fs::path>& answer = *received;
  // No path chosen is not an error, and no grant folder or file has been made yet.
  if (!answer) return std::optional<std::string>();

  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  fs::path grants = *data_dir / kGrantsFolderName;
  if (auto made = os::make_private_dir(grants); !made) return std::unexpected(made.error());

  std::string token = grant_token();
  // Written whole or not at all, so a grant never names half a path.
  auto written =
      os::atomic_replace_file(grants / (token + ".txt"), os::plain(*answer), os::kPrivateFileMode);
  // The token is handed out only once its grant file exists.
  if (!written) return std::unexpected(written.error());
  return std::optional<std::string>(token);
}

}  // namespace folder_bridge
