#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <string>
#include <string_view>

#include "fakes/test_support.h"

using namespace qd;
using namespace qd::testing_support;

namespace {

ProcessCommand sh(const std::string& script) { return {"sh", {"-c", script}}; }

}  // namespace

TEST(Process, CapturesBothStreamsWithoutDeadlock) {
  // Far more than a pipe buffer on both streams at once: a reader that
  // drained only one stream at a time would hang here. The error output
  // is kept up to its bound (its first and last half).
  auto r = run_captured(sh("head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; "
                           "head -c 300000 /dev/zero | tr '\\0' o; exit 3"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, std::string(600000, 'o'));
  const std::string half(kMaxErrorOutput / 2, 'e');
  EXPECT_EQ(r->err, half + "\n[\u2026]\n" + half);
}

TEST(Process, ErrorOutputIsBoundedToItsFirstAndLastBytes) {
  struct Case {
    std::string script;
    std::string expected;
  } cases[] = {
      // Within the bound: all of it.
      {"printf 'warning\\nerror: it failed' >&2", "warning\nerror: it failed"},
      {"head -c 65536 /dev/zero | tr '\\0' a >&2", std::string(65536, 'a')},
      // Beyond it: the beginning and the end, whatever came between them.
      {"printf begin >&2; head -c 20000000 /dev/zero | tr '\\0' m >&2; printf 'error: at the end' >&2",
       "begin" + std::string(kMaxErrorOutput / 2 - 5, 'm') + "\n[\u2026]\n" +
           std::string(kMaxErrorOutput / 2 - 17, 'm') + "error: at the end"},
  };
  for (const auto& c : cases) {
    auto r = run_captured(sh(c.script));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->err.size(), c.expected.size()) << c.script;
    EXPECT_TRUE(r->err == c.expected) << c.script;
  }
}

// A sink that throws (the memory ran out while keeping the output) must not
// leave the program running unwatched, nor unreaped.
TEST(Process, AThrowingSinkKillsAndReapsTheProgram) {
  TempDir dir;
  const std::string pid_file = dir.str("pid");
  const ProcessCommand cmd = sh("echo $$ > '" + pid_file + "'; echo started; exec sleep 600");
  EXPECT_THROW(run_streamed(cmd, [](std::string_view) -> bool { throw std::bad_alloc(); }), std::bad_alloc);
  const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
  ASSERT_GT(pid, 0);
  // Gone and reaped: a zombie would still take the signal.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);  // no sleeper left behind by a failure
}

// A program that waits for the user (a dialog) ends when its caller no
// longer wants it, even while a child of its own keeps the pipes open; it
// is reaped before the call returns.
TEST(Process, AStopRequestEndsAProgramThatWouldRunOn) {
  TempDir dir;
  const std::string pid_file = dir.str("pid");
  std::atomic<bool> stop{false};
  std::thread asker([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const std::string child_file = dir.str("child");
  auto r = run_captured(sh("echo $$ > '" + pid_file + "'; sleep 30 & echo $! > '" + child_file + "'; wait"),
                        kNoOutputLimit, &stop);
  const auto took = std::chrono::steady_clock::now() - started;
  asker.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(15));
  const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ::kill(static_cast<pid_t>(std::stol(read_file(child_file))), SIGKILL);  // no sleeper left behind

  // Never asked: the program runs to its end as usual.
  stop = false;
  auto done = run_captured(sh("sleep 0.2; echo done"), kNoOutputLimit, &stop);
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(done->stopped);
  EXPECT_EQ(done->out, "done\n");
}

TEST(Process, OutputLimitEndsTheProgramAndItsChildren) {
  struct Case {
    std::string script;
    std::size_t limit;
    bool truncated;
    std::size_t kept;
    bool endless;  // ends only when killed
  } cases[] = {
      {"printf abc", 3, false, 3, false},  // exactly the limit is not too much
      {"printf abcd", 3, true, 3, false},
      {"exec yes", 0, true, 0, true},
      {"exec yes", 100000, true, 100000, true},
      {"yes; echo never", 100000, true, 100000, true},  // the writer is a child of the killed shell
  };
  for (const auto& c : cases) {
    auto r = run_captured(sh(c.script), c.limit);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out_truncated, c.truncated) << c.script;
    EXPECT_EQ(r->out.size(), c.kept) << c.script;
    if (c.endless) {
      EXPECT_EQ(r->exit_code, 128 + SIGKILL) << c.script;
    }
  }
}

