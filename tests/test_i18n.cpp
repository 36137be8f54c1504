#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qd;

TEST(Language, ExactCodesAndLocaleFallback) {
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
  for (const auto& c : cases) {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", c.lang_env, 1);
    set_ui_language(c.want == Language::German ? Language::English : Language::German);
    set_language(c.code);
    EXPECT_EQ(ui_language(), c.want) << c.code << " / " << c.lang_env;
  }
}

TEST(Language, FirstNonEmptyLocaleVariableWins) {
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  set_language("auto");
  EXPECT_EQ(ui_language(), Language::German);
  EXPECT_STREQ(tr("Schließen", "Close"), "Schließen");
  set_language("en");
  EXPECT_STREQ(tr("Schließen", "Close"), "Close");
}
