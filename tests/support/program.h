// Test support: the program (or any other) as a child process with a changed
// environment and its output in a log file, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qd::testing {

namespace fs = std::filesystem;

inline const fs::path kProgram = fs::path(QD_BINARY_DIR) / "quillendrift";

class Process {
 public:
  // Starts `argv` with `env` (NAME=value entries; an entry "NAME" alone
  // removes NAME). Output goes to `log`.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    for (const std::string& change : env) {
      const std::string name = change.substr(0, change.find('='));
      std::erase_if(vars, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
      if (change.find('=') != std::string::npos) vars.push_back(change);
    }
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& v : vars) cenv.push_back(const_cast<char*>(v.c_str()));
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code, or nothing when it did not end within the limit; with
  // `usage`, what the process used (all its threads).
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(120), rusage* usage = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_code_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (wait4(pid_, &status, WNOHANG, usage) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

inline int run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  Process p(argv, env, log);
  if (!p.started()) return -1;
  return p.wait().value_or(-1);
}

inline bool have_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    if (access((fs::path(d) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a helper program to its end; its standard output, or nothing on
// failure. `scratch` is a folder for the output file.
inline std::optional<std::string> output_of(const std::vector<std::string>& argv, const fs::path& scratch) {
  const fs::path out = scratch / "helper_out.txt";
  std::error_code ec;
  fs::remove(out, ec);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `pred` every 100 ms until it holds or the limit passes.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The X window id of the program's visible main window, once it has mapped
// (nothing when it does not within the limit). Needs xdotool.
inline std::optional<std::string> wait_for_window(const Process& program, const fs::path& scratch,
                                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::string window;
  const bool found = wait_until(
      [&] {
        // --all: the pid and the class both (xdotool's default is either,
        // which finds another instance's window as well).
        auto out = output_of({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()),
                              "--class", "quillendrift"},
                             scratch);
        if (!out || out->empty()) return false;
        window = out->substr(0, out->find('\n'));
        return true;
      },
      limit);
  if (!found) return std::nullopt;
  return window;
}

}  // namespace qd::testing
