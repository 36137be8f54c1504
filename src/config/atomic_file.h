// Replacing a file in one step, for every JSON file the program writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "text/result.h"

namespace qd {

// Writes `bytes` to a fresh temporary file in the target's folder (a unique
// name from mkstemp, so two running instances never share one), flushes it
// with fsync and renames it over `target`. Readers see either the old or the
// new content, never a mixture. On failure the temporary file is removed and
// the old file stays as it was. The new file keeps the permission bits of the
// file it replaces; a new file gets 0666 minus the process umask. The folder
// must exist. The error text is the system's own.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The whole content of a file; the error text is the system's own.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace qd
