// The permission set: which page may call which command. Written as data (permissions, groups,
// grants) and resolved into the command table that the command channel checks every call against.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "product/product.h"
#include "webview/command_table.h"
#include "webview/config.h"

namespace shell {

struct Permission {
  std::string identifier;  // within its group, e.g. "allow-title"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::string> scope;
};

// References between permissions are "<group>:<item>", where the item is a permission of that
// group, one of its named lists, or "default" (its default list). Group names may hold ":"
// themselves ("core:window"); the item is what follows the last one.
struct PermissionGroup {
  std::string name;
  std::vector<Permission> permissions;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::optional<std::vector<std::string>> default_list;
};

struct Grant {
  std::vector<std::string> windows;   // glob patterns on the window label
  std::vector<std::string> webviews;  // glob patterns on the web-view label
  bool local = false;                 // pages of the application's own scheme
  std::vector<std::string> remote;    // URL patterns of remote pages
  std::vector<std::string> permissions;
};

struct PermissionSet {
  std::vector<PermissionGroup> groups;
  std::vector<Grant> grants;
};

// The application's own permission group.
inline constexpr const char* kAppGroup = product::kCommandGroup;

// The permission set generated from the command table: the application's own group with its one
// permission "allow-folder-commands"; one group per other permission group of the table, with an
// allow and a deny permission per command and a default list of all its allows; the core group
// whose default list joins the "core:" groups'. One grant: window "main", local content and pages
// matching `remote_url_pattern`, the core default list and the application's own commands. The
// groups outside "core" and the application's own get no grant.
PermissionSet app_permission_set(const webview::CommandTable& commands,
                                 std::string_view remote_url_pattern);

// The resolved command table. Fails on a reference to nothing, a cycle of lists, or a remote URL
// pattern that does not parse.
std::expected<webview::AccessTable, std::string> resolve(const PermissionSet& set);

// Commands that some permission of the set allows and that the table does not hold, sorted.
std::vector<std::string> ungranted_commands(const PermissionSet& set,
                                            const webview::AccessTable& table);

}  // namespace shell
