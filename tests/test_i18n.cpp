/*
 * Checks how a language code and the locale variables select German or English, and that the texts
 * in the sources name no other system. The first three tests work on state shared by the whole
 * process, the environment and the current language, so they set or clear what they depend on
 * before set_language and then read ui_language or tr. The last test leaves that state alone and
 * scans the files under QD_SOURCE_DIR/src as plain text.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace qd;

TEST(Language, ExactCodesAndLocaleFallback) {
  // Exact "de" and "en" beat LANG; other codes fall back to the locale. "DE" is such a code: it
  // gives English under fr_FR and German under de_DE. The locale itself is matched without regard
  // to case, as "DE-de" shows.
  struct Case {
    const char* code;
    const char* lang_env;
    Language want;
  } cases[] = {
      {"de", "en_US.UTF-8", Language::German},  {"en", "de_DE.UTF-8", Language::English},
      {"auto", "de_AT.UTF-8", Language::German}, {"auto", "de_CH", Language::German},
      {"auto", "DE-de", Language::German},      {"DE", "fr_FR.UTF-8", Language::English},
      {"DE", "de_DE", Language::German},        {"", "C", Language::English},
      {"auto", "", Language::English},          {"auto", "nl_NL", Language::English},
  };
  // LANGUAGE outranks LANG, so a value inherited from the developer's session would decide the
  // "auto" rows.
  unsetenv("LANGUAGE");
  for (const auto& c : cases) {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", c.lang_env, 1);
    // Starting from the opposite language makes a set_language that changes nothing fail the row.
    set_ui_language(c.want == Language::German ? Language::English : Language::German);
    set_language(c.code);
    EXPECT_EQ(ui_language(), c.want) << c.code << " / " << c.lang_env;
  }
}

TEST(Language, FirstNonEmptyLocaleVariableWins) {
  unsetenv("LANGUAGE");
  // An empty LC_ALL counts as unset. LC_MESSAGES is asked next and gives German; a jump straight
  // to LANG would give English.
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  set_language("auto");
  EXPECT_EQ(ui_language(), Language::German);
  EXPECT_STREQ(tr("Schließen", "Close"), "Schließen");
  set_language("en");
  EXPECT_STREQ(tr("Schließen", "Close"), "Close");
}

TEST(Language, LanguageListComesFirstUnlessTheLocaleIsC) {
  struct Case {
    const char* language;  // nullptr: not set
    const char* lc_all;
    const char* lang;
    Language want;
  } cases[] = {
      {"de", nullptr, "C.UTF-8", Language::German},  // C.UTF-8 is not the C locale
      {"de", nullptr, "en_US.UTF-8", Language::German},
      {"de_AT:en", nullptr, "en_US.UTF-8", Language::German},
      {"en_GB:de", nullptr, "de_DE.UTF-8", Language::English},
      {"fr:de", nullptr, "en_US.UTF-8", Language::German},  // no French texts: the next entry
      {"fr:nl", nullptr, "de_DE.UTF-8", Language::English},  // none of ours: the texts' own
      {"C", nullptr, "de_DE.UTF-8", Language::English},
      {"", nullptr, "de_DE.UTF-8", Language::German},  // empty: the locale decides
      {"::", nullptr, "de_DE.UTF-8", Language::German},
      {"de", nullptr, "C", Language::English},  // the C locale ignores LANGUAGE
      {"de", "POSIX", "en_US.UTF-8", Language::English},
      {"de", nullptr, nullptr, Language::English},  // no locale at all is C
      {"de", "en_US.UTF-8", "C", Language::German},  // LC_ALL is the locale
      {nullptr, nullptr, "de_CH.UTF-8", Language::German},
  };
  // The table has no column for LC_MESSAGES, and an inherited value would override LANG in the
  // rows without LC_ALL.
  unsetenv("LC_MESSAGES");
  for (const auto& c : cases) {
    // setenv needs a string, so a null entry has to become unsetenv, which also clears what the
    // row before left.
    auto put = [](const char* name, const char* value) {
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    put("LANGUAGE", c.language);
    put("LC_ALL", c.lc_all);
    put("LANG", c.lang);
    set_ui_language(c.want == Language::German ? Language::English : Language::German);
    set_language("auto");
    EXPECT_EQ(ui_language(), c.want) << (c.language ? c.language : "-") << " / " << (c.lc_all ? c.lc_all : "-")
                                     << " / " << (c.lang ? c.lang : "-");
  }
  // Both variables outrank LANG, so they are removed for later tests whatever row the table ends
  // with.
  unsetenv("LANGUAGE");
  unsetenv("LC_ALL");
}

// Every text pair in the sources: none names Windows, its programs or its
// libraries.
TEST(Language, NoTextNamesAnotherSystem) {
  namespace fs = std::filesystem;
  std::size_t pairs = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(QD_SOURCE_DIR) / "src")) {
    const std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string src((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = src.find("tr(\""); at != std::string::npos; at = src.find("tr(\"", at + 1)) {
      // Skips identifiers that merely end in tr, such as str("x"). The cast matters because
      // isalnum is undefined for negative char values.
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_')) continue;
      // The literals up to the call's closing parenthesis.
      std::string texts;
      bool in_string = false;
      // at + 3 is the opening quote, so the first pass switches in_string on.
      for (std::size_t i = at + 3; i < src.size(); ++i) {
        const char c = src[i];
        if (in_string) {
          if (c == '\\') {
            // Takes the escaped character as it stands, so an escaped quote does not end the
            // literal.
            texts += src[++i];
          } else if (c == '"') {
            in_string = false;
          } else {
            texts += c;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == ')') {
          break;
        } else if (c == ',') {
          // Keeps the two languages apart, so no word forms across them. Adjacent literals of one
          // argument are joined: "Win" "dows" would be found.
          texts += '\n';
        }
      }
      ++pairs;
      for (const char* word : {"Windows", ".exe", "DLL", ".dll"}) {
        EXPECT_EQ(texts.find(word), std::string::npos) << e.path() << ": " << texts;
      }
    }
  }
  EXPECT_GT(pairs, 150u);  // the search found the texts
}
