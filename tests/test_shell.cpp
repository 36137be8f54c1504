#include "shell/shell.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/test_support.h"
#include "platform/process.h"

using namespace qd;
using namespace qd::testing_support;

namespace {

const std::string kRealReg = std::string(QD_BINARY_DIR) + "/quillendrift-reg";

std::string render(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "<" + a + ">";
  return s;
}

const char* const kExts[] = {"wav", "wave", "aif", "aiff", "aifc", "flac", "mp3",
                             "ogg", "oga", "m4a", "mp4", "caf", "mka", "webm"};

// Fake programs on PATH logging into a private folder; the registry program
// is looked up by name, so the fake is the one that runs.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.str("bin");
    logs_ = dir_.str("logs");
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(logs_);
    for (const char* name : {"quillendrift-reg", "xdg-open", "gdbus"}) install_fake("logging_fake.sh", bin_, name);
    path_.emplace("PATH", path_with(bin_));
    log_dir_.emplace("QD_FAKE_LOG_DIR", logs_);
    set_reg_program("quillendrift-reg");
  }
  void TearDown() override { set_reg_program(""); }
  std::vector<std::string> log(const std::string& name) { return read_lines(logs_ + "/" + name + ".log"); }

  TempDir dir_;
  std::string bin_, logs_;
  std::optional<ScopedEnv> path_, log_dir_;
};

}  // namespace

TEST_F(FakeTools, RegisterRunsTheFiftyAdditionsInOrder) {
  const std::string exe = "/opt/my apps/quillendrift";
  ASSERT_TRUE(register_file_types(exe).ok());

  const std::string K = "HKCU\\Software\\Classes";
  const std::string cap = "HKCU\\Software\\quillendrift\\Capabilities";
  const std::string cmd = "\"/opt/my apps/quillendrift\" \"%1\"";
  std::vector<std::string> want = {
      render({"add", K + "\\quillendrift.Audio", "/ve", "/t", "REG_SZ", "/d", "quillendrift Audiodatei", "/f"}),
      render({"add", K + "\\quillendrift.Audio\\DefaultIcon", "/ve", "/t", "REG_SZ", "/d",
              "\"/opt/my apps/quillendrift\",0", "/f"}),
      render({"add", K + "\\quillendrift.Audio\\shell\\open\\command", "/ve", "/t", "REG_SZ", "/d", cmd, "/f"}),
      render({"add", K + "\\Applications\\quillendrift.exe", "/v", "FriendlyAppName", "/t", "REG_SZ", "/d",
              "quillendrift", "/f"}),
      render({"add", K + "\\Applications\\quillendrift.exe\\shell\\open\\command", "/ve", "/t", "REG_SZ", "/d", cmd,
              "/f"}),
      render({"add", cap, "/v", "ApplicationName", "/t", "REG_SZ", "/d", "quillendrift", "/f"}),
      render({"add", cap, "/v", "ApplicationDescription", "/t", "REG_SZ", "/d", "Sample-Player und -Browser", "/f"}),
  };
  for (const char* x : kExts) {
    const std::string dot = std::string(".") + x;
    want.push_back(render({"add", K + "\\" + dot + "\\OpenWithProgids", "/v", "quillendrift.Audio", "/t",
                           "REG_NONE", "/f"}));
    want.push_back(render({"add", K + "\\Applications\\quillendrift.exe\\SupportedTypes", "/v", dot, "/t", "REG_SZ",
                           "/d", "", "/f"}));
    want.push_back(
        render({"add", cap + "\\FileAssociations", "/v", dot, "/t", "REG_SZ", "/d", "quillendrift.Audio", "/f"}));
  }
  want.push_back(render({"add", "HKCU\\Software\\RegisteredApplications", "/v", "quillendrift", "/t", "REG_SZ", "/d",
                         "Software\\quillendrift\\Capabilities", "/f"}));
  ASSERT_EQ(want.size(), 50u);
  EXPECT_EQ(log("quillendrift-reg"), want);
}

TEST_F(FakeTools, RegisterReplacesInvalidBytesOfThePath) {
  ASSERT_TRUE(register_file_types("/opt/b\xE4r/q").ok());
  auto lines = log("quillendrift-reg");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find("<\"/opt/b\xEF\xBF\xBDr/q\",0>"), std::string::npos) << lines[1];
}

