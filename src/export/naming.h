// Names of exported and converted files.
#pragma once

#include <string>
#include <string_view>

namespace qd {

// The stem of a file path for output names: the last path component up to,
// not including, its last dot. A name without a dot, or whose only dot is
// its first character, is taken whole; invalid UTF-8 is replaced by U+FFFD;
// "" when the path has no file name.
std::string split_loaded_file_name(std::string_view path);

// The first free name "stem.ext", "stem_2.ext", "stem_3.ext", ... in
// `folder`. The name is reserved by creating it exclusively as an empty file
// (O_CREAT|O_EXCL), so two exports running at once never get the same name;
// the export then renames its finished file over it. When the folder cannot
// take a new file (missing, no permission) the first name that does not
// exist is returned unreserved, and the writer reports the error.
std::string unique_output_path(const std::string& folder, std::string_view stem, std::string_view extension);

// The n-th name unique_output_path tries: "stem.ext" for n = 1, else
// "stem_n.ext", in `folder`.
std::string output_candidate(const std::string& folder, std::string_view stem, std::string_view extension,
                             unsigned long long n);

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
