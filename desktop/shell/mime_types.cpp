/*
 * Maps a stored file's key to a MIME type by looking up, without regard to case, the text after
 * the last dot of the key's final path segment in a fixed table. A key with no dot there, or with
 * an extension the table lacks, is served as application/octet-stream.
 */
#include "desktop/shell/mime_types.hpp"

#include <string>

#include "base/text.hpp"

namespace pordavix::desktop {

std::string_view mime_type_for(std::string_view key) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},      {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},{"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},     {"avif", "image/avif"},        {"ico", "image/vnd.microsoft.icon"},
      {"txt", "text/plain"},      {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},        {"otf", "font/otf"},           {"wasm", "application/wasm"},
      {"xml", "application/xml"}, {"webmanifest", "application/manifest+json"},
  };
  // Only the last segment is searched for a dot, so "a.b/file" has no extension and gives
  // application/octet-stream.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = name.substr(dot + 1);
  // Linear scan; "index.HTML" matches "html" and gives text/html, while "file." has an empty
  // extension that no entry matches.
  for (const auto& e : kTypes) {
    if (base::ascii_iequal(e.ext, ext)) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace pordavix::desktop
