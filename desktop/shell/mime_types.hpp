#pragma once
// The MIME type the shell serves a stored file with, from the extension of its key.
#include <string_view>

namespace pordavix::desktop {

// "text/html" for ".html", "text/javascript" for ".js", and so on; "application/octet-stream"
// for an extension it does not know. Extensions are compared without regard to letter case.
[[nodiscard]] std::string_view mime_type_for(std::string_view key);

}  // namespace pordavix::desktop
