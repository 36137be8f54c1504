// The texts built into the program, and the facts fixed when it was built.
#include <cstddef>
#include <string_view>

#include "app/update_windows.h"

#ifndef QD_WEBSITE_URL
// Hands out the texts built into the program, picked by kind and language, and the website
// address. The views point straight into static data, so nothing is copied and they stay valid
// while the program runs.
#define QD_WEBSITE_URL "https://quillendrift.invalid"
#endif

namespace qd::embedded {
// Without extern, a const array at namespace scope would be local to this file and need its
// contents here.
extern const unsigned char text_help_de[];
extern const std::size_t text_help_de_size;
extern const unsigned char text_help_en[];
extern const std::size_t text_help_en_size;
extern const unsigned char text_changelog_de[];
extern const std::size_t text_changelog_de_size;
extern const unsigned char text_changelog_en[];
extern const std::size_t text_changelog_en_size;
extern const unsigned char text_eula_de[];
extern const std::size_t text_eula_de_size;
extern const unsigned char text_eula_en[];
extern const std::size_t text_eula_en_size;
extern const unsigned char text_licences_de[];
extern const std::size_t text_licences_de_size;
extern const unsigned char text_licences_en[];
extern const std::size_t text_licences_en_size;
extern const unsigned char text_packages[];
extern const std::size_t text_packages_size;
}  // namespace qd::embedded

namespace qd {

namespace {

// The length comes from the size constant, so the bytes need no closing zero. Reading them as char
// is allowed for any object.
std::string_view view(const unsigned char* bytes, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace

std::string_view embedded_text(EmbeddedText which, Language lang) {
  namespace e = embedded;
  // Every language other than German gets the English text.
  const bool de = lang == Language::German;
  switch (which) {
    case EmbeddedText::Help:
      return de ? view(e::text_help_de, e::text_help_de_size) : view(e::text_help_en, e::text_help_en_size);
    case EmbeddedText::Changelog:
      return de ? view(e::text_changelog_de, e::text_changelog_de_size)
                : view(e::text_changelog_en, e::text_changelog_en_size);
    case EmbeddedText::LicenceAgreement:
      return de ? view(e::text_eula_de, e::text_eula_de_size) : view(e::text_eula_en, e::text_eula_en_size);
    case EmbeddedText::ThirdPartyLicences:
      return de ? view(e::text_licences_de, e::text_licences_de_size)
                : view(e::text_licences_en, e::text_licences_en_size);
  }
  // Reached only by a value that matches no case above. Without a default label, compilers can
  // warn when a new kind has no case.
  return {};
}

std::string_view embedded_package_list() { return view(embedded::text_packages, embedded::text_packages_size); }

std::string_view website_url() { return QD_WEBSITE_URL; }

}  // namespace qd
