#include "desktop/src/language.hpp"

#include <string>

#include "base/text.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/src/app_state.hpp"
#include "platform/system/preferred_languages.hpp"

namespace pordavix::desktop {
namespace {

bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

// zh followed by a Traditional-script region: zh-TW, zh_hk, ZH.mo and the like.
bool is_traditional_chinese_region(std::string_view text) {
  std::size_t sep = 0;
  while (sep < text.size() && !is_separator(text[sep])) ++sep;
  if (sep == text.size()) return false;
  if (!base::ascii_iequal(text.substr(0, sep), "zh")) return false;
  auto rest = text.substr(sep + 1);
  std::size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end])) ++end;
  auto region = rest.substr(0, end);
  return base::ascii_iequal(region, "tw") || base::ascii_iequal(region, "hk") || base::ascii_iequal(region, "mo");
}

}  // namespace

// The settings page picks its own language with a rule of its own (desktop/ui/src/i18n.js) that
// differs on purpose in one point: there a '.' does not end the region, so "zh_TW.UTF-8" gives
// Chinese on the page and English here. The two never see that text: this side reads the
// system's language names, which come without a codeset ("zh-TW",
// platform/system/preferred_languages.cpp), and the stored choice, which is always one of the
// codes; the page reads the web view's language tag ("zh-TW") and the same stored code. For
// every such input both rules give the same code.
std::string_view ui_language_code_of(std::string_view text) {
  if (is_traditional_chinese_region(text)) return kFallbackUiLanguage;
  auto primary = text.substr(0, text.find_first_of("-_"));
  if (primary.size() != 2) return kFallbackUiLanguage;
  const std::string lower = base::ascii_lowercase(primary);
  for (auto code : kUiLanguageCodes)
    if (code == lower) return code;
  return kFallbackUiLanguage;
}

std::string_view normalize_ui_language(std::optional<std::string_view> tag, const platform::Environment& env) {
  if (tag) return ui_language_code_of(*tag);
  auto languages = platform::get_user_preferred_ui_languages(env);
  if (!languages || languages->empty()) return ui_language_code_of("");
  return ui_language_code_of(languages->front());
}

boost::asio::awaitable<std::string_view> current_ui_language(Shell& shell) {
  auto state = shell.try_state<AppState>();
  if (!state) co_return normalize_ui_language(std::nullopt);
  std::optional<std::string> language;
  {
    auto agent = co_await state->agent.lock();
    if (agent->has_value()) language = (*agent)->shared->config.lock()->ui_language;
  }
  if (language) co_return normalize_ui_language(std::string_view(*language));
  co_return normalize_ui_language(std::nullopt);
}

}  // namespace pordavix::desktop
