/*
 * Takes the updater through all its steps: comparing versions, reading the version record,
 * downloading, checking the digest and starting the installer. The helpers that need no network
 * are checked by tables. The rest runs against a fake curl, steered by QD_FAKE_CURL_* variables,
 * whose log shows the arguments it was given. Interface language, server address and environment
 * belong to the whole process, so the fixture sets them up before each test. Messages are compared
 * word for word, so a changed text has to be changed here too.
 */
#include "update/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <list>

#include "fakes/test_support.h"
#include "i18n/i18n.h"

using namespace qd;
using namespace qd::testing_support;

namespace {

// Puts each argument in angle brackets as the fake's log does, so that one argument with a space,
// <a b>, differs from two, <a><b>.
std::string render(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "<" + a + ">";
  return s;
}

// Fills just what a download needs; the notes and the date stay empty.
Release release(std::string version, std::string url, std::string sha256) {
  Release r;
  r.version = std::move(version);
  r.setup_url = std::move(url);
  r.sha256 = std::move(sha256);
  return r;
}

// The order counts, since log lines are compared whole and curl skips its own configuration file
// only if -q comes first. -L follows redirects, and --proto =https holds those to https as well.
std::vector<std::string> common_args() {
  return {"-q", "-fsSL", "--proto", "=https", "--tlsv1.2", "-A", "quillendrift/0.9.7"};
}

// Takes the first list by value, so the append does not touch the caller's.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(Version, ComparisonTable) {
  // Two false values mean equal. Parts are compared as numbers, so 0.9.10 is newer than 0.9.7
  // although it sorts before it as text, and absent parts count as 0, which makes 1.0 equal to
  // 1.0.0.
  struct Case {
    const char* a;
    const char* b;
    bool a_newer, b_newer;
  } cases[] = {
      {"0.9.10", "0.9.7", true, false},
      {"1.0", "1.0.0", false, false},
      {"v1.0", "1.0", false, false},
      {"vv1.0", "1.0", false, false},
      {" 1.0\n", "1.0", false, false},
      {"1.0-rc1", "1.0", false, false},
      {"V2.0", "0.9.7", false, true},  // upper-case V: the piece reads as 0
      {"1.x.3", "1.0.3", false, false},
      {"1.x.3", "1.0.2", true, false},
      {"", "0", false, false},
      {"18446744073709551615", "1", true, false},
      {"18446744073709551616", "1", false, true},  // too large: 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version(c.a, c.b), c.a_newer) << c.a << " vs " << c.b;
    // Asked the other way round as well, because a single false does not tell equal from older.
    EXPECT_EQ(is_newer_version(c.b, c.a), c.b_newer) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(version_parts("1.x.3"), (std::vector<std::uint64_t>{1, 0, 3}));
  EXPECT_EQ(version_parts(""), (std::vector<std::uint64_t>{0}));
  // Each piece between dots gives its leading digits, or 0 without any: "2", "05b", "" and "7"
  // become 2, 5, 0 and 7.
  EXPECT_EQ(version_parts("2.05b..7"), (std::vector<std::uint64_t>{2, 5, 0, 7}));
}

TEST(Version, ChangelogFilter) {
  auto versions = [](const std::vector<ReleaseNote>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.version);
    return out;
  };
  std::vector<ReleaseNote> notes = {{"0.9.7", "a"}, {"0.9.6", "b"}, {"0.9.5", "c"}, {"0.9.8", "d"}};
  // What stays is newer than the given version and no newer than 0.9.7, so both 0.9.5 itself and
  // 0.9.8 go. The order of the entries is kept.
  filter_changelog(notes, "0.9.5");
  EXPECT_EQ(versions(notes), (std::vector<std::string>{"0.9.7", "0.9.6"}));
  EXPECT_EQ(notes[0].notes, "a");

  std::vector<ReleaseNote> first_run = {{"0.9.7.0", "x"}, {"0.9.7", "y"}, {"0.9.6", "z"}};
  filter_changelog(first_run, "");
  EXPECT_EQ(versions(first_run), std::vector<std::string>{"0.9.7"});
}