TEST(Process, ChildSeesEmptyStdinAndNoInheritedDescriptors) {
  // A descriptor without close-on-exec in this process must still not reach
  // the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto r = run_captured(sh("cat; ls /proc/$$/fd"));
  ::close(leaky);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  std::istringstream in(r->out);
  std::vector<std::string> fds;
  for (std::string fd; in >> fd;) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Process, ArgumentsArePassedVerbatim) {
  std::vector<std::string> args = {"a b", "", "&|;$HOME*", "\"q\"", "%1^"};
  auto r = run_captured({"printf", {"[%s]\\n", args[0], args[1], args[2], args[3], args[4]}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "[a b]\n[]\n[&|;$HOME*]\n[\"q\"]\n[%1^]\n");
}

TEST(Process, SignalEndsWithCodeAbove128) {
  auto r = run_captured(sh("kill -9 $$"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 128 + 9);
  EXPECT_EQ(r->signal, 9);
  // An exit code above 128 is no signal.
  auto exited = run_captured(sh("exit 137"));
  ASSERT_TRUE(exited.ok()) << exited.error();
  EXPECT_EQ(exited->exit_code, 137);
  EXPECT_EQ(exited->signal, 0);
}

TEST(Process, RunHiddenErrorTexts) {
  auto missing = run_hidden("no-such-program-qd", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no-such-program-qd: " + system_error_text(ENOENT));

  // Non-zero exit: name, arguments joined by spaces, trimmed stderr with
  // invalid bytes replaced; stdout plays no part.
  auto failed = run_hidden("/bin/sh", {"-c", "echo out; printf '  \\nERROR: bad \\377 key\\n\\n' >&2; exit 1"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "sh -c echo out; printf '  \\nERROR: bad \\377 key\\n\\n' >&2; exit 1: ERROR: bad \xEF\xBF\xBD key");

  EXPECT_TRUE(run_hidden("true", {}).ok());
}

TEST(Process, DetachedChildRunsWithoutBeingWaitedFor) {
  TempDir dir;
  const auto flag = dir.str("done");
  const auto gate = dir.str("gate");
  // The child waits for a file this test creates only after spawning
  // returned, so the call cannot have waited for it.
  auto st = spawn_detached(sh("while [ ! -e '" + gate + "' ]; do sleep 0.01; done; echo ok > '" + flag + "'"));
  ASSERT_TRUE(st.ok()) << st.error();
  write_file(gate, "");
  EXPECT_TRUE(wait_until([&] { return read_file(flag) == "ok\n"; }));

  auto missing = spawn_detached({"no-such-program-qd", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), system_error_text(ENOENT));
}

TEST(Process, SpawnFromDescriptorRunsTheOpenedFile) {
  TempDir dir;
  const auto script = dir.str("setup");
  const auto out = dir.str("out");
  write_file(script, "#!/bin/sh\necho original > '" + out + "'\n", 0700);
  int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Whatever lies at the path afterwards is not what runs.
  ::unlink(script.c_str());
  write_file(script, "#!/bin/sh\necho swapped > '" + out + "'\n", 0700);
  auto st = spawn_detached_fd(fd, script);
  ::close(fd);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(wait_until([&] { return read_file(out) == "original\n"; }));
}

TEST(Process, CurrentExecutablePath) {
  auto exe = current_executable_path();
  EXPECT_EQ(std::filesystem::path(exe).filename(), "test_process");
}

TEST(Process, FindOnPathTakesTheFirstExecutableFile) {
  TempDir dir;
  const std::string a = dir.str("a"), b = dir.str("b"), plain = dir.str("plain");
  for (const std::string& d : {a, b, plain}) std::filesystem::create_directories(d);
  write_file(plain + "/tool", "#!/bin/sh\n", 0644);  // not executable
  std::filesystem::create_directories(a + "/tool");  // a folder of that name
  write_file(b + "/tool", "#!/bin/sh\n", 0755);
  write_file(a + "/other", "#!/bin/sh\n", 0755);
  {
    ScopedEnv path("PATH", "relative:" + plain + ":" + a + "::" + b + "/");
    EXPECT_EQ(find_on_path("tool"), b + "/tool");
    EXPECT_EQ(find_on_path("other"), a + "/other");
    EXPECT_EQ(find_on_path("missing"), "");
    EXPECT_EQ(find_on_path(""), "");
    EXPECT_EQ(find_on_path("a/other"), "");  // a name, not a path
  }
  // Without PATH: the system's standard folders.
  ScopedEnv no_path("PATH", nullptr);
  EXPECT_EQ(find_on_path("sh"), "/bin/sh");
}
