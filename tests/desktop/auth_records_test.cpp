// link: pordavix_desktop
// The account API's records as the desktop reads them: one JSON object and nothing after it but
// white space, the required members with their types, the providers, members of their own
// given once, and the compact form of the saved tokens.
#include <gtest/gtest.h>

#include "desktop/src/auth/account_records.hpp"

namespace pordavix::desktop {
namespace {

// One row of the tokens table: the input text and the error it must give, or no error when it must
// read as the pair "a", "r".
struct Case {
  const char* text;
  std::optional<RecordError> error;  // none: read
};

TEST(AuthRecords, TokensReadingRules) {
  // Space, tab, CR and LF around the object are allowed. Members may come in any order, and extra
  // members of any type are ignored. Anything after the object fails as NotJson: a form feed, a
  // second object, and also a leading byte-order mark. An unpaired surrogate escape and string
  // bytes that are not valid UTF-8 fail the same way. A missing member, a wrong type, a non-object
  // and a repeated member each have their own error.
  const Case cases[] = {
      {R"({"accessToken":"a","refreshToken":"r"})", std::nullopt},
      {" \t\r\n{\"accessToken\":\"a\",\"refreshToken\":\"r\"} \t\r\n", std::nullopt},
      {R"({"refreshToken":"r","accessToken":"a","expiresIn":3600,"x":{"y":[1]}})", std::nullopt},
      {"{}", RecordError::MissingMember},
      {R"({"accessToken":"a"})", RecordError::MissingMember},
      {R"({"accessToken":"a","refreshToken":null})", RecordError::WrongType},
      {R"({"accessToken":1,"refreshToken":"r"})", RecordError::WrongType},
      {R"({"accessToken":"a","refreshToken":"r"} x)", RecordError::NotJson},
      {R"({"accessToken":"a","refreshToken":"r"}{})", RecordError::NotJson},
      {"{\"accessToken\":\"a\",\"refreshToken\":\"r\"}\f", RecordError::NotJson},
      {"\xEF\xBB\xBF{\"accessToken\":\"a\",\"refreshToken\":\"r\"}", RecordError::NotJson},
      {"", RecordError::NotJson},
      {R"({"accessToken":"a",)", RecordError::NotJson},
      {R"({"accessToken":"\ud800","refreshToken":"r"})", RecordError::NotJson},
      {"{\"accessToken\":\"\xC3\x28\",\"refreshToken\":\"r\"}", RecordError::NotJson},
      {R"(["a","r"])", RecordError::NotObject},
      {R"("a")", RecordError::NotObject},
      {R"({"accessToken":"a","accessToken":"b","refreshToken":"r"})", RecordError::DuplicateMember},
  };
  for (const auto& c : cases) {
    auto tokens = read_tokens(c.text);
    if (!c.error) {
      // On an unexpected failure, record_error_name turns the error into text for the failure
      // message.
      ASSERT_TRUE(tokens) << c.text << ": " << record_error_name(tokens.error());
      EXPECT_EQ(*tokens, (Tokens{"a", "r"})) << c.text;
    } else {
      ASSERT_FALSE(tokens) << c.text;
      EXPECT_EQ(tokens.error(), *c.error) << c.text;
    }
  }
}

TEST(AuthRecords, UserSessionAndStartReadingRules) {
  // The provider is matched case-sensitively, and only the lower-case names shown here are
  // accepted. "Google" and "github" both give UnknownProvider. The extra id member is ignored.
  EXPECT_EQ(read_user(R"({"name":"Ada","provider":"apple","id":7})"), (User{"Ada", AuthProvider::Apple}));
  EXPECT_EQ(read_user(R"({"name":"Ada","provider":"google"})"), (User{"Ada", AuthProvider::Google}));
  EXPECT_EQ(read_user(R"({"name":"Ada","provider":"Google"})"), std::unexpected(RecordError::UnknownProvider));
  EXPECT_EQ(read_user(R"({"name":"Ada","provider":"github"})"), std::unexpected(RecordError::UnknownProvider));
  EXPECT_EQ(read_user(R"({"name":"Ada"})"), std::unexpected(RecordError::MissingMember));
  EXPECT_EQ(read_user(R"({"name":null,"provider":"apple"})"), std::unexpected(RecordError::WrongType));
  EXPECT_EQ(read_user(""), std::unexpected(RecordError::NotJson));

  // A session is its user followed by its token pair.
  const Session ada{{"Ada", AuthProvider::Google}, {"a2", "r2"}};
  EXPECT_EQ(read_session(R"({"user":{"name":"Ada","provider":"google"},"accessToken":"a2","refreshToken":"r2"})"), ada);
  EXPECT_EQ(read_session(R"({"accessToken":"a2","expires":1,"refreshToken":"r2","user":{"provider":"google","name":"Ada","x":0}})"),
            ada);
  EXPECT_EQ(read_session(R"({"accessToken":"a2","refreshToken":"r2"})"), std::unexpected(RecordError::MissingMember));
  // A user given as a string instead of an object gives NotObject, not WrongType.
  EXPECT_EQ(read_session(R"({"user":"Ada","accessToken":"a2","refreshToken":"r2"})"),
            std::unexpected(RecordError::NotObject));
  EXPECT_EQ(read_session(R"({"user":{"name":"Ada","provider":"google"},"accessToken":"a2"})"),
            std::unexpected(RecordError::MissingMember));
  // Duplicates are checked within each object, including a nested one.
  EXPECT_EQ(read_session(R"({"user":{"name":"Ada","provider":"google","name":"Eve"},"accessToken":"a2","refreshToken":"r2"})"),
            std::unexpected(RecordError::DuplicateMember));
  // A member of the same name deeper down is no duplicate.
  EXPECT_EQ(read_session(R"({"user":{"name":"Ada","provider":"google"},"x":{"user":{"name":1}},"accessToken":"a2","refreshToken":"r2"})"),
            ada);

  // The url is taken exactly as given, query included.
  EXPECT_EQ(read_start(R"({"url":"https://accounts.google.com/o?x=1"})"),
            (Start{"https://accounts.google.com/o?x=1"}));
  EXPECT_EQ(read_start(R"({"url":5})"), std::unexpected(RecordError::WrongType));
  // The literal null is valid JSON but is not an object.
  EXPECT_EQ(read_start("null"), std::unexpected(RecordError::NotObject));
}

TEST(AuthRecords, TokensAreWrittenCompactAccessTokenFirstAndReadBack) {
  // The access token holds a quote, a backslash, a newline, a control byte and a two-byte UTF-8
  // character.
  const Tokens tokens{"a\"\\\n\x01\xC3\xA9", "r/2"};
  const auto text = write_tokens(tokens);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"accessToken\":\"a\\\"\\\\\\n\\u0001\xC3\xA9\",\"refreshToken\":\"r/2\"}");
  EXPECT_EQ(read_tokens(*text), tokens);
  // A byte that is not valid UTF-8 cannot be written, so writing yields no text.
  EXPECT_EQ(write_tokens(Tokens{"\xFF", "r"}), std::nullopt);
}

}  // namespace
}  // namespace pordavix::desktop
