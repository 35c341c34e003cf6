#pragma once
// Files the program writes are replaced whole: a reader sees the old file or the new one, never
// a part of either.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace pordavix::base {

// Writes content to a new temporary file in path's folder (close-on-exec, then given the mode),
// flushes it to disk and renames it over path. On failure the temporary file is removed and the
// file at path is left as it was. The folder must exist.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                                         std::string_view content, unsigned mode = 0600);

}  // namespace pordavix::base
