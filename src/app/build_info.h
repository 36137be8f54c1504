// Facts fixed when the program is built, shown in the version label.
#pragma once

#include <string_view>

namespace qd {

// The short commit hash, a comma and the build day and time
// ("1a2b3c4, 2025-03-14 09:26").
std::string_view build_id();

// A short notice with the build year ("© 2025 quillendrift").
std::string_view build_notice();

}  // namespace qd
