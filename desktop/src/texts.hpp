#pragma once
// The desktop's own texts in every UI language: the tray menu, the notice that a paired phone
// was let in again, and the notice that an update is ready. One row per language holds all of
// them, so a new language is added in one place, and the build fails while a row or a text is
// missing.
#include <string>
#include <string_view>

namespace pordavix::desktop {

struct LanguageTexts {
  std::string_view code;           // the UI language code of the row
  std::string_view open_settings;  // tray menu item
  std::string_view quit;           // tray menu item
  std::string_view reconnected;    // notification body, "{}" marking the phone's name
  std::string_view update_ready;   // notification body, "{}" marking the version
};

// The texts of a UI language code; the fallback language's for any other code (codes are
// compared exactly, so "DE" or "pt-BR" get the fallback too).
[[nodiscard]] const LanguageTexts& texts_for(std::string_view code);

// A template with its one "{}" replaced by `value`; braces within `value` stay as they are.
[[nodiscard]] std::string fill_placeholder(std::string_view text, std::string_view value);

}  // namespace pordavix::desktop