TEST_F(FakeTools, UnregisterRunsAllThirtySixDeletionsDespiteFailures) {
  ScopedEnv exit_code("QD_FAKE_EXIT", "1");
  unregister_file_types();

  const std::string K = "HKCU\\Software\\Classes";
  std::vector<std::string> want;
  struct Names {
    std::string prog, exe, app;
  };
  for (const Names& n : {Names{"quillendrift.Audio", "quillendrift.exe", "quillendrift"},
                         Names{"Pelmor.Audio", "pelmor.exe", "Pelmor"}}) {
    want.push_back(render({"delete", K + "\\" + n.prog, "/f"}));
    want.push_back(render({"delete", K + "\\Applications\\" + n.exe, "/f"}));
    want.push_back(render({"delete", "HKCU\\Software\\" + n.app, "/f"}));
    want.push_back(render({"delete", "HKCU\\Software\\RegisteredApplications", "/v", n.app, "/f"}));
    for (const char* x : kExts)
      want.push_back(render({"delete", K + "\\." + x + "\\OpenWithProgids", "/v", n.prog, "/f"}));
  }
  ASSERT_EQ(want.size(), 36u);
  EXPECT_EQ(log("quillendrift-reg"), want);
}

TEST_F(FakeTools, RegisterStopsAtTheFirstFailureWithItsText) {
  ScopedEnv at("QD_FAKE_FAIL_AT", "4");
  ScopedEnv text("QD_FAKE_FAIL_TEXT", "  ERROR: Zugriff verweigert.  ");
  auto st = register_file_types("/usr/bin/quillendrift");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "quillendrift-reg add HKCU\\Software\\Classes\\Applications\\quillendrift.exe /v FriendlyAppName /t "
            "REG_SZ /d quillendrift /f: ERROR: Zugriff verweigert.");
  EXPECT_EQ(log("quillendrift-reg").size(), 4u);
}

TEST_F(FakeTools, RegistryProgramThatCannotStart) {
  set_reg_program(dir_.str("missing/quillendrift-reg"));
  auto st = register_file_types("/usr/bin/quillendrift");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "quillendrift-reg: " + system_error_text(ENOENT));
}

TEST_F(FakeTools, OpenWithDefaultPassesTheTargetAsOneArgument) {
  // A path that a command interpreter would split or expand.
  open_with_default("/tmp/a & b^%PATH%.txt");
  ASSERT_TRUE(wait_until([&] { return log("xdg-open").size() == 1; }));
  EXPECT_EQ(log("xdg-open")[0], "</tmp/a & b^%PATH%.txt>");

  open_with_default("-rf.txt");
  ASSERT_TRUE(wait_until([&] { return log("xdg-open").size() == 2; }));
  EXPECT_EQ(log("xdg-open")[1], "<./-rf.txt>");
}

TEST_F(FakeTools, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  reveal_in_explorer("/srv/my samples/it's 100%.wav");
  ASSERT_TRUE(wait_until([&] { return log("gdbus").size() == 1; }));
  EXPECT_EQ(log("gdbus")[0],
            render({"call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
                    "--object-path", "/org/freedesktop/FileManager1", "--method",
                    "org.freedesktop.FileManager1.ShowItems", "['file:///srv/my%20samples/it%27s%20100%25.wav']",
                    "''"}));
  // The file manager answered: no folder is opened. A later failing call
  // opens the folder instead.
  ScopedEnv exit_code("QD_FAKE_EXIT", "1");
  reveal_in_explorer("/srv/x/y.wav");
  ASSERT_TRUE(wait_until([&] { return log("xdg-open").size() == 1; }));
  EXPECT_EQ(log("xdg-open"), std::vector<std::string>{"</srv/x>"});
}

TEST(FileUri, PercentEncodesAllButUnreservedAndSlash) {
  EXPECT_EQ(file_uri("/a b/Ä-_.~x[1]#?\\'"), "file:///a%20b/%C3%84-_.~x%5B1%5D%23%3F%5C%27");
}

