// link: pordavix_desktop
// The UI language: the code table, the system's language when no tag is given, and the code
// that applies while the agent runs.
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "desktop/src/language.hpp"
#include "platform/system/preferred_languages.hpp"
#include "support/desk_fixture.hpp"

namespace pordavix::desktop {
namespace {

// Builds an environment that holds only LANG when a value is given; with nullopt the environment
// is empty, so normalize_ui_language sees no locale at all.
platform::FixedEnvironment env_with_lang(std::optional<std::string> lang) {
  platform::FixedEnvironment env;
  if (lang) env.vars["LANG"] = *lang;
  return env;
}

TEST(DeskLanguage, TagsMapToTheirCodes) {
  const platform::FixedEnvironment env;
  struct Case {
    std::string tag;
    std::string_view code;
  };
  // Tags ignore case and accept "-" or "_": "ZH-Mo" and "zh_hk" behave like "zh-TW" and give "en",
  // while "zh", "zh-CN" and the script form "zh-Hant-TW" give "zh". Three-letter or unknown
  // primary codes and the empty tag fall back to "en". A codeset suffix on a plain code also falls
  // back, so "de" gives "de" but "de.UTF-8" gives "en".
  const Case cases[] = {
      {"zh-TW", "en"},      {"zh_hk", "en"}, {"ZH-Mo", "en"}, {"zh_TW.UTF-8", "en"}, {"zh.tw", "en"},
      {"zh-CN", "zh"},      {"zh", "zh"},    {"ZH", "zh"},    {"zh-Hant-TW", "zh"},  {"EN-us", "en"},
      {"pt_BR", "pt"},      {"de", "de"},    {"de.UTF-8", "en"}, {"", "en"},        {"x", "en"},
      {"eng", "en"},        {"fil", "en"},   {"xx", "en"},    {"es-419", "es"},      {"ko-KR", "ko"},
      {"bn_IN", "bn"},      {"th", "th"},    {"Vi", "vi"},    {"pl-PL", "pl"},       {"ar-EG", "ar"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ui_language(std::string_view(c.tag), env), c.code) << c.tag;
}

TEST(DeskLanguage, EveryCodeIsItsOwnResult) {
  const platform::FixedEnvironment env;
  // The table size is pinned, so adding or removing a UI language must also change this count.
  ASSERT_EQ(kUiLanguageCodes.size(), 18u);
  for (auto code : kUiLanguageCodes) {
    const auto result = normalize_ui_language(code, env);
    EXPECT_EQ(result, code);
    // Comparing data pointers proves the function returns a view into kUiLanguageCodes, not into
    // the caller's string. For example, passing "ko" yields the table's own "ko".
    EXPECT_EQ(result.data(), code.data()) << "the result is the static constant";
  }
}

// With no tag, the environment decides. LANG "pt_BR.UTF-8" gives "pt", while the C locale and an
// unset LANG give "en". A LANGUAGE of "ja:en" wins over LANG "en_US.UTF-8", and its first entry is
// taken.
TEST(DeskLanguage, WithoutATagTheSystemsFirstLanguageDecides) {
  EXPECT_EQ(normalize_ui_language(std::nullopt, env_with_lang("pt_BR.UTF-8")), "pt");
  EXPECT_EQ(normalize_ui_language(std::nullopt, env_with_lang("zh_TW.UTF-8")), "en");
  EXPECT_EQ(normalize_ui_language(std::nullopt, env_with_lang("C.UTF-8")), "en");
  EXPECT_EQ(normalize_ui_language(std::nullopt, env_with_lang(std::nullopt)), "en");
  auto env = env_with_lang("en_US.UTF-8");
  env.vars["LANGUAGE"] = "ja:en";
  EXPECT_EQ(normalize_ui_language(std::nullopt, env), "ja");
}

// The codeset and "@" modifier are stripped and "_" becomes "-". LC_ALL overrides LANG, and
// LANGUAGE is split on ":" with empty and repeated entries dropped, keeping the first order
// ("fr_CA:fr::fr_CA" gives fr-CA, fr).
TEST(DeskLanguage, PreferredLanguagesFromTheLocale) {
  auto env = env_with_lang("pt_BR.UTF-8@euro");
  EXPECT_EQ(*platform::get_user_preferred_ui_languages(env), (std::vector<std::string>{"pt-BR"}));
  env.vars["LC_ALL"] = "de_DE.UTF-8";
  EXPECT_EQ(*platform::get_user_preferred_ui_languages(env), (std::vector<std::string>{"de-DE"}));
  env.vars["LANGUAGE"] = "fr_CA:fr::fr_CA";
  EXPECT_EQ(*platform::get_user_preferred_ui_languages(env), (std::vector<std::string>{"fr-CA", "fr"}));
  // LANGUAGE is not looked at under the "C" locale.
  env.vars["LC_ALL"] = "C";
  EXPECT_TRUE(platform::get_user_preferred_ui_languages(env)->empty());
  EXPECT_TRUE(platform::get_user_preferred_ui_languages(platform::FixedEnvironment{})->empty());
}

TEST(DeskLanguage, CurrentLanguageFollowsTheConfigurationOnlyWhileTheAgentRuns) {
  test_support::ShellFixture f;
  // Uses the real process environment, so the expected fallback is whatever this machine's locale
  // yields.
  const auto system = normalize_ui_language(std::nullopt);
  // Blocks the test thread on the fixture's executor until the coroutine finishes, then unwraps
  // its result.
  auto current = [&] { return *base::block_on(f.runtime.executor(), current_ui_language(f.shell)); };
  EXPECT_EQ(current(), system) << "no agent yet";

  auto handle = test_support::bare_agent_handle();
  handle.shared->config.lock()->ui_language = "de-AT";
  // A copy of the shared pointer is kept because the handle is moved into the app state on the
  // next line; "de-AT" has already been stored and reads back as "de".
  auto shared = handle.shared;
  f.state->agent.blocking_lock()->emplace(std::move(handle));
  EXPECT_EQ(current(), "de");

  shared->config.lock()->ui_language = "ko";
  EXPECT_EQ(current(), "ko") << "a change applies at once";
  // Clearing the configured language makes the system language apply again.
  shared->config.lock()->ui_language.reset();
  EXPECT_EQ(current(), system);
}

TEST(DeskLanguage, CurrentLanguageWithoutAppStateFollowsTheSystem) {
  // No app state is registered, so there is no agent to ask, and the system language is the
  // answer.
  test_support::ShellFixture f(/*manage_state=*/false);
  EXPECT_EQ(*base::block_on(f.runtime.executor(), current_ui_language(f.shell)), normalize_ui_language(std::nullopt));
}

}  // namespace
}  // namespace pordavix::desktop
