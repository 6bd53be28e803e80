// Native file dialogs. Shown on the UI thread only; each call blocks in a nested main loop until
// the user answers. Unit tests put a fake in their place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace webview {

struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;  // without the dot
};

struct FolderDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> parent_window;  // a window label; none: modal for the application
};

struct SaveDialogOptions {
  std::string title;
  std::string proposed_name;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> parent_window;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Nothing when the user cancels.
  virtual std::optional<std::filesystem::path> pick_folder(const FolderDialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> save_file(const SaveDialogOptions& options) = 0;
};

}  // namespace webview
