/*
 * Builds the user's language list from POSIX locale variables, without duplicates, most preferred
 * first.
 */
#include "platform/system/preferred_languages.hpp"

namespace pordavix::platform {

// For "pt_BR.UTF-8@euro", cutting at '@' leaves "pt_BR.UTF-8", cutting at '.' leaves "pt_BR", and
// the underscore becomes "pt-BR".
std::string language_name_of_locale(std::string_view locale) {
  // Drop the modifier ("@euro") and the codeset (".UTF-8").
  if (auto at = locale.find('@'); at != std::string_view::npos) locale = locale.substr(0, at);
  if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string name(locale);
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

PlatformResult<std::vector<std::string>> get_user_preferred_ui_languages(const Environment& env) {
  std::vector<std::string> names;
  auto add = [&](std::string_view locale) {
    auto name = language_name_of_locale(locale);
    if (name.empty()) return;
    for (const auto& n : names)
      if (n == name) return;
    names.push_back(std::move(name));
  };
  // LANGUAGE is only consulted when the locale is not "C", as gettext does.
  std::string locale;
  // The first of these that is set and not empty decides the locale; later ones are ignored.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env.var(var); v && !v->empty()) {
      locale = *v;
      break;
    }
  }
  // With LANG=C and LANGUAGE=de:fr, the list is skipped and the result is empty, since "C" names
  // no language.
  if (auto list = env.var("LANGUAGE"); list && !list->empty() && !language_name_of_locale(locale).empty()) {
    std::string_view rest(*list);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The locale itself counts only when LANGUAGE gave no name.
  if (names.empty()) add(locale);
  return names;
}

}  // namespace pordavix::platform
