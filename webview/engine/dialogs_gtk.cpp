#include "webview/engine/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "webview/base/gobject_gtk.h"

namespace webview {

namespace {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<void*(std::string_view label)> find_gtk_window)
      : find_gtk_window_(std::move(find_gtk_window)) {}

  std::optional<std::filesystem::path> pick_folder(const FolderDialogOptions& options) override {
    // The native dialog is a plain GObject, not a floating widget: its one reference is ours.
    auto native = gtk::GRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(options.title.c_str(), parent(options.parent_window),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native.get());
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native.get()), TRUE);
    // GTK opens a folder chooser at "Recent" by default, where a typed path never enables the
    // select button; starting in the home folder keeps typing a path usable.
    if (options.start_folder)
      gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
    else
      gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    return run(native.get());
  }

  std::optional<std::filesystem::path> save_file(const SaveDialogOptions& options) override {
    auto native = gtk::GRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(options.title.c_str(), parent(options.parent_window),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native.get()), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const FileFilter& f : options.filters) {
      // Floating: the chooser sinks it and keeps it.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.label.c_str());
      for (const std::string& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        // GTK matches patterns case-sensitively; "A.PDF" should show under a pdf filter too.
        gtk::GFree<> upper(g_utf8_strup(ext.c_str(), -1));
        if (upper && ext != upper.get())
          gtk_file_filter_add_pattern(filter, (std::string("*.") + upper.get()).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (options.start_folder)
      gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
    // Set after the folder: changing the folder may clear a name typed into the entry.
    gtk_file_chooser_set_current_name(chooser, options.proposed_name.c_str());
    return run(native.get());
  }

  bool showing() const override { return !open_.empty(); }

  void dismiss_all() override {
    dismissed_ = true;
    // Hiding a running dialog ends its nested main loop with no response; each run() below
    // then answers nothing and returns to its caller, so the outer loop can end.
    for (GtkFileChooserNative* native : std::vector(open_))
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(native));
  }

 private:
  // Runs the dialog in a nested main loop and answers the chosen file name, if any. A cancel, a
  // closed dialog (a delete event) and a dialog dismissed for the exit all answer nothing.
  std::optional<std::filesystem::path> run(GtkFileChooserNative* native) {
    if (dismissed_) return std::nullopt;
    open_.push_back(native);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
    std::erase(open_, native);
    if (response != GTK_RESPONSE_ACCEPT || dismissed_) return std::nullopt;
    gtk::GFree<> name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native)));
    if (!name) return std::nullopt;
    return std::filesystem::path(name.get());
  }

  GtkWindow* parent(const std::optional<std::string>& label) const {
    if (!label || !find_gtk_window_) return nullptr;
    void* window = find_gtk_window_(*label);
    return window != nullptr ? GTK_WINDOW(window) : nullptr;
  }

  std::function<void*(std::string_view label)> find_gtk_window_;
  std::vector<GtkFileChooserNative*> open_;  // dialogs running now, innermost last
  bool dismissed_ = false;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(
    std::function<void*(std::string_view label)> find_gtk_window) {
  return std::make_unique<GtkDialogs>(std::move(find_gtk_window));
}

}  // namespace webview
