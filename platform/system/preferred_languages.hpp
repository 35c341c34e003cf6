#pragma once
// GetUserPreferredUILanguages with MUI_LANGUAGE_NAME: the user's display languages, most
// preferred first, as language names such as "pt-BR".
//
// On this platform the list comes from the locale variables: LANGUAGE (a colon-separated list)
// when it names anything, else the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty. A POSIX locale name becomes a language name ("pt_BR.UTF-8@euro" gives "pt-BR"); the
// "C" and "POSIX" locales name no language.
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/platform_error.hpp"
#include "platform/system/environment.hpp"

namespace pordavix::platform {

[[nodiscard]] PlatformResult<std::vector<std::string>> get_user_preferred_ui_languages(
    const Environment& env = process_environment());

// The language name of one POSIX locale name; empty for "C", "POSIX" and an empty text.
[[nodiscard]] std::string language_name_of_locale(std::string_view locale);

}  // namespace pordavix::platform
