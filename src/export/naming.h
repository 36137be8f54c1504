// Names of exported and converted files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qd {

// The stem of a file path for output names: the last path component up to,
// not including, its last dot. A name without a dot, or whose only dot is
// its first character, is taken whole; invalid UTF-8 is replaced by U+FFFD;
// "" when the path has no file name.
std::string split_loaded_file_name(std::string_view path);

// The longest file name a folder takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// `stem` shortened so that it and `room` more bytes fit in a file name:
// whole characters (whole UTF-8 sequences) go from the end of its first
// part, while its last `kept_tail` bytes (a "_cut" or a slice number) stay.
// A stem that fits is given as it is.
std::string fit_stem(std::string_view stem, std::size_t room, std::size_t kept_tail = 0);

// The first free name "stem.ext", "stem_2.ext", "stem_3.ext", ... in
// `folder`. The name is reserved by creating it exclusively as an empty file
// (O_CREAT|O_EXCL), so that two callers running at once never get the same
// name. When the folder cannot take a new file (missing, no permission) the
// first name that does not exist is returned unreserved. A stem too long
// for a name is shortened as output_candidate says. The exports themselves
// reserve nothing: they take the first free name of the same sequence only
// once their file is complete (FileOut::name_by).
std::string unique_output_path(const std::string& folder, std::string_view stem, std::string_view extension,
                               std::size_t kept_tail = 0);

// The n-th name unique_output_path tries: "stem.ext" for n = 1, else
// "stem_n.ext", in `folder`. Where the name would be longer than a file name
// may be, the stem is shortened to fit (fit_stem, keeping its last
// `kept_tail` bytes).
std::string output_candidate(const std::string& folder, std::string_view stem, std::string_view extension,
                             unsigned long long n, std::size_t kept_tail = 0);

// How reserving a name went.
enum class Reservation { Reserved, Taken, Refused };
// Creates `path` exclusively as an empty file: Reserved when it was created,
// Taken when something of that name exists, Refused when the folder cannot
// take it (errno tells why).
Reservation reserve_output_name(const std::string& path);

// Removes `path` when it is an empty regular file: for callers whose export
// into a reserved name failed (the reservation is then still empty).
void discard_empty_output(const std::string& path);

}  // namespace qd
