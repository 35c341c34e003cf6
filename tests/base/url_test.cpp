// The URL parser against the answers of Node's URL (a browser-grade WHATWG parser), frozen in
// url_cases.inc: loopback in its many spellings, IPv4 and IPv6 forms, user information, empty
// query and fragment marks, dot segments, percent-encoding and IDNA.
#include <gtest/gtest.h>

#include "base/url.hpp"

using namespace pordavix::base;

namespace {

struct NodeCase {
  const char* input;
  const char* href;  // nullptr: Node's URL throws
  const char* username = nullptr;
  const char* password = nullptr;
  const char* host = nullptr;
  const char* port = nullptr;  // "" when absent or the default
  const char* path = nullptr;
  const char* query = nullptr;     // nullptr: no "?"
  const char* fragment = nullptr;  // nullptr: no "#"
  bool special = true;             // false: a scheme this parser leaves to others
};

const NodeCase kNodeCases[] = {
#include "url_cases.inc"
};

std::string show(const char* s) { return testing::PrintToString(std::string(s)); }

}  // namespace

TEST(Url, AgreesWithNode) {
  for (const auto& c : kNodeCases) {
    SCOPED_TRACE(show(c.input));
    auto url = parse_url(c.input);
    if (c.href == nullptr) {
      ASSERT_FALSE(url) << url->href();
      EXPECT_EQ(url.error(), UrlError::invalid);
      continue;
    }
    if (!c.special) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), UrlError::unsupported_scheme);
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query ? std::optional<std::string>(c.query) : std::nullopt);
    EXPECT_EQ(url->fragment, c.fragment ? std::optional<std::string>(c.fragment) : std::nullopt);
  }
}

TEST(Url, HostKindsAndPorts) {
  struct Case {
    const char* input;
    UrlHostKind kind;
    std::uint16_t port;
  } cases[] = {
      {"http://0x7f000001", UrlHostKind::ipv4, 80},
      {"https://[0:0::1]", UrlHostKind::ipv6, 443},
      {"wss://local%68ost:8443", UrlHostKind::domain, 8443},
      {"ftp://h", UrlHostKind::domain, 21},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
    EXPECT_EQ(url->effective_port(), c.port) << c.input;
  }
}

TEST(Url, CredentialsAreUserNameOrPassword) {
  EXPECT_FALSE(parse_url("https://@h")->has_credentials());
  EXPECT_FALSE(parse_url("https://:@h")->has_credentials());
  EXPECT_TRUE(parse_url("https://u@h")->has_credentials());
  EXPECT_TRUE(parse_url("https://:p@h")->has_credentials());
}

TEST(Url, TextThatIsNotUtf8IsInvalid) {
  EXPECT_EQ(parse_url("https://h/\xff").error(), UrlError::invalid);
  EXPECT_EQ(parse_url("https://\xc3").error(), UrlError::invalid);
}
