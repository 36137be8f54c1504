/*
 * Decides between German and English for the interface and keeps the choice in one atomic
 * variable. set_language stores the language of a known code and hands other codes to
 * user_language, which asks the LANGUAGE list first and language_for_locale otherwise. Loads and
 * stores are relaxed: a reader on another thread gets an old or a new value, with no ordering
 * towards other data.
 */
#include "i18n/i18n.h"

#include <atomic>
#include <cstdlib>

#include "text/text.h"

namespace qd {

namespace {
std::atomic<unsigned char> g_language{static_cast<unsigned char>(Language::German)};
}

Language ui_language() {
  return static_cast<Language>(g_language.load(std::memory_order_relaxed));
}

void set_ui_language(Language lang) {
  g_language.store(static_cast<unsigned char>(lang), std::memory_order_relaxed);
}

std::string user_locale_name() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable set to an empty string counts as unset, so an empty LC_ALL lets LC_MESSAGES or
    // LANG decide.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

Language language_for_locale(std::string_view locale_name) {
  if (locale_name.empty()) return Language::English;
  const std::string lower = text::to_lower(text::utf8_lossy(locale_name));
  return lower.rfind("de", 0) == 0 ? Language::German : Language::English;
}

Language user_language() {
  const std::string locale = user_locale_name();
  const char* list = std::getenv("LANGUAGE");
  // gettext passes LANGUAGE over in the "C" locale.
  if (list != nullptr && !locale.empty() && locale != "C" && locale != "POSIX") {
    bool any_entry = false;
    for (std::string_view piece : text::split(list, ':')) {
      const std::string entry = text::to_lower(text::utf8_lossy(piece));
      if (entry.rfind("de", 0) == 0) return Language::German;
      if (entry.rfind("en", 0) == 0 || entry == "c" || entry == "posix") return Language::English;
      // A list of empty pieces alone leaves this false, and the locale decides.
      any_entry |= !entry.empty();
    }
    if (any_entry) return Language::English;  // none of ours: the texts' own language
  }
  return language_for_locale(locale);
}

void set_language(std::string_view code) {
  if (code == "de") {
    set_ui_language(Language::German);
  } else if (code == "en") {
    set_ui_language(Language::English);
  } else {
    set_ui_language(user_language());
  }
}

}  // namespace qd
