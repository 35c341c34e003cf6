#include "desktop/src/language.hpp"

#include <string>

#include "desktop/shell/shell.hpp"
#include "desktop/src/app_state.hpp"
#include "platform/system/preferred_languages.hpp"

namespace pordavix::desktop {
namespace {

bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// zh followed by a Traditional-script region: zh-TW, zh_hk, ZH.mo and the like.
bool is_traditional_chinese_region(std::string_view text) {
  std::size_t sep = 0;
  while (sep < text.size() && !is_separator(text[sep])) ++sep;
  if (sep == text.size()) return false;
  if (!equals_ascii_ci(text.substr(0, sep), "zh")) return false;
  auto rest = text.substr(sep + 1);
  std::size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end])) ++end;
  auto region = rest.substr(0, end);
  return equals_ascii_ci(region, "tw") || equals_ascii_ci(region, "hk") || equals_ascii_ci(region, "mo");
}

}  // namespace

std::string_view ui_language_code_of(std::string_view text) {
  if (is_traditional_chinese_region(text)) return kFallbackUiLanguage;
  auto primary = text.substr(0, text.find_first_of("-_"));
  if (primary.size() != 2) return kFallbackUiLanguage;
  std::string lower(primary);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
