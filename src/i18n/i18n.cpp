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
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

Language language_for_locale(std::string_view locale_name) {
  if (locale_name.empty()) return Language::English;
  const std::string lower = text::to_lower(text::utf8_lossy(locale_name));
  return lower.rfind("de", 0) == 0 ? Language::German : Language::English;
}

void set_language(std::string_view code) {
  if (code == "de") {
    set_ui_language(Language::German);
  } else if (code == "en") {
    set_ui_language(Language::English);
  } else {
    set_ui_language(language_for_locale(user_locale_name()));
  }
}

}  // namespace qd
