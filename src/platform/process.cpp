#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <thread>

#include "text/text.h"

extern char** environ;

namespace qd {
namespace {

using Fd = UniqueFd;

// A posix_spawn attribute or file-action object, destroyed with its scope.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&obj_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&obj_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &obj_; }
  bool ok() const { return ok_; }

 private:
  T obj_;
  bool ok_ = false;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The child starts with an empty signal mask and the default action for the
// signals a parent commonly ignores or handles.
int prepare_attr(SpawnAttr& attr) {
  if (!attr.ok()) return ENOMEM;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  int rc = posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return rc;
}

std::vector<char*> make_argv(const std::string& argv0, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int open_dev_null(Fd& fd) {
  fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  return fd.get() < 0 ? errno : 0;
}

// Waits for the child; its exit code, or 128 + the signal that ended it
// (then also in `signal`), or -1.
int wait_for(pid_t pid, int* signal = nullptr) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (signal != nullptr) *signal = WTERMSIG(status);
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// A program's standard error, bounded: the first half of the limit as it
// came, and the latest bytes up to the other half.
class ErrorOutput {
 public:
  void append(const char* bytes, std::size_t n) {
    if (head_.size() < kHalf) {
      const std::size_t take = std::min(n, kHalf - head_.size());
      head_.append(bytes, take);
      bytes += take;
      n -= take;
    }
    tail_.append(bytes, n);
    if (tail_.size() > 2 * kHalf) trim();  // in steps, not at every read
  }
  std::string take() {
    trim();
    std::string all = std::move(head_);
    if (dropped_) all += "\n[\u2026]\n";
    all += tail_;
    return all;
  }

 private:
  static constexpr std::size_t kHalf = kMaxErrorOutput / 2;
  void trim() {
    if (tail_.size() <= kHalf) return;
    tail_.erase(0, tail_.size() - kHalf);
    dropped_ = true;
  }
  std::string head_, tail_;
  bool dropped_ = false;
};

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { wait_for(pid); }).detach();
  } catch (...) {
    // No thread to spare: the child stays a zombie until this process ends.
  }
}

std::string_view base_name(std::string_view program) {
  auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

}  // namespace


// How often a program that may be asked to stop is looked at.
constexpr int kStopCheckMs = 50;