TEST(Digest, RenderingAndComparison) {
  std::string out = "x";
  const std::uint32_t words[] = {0x1, 0xABCDEF, 0xFFFFFFFF};
  // Appends to what the string already holds and pads each word to eight lower-case digits: 0x1
  // becomes 00000001.
  hex_digest(out, words);
  EXPECT_EQ(out, "x0000000100abcdefffffffff");

  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc);
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::string upper = abc;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Case and white space around the expected digest do not matter, but all 64 digits do: a
  // matching prefix of 63, an empty text and a different last digit are refused.
  EXPECT_TRUE(digest_matches(abc, upper));
  EXPECT_TRUE(digest_matches(abc, " " + abc + "\r\n"));
  EXPECT_FALSE(digest_matches(abc, abc.substr(0, 63)));
  EXPECT_FALSE(digest_matches(abc, ""));
  EXPECT_FALSE(digest_matches(abc, abc.substr(0, 63) + "e"));
}

TEST(Release, ParsingRules) {
  // Unknown fields such as "extra" are skipped, and the absent notes_en becomes an empty string
  // instead of an error.
  auto r = parse_release(R"({"version":"1.0","setup_url":"https://x/s.exe","sha256":"ab","notes":"n",
                             "extra":{"a":[1,2]},"released":"1.1.2025"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (Release{"1.0", "https://x/s.exe", "ab", "n", "", "1.1.2025"}));

  // A record may also be an array, with its values in the order of the struct's fields. The first
  // three are required and the later ones may be left out.
  auto arr = parse_release(R"(["1.0","https://x","ab"])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->sha256, "ab");
  EXPECT_EQ(arr->notes_en, "");

  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"version":"1.0","setup_url":"https://x"})", "missing field `sha256`"},
      {R"(["1.0","https://x"])", "missing field `sha256`"},
      {R"({"version":"1.0","version":"1.1","setup_url":"https://x","sha256":"a"})", "duplicate field `version`"},
      {R"({"version":"1.0","setup_url":"https://x","sha256":"a"} x)", nullptr},
      {R"({"version":1,"setup_url":"https://x","sha256":"a"})", nullptr},
      {R"(["1","2","3","4","5","6","7"])", nullptr},
  };
  for (const auto& b : bad) {
    auto res = parse_release(b.json);
    ASSERT_FALSE(res.ok()) << b.json;
    // Rows without a text only have to fail: text after the object, a number as version, and an
    // array with more values than there are fields.
    if (b.error) {
      EXPECT_EQ(res.error(), b.error);
    }
  }
}

TEST(Installer, FileName) {
  // Only letters, digits and dots of the version stay. Nothing is left of "%/ -_", hence the two
  // hyphens in a row, and without slashes "../../x" cannot lead out of the download folder.
  EXPECT_EQ(installer_file_name("1.2.0 beta/2"), "quillendrift-1.2.0beta2-Setup.exe");
  EXPECT_EQ(installer_file_name("%/ -_"), "quillendrift--Setup.exe");
  EXPECT_EQ(installer_file_name("../../x\xC3\xA4"), "quillendrift-....x-Setup.exe");
}

TEST(Installer, PerUserInstallation) {
  const std::string lad = "/home/u/AppData/Local";
  // Whole path components are compared, with case. A doubled slash makes no difference,
  // "quillendrift-old" does not pass for "quillendrift", and the folder's own path counts as
  // inside.
  struct Case {
    const char* exe;
    bool installed;
  } cases[] = {
      {"/home/u/AppData/Local/Programs/quillendrift/quillendrift", true},
      {"/home/u/AppData/Local/Programs/quillendrift/bin/x/quillendrift", true},
      {"/home/u//AppData/Local/Programs/quillendrift/quillendrift", true},
      {"/home/u/AppData/Local/Programs/quillendrift-old/quillendrift", false},
      {"/home/u/AppData/Local/Programs/Quillendrift/quillendrift", false},
      {"/home/u/AppData/Local/Programs/quillendrift", true},
      {"/opt/quillendrift/quillendrift", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_per_user_install_path(c.exe, lad), c.installed) << c.exe;
  EXPECT_TRUE(is_per_user_install_path("/l/Programs/quillendrift/q", "/l/"));

  // Without LOCALAPPDATA there is no folder to compare with, so the answer is no wherever the
  // program lies.
  ScopedEnv unset("LOCALAPPDATA", nullptr);
  EXPECT_FALSE(is_per_user_install());
}

TEST(UpdateSettings, RecordAddress) {
  // The slash at the end of the base must not be doubled in the address.
  for (const char* base : {"https://updates.example.org", "https://updates.example.org/"}) {
    set_update_base_url(base);
    EXPECT_TRUE(has_update_server());
    EXPECT_EQ(version_record_url(), "https://updates.example.org/dl/quillendrift/latest.json") << base;
  }
  // nullopt goes back to the built-in address, whereas an empty string, used further down, means
  // that there is no server.
  set_update_base_url(std::nullopt);
  EXPECT_EQ(update_base_url(), QD_TEST_UPDATE_BASE_URL);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(download_page_url().rfind("https://", 0), 0u);
}

// A fake curl first on PATH, a private runtime folder and temporary folder.
class FakeCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ui_language(Language::English);
    bin_ = dir_.str("bin");
    runtime_ = dir_.str("runtime");
    tmp_ = dir_.str("tmp");
    // The folders have to exist before the fake is installed. The runtime folder then gets mode
    // 0700, because the downloader passes over one that others can enter.
    for (const auto& d : {bin_, runtime_, tmp_}) std::filesystem::create_directories(d);
    ::chmod(runtime_.c_str(), 0700);
    install_fake("curl.sh", bin_, "curl");
    env_.emplace_back("PATH", path_with(bin_));
    env_.emplace_back("QD_FAKE_LOG_DIR", bin_);
    env_.emplace_back("XDG_RUNTIME_DIR", runtime_);
    env_.emplace_back("TMPDIR", tmp_);
    body_ = dir_.str("body");
    env_.emplace_back("QD_FAKE_CURL_BODY", body_);
    set_update_base_url("https://updates.example.org");
  }
  // Language and address are process-wide and would otherwise carry over into the tests that
  // follow.
  void TearDown() override {
    set_ui_language(Language::English);
    set_update_base_url(std::nullopt);
  }

  std::vector<std::string> log() { return read_lines(bin_ + "/curl.log"); }
  // The variable holds the path of the body, not its content, so a test can change the answer
  // between calls by writing the file again.
  void serve(const std::string& body) { write_file(body_, body); }
  // The values go into the JSON unescaped, so they must not contain quotes or backslashes. The
  // short default digest will do for checks, which do not compare it with anything.
  void record(const std::string& version, const std::string& url, const std::string& sha = "00") {
    serve(R"({"version":")" + version + R"(","setup_url":")" + url + R"(","sha256":")" + sha + R"("})");
  }

  TempDir dir_;
  std::string bin_, runtime_, tmp_, body_;
  // A list does not move its elements as it grows, so each ScopedEnv stays where it was built.
  // Declared last, it is destroyed before the folder that the variables point into.
  std::list<ScopedEnv> env_;
};

TEST_F(FakeCurl, WithoutUpdateServerNothingIsStarted) {
  set_update_base_url("");
  EXPECT_FALSE(has_update_server());
  auto r = check_for_update("0.9.7");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "This build has no update server.");
  set_ui_language(Language::German);
  EXPECT_EQ(check_for_update("0.9.7").error(), "Diese Version hat keinen Update-Server.");
  // The empty log shows that the refusal came before any curl was started.
  EXPECT_TRUE(log().empty());
}

