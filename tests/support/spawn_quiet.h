// Starts a command for the tests and benchmark tools: standard input from /dev/null,
// its output and errors dropped, so that what it prints costs nothing on a
// terminal and nothing waits on a full pipe.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

extern char** environ;

// The child's pid, or -1 when it could not be started. `argv` ends with a
// null pointer.
inline pid_t spawn_quiet(char* const argv[]) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}
