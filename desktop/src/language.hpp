#pragma once
// The UI language: one of 18 two-letter codes, "en" being the fallback. The configuration's
// `ui_language` holds the user's choice; absent, the language follows the system's first
// preferred display language.
#include <array>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/system/environment.hpp"

namespace pordavix::desktop {

class Shell;

// The codes in the order in which they are tested.
inline constexpr std::array<std::string_view, 18> kUiLanguageCodes = {
    "en", "es", "pt", "de", "ja", "ko", "fr", "zh", "hi", "id", "ar", "it", "ru", "tr", "th", "vi", "pl", "bn"};

inline constexpr std::string_view kFallbackUiLanguage = "en";

// The code of a language tag; without a tag, of the system's first preferred display language
// (read through `env`). Traditional-script Chinese regions (zh-TW, zh-HK, zh-MO) have no code of
// their own and give the fallback. The result always points at a static constant.
[[nodiscard]] std::string_view normalize_ui_language(std::optional<std::string_view> tag,
                                                     const platform::Environment& env = platform::process_environment());

// The code of a text alone (no system look-up): the rule applied to the tag, or to the system's
// language when there is no tag.
[[nodiscard]] std::string_view ui_language_code_of(std::string_view text);

// The code that applies now: the configuration's `ui_language` while the agent runs, else the
// system's language. Takes the agent slot of AppState, then the configuration.
boost::asio::awaitable<std::string_view> current_ui_language(Shell& shell);

}  // namespace pordavix::desktop
