// The application's permission set and its resolution into the command table.
#include "shell/permissions.h"

#include <algorithm>
#include <set>

#include "webview/access.h"

namespace shell {

namespace {

// "window.is_maximized" -> "is-maximized": the permission names of a command group.
std::string permission_suffix(std::string_view command) {
  // Only the text up to the first dot is cut off. A name without a dot is kept whole, because npos
  // + 1 wraps to 0.
  std::string s(command.substr(command.find('.') + 1));
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// One allow and one deny permission per command; the default list allows all of them.
PermissionGroup command_group(std::string name, const std::vector<std::string>& commands) {
  PermissionGroup g;
  g.name = std::move(name);
  std::vector<std::string> defaults;
  for (std::string_view c : commands) {
    const std::string suffix = permission_suffix(c);
    g.permissions.push_back({"allow-" + suffix, {std::string(c)}, {}, std::nullopt});
    g.permissions.push_back({"deny-" + suffix, {}, {std::string(c)}, std::nullopt});
    // Defaults are full references, since the resolver looks each one up from the top:
    // "window.is_maximized" in group "core:window" gives "core:window:allow-is-maximized".
    defaults.push_back(g.name + ":allow-" + suffix);
  }
  g.default_list = std::move(defaults);
  return g;
}

// Expands references depth first into pointers to the permissions they end at. Those pointers lead
// into `set`, which must outlive them and stay unchanged meanwhile.
struct Resolver {
  const PermissionSet& set;
  std::vector<std::string> active;  // references being expanded, to catch cycles

  const PermissionGroup* group(std::string_view name) const {
    auto it = std::find_if(set.groups.begin(), set.groups.end(),
                           [name](const PermissionGroup& g) { return g.name == name; });
    return it == set.groups.end() ? nullptr : &*it;
  }

  // Stops at the first reference that fails; `out` may by then hold permissions from earlier ones.
  std::expected<void, std::string> expand_all(const std::vector<std::string>& refs,
                                              std::vector<const Permission*>& out) {
    for (const std::string& r : refs) {
      auto done = expand(r, out);
      if (!done) return done;
    }
    return {};
  }

  std::expected<void, std::string> expand(const std::string& ref,
                                          std::vector<const Permission*>& out) {
    // The last colon splits the reference, so "core:window:default" is item "default" of group
    // "core:window". An empty group or an empty item is refused below.
    const std::size_t colon = ref.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == ref.size())
      return std::unexpected("malformed permission reference \"" + ref + "\"");
    const PermissionGroup* g = group(std::string_view(ref).substr(0, colon));
    if (g == nullptr) return std::unexpected("unknown permission group in \"" + ref + "\"");
    const std::string_view item = std::string_view(ref).substr(colon + 1);
    // Permissions are tried before lists, so one that shares its name with a list, or is called
    // "default", hides that list.
    for (const Permission& p : g->permissions) {
      if (p.identifier == item) {
        out.push_back(&p);
        return {};
      }
    }
    const std::vector<std::string>* list = nullptr;
    if (item == "default") {
      if (!g->default_list) return std::unexpected("group " + g->name + " has no default list");
      list = &*g->default_list;
    } else if (auto it = g->lists.find(item); it != g->lists.end()) {
      list = &it->second;
    } else {
      return std::unexpected("unknown permission \"" + ref + "\"");
    }
    // `active` holds just the path from the first reference down to this one. A list reached twice
    // by separate routes is therefore expanded twice without error; only a list met inside its own
    // expansion is a cycle.
    if (std::find(active.begin(), active.end(), ref) != active.end())
      return std::unexpected("permission list \"" + ref + "\" includes itself");
    active.push_back(ref);
    auto done = expand_all(*list, out);
    active.pop_back();
    return done;
  }
};

}  // namespace

PermissionSet app_permission_set(const webview::CommandTable& commands,
                                 std::string_view remote_url_pattern) {
  // Command groups in name order, the application's own first.
  std::map<std::string, std::vector<std::string>> by_group;
  for (const auto& [name, entry] : commands.entries()) by_group[entry.group].push_back(name);

  PermissionSet set;
  auto& groups = set.groups;
  PermissionGroup own;
  own.name = kAppGroup;
  // Indexing creates an empty entry when the table has no such commands, so the permission exists
  // either way and the grant below can refer to it.
  own.permissions.push_back({"allow-folder-commands", by_group[kAppGroup], {}, std::nullopt});
  groups.push_back(std::move(own));
  // Taken out so that the loops below do not add a second group of the same name.
  by_group.erase(kAppGroup);

  for (const auto& [group, names] : by_group)
    if (group.starts_with("core:")) groups.push_back(command_group(group, names));

  // The core default list is the union of its subgroups' default lists.
  PermissionGroup core;
  core.name = "core";
  // Set even when no "core:" group follows: without a list, "core:default" would fail to resolve
  // instead of granting nothing.
  core.default_list.emplace();
  for (const PermissionGroup& g : groups)
    if (g.name.starts_with("core:")) core.default_list->push_back(g.name + ":default");
  // Added only after the loop, since growing `groups` while iterating over it could invalidate the
  // iteration.
  groups.push_back(std::move(core));

  // The facilities' own commands: in the page bindings, granted to no page.
  for (const auto& [group, names] : by_group)
    if (!group.starts_with("core:")) groups.push_back(command_group(group, names));

  Grant grant;
  grant.windows = {"main"};
  grant.local = true;
  grant.remote = {std::string(remote_url_pattern)};
  grant.permissions = {"core:default", std::string(kAppGroup) + ":allow-folder-commands"};
  set.grants.push_back(std::move(grant));
  return set;
}

std::expected<webview::AccessTable, std::string> resolve(const PermissionSet& set) {
  webview::AccessTable table;
  for (const Grant& grant : set.grants) {
    // Parsed only to reject a bad pattern early; the table entries keep the pattern as text.
    for (const std::string& pattern : grant.remote) {
      auto parsed = webview::parse_url_pattern(pattern);
      if (!parsed) return std::unexpected(parsed.error());
    }
    Resolver resolver{set, {}};
    std::vector<const Permission*> granted;
    auto done = resolver.expand_all(grant.permissions, granted);
    if (!done) return std::unexpected(done.error());

    // A command denied by any granted permission stays out, whatever else allows it.
    std::set<std::string, std::less<>> denied;
    // Collected over the whole grant before any allow is looked at, so the order of permissions
    // does not matter. A deny has no effect on other grants.
    for (const Permission* p : granted) denied.insert(p->deny.begin(), p->deny.end());
    // The scopes form a set, so a command allowed twice with the same scope counts once; having no
    // scope is a value of its own.
    std::map<std::string, std::set<std::optional<std::string>>, std::less<>> allowed;
    for (const Permission* p : granted)
      for (const std::string& c : p->allow)
        if (!denied.contains(c)) allowed[c].insert(p->scope);

    for (const auto& [command, scopes] : allowed) {
      auto& entries = table[command];
      for (const auto& scope : scopes) {
        // One entry per scope and origin: a command with one scope, granted to local pages and one
        // remote pattern, gets two entries. Later grants append to the same command.
        auto add = [&](webview::Origin origin) {
          entries.push_back({std::move(origin), grant.windows, grant.webviews, scope});
        };
        if (grant.local) add({webview::Origin::Kind::Local, {}});
        for (const std::string& pattern : grant.remote)
          add({webview::Origin::Kind::Remote, pattern});
      }
      // A grant with neither local nor remote pages adds nothing, and the key created above must
      // go, because ungranted_commands takes a key's presence as granted.
      if (entries.empty()) table.erase(command);
    }
  }
  return table;
}

std::vector<std::string> ungranted_commands(const PermissionSet& set,
                                            const webview::AccessTable& table) {
  // The set sorts the names and drops repeats when several permissions allow the same command.
  std::set<std::string> out;
  for (const PermissionGroup& g : set.groups)
    for (const Permission& p : g.permissions)
      for (const std::string& c : p.allow)
        if (!table.contains(c)) out.insert(c);
  return {out.begin(), out.end()};
}

}  // namespace shell
