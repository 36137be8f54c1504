// The process-wide interface language. Written on the UI thread only, read
// anywhere (workers compose their error texts in the current language).
#pragma once

#include <string>
#include <string_view>

namespace qd {

enum class Language : unsigned char { German = 0, English = 1 };

Language ui_language();
void set_ui_language(Language lang);

// Sets the language from a `language` setting: "de", "en", else the user
// locale (first non-empty of LC_ALL, LC_MESSAGES, LANG; "de…" gives German,
// anything else or nothing English).
void set_language(std::string_view code);

// The locale decision alone, for a given locale name.
Language language_for_locale(std::string_view locale_name);

// The user's locale name as this system reports it ("" when none).
std::string user_locale_name();

// Picks the German or English text of a pair by the current language.
inline const char* tr(const char* de, const char* en) {
  return ui_language() == Language::German ? de : en;
}

}  // namespace qd
