// Starts a command and prints the seconds from its start until the first
// non-zero byte of sound appears in an audio output file (SDL's disk
// driver writes what it plays to SDL_DISKAUDIOFILE), the file read as it
// grows. The command may be what makes the sound (a player) or what asks
// for it (a click sent to a running program). With --kill the command is
// ended once the sound is there; otherwise it is waited for.
// Usage: first_sound [--kill] [--limit SECONDS] FILE -- COMMAND [ARGS...]
// Prints "SECONDS" or, after the limit, "none" and exits with 1.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../tests/support/spawn_quiet.h"

int main(int argc, char** argv) {
  bool kill_it = false;
  double limit = 60.0;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0'; ++i) {
    if (std::strcmp(argv[i], "--kill") == 0) {
      kill_it = true;
    } else if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      limit = std::atof(argv[++i]);
    }
  }
  if (i + 2 >= argc || std::strcmp(argv[i + 1], "--") != 0) {
    std::fprintf(stderr, "usage: first_sound [--kill] [--limit SECONDS] FILE -- COMMAND [ARGS...]\n");
    return 2;
  }
  const char* path = argv[i];
  std::vector<char*> cmd(argv + i + 2, argv + argc);
  cmd.push_back(nullptr);

  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = spawn_quiet(cmd.data());
  if (pid < 0) {
    std::fprintf(stderr, "cannot start %s\n", cmd[0]);
    return 2;
  }

  // Reads what was added to the file since the last look.
  int fd = -1;
  off_t read_so_far = 0;
  std::vector<unsigned char> buf(1 << 16);
  double found = -1;
  bool exited = false;
  for (;;) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (fd < 0) fd = ::open(path, O_RDONLY);
    if (fd >= 0) {
      for (;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), read_so_far);
        if (n <= 0) break;
        read_so_far += n;
        for (ssize_t k = 0; k < n; ++k) {
          if (buf[static_cast<std::size_t>(k)] != 0) {
            found = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            break;
          }
        }
        if (found >= 0) break;
      }
    }
    if (found >= 0 || now > limit) break;
    if (!exited && ::waitpid(pid, nullptr, WNOHANG) == pid) exited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd >= 0) ::close(fd);
  if (!exited) {
    if (kill_it || found < 0) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (found < 0) {
    std::printf("none\n");
    return 1;
  }
  std::printf("%.4f\n", found);
  return 0;
}
