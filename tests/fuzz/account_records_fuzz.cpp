// Fuzz target for the account records' reader: the saved session's secret (UTF-16LE bytes, then
// the token pair) and the account API's answers. Any bytes must give a record or a reading
// failure, never a crash or a hang; tokens that were read must be written back and read again
// unchanged, and UTF-16 that was decoded must encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "desktop/src/auth/account_records.hpp"
#include "platform/credentials/credential_store.hpp"

namespace {

using namespace pordavix::desktop;

void check_round_trip(const Tokens& tokens) {
  auto written = write_tokens(tokens);
  if (!written) std::abort();
  auto again = read_tokens(*written);
  if (!again || *again != tokens) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto tokens = read_tokens(text)) check_round_trip(*tokens);
  if (auto session = read_session(text)) {
    check_round_trip(session->tokens);
    if (provider_name(session->user.provider).empty()) std::abort();
  }
  (void)read_user(text);
  (void)read_start(text);

  const std::vector<std::uint8_t> bytes(data, data + size);
  if (auto decoded = pordavix::platform::credentials::decode_utf16le(bytes)) {
    if (pordavix::platform::credentials::encode_utf16le(*decoded) != bytes) std::abort();
    if (auto tokens = read_tokens(*decoded)) check_round_trip(*tokens);
  }
  return 0;
}
