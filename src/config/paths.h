// Path comparison shared by favourites, history, the folder list and the
// installation test.
#pragma once

#include <filesystem>
#include <string>

namespace qd {

// True when two paths name the same location component by component: "/"
// and "\" both separate, empty components (repeated or trailing separators)
// and "." components do not count, and the remaining names are compared
// byte for byte (letter case included). A path that starts with a separator
// never equals one that does not. ".." is compared as a name.
// Texts (std::string, const char*) convert to paths implicitly.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// A text that two paths share exactly when paths_equal holds for them: the
// counted components joined by "/", after a "/" when the path starts with a
// separator. For sets and maps of paths.
std::string path_key(const std::filesystem::path& p);

}  // namespace qd
