#pragma once
// The one rule for a folder that only this user may enter, where the program keeps its sockets,
// locks and temporary files: a real folder (not a link to one), owned by the effective user,
// closed to group and others. A missing one is made so; one that breaks the rule is refused and
// left as it is. Its mode is never repaired: someone else's folder is not ours to change, and a
// folder of ours that others could enter may already hold what they put there.
#include <expected>
#include <filesystem>
#include <string>

namespace pordavix::platform {

// Makes the folder with mode 0700 when it is missing (its parent must exist), then checks it.
// The error is a text for people, naming the folder and what is wrong with it.
[[nodiscard]] std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace pordavix::platform
