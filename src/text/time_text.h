// Time texts of the interface. Each rounds to the shown precision first and
// only then splits off minutes, so 59.96 s reads 1:00.0, never 0:60.0.
// Minutes are not limited to 59.
#pragma once

#include <cstdint>
#include <string>

namespace qd {

// Minutes, ":", seconds padded to two digits and `decimals` decimals (0 to
// 9), rounded at that precision. Negative and NaN values count as 0.
std::string time_text(double secs, int decimals);

// A play position: minutes, ":", seconds with one decimal padded to four
// characters ("2:05.3"). Negative and NaN values count as 0.
std::string position_text(double secs);

// A length: minutes, ":", seconds with three decimals padded to six
// characters ("2:05.250"). Negative and NaN values count as 0.
std::string length_text(double secs);

// A total duration rounded to whole seconds (half away from zero):
// hours, minutes and seconds, "1:02:03". Negative and NaN values count as 0.
std::string hms_text(double secs);

}  // namespace qd
