/*
 * Makes a missing folder with mode 0700 and checks it against the private-folder rule, answering
 * with a text for the first broken part.
 */
#include "platform/system/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/io_error.hpp"

namespace pordavix::platform {

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  // An existing path is accepted here and judged by the checks below; a umask can only remove bits
  // from 0700.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot make the folder {}: {}", folder.string(), base::errno_text(errno)));
  struct stat st{};
  // lstat, so a symbolic link fails the folder test below even if it points to a folder.
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot read the folder {}: {}", folder.string(), base::errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("the folder {} is not this user's own", folder.string()));
  // Mode 0750 gives 0750 & 077 = 050, so the folder is refused.
  if ((st.st_mode & 077) != 0)
    return std::unexpected(
        fmt::format("the folder {} is open to other users (it must have mode 0700)", folder.string()));
  return {};
}

}  // namespace pordavix::platform
