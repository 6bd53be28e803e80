// The folder bridge's commands and the rules they apply, one function per command. The
// dispatcher reads the arguments and hands them here; each answers its success value or the
// one failure text that the page sees.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "folder_bridge/opener.h"
#include "os/fd.h"
#include "webview/base/app_handle.h"
#include "webview/base/dialogs.h"

namespace folder_bridge {

// Both dialog commands answer this while a native dialog is open, instead of stacking another.
inline constexpr char kDialogOpenText[] = "已有一个对话框打开，请先完成或关闭它";

// Folder picking and listing.
inline constexpr char kFolderDialogTitle[] = "选择本案本地文件夹";
inline constexpr char kNotAFolderText[] = "这不是一个文件夹";

// The chosen folder as the dialog gave it, or nothing on cancel. A folder that can be
// canonicalized is authorized.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> pick_folder(
    const webview::AppHandle& app);
// The entries of an authorized folder as the JSON text of an array of
// {"name","path","size","is_dir"}, sorted by the names' bytes.
[[nodiscard]] std::expected<webview::JsonText, std::string> list_folder(
    const webview::AppHandle& app, const std::string& path);

// File reading and writing.
inline constexpr char kNotAFileText[] = "找不到这个文件";
inline constexpr char kBadNameText[] = "文件名不合法";
inline constexpr char kNoFolderText[] = "文件夹不存在";
inline constexpr char kOutsideFolderText[] = "只能写回已选择的文件夹";

// Past this size a file is refused rather than read: the whole file is held in memory here and
// again in the page.
inline constexpr std::uint64_t kReadFileLimit = 64ull * 1024 * 1024;
// For a page that takes the bytes as a Uint8Array, which costs it about the file's size rather
// than the many times that a plain Array of numbers costs.
inline constexpr std::uint64_t kTypedReadFileLimit = 1024ull * 1024 * 1024;

std::string file_too_large_text(std::uint64_t size, std::uint64_t limit);

// A regular file inside an authorized folder, opened for reading beneath that folder with no
// link on the way, no larger than `limit` by the descriptor's own size.
struct OpenedFile {
  os::UniqueFd fd;
  std::uint64_t size = 0;
  std::filesystem::path canonical;
};
[[nodiscard]] std::expected<OpenedFile, std::string> open_file_for_reading(
    const webview::AppHandle& app, std::string_view path, std::uint64_t limit);
// The opened file's bytes in one buffer of its size; a file that grows meanwhile is read to its
// end, within `limit`.
[[nodiscard]] std::expected<webview::Bytes, std::string> read_opened_file(const OpenedFile& file,
                                                                          std::uint64_t limit);

[[nodiscard]] std::expected<webview::Bytes, std::string> read_file(
    const webview::AppHandle& app, const std::string& path, std::uint64_t limit = kReadFileLimit);
// Not empty, no slash or backslash, no two consecutive full stops.
bool valid_file_name(std::string_view name);
// The full path written, as text.
[[nodiscard]] std::expected<std::string, std::string> write_to_folder(
    const webview::AppHandle& app, const std::string& dir, const std::string& name,
    std::span<const std::uint8_t> data);

// Save dialog and save grants.
inline constexpr char kSaveDialogTitle[] = "保存到";
inline constexpr char kSaveSubmitPrefix[] = "无法打开保存对话框：";
inline constexpr char kSaveInterruptedPrefix[] = "保存对话框中断：";
inline constexpr char kGrantsFolderName[] = "save-grants";

// Every reserved or control character of `name` replaced by "_".
std::string proposed_file_name(std::string_view name);
// The lower-cased text after the last full stop that is not the first character; nothing when
// there is no such full stop or the name is "." or "..".
std::optional<std::string> file_extension(std::string_view name);
std::string filter_label(std::string_view extension);
// The dialog's title, proposed name, filter and starting folder for `default_name` (no parent).
webview::SaveDialogOptions save_dialog_options(std::string_view default_name);
// A grant token for the chosen path, or nothing on cancel.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> pick_save_path(
    const webview::AppHandle& app, const std::string& default_name);

// 32 lowercase hexadecimal digits that cannot be predicted from outside the process.
std::string grant_token();
// SipHash with `c` compression and `d` finalization rounds; SipHash-1-3 for the tokens.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data);

// External links.
inline constexpr char OFFICIAL_SITE_DOMAIN[] = "gov.cn";
inline constexpr char kHttpsOnlyText[] = "只能打开 https 官方页面";
inline constexpr char kOfficialOnlyText[] = "只能打开政府官方网站";

// Nothing when the link may be opened, else the refusal.
std::optional<std::string> check_link(std::string_view url);
// Hands a permitted link to the system's link opener and answers on `answer` once the opener
// has taken it or failed (later, from another thread, for the system's opener).
void open_external(const std::string& url, LinkAnswer answer);

// Full Unicode lower-casing of UTF-8 text; invalid bytes are kept as they are.
std::string lower_text(std::string_view text);

}  // namespace folder_bridge