TEST(RegProgram, FoundBesideTheExecutable) {
  set_reg_program("");
  EXPECT_EQ(std::filesystem::path(reg_program()), std::filesystem::path(kRealReg));
}

// The registry program itself, on a private store.
class RealRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.emplace("XDG_DATA_HOME", dir_.str());
    set_reg_program(kRealReg);
  }
  void TearDown() override { set_reg_program(""); }

  ProcessOutput reg(std::vector<std::string> args) {
    auto r = run_captured({kRealReg, std::move(args)});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ProcessOutput{};
  }
  // Every value in the store as "key|name|type|data".
  std::vector<std::string> values() {
    const auto text = read_file(dir_.str("quillendrift/registry.json"));
    std::vector<std::string> out;
    if (text.empty()) return out;
    const auto doc = nlohmann::json::parse(text);
    for (const auto& k : doc.at("keys"))
      for (const auto& v : k.at("values"))
        out.push_back(k.at("path").get<std::string>() + "|" + v.at("name").get<std::string>() + "|" +
                      v.at("type").get<std::string>() + "|" + v.at("data").get<std::string>());
    return out;
  }
  std::vector<std::string> keys() {
    const auto text = read_file(dir_.str("quillendrift/registry.json"));
    std::vector<std::string> out;
    if (text.empty()) return out;
    const auto doc = nlohmann::json::parse(text);
    for (const auto& k : doc.at("keys")) out.push_back(k.at("path"));
    return out;
  }

  TempDir dir_;
  std::optional<ScopedEnv> data_;
};

TEST_F(RealRegistry, AddQueryDeleteAndErrors) {
  EXPECT_EQ(reg({"add", "HKCU\\Software\\A\\B", "/v", "Name", "/t", "REG_SZ", "/d", "one", "/f"}).exit_code, 0);
  EXPECT_EQ(reg({"add", "HKEY_CURRENT_USER\\software\\a\\b\\", "/ve", "/d", "", "/f"}).exit_code, 0);
  // Names are compared without regard to case; /f overwrites.
  EXPECT_EQ(reg({"add", "HKCU\\SOFTWARE\\A\\B", "/v", "NAME", "/t", "REG_SZ", "/d", "two", "/f"}).exit_code, 0);
  EXPECT_EQ(values(), (std::vector<std::string>{"HKCU\\Software\\A\\B|Name|REG_SZ|two", "HKCU\\Software\\A\\B||REG_SZ|"}));
  auto q = reg({"query", "hkcu\\software\\a\\b", "/v", "name"});
  EXPECT_EQ(q.exit_code, 0);
  EXPECT_NE(q.out.find("Name    REG_SZ    two"), std::string::npos) << q.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } failures[] = {
      {{"add", "HKCU\\Software\\A\\B", "/v", "Name", "/d", "three"}, "ERROR: The value exists; use /f to overwrite it.\n"},
      {{"delete", "HKCU\\Software\\A\\B", "/v", "Missing", "/f"},
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"delete", "HKCU\\Software\\Nope", "/f"},
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"delete", "HKCU\\Software\\A", "/v"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKCU\\Software\\A", "/t", "REG_DWORD", "/d", "1", "/f"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKCU\\Software\\A", "/v", "x", "/ve", "/f"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKLM\\Software\\A", "/ve", "/f"}, "ERROR: Invalid key name.\n"},
      {{"add", "HKCU\\Software\\\\A", "/ve", "/f"}, "ERROR: Invalid key name.\n"},
      {{"frobnicate"}, "ERROR: Invalid syntax.\n"},
  };
  for (const auto& c : failures) {
    auto r = reg(c.args);
    EXPECT_EQ(r.exit_code, 1) << render(c.args);
    EXPECT_EQ(r.err, c.err) << render(c.args);
  }

  // Deleting a key takes its subkeys, but not a sibling that merely shares
  // the beginning of its name.
  EXPECT_EQ(reg({"add", "HKCU\\Software\\A\\B\\C", "/v", "x", "/d", "1", "/f"}).exit_code, 0);
  EXPECT_EQ(reg({"add", "HKCU\\Software\\AB", "/v", "y", "/d", "2", "/f"}).exit_code, 0);
  EXPECT_EQ(reg({"delete", "HKCU\\Software\\a", "/f"}).exit_code, 0);
  EXPECT_EQ(values(), std::vector<std::string>{"HKCU\\Software\\AB|y|REG_SZ|2"});
  EXPECT_EQ(keys(), (std::vector<std::string>{"HKCU", "HKCU\\Software", "HKCU\\Software\\AB"}));
}

