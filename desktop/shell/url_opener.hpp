#pragma once
// Opens a URL in the user's default program through a launcher ("xdg-open"). Only web, mail and
// telephone addresses are opened: "file:" and every other scheme are refused, so nothing can
// make the launcher run a local file.
#include <expected>
#include <string>
#include <string_view>

namespace pordavix::desktop {

class UrlOpener {
 public:
  explicit UrlOpener(std::string launcher = "xdg-open");

  [[nodiscard]] std::expected<void, std::string> open(std::string_view url) const;

 private:
  std::string launcher_;
};

// Whether the opener accepts this URL: "http://", "https://", "mailto:" or "tel:", without white
// space or control characters.
[[nodiscard]] bool url_openable(std::string_view url);

// What a text or a log line may say of an address: "https://host" (scheme and host) for a web
// address, the bare scheme ("file:") for another, "(not a URL)" otherwise. Never the path, the
// query or the fragment, which may carry secrets (a sign-in state, a token).
[[nodiscard]] std::string url_for_text(std::string_view url);

}  // namespace pordavix::desktop
