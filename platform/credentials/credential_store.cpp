/*
 * Implements the entry-level operations on top of the three credential-manager calls that a store
 * subclass provides. open builds the target name and checks the name limits. read_secret and
 * write_secret convert between UTF-8 text and UTF-16LE bytes around cred_read and cred_write, and
 * delete_credential forwards to cred_delete. Platform errors are sorted by HRESULT into
 * CredentialFailure kinds, so callers can tell a missing entry from an over-limit one.
 */
#include "platform/credentials/credential_store.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace pordavix::platform::credentials {
namespace {

// Length in UTF-16 code units, the unit that the name limits are counted in.
std::size_t utf16_length(std::string_view utf8) { return base::utf8_to_utf16(utf8).size(); }

// Only the not-found and invalid-parameter HRESULTs get kinds of their own; any other error is
// Platform. The original platform error is kept in every case.
CredentialError error_of(const PlatformError& e) {
  if (e.hresult == kNotFoundHr) return {CredentialFailure::NoEntry, e};
  if (e.hresult == kInvalidParameterHr) return {CredentialFailure::TooLong, e};
  return {CredentialFailure::Platform, e};
}

}  // namespace

// NoEntry, BadEncoding and TooLong have fixed texts; Platform leaves the switch and shows the
// store's own message.
std::string CredentialError::display() const {
  switch (kind) {
    case CredentialFailure::NoEntry: return "No matching entry found in secure storage";
    case CredentialFailure::BadEncoding: return "The stored secret is not UTF-16 text";
    case CredentialFailure::TooLong: return "A name or the secret is longer than the store allows";
    case CredentialFailure::Platform: break;
  }
  return fmt::format("Secure storage failed: {}", platform.display());
}

// The target name must be non-empty and at most 32767 units, the user name at most 513 units
// (empty is allowed), and the secret at most 2560 bytes.
bool within_limits(const GenericCredential& c) {
  const auto target = utf16_length(c.target_name);
  return target > 0 && target <= kMaxTargetNameLength && utf16_length(c.user_name) <= kMaxUserNameLength &&
         c.blob.size() <= kMaxSecretBytes;
}

std::optional<std::string> decode_utf16le(const std::vector<std::uint8_t>& bytes) {
  // Each UTF-16 unit takes two bytes, so an odd byte count cannot be decoded.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // Little-endian, so the first byte is the low half: bytes 41 00 give unit 0x0041.
    const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    // A low surrogate at this point has no high surrogate before it.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit < 0xD800 || unit > 0xDBFF) {
      base::append_utf8(out, unit);
      continue;
    }
    // A high surrogate needs two more bytes for its low surrogate; i + 3 is the last of those
    // bytes.
    if (i + 3 >= bytes.size()) return std::nullopt;
    const char16_t low = static_cast<char16_t>(bytes[i + 2] | (bytes[i + 3] << 8));
    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    // Combines the pair: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    base::append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
    // Skips the low surrogate; together with the loop's own step, i advances by four.
    i += 2;
  }
  return out;
}

std::vector<std::uint8_t> encode_utf16le(std::string_view utf8) {
  const std::u16string units = base::utf8_to_utf16(utf8);
  std::vector<std::uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

CredentialResult<CredentialEntry> CredentialStore::open(std::string_view service, std::string_view user_name) {
  // The target is the user name, a dot, then the service: user "u1" under "mail" gives "u1.mail".
  CredentialEntry entry{std::string(service), std::string(user_name), fmt::format("{}.{}", user_name, service)};
  // Only the upper limits are checked, and the store is not touched. The error carries the
  // invalid-parameter HRESULT that CredWriteW would give.
  if (utf16_length(entry.user_name) > kMaxUserNameLength || utf16_length(entry.target_name) > kMaxTargetNameLength)
    return std::unexpected(CredentialError{CredentialFailure::TooLong, hresult_error(kInvalidParameterHr)});
  return entry;
}

CredentialResult<std::string> CredentialStore::read_secret(const CredentialEntry& entry) {
  auto credential = cred_read(entry.target_name);
  if (!credential) return std::unexpected(error_of(credential.error()));
  auto text = decode_utf16le(credential->blob);
  // Carries an empty platform error, because the store call itself succeeded.
  if (!text) return std::unexpected(CredentialError{CredentialFailure::BadEncoding, {}});
  return std::move(*text);
}

CredentialResult<void> CredentialStore::write_secret(const CredentialEntry& entry, std::string_view secret,
                                                     std::string_view comment) {
  // Always written with Enterprise persistence.
  GenericCredential credential{entry.target_name, entry.user_name, std::string(comment), encode_utf16le(secret),
                               Persist::Enterprise};
  // Checked before the store is called: 1280 BMP characters encode to 2560 bytes and pass, while
  // 1281 give 2562 and fail. A character outside the BMP costs four bytes.
  if (credential.blob.size() > kMaxSecretBytes)
    return std::unexpected(CredentialError{CredentialFailure::TooLong, hresult_error(kInvalidParameterHr)});
  if (auto written = cred_write(credential); !written) return std::unexpected(error_of(written.error()));
  return {};
}

CredentialResult<void> CredentialStore::delete_credential(const CredentialEntry& entry) {
  if (auto deleted = cred_delete(entry.target_name); !deleted) return std::unexpected(error_of(deleted.error()));
  return {};
}

}  // namespace pordavix::platform::credentials
