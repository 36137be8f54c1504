// The one way this program starts other programs: posix_spawnp with an
// argument vector (never a shell), standard input from /dev/null, standard
// output and error captured together through poll, every other descriptor
// closed in the child.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"
#include "text/text.h"  // system_error_text

namespace qd {

using text::system_error_text;

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A program and its arguments (without argv[0]), not yet started. `program`
// is a path, or a bare name looked up through PATH.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
};

// At most this much of a program's standard error is kept: its first and
// its last half, with a line "[…]" between them where bytes were left out.
inline constexpr std::size_t kMaxErrorOutput = 64 * 1024;

// What a finished program left behind.
struct ProcessOutput {
  // The exit status; 128 + the signal number when a signal ended it.
  int exit_code = 0;
  int signal = 0;   // the signal that ended the program, 0 when it exited
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes (see kMaxErrorOutput)
  // The program wrote more than the limit to its standard output and was
  // ended; `out` holds the first bytes up to the limit.
  bool out_truncated = false;
  // The caller asked the program to stop (see run_captured's `stop`) and it
  // was ended.
  bool stopped = false;
};

inline constexpr std::size_t kNoOutputLimit = static_cast<std::size_t>(-1);

// Runs the command and waits for it to end, collecting both outputs. Fails
// only when the program cannot be started; the error is the system's
// description alone (for example "No such file or directory"). When the
// standard output passes `max_out` bytes, the program is killed (SIGKILL)
// and its output pipe closed, so that neither it nor a child of its own can
// go on filling the memory; `out_truncated` tells. When `stop` is given and
// becomes true, the program is killed (SIGKILL) within about 50 ms and its
// pipes closed; `stopped` tells.
Result<ProcessOutput> run_captured(const ProcessCommand& cmd, std::size_t max_out = kNoOutputLimit,
                                   const std::atomic<bool>* stop = nullptr);

// Receives a program's standard output as it arrives; gives false to stop
// the program.
using OutputSink = std::function<bool(std::string_view bytes)>;

// The same, but the standard output goes to `sink` as it arrives instead of
// being kept (`out` stays empty). When the sink gives false, the program is
// killed (SIGKILL) and its output pipe closed, and `out_truncated` tells.
// When the sink throws, the program is killed and reaped before the
// exception goes on. `stop` as for run_captured.
Result<ProcessOutput> run_streamed(const ProcessCommand& cmd, const OutputSink& sink,
                                   const std::atomic<bool>* stop = nullptr);

// Runs the program and waits for it. Errors: "{}: {}" (program name, system
// description) when it cannot be started, "{} {}: {}" (program name, the
// arguments joined by single spaces, its standard error decoded as UTF-8
// with U+FFFD for invalid bytes and trimmed) when it ends with a non-zero
// code. The program name in these texts is the last path component of
// `program`. The captured output is discarded on success.
Status run_hidden(const std::string& program, const std::vector<std::string>& args);

// How the standard streams of a detached program are connected.
enum class ChildStreams {
  Null,     // all three to /dev/null
  Inherit,  // the caller's standard input, output and error
};

// Starts the program without waiting for it; a background thread reaps it
// when it ends. Fails (with the system's description alone) when it cannot
// be started.
Status spawn_detached(const ProcessCommand& cmd, ChildStreams streams = ChildStreams::Null);

// Starts the executable file open as `fd` (executed through the descriptor,
// so what runs is exactly the file that was opened, whatever now lies at
// its path), with argv[0] = `argv0` and no further arguments, inheriting the
// caller's standard streams; not waited for, reaped in the background. The
// caller keeps ownership of `fd`. Error: the system's description alone.
Status spawn_detached_fd(int fd, const std::string& argv0);


// The full path of the program `name` as the search through PATH finds it
// (PATH unset: /bin and /usr/bin; relative folders are passed over): the
// first executable regular file of that name. Empty when there is none.
std::string find_on_path(std::string_view name);

// The path of the running executable (/proc/self/exe), empty when it cannot
// be determined.
std::string current_executable_path();

}  // namespace qd
