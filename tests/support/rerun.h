// Test support: one test of the running test program run again in a
// process of its own, with variables added to its environment (an
// LD_PRELOAD shim, say). The test that is run again skips itself unless
// it finds what the caller put there.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace qd::testing {

struct RerunResult {
  int exit_code = -1;
  std::string output;
};

// Runs the test `name` ("Suite.Test") of this program with `env` ("NAME=value"
// entries) added, to its end; its exit code and its output. `scratch` is a
// folder for the output file.
inline RerunResult rerun_test(const std::string& name, const std::vector<std::string>& env,
                              const std::filesystem::path& scratch) {
  RerunResult r;
  const std::filesystem::path log = scratch / ("rerun_" + std::to_string(::getpid()) + ".log");
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + name;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(log, std::ios::binary);
  r.output.assign(std::istreambuf_iterator<char>(in), {});
  std::error_code ec;
  std::filesystem::remove(log, ec);
  return r;
}

}  // namespace qd::testing
