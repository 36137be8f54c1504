// The process-wide interface language. Written on the UI thread only, read
// anywhere (workers compose their error texts in the current language).
#pragma once

#include <string>
#include <string_view>

namespace qd {

enum class Language : unsigned char { German = 0, English = 1 };

Language ui_language();
void set_ui_language(Language lang);

// Sets the language from a `language` setting: "de", "en", else the user's
// message language (user_language).
void set_language(std::string_view code);

// The locale decision alone, for a given locale name: "de…" (any letter
// case) gives German, anything else or nothing English.
Language language_for_locale(std::string_view locale_name);

// The message language in the order GNU gettext reads the environment: the
// locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG; unless it
// is "C" or "POSIX" (or nothing at all), the colon-separated LANGUAGE list
// comes first and its first entry we have texts for decides ("de…" German;
// "en…", "C" or "POSIX" English); entries we have no texts for are passed
// over, and a list without any such entry gives English, the texts' own
// language. Without a usable LANGUAGE the locale decides.
Language user_language();

// The locale name the message language falls back to ("" when none).
std::string user_locale_name();

// Picks the German or English text of a pair by the current language.
inline const char* tr(const char* de, const char* en) {
  return ui_language() == Language::German ? de : en;
}

}  // namespace qd
