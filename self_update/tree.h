// Whole trees walked through directory descriptors, never by path: no link is followed, a tree
// deeper than PATH_MAX is walked all the same, and only a few descriptors are held however deep
// it goes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>

namespace self_update {

// Removes the entry `name` of the folder `dir` and, for a folder, everything below it. A link is
// removed, never followed, and a folder on another file system (a mount point inside the tree)
// is never entered: it and the folders above it stay. Goes on past what cannot be removed and
// answers whether all went. `step` is called after each entry removed.
bool remove_tree_at(int dir, const std::string& name, const std::function<void()>& step = {});

// Gives the entry `name` of `dir` and every entry below it (links themselves) this owner.
[[nodiscard]] std::expected<void, std::string> chown_tree_at(int dir, const std::string& name,
                                                             uid_t uid, gid_t gid);

}  // namespace self_update
