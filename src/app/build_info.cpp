#include "app/build_info.h"

// Set by the build (src/app/CMakeLists.txt); plain builds without them
// still compile.
#ifndef QD_BUILD_ID
#define QD_BUILD_ID "dev"
#endif
#ifndef QD_BUILD_YEAR
#define QD_BUILD_YEAR "2025"
#endif

namespace qd {

std::string_view build_id() { return QD_BUILD_ID; }

std::string_view build_notice() { return "\u00A9 " QD_BUILD_YEAR " quillendrift"; }

}  // namespace qd
