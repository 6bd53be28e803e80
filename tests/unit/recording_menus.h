// A menu backend for unit tests: the platform's key names, and a record of the bars drawn and
// the popups opened in place of the widgets.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "webview/objects/menu_gtk.h"
#include "webview/objects/menu_model.h"

namespace testing_support {

// Stands in for the widgets: which bars were drawn with which menu, and which popups opened.
class RecordingMenus : public webview::menu::Backend {
 public:
  bool knows_key(const std::string& name) const override { return gtk_->knows_key(name); }
  void follow_windows(const webview::AppHandle&) override {}
  bool has_window(const webview::AppHandle&, const std::string& label) const override {
    return open.contains(label);
  }
  std::expected<std::vector<std::string>, std::string> windows(
      const webview::AppHandle&) const override {
    return std::vector<std::string>(open.begin(), open.end());
  }
  void show_bar(const webview::AppHandle&, const std::string& label,
                const std::shared_ptr<webview::menu::MenuNode>& menu) override {
    bars.push_back(label + ":" + (menu ? menu->id : "-"));
  }
  std::expected<void, std::string> popup(const webview::AppHandle&, const std::string& label,
                                         const webview::menu::MenuNode& menu,
                                         std::optional<std::pair<int, int>> at) override {
    popups.push_back(label + ":" + menu.id + (at ? "@" + std::to_string(at->first) : ""));
    return {};
  }
  void popup_on_screen(const webview::AppHandle&, const webview::menu::MenuNode& menu,
                       std::optional<std::pair<int, int>> at) override {
    popups.push_back("screen:" + menu.id + (at ? "@" + std::to_string(at->first) : ""));
  }
  void run_predefined(const webview::AppHandle&, const std::string& name,
                      const std::string& label) override {
    predefined.push_back(name + "@" + label);
  }

  std::set<std::string> open = {"main", "spare"};
  std::vector<std::string> bars, popups, predefined;

 private:
  std::shared_ptr<webview::menu::Backend> gtk_ = webview::gtk::menu_backend();
};

}  // namespace testing_support
