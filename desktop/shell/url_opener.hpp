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

}  // namespace pordavix::desktop
