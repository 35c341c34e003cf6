// link: pordavix_desktop
// The API base address: which addresses are safe to send tokens to, their normalized form, and
// where the text comes from (the variable, set-but-empty included, or the built-in address).
#include <gtest/gtest.h>

#include "base/url.hpp"
#include "desktop/appcfg/app_config.hpp"
#include "desktop/src/api_url.hpp"

namespace pordavix::desktop {
namespace {

TEST(ApiBaseUrl, Rules) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: no API
  } cases[] = {
      // https anywhere; normalized; every final "/" removed.
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com/api/", "https://api.example.com/api"},
      {"https://api.example.com/api//", "https://api.example.com/api"},
      {"https://api.example.com:443/v1", "https://api.example.com/v1"},
      {"https://api.example.com:8443", "https://api.example.com:8443"},
      {"HTTPS://API.Example.COM/Path", "https://api.example.com/Path"},
      {"  https://api.example.com \t", "https://api.example.com"},
      {"\xc2\xa0\xe3\x80\x80https://api.example.com\xe2\x80\xa8", "https://api.example.com"},  // Unicode spaces
      {"https://api.example.com/a/../b/./c", "https://api.example.com/b/c"},
      {"https://203.0.113.7", "https://203.0.113.7"},
      {"https://b\xc3\xbc" "cher.example", "https://xn--bcher-kva.example"},
      {"https://@api.example.com", "https://api.example.com"},  // an empty user name is none
      // Plain http only to this machine, however the host is written.
      {"http://localhost", "http://localhost"},
      {"http://LOCALHOST:3000/", "http://localhost:3000"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.1", "http://127.0.0.1"},
      {"http://0x7f000001/api", "http://127.0.0.1/api"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://[0:0::1]", "http://[::1]"},
      {"http://local%68ost", "http://localhost"},
      {"http://localhost:80", "http://localhost"},
      {"http://localhost./", nullptr},
      {"http://127.0.0.2", nullptr},
      {"http://[::2]", nullptr},
      {"http://[::ffff:127.0.0.1]", nullptr},
      {"http://api.example.com", nullptr},
      {"http://10.0.0.1", nullptr},
      {"http://localhost.example.com", nullptr},
      // No user name, password, query or fragment, not even empty marks.
      {"https://user@api.example.com", nullptr},
      {"https://user:pw@api.example.com", nullptr},
      {"https://:pw@api.example.com", nullptr},
      {"http://127.0.0.1@evil.example", nullptr},
      {"https://api.example.com?", nullptr},
      {"https://api.example.com/?a=1", nullptr},
      {"https://api.example.com#", nullptr},
      {"https://api.example.com/#x", nullptr},
      // Other schemes and texts that are not absolute URLs.
      {"wss://api.example.com", nullptr},
      {"ws://localhost", nullptr},
      {"ftp://api.example.com", nullptr},
      {"file:///etc/passwd", nullptr},
      {"api.example.com", nullptr},
      {"//api.example.com", nullptr},
      {"https://", nullptr},
      {"https://[::1", nullptr},
      {"", nullptr},
      {" \t ", nullptr},
  };
  for (const auto& c : cases) {
    auto address = api_base_url_from(c.text);
    if (c.address)
      EXPECT_EQ(address, std::optional<std::string>(c.address)) << testing::PrintToString(std::string(c.text));
    else
      EXPECT_EQ(address, std::nullopt) << testing::PrintToString(std::string(c.text));
  }
}

TEST(ApiBaseUrl, TheVariableReplacesTheBuiltInAddressEvenWhenEmpty) {
  platform::FixedEnvironment env;
  EXPECT_EQ(resolve_api_base_url(env), api_base_url_from(build_api_base_url()));

  env.vars["PORDAVIX_API_URL"] = "http://127.0.0.1:5000/";
  EXPECT_EQ(resolve_api_base_url(env), "http://127.0.0.1:5000");
  env.vars["PORDAVIX_API_URL"] = "";
  EXPECT_EQ(resolve_api_base_url(env), std::nullopt);
  env.vars["PORDAVIX_API_URL"] = "   ";
  EXPECT_EQ(resolve_api_base_url(env), std::nullopt);
  // Not valid UTF-8: as if it were not set.
  env.vars["PORDAVIX_API_URL"] = "http://127.0.0.1/\xff";
  EXPECT_EQ(resolve_api_base_url(env), api_base_url_from(build_api_base_url()));
}

TEST(ApiBaseUrl, BuiltInAddressIsAnHttpsAddressWithoutFinalSlash) {
  auto address = resolve_api_base_url(platform::FixedEnvironment{});
  ASSERT_TRUE(address) << build_api_base_url();
  EXPECT_TRUE(address->starts_with("https://"));
  EXPECT_FALSE(address->ends_with("/"));
}

}  // namespace
}  // namespace pordavix::desktop