Result<ProcessOutput> run_streamed(const ProcessCommand& cmd, const OutputSink& sink,
                                   const std::atomic<bool>* stop) {
  Fd null_fd;
  if (int e = open_dev_null(null_fd)) return Result<ProcessOutput>::failure(system_error_text(e));
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Result<ProcessOutput>::failure(system_error_text(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Result<ProcessOutput>::failure(system_error_text(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok()) return Result<ProcessOutput>::failure(system_error_text(ENOMEM));
  int rc = prepare_attr(attr);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), null_fd.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  if (rc != 0) return Result<ProcessOutput>::failure(system_error_text(rc));

  auto argv = make_argv(cmd.program, cmd.args);
  pid_t pid = -1;
  rc = posix_spawnp(&pid, cmd.program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Result<ProcessOutput>::failure(system_error_text(rc));
  out_w.reset();
  err_w.reset();
  null_fd.reset();

  ProcessOutput result;
  ErrorOutput err;
  std::array<pollfd, 2> fds{pollfd{out_r.get(), POLLIN, 0}, pollfd{err_r.get(), POLLIN, 0}};
  int open_count = 2;
  std::array<char, 65536> buf;
  try {
    while (open_count > 0) {
      if (stop != nullptr && stop->load()) {
        // Asked to stop: the program ends now, and a child of its own that
        // still holds the pipes gets SIGPIPE when it writes.
        result.stopped = true;
        ::kill(pid, SIGKILL);
        break;
      }
      int n = ::poll(fds.data(), fds.size(), stop != nullptr ? kStopCheckMs : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors; stop reading, still reap
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
        if (got > 0) {
          const std::size_t n = static_cast<std::size_t>(got);
          bool enough = false;
          if (i == 0) {
            enough = !sink(std::string_view(buf.data(), n));
          } else {
            err.append(buf.data(), n);
          }
          if (enough) {
            result.out_truncated = true;
            // Enough: the program ends, and whatever still writes into the
            // closed pipe (a child of its own) gets SIGPIPE.
            ::kill(pid, SIGKILL);
            out_r.reset();
            fds[i].fd = -1;
            --open_count;
          }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds[i].fd = -1;  // end of stream (or a read error): stop polling it
          --open_count;
        }
      }
    }
  } catch (...) {
    // The sink failed (or memory ran out): the program must neither run on
    // unwatched nor stay behind as a zombie.
    ::kill(pid, SIGKILL);
    out_r.reset();
    err_r.reset();
    wait_for(pid);
    throw;
  }
  out_r.reset();
  err_r.reset();
  result.exit_code = wait_for(pid, &result.signal);
  result.err = err.take();
  return result;
}

Result<ProcessOutput> run_captured(const ProcessCommand& cmd, std::size_t max_out, const std::atomic<bool>* stop) {
  std::string out;
  auto run = run_streamed(
      cmd,
      [&](std::string_view bytes) {
        const std::size_t n = std::min(bytes.size(), max_out - out.size());
        out.append(bytes.data(), n);
        return n == bytes.size();
      },
      stop);
  if (run) run->out = std::move(out);
  return run;
}

Status run_hidden(const std::string& program, const std::vector<std::string>& args) {
  auto name = std::string(base_name(program));
  auto run = run_captured(ProcessCommand{program, args});
  if (!run) return Status::failure(name + ": " + run.error());
  if (run->exit_code != 0) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) joined += ' ';
      joined += args[i];
    }
    auto err = text::utf8_lossy(run->err);
    return Status::failure(name + " " + joined + ": " + std::string(text::trim(err)));
  }
  return ok_status();
}

Status spawn_detached(const ProcessCommand& cmd, ChildStreams streams) {
  Fd null_fd;
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok()) return Status::failure(system_error_text(ENOMEM));
  int rc = prepare_attr(attr);
  if (rc == 0 && streams == ChildStreams::Null) {
    rc = open_dev_null(null_fd);
    for (int target = 0; rc == 0 && target < 3; ++target)
      rc = posix_spawn_file_actions_adddup2(fa.get(), null_fd.get(), target);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  if (rc != 0) return Status::failure(system_error_text(rc));

  auto argv = make_argv(cmd.program, cmd.args);
  pid_t pid = -1;
  rc = posix_spawnp(&pid, cmd.program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Status::failure(system_error_text(rc));
  reap_in_background(pid);
  return ok_status();
}

Status spawn_detached_fd(int fd, const std::string& argv0) {
  if (fd < 0) return Status::failure(system_error_text(EBADF));
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok()) return Status::failure(system_error_text(ENOMEM));
  // The file is executed through /proc/self/fd/3 of the child, so the child
  // needs it as descriptor 3 without close-on-exec; everything above goes.
  constexpr int kExecFd = 3;
  int rc = prepare_attr(attr);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa.get(), fd, kExecFd);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), kExecFd + 1);
  if (rc != 0) return Status::failure(system_error_text(rc));

  const std::string exec_path = "/proc/self/fd/" + std::to_string(kExecFd);
  std::vector<std::string> no_args;
  auto argv = make_argv(argv0, no_args);
  pid_t pid = -1;
  rc = posix_spawn(&pid, exec_path.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Status::failure(system_error_text(rc));
  reap_in_background(pid);
  return ok_status();
}

std::string find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const char* path = ::getenv("PATH");
  for (std::string_view dir : text::split(path != nullptr ? path : "/bin:/usr/bin", ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string current_executable_path() {
  std::string buf(PATH_MAX, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
  return {};
}

}  // namespace qd
