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
  // Whether a dialog is open now: a second one is refused rather than stacked on top of it.
  virtual bool showing() const { return false; }
  // The application is exiting: every open dialog closes and answers nothing, and so does any
  // dialog asked for afterwards.
  virtual void dismiss_all() {}
};

}  // namespace webview
