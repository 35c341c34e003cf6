#pragma once
// Files the program writes are replaced whole: a reader sees the old file or the new one, never
// a part of either.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace pordavix::base {

struct AtomicWriteOptions {
  // The file's mode (the umask does not apply).
  unsigned mode = 0600;
  // How the temporary file beside the target is named.
  enum class TemporaryName {
    Hidden,     // "." + the target's name + ".XXXXXX"
    TmpSuffix,  // the target's name + ".tmp-" + 12 hexadecimal digits (is_atomic_write_temporary)
  } temporary_name = TemporaryName::Hidden;
  // Also flush the folder after the rename, so that a power cut cannot undo a replacement that
  // others were already told about. A failure here is reported, though the file was replaced.
  bool sync_folder = false;
};

// Writes content to a new temporary file in path's folder (close-on-exec, then given the mode),
// flushes it to disk and renames it over path. On a failure before the rename the temporary file
// is removed and the file at path is left as it was. The folder must exist.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                                         std::string_view content,
                                                                         const AtomicWriteOptions& options);
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                                         std::string_view content, unsigned mode = 0600);

// Whether file_name is a TmpSuffix temporary file of a target named target_name: what a write
// that never finished (a crash, a power cut) leaves behind.
[[nodiscard]] bool is_atomic_write_temporary(std::string_view file_name, std::string_view target_name);

}  // namespace pordavix::base