TEST_F(FakeCurl, CheckSendsTheExactArguments) {
  record("0.9.10", "https://example.invalid/s.exe");
  auto r = check_for_update("0.9.7");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "0.9.10");
  // The whole log is compared, so this also shows that one check makes one request.
  EXPECT_EQ(log(), std::vector<std::string>{render(
                       plus(common_args(), {"--max-time", "15", "--max-filesize", "1048576", version_record_url()}))});

  record("0.9.7", "https://example.invalid/s.exe");
  auto same = check_for_update("0.9.7");
  ASSERT_TRUE(same.ok()) << same.error();
  // Being up to date is a success with an empty value, not an error.
  EXPECT_FALSE(same->has_value());
}

TEST_F(FakeCurl, CheckErrors) {
  struct Case {
    std::string body, exit_code, err, expected;
  } cases[] = {
      // The https test comes before the version comparison.
      {R"({"version":"0.1","setup_url":"http://example.invalid/s.exe","sha256":"a"})", "0", "",
       "Version file: download address is not https"},
      {R"({"version":"9.0","setup_url":"HTTPS://example.invalid/s.exe","sha256":"a"})", "0", "",
       "Version file: download address is not https"},
      {R"({"version":"9.0","setup_url":"https:/","sha256":"a"})", "0", "", "Version file: download address is not https"},
      {R"({"version":"9.0","setup_url":"https://x"})", "0", "", "Version file invalid: missing field `sha256`"},
      {"", "22", "  curl: (22) The requested URL returned error: 404 \xFF\n",
       "Version file not reachable: curl: (22) The requested URL returned error: 404 \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    serve(c.body);
    ScopedEnv code("QD_FAKE_CURL_EXIT", c.exit_code);
    ScopedEnv err("QD_FAKE_CURL_STDERR", c.err);
    auto r = check_for_update("0.9.7");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error(), c.expected);
  }

  set_ui_language(Language::German);
  // The version is older than 0.9.7 here too, and still the address is what gets reported.
  record("0.1", "http://x");
  auto de = check_for_update("0.9.7");
  ASSERT_FALSE(de.ok());
  EXPECT_EQ(de.error(), "Versionsdatei: Download-Adresse ist nicht https");
}

TEST_F(FakeCurl, OversizedRecordIsRefusedWithoutReadingIt) {
  // A record of exactly the limit is still read (and here found invalid
  // JSON); one byte more, or a server that never stops, is cut off.
  serve(std::string(kMaxVersionRecordBytes, ' '));
  // Spaces alone are no JSON document, so the parser's error shows that all 1048576 bytes were
  // accepted and read.
  auto at_limit = check_for_update("0.9.7");
  ASSERT_FALSE(at_limit.ok());
  EXPECT_EQ(at_limit.error().rfind("Version file invalid: ", 0), 0u) << at_limit.error();
  EXPECT_EQ(at_limit.error().find("larger than"), std::string::npos) << at_limit.error();

  serve(std::string(kMaxVersionRecordBytes + 1, ' '));
  auto over = check_for_update("0.9.7");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Version file invalid: larger than 1048576 bytes");

  // This body has no end, so a reader that collected everything before looking at the size would
  // not return. The error can only come from counting while reading.
  ScopedEnv endless("QD_FAKE_CURL_BODY", "/dev/zero");
  const auto start = std::chrono::steady_clock::now();
  auto r = check_for_update("0.9.7");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Version file invalid: larger than 1048576 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(FakeCurl, CurlMissing) {
  // Hides the fixture's PATH for the rest of the test and leaves no folder with a curl in it. The
  // message is the system's text for ENOENT.
  ScopedEnv path("PATH", dir_.str("empty"));
  auto r = check_for_update("0.9.7");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "curl: No such file or directory");
  auto d = download_installer(release("1.0", "https://x/s.exe", "00"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "curl: No such file or directory");
}

TEST_F(FakeCurl, DownloadVerifiesIntoAPrivateFolder) {
  const std::string content = "installer bytes\n";
  serve(content);
  std::string sha = sha256_hex(content);
  // Upper case here and the line break added below check that the download compares digests as
  // leniently as digest_matches does.
  for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A file of the same name, and a link planted where the download goes,
  // are replaced, not written through.
  const std::string folder = runtime_ + "/quillendrift-update";
  // The folder exists beforehand with mode 0700, so that the download accepts it and meets the
  // planted link.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  write_file(dir_.str("victim"), "keep");
  // The link bears the name that version "1.2.0 beta/2" is reduced to; with any other name the
  // test would prove nothing.
  std::filesystem::create_symlink(dir_.str("victim"), folder + "/quillendrift-1.2.0beta2-Setup.exe");

  Release rel = release("1.2.0 beta/2", "https://example.invalid/setup.exe", sha + "\n");
  auto r = download_installer(rel);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, folder + "/quillendrift-1.2.0beta2-Setup.exe");
  EXPECT_EQ(read_file(*r), content);
  // Had the download been written through the link, this file would now hold the installer's
  // bytes.
  EXPECT_EQ(read_file(dir_.str("victim")), "keep");
  // The defaults without an explicit limit: 900 seconds and 512 MiB, which is 536870912 bytes.
  EXPECT_EQ(log(), std::vector<std::string>{render(plus(
                       common_args(), {"--max-time", "900", "--max-filesize", "536870912", "https://example.invalid/setup.exe"}))});
}

TEST_F(FakeCurl, ADownloadPastTheLimitIsCutOffAndLeavesNoFile) {
  const std::string path = runtime_ + "/quillendrift-update/quillendrift-1.0-Setup.exe";
  // 1 << 20 is 1048576. Passing a small limit spares the test files of half a gigabyte.
  const std::uint64_t limit = 1 << 20;
  struct Case {
    std::string body;  // a file, or an endless stream
    bool within;
  };
  const std::string exact = dir_.str("exact"), over = dir_.str("over");
  write_file(exact, std::string(limit, 'x'));
  write_file(over, std::string(limit + 1, 'x'));
  const Case cases[] = {{"/dev/zero", false}, {over, false}, {exact, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScopedEnv body("QD_FAKE_CURL_BODY", c.body);
    const auto start = std::chrono::steady_clock::now();
    // The zeros match none of the oversized bodies, so the expected text also shows that the size
    // is reported rather than a wrong digest.
    const std::string sha = c.within ? sha256_hex(std::string(limit, 'x')) : std::string(64, '0');
    auto r = download_installer(release("1.0", "https://example.invalid/s.exe", sha), limit);
    if (c.within) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read_file(*r).size(), limit);
      // Removed so that the path is free again should rows be added after this one.
      std::filesystem::remove(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Download failed: larger than 1048576 bytes");
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
    // The limit is handed to curl as well, and the log's last line is the call just made.
    EXPECT_EQ(log().back(), render(plus(common_args(), {"--max-time", "900", "--max-filesize", "1048576",
                                                        "https://example.invalid/s.exe"})));
  }
}

TEST_F(FakeCurl, DownloadFallsBackToANewPrivateTemporaryFolder) {
  serve("x");
  ::chmod(runtime_.c_str(), 0777);  // not private: not used
  // The runtime folder is open to everyone now, so a new folder under TMPDIR has to take its
  // place.
  auto r = download_installer(release("1.0", "https://example.invalid/s.exe", sha256_hex("x")));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto folder = std::filesystem::path(*r).parent_path();
  EXPECT_EQ(folder.parent_path(), std::filesystem::path(tmp_));
  EXPECT_TRUE(folder.filename().string().starts_with("quillendrift-update-")) << folder;
  struct stat st;
  // lstat looks at the entry itself, so a link to a folder would fail the S_ISDIR test.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask leaves the permission bits: full access for the owner and none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(FakeCurl, FailedOrMismatchedDownloadLeavesNoFile) {
  const std::string path = runtime_ + "/quillendrift-update/quillendrift-1.0-Setup.exe";
  serve("payload");
  const auto sha = sha256_hex("payload");
  {
    // The body is served in full even so; the exit code alone must make the download fail. Both
    // variables end with this block, so the rows below see a curl that succeeds.
    ScopedEnv code("QD_FAKE_CURL_EXIT", "22");
    ScopedEnv err("QD_FAKE_CURL_STDERR", "curl: (22) The requested URL returned error: 503");
    auto r = download_installer(release("1.0", "https://example.invalid/s.exe", sha));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Download failed: curl: (22) The requested URL returned error: 503");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // A digest that is cut short, empty or not hexadecimal counts as a mismatch. In particular an
  // empty one does not switch the check off.
  for (const std::string& bad : {sha.substr(0, 63), std::string(), std::string("not hex")}) {
    auto r = download_installer(release("1.0", "https://example.invalid/s.exe", bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Checksum mismatch \xE2\x80\x93 the file was discarded.");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  set_ui_language(Language::German);
  auto de = download_installer(release("1.0", "https://example.invalid/s.exe", "00"));
  ASSERT_FALSE(de.ok());
  // The literal is split after \xBC because the f that follows is a hexadecimal digit and would be
  // read as part of the escape.
  EXPECT_EQ(de.error(), "Pr\xC3\xBC" "fsumme stimmt nicht \xE2\x80\x93 die Datei wurde verworfen.");
}

// A curl ended by a signal writes nothing about it: the text names the
// signal, and a curl that fails without a word gives its exit code.
TEST_F(FakeCurl, ACurlThatSaysNothingIsStillExplained) {
  const std::string path = runtime_ + "/quillendrift-update/quillendrift-1.0-Setup.exe";
  serve("payload");
  // When curl did write something, its text comes first and the signal follows in brackets, as in
  // the TERM row.
  struct Case {
    const char* signal;
    const char* exit_code;
    const char* err;
    std::string detail;
  } cases[] = {
      {"KILL", "", "", "curl ended by signal SIGKILL"},
      {"SEGV", "", "", "curl ended by signal SIGSEGV"},
      {"TERM", "", "curl: (56) Recv failure", "curl: (56) Recv failure (curl ended by signal SIGTERM)"},
      {"", "23", "", "curl exited with code 23"},
  };
  for (const Case& c : cases) {
    ScopedEnv sig("QD_FAKE_CURL_SIGNAL", c.signal);
    ScopedEnv code("QD_FAKE_CURL_EXIT", c.exit_code);
    ScopedEnv err("QD_FAKE_CURL_STDERR", c.err);
    auto d = download_installer(release("1.0", "https://example.invalid/s.exe", sha256_hex("payload")));
    ASSERT_FALSE(d.ok()) << c.detail;
    EXPECT_EQ(d.error(), "Download failed: " + c.detail);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The check uses the same detail as the download, and only the words before it differ.
    auto check = check_for_update("0.9.7");
    ASSERT_FALSE(check.ok()) << c.detail;
    EXPECT_EQ(check.error(), "Version file not reachable: " + c.detail);
  }
  set_ui_language(Language::German);
  // The variables of the loop ended with each round, so the signal has to be set again.
  ScopedEnv sig("QD_FAKE_CURL_SIGNAL", "KILL");
  auto de = download_installer(release("1.0", "https://example.invalid/s.exe", sha256_hex("payload")));
  ASSERT_FALSE(de.ok());
  EXPECT_EQ(de.error(), "Download fehlgeschlagen: curl durch Signal SIGKILL beendet");
}

TEST_F(FakeCurl, LaunchRunsOnlyTheVerifiedFile) {
  const std::string marker = dir_.str("ran");
  // The script writes its own path into the marker file, which shows that it really ran.
  const std::string script = "#!/bin/sh\necho \"$0\" > '" + marker + "'\n";
  serve(script);
  const auto sha = sha256_hex(script);
  auto path = download_installer(release("1.0", "https://example.invalid/s.exe", sha));
  ASSERT_TRUE(path.ok()) << path.error();
  // The digest is handed over again because the file is checked once more at launch, not just
  // after the download.
  auto st = launch_installer(*path, sha);
  ASSERT_TRUE(st.ok()) << st.error();
  // The launch can return before the script has written anything, so the marker is polled.
  EXPECT_TRUE(wait_until([&] { return !read_file(marker).empty(); }));

  // Changed after the download: not started, and removed.
  write_file(*path, "#!/bin/sh\necho evil > '" + marker + "'\n", 0700);
  auto changed = launch_installer(*path, sha);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "Checksum mismatch \xE2\x80\x93 the file was discarded.");
  EXPECT_FALSE(std::filesystem::exists(*path));

  // The call before removed the file, so the same path now gives the system's text for a missing
  // file.
  auto missing = launch_installer(*path, sha);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Installer could not be started: No such file or directory");

  // A link is not followed.
  write_file(dir_.str("real"), script, 0700);
  std::filesystem::create_symlink(dir_.str("real"), dir_.str("link"));
  auto link = launch_installer(dir_.str("link"), sha);
  ASSERT_FALSE(link.ok());
  // ELOOP is what open reports for a link when told not to follow one.
  EXPECT_EQ(link.error(), "Installer could not be started: " + system_error_text(ELOOP));
}