TEST_F(RealRegistry, RegisterThenUnregisterLeavesOnlyOtherProgramsValues) {
  const std::string other = "HKCU\\Software\\Classes\\.wav\\OpenWithProgids|Other.Player|REG_NONE|";
  ASSERT_EQ(reg({"add", "HKCU\\Software\\Classes\\.wav\\OpenWithProgids", "/v", "Other.Player", "/t", "REG_NONE",
                 "/f"}).exit_code, 0);
  // Leftovers of the former name are removed too.
  ASSERT_EQ(reg({"add", "HKCU\\Software\\Classes\\Pelmor.Audio\\DefaultIcon", "/ve", "/d", "x", "/f"}).exit_code, 0);
  ASSERT_EQ(reg({"add", "HKCU\\Software\\Classes\\.mp3\\OpenWithProgids", "/v", "Pelmor.Audio", "/t", "REG_NONE",
                 "/f"}).exit_code, 0);
  ASSERT_EQ(reg({"add", "HKCU\\Software\\RegisteredApplications", "/v", "Pelmor", "/d", "Software\\Pelmor\\Capabilities",
                 "/f"}).exit_code, 0);

  auto st = register_file_types("/opt/q d/quillendrift");
  ASSERT_TRUE(st.ok()) << st.error();
  auto registered = values();
  EXPECT_EQ(registered.size(), 4u + 50u);
  EXPECT_NE(std::find(registered.begin(), registered.end(),
                      "HKCU\\Software\\Classes\\quillendrift.Audio\\shell\\open\\command||REG_SZ|\"/opt/q "
                      "d/quillendrift\" \"%1\""),
            registered.end());
  // Registering again overwrites the same values.
  ASSERT_TRUE(register_file_types("/opt/q d/quillendrift").ok());
  EXPECT_EQ(values(), registered);

  unregister_file_types();
  EXPECT_EQ(values(), std::vector<std::string>{other});
  for (const auto& k : keys()) {
    EXPECT_EQ(k.find("quillendrift"), std::string::npos) << k;
    EXPECT_EQ(k.find("Pelmor"), std::string::npos) << k;
  }
  // Removing again, with nothing registered, still succeeds quietly.
  unregister_file_types();
  EXPECT_EQ(values(), std::vector<std::string>{other});
}

TEST_F(RealRegistry, FailureAtStepFourKeepsTheFirstThree) {
  // A wrapper that fails the fourth run and hands every other run to the
  // real registry program.
  const auto bin = dir_.str("bin");
  std::filesystem::create_directories(bin);
  install_fake("logging_fake.sh", bin, "quillendrift-reg");
  ScopedEnv logs("QD_FAKE_LOG_DIR", bin);
  ScopedEnv delegate("QD_FAKE_DELEGATE", kRealReg);
  ScopedEnv at("QD_FAKE_FAIL_AT", "4");
  ScopedEnv text("QD_FAKE_FAIL_TEXT", "ERROR: Zugriff verweigert.");
  set_reg_program(bin + "/quillendrift-reg");

  auto st = register_file_types("/usr/bin/quillendrift");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "quillendrift-reg add HKCU\\Software\\Classes\\Applications\\quillendrift.exe /v FriendlyAppName /t "
            "REG_SZ /d quillendrift /f: ERROR: Zugriff verweigert.");
  EXPECT_EQ(values(), (std::vector<std::string>{
                          "HKCU\\Software\\Classes\\quillendrift.Audio||REG_SZ|quillendrift Audiodatei",
                          "HKCU\\Software\\Classes\\quillendrift.Audio\\DefaultIcon||REG_SZ|\"/usr/bin/quillendrift\",0",
                          "HKCU\\Software\\Classes\\quillendrift.Audio\\shell\\open\\command||REG_SZ|"
                          "\"/usr/bin/quillendrift\" \"%1\"",
                      }));
}
