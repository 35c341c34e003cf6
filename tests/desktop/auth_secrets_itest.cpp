// link: pordavix_desktop pordavix_test_api_server
// The account's secrets stay secret: a whole sign-in, a refresh that renews the tokens, a
// failing exchange and a sign-out, with logging at trace into the daily log file. No access
// or refresh token, no sign-in state and no exchange answer appears in the log, in an answer to
// the page or in any file the test's folders hold.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "desktop/src/logging.hpp"
#include "support/auth_fixture.hpp"

namespace pordavix::desktop::cmds_test {
namespace {

using json = nlohmann::json;

class AuthSecrets : public AccountFixture {};

std::string all_files_under(const std::filesystem::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (!f.is_regular_file(ec)) continue;
    std::ifstream in(f.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST_F(AuthSecrets, NoSecretReachesTheLogThePageOrAFile) {
  TempDir local_app_data{"auth-secrets-logs"};
  platform::FixedEnvironment log_env;
  log_env.vars["LOCALAPPDATA"] = local_app_data.path().string();
  log_env.vars["PORDAVIX_LOG"] = "trace";
  LoggingContext ctx;
  ctx.env = &log_env;
  const auto logging = setup_logging(ctx);
  ASSERT_TRUE(logging.folder);
  start_agent();

  const std::string exchange_answer = session_json("Ann", "google", "acc-1-Zq7", "ref-1-Xw3");
  const std::string renewal_answer = session_json("Ann", "google", "acc-2-Pk9", "ref-2-Ty5");
  std::vector<std::string> secrets = {"acc-1-Zq7", "ref-1-Xw3", "acc-2-Pk9", "ref-2-Ty5", exchange_answer,
                                      renewal_answer};
  api.route("POST", "/auth/start", [](const test::RecordedRequest& r) {
    const std::string state = json::parse(r.body)["state"];
    return ApiReply::json(200, json{{"url", "https://accounts.google.com/o?state=" + state}}.dump());
  });
  api.enqueue("POST", "/auth/exchange", status_only(202));
  api.enqueue("POST", "/auth/exchange", ApiReply::json(200, exchange_answer));
  api.enqueue("GET", "/me", ApiReply::json(401, "{}"));
  api.enqueue("POST", "/auth/refresh", ApiReply::json(200, renewal_answer));
  api.route("GET", "/me", ApiReply::json(200, R"({"name":"Ann","provider":"google"})"));
  api.route("POST", "/auth/logout", status_only(204));

  std::vector<std::string> answers;
  auto page = [&](std::string_view cmd, json args = json::object()) {
    auto a = call(cmd, std::move(args));
    answers.push_back(a.payload);
    return a;
  };
  ASSERT_EQ(page("begin_login", {{"provider", "google"}}).payload, "null");
  const std::string sign_in_state = json::parse(api.requests_to("/auth/start").at(0).body)["state"];
  secrets.push_back(sign_in_state);
  ASSERT_EQ(page("poll_login").payload, "false");
  ASSERT_EQ(page("poll_login").payload, "true");
  ASSERT_EQ(page("refresh_account").payload, "null");
  ASSERT_EQ(page("get_status").ok, true);
  // A failing sign-in whose answer holds tokens in the wrong shape.
  const std::string bad_answer = R"({"user":{"name":"Ann"},"accessToken":"acc-3-Lm2","refreshToken":"ref-3-Qs8"})";
  secrets.insert(secrets.end(), {"acc-3-Lm2", "ref-3-Qs8"});
  ASSERT_EQ(page("begin_login", {{"provider", "google"}}).payload, "null");
  secrets.push_back(json::parse(api.requests_to("/auth/start").at(1).body)["state"].get<std::string>());
  api.enqueue("POST", "/auth/exchange", ApiReply::json(200, bad_answer));
  ASSERT_FALSE(page("poll_login").ok);
  ASSERT_EQ(page("logout").payload, "null");
  ASSERT_EQ(api.requests_to("/auth/logout").at(0).body, R"({"refreshToken":"ref-2-Ty5"})");
  // A sign-in address with a stray tab before its state is refused, and the state stays out of
  // every text about it.
  api.route("POST", "/auth/start", [](const test::RecordedRequest& r) {
    const std::string state = json::parse(r.body)["state"];
    return ApiReply::json(200, json{{"url", "https://accounts.google.com/o?\tstate=" + state}}.dump());
  });
  ASSERT_FALSE(page("begin_login", {{"provider", "google"}}).ok);
  secrets.push_back(json::parse(api.requests_to("/auth/start").at(2).body)["state"].get<std::string>());

  base::log::install(nullptr);  // flush and close the log file
  const std::string log_text = all_files_under(*logging.folder);
  ASSERT_NE(log_text.find("pordavix_desktop_lib::auth"), std::string::npos) << "the account's events were logged";
  const std::string files = all_files_under(dir.path()) + all_files_under(local_app_data.path());
  for (const auto& secret : secrets) {
    EXPECT_EQ(log_text.find(secret), std::string::npos) << "in the log: " << secret;
    EXPECT_EQ(files.find(secret), std::string::npos) << "in a file: " << secret;
    for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << "answered to the page: " << a;
  }
}

}  // namespace
}  // namespace pordavix::desktop::cmds_test
