// Test support: another process that holds the lock beside a settings file
// the way any other program takes a lock on a file: a record lock
// (python3's fcntl.lockf). Record locks and this program's own
// (open-file-description locks) exclude each other; the flock command's
// locks do not, so they would prove nothing here.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "program.h"

namespace qd::testing {

class ForeignLock {
 public:
  // Takes the lock on `file` + ".lock" (creating it) and holds it until
  // release() or the end; `scratch` takes the helper's output.
  ForeignLock(const std::filesystem::path& file, const std::filesystem::path& scratch)
      : log_(scratch / "foreign_lock.txt") {
    std::filesystem::path lock = file;
    lock += ".lock";
    std::error_code ec;
    std::filesystem::remove(log_, ec);
    const char* script =
        "import fcntl, sys, time\n"
        "f = open(sys.argv[1], 'a')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
        "print('locked', flush=True)\n"
        "while True: time.sleep(3600)\n";
    process_ = std::make_unique<Process>(std::vector<std::string>{"python3", "-c", script, lock.string()},
                                         std::vector<std::string>{}, log_);
    locked_ = process_->started() && wait_until(
                                         [&] {
                                           std::ifstream in(log_);
                                           std::string line;
                                           return std::getline(in, line) && line == "locked";
                                         },
                                         std::chrono::seconds(60));
  }
  ~ForeignLock() { release(); }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  bool locked() const { return locked_; }
  // Lets go: the process ends, and with it its lock.
  void release() {
    if (!process_) return;
    ::kill(process_->pid(), SIGTERM);
    (void)process_->wait(std::chrono::seconds(60));
    process_.reset();
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<Process> process_;
  bool locked_ = false;
};

}  // namespace qd::testing
