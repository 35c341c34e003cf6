#pragma once
// The system's credential store, shaped like the Windows credential manager: generic
// credentials named by a target name, read, written and deleted whole (CredReadW, CredWriteW,
// CredDeleteW), and above them the entry that a program opens for one user name under its
// service name, whose secret is text kept as UTF-16 little-endian bytes.
//
// On this platform the store is the Secret Service (libsecret); an in-memory store with
// failures on demand stands in for it in tests.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/platform_error.hpp"

namespace pordavix::platform::credentials {

// The credential manager's limits (in UTF-16 code units for the names).
inline constexpr std::size_t kMaxSecretBytes = 2560;
inline constexpr std::size_t kMaxUserNameLength = 513;
inline constexpr std::size_t kMaxTargetNameLength = 32767;

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no credential has this target name.
inline constexpr std::int32_t kNotFoundHr = E_NOTFOUND_HR;
// HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER): a name or the secret is over its limit.
inline constexpr std::int32_t kInvalidParameterHr = static_cast<std::int32_t>(0x80070057u);

enum class Persist { Session = 1, LocalMachine = 2, Enterprise = 3 };

// A generic credential as the credential manager reads and writes it.
struct GenericCredential {
  std::string target_name;
  std::string user_name;
  std::string comment;
  std::vector<std::uint8_t> blob;  // the secret's bytes
  Persist persist = Persist::Enterprise;
  bool operator==(const GenericCredential&) const = default;
};

// Why an operation on an entry failed.
enum class CredentialFailure {
  NoEntry,      // the store has no credential for the entry
  BadEncoding,  // the stored secret is not UTF-16 text
  TooLong,      // a name or the secret is over the store's limit
  Platform,     // the store itself failed
};

struct CredentialError {
  CredentialFailure kind = CredentialFailure::Platform;
  PlatformError platform;  // the store's error (for Platform; informative for the others)
  [[nodiscard]] std::string display() const;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// One opened entry: the generic credential of `user_name` under `service`.
struct CredentialEntry {
  std::string service;
  std::string user_name;
  std::string target_name;  // "{user_name}.{service}"
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Names the entry of `user_name` under `service` and checks the names against the limits.
  // Touches nothing in the store.
  [[nodiscard]] virtual CredentialResult<CredentialEntry> open(std::string_view service, std::string_view user_name);

  // The entry's secret as UTF-8 text. NoEntry when there is none; BadEncoding when the stored
  // bytes are not well-formed UTF-16LE.
  [[nodiscard]] CredentialResult<std::string> read_secret(const CredentialEntry& entry);
  // Creates or replaces the entry's credential with `secret` (UTF-8) as UTF-16LE bytes, kept
  // across sessions. TooLong, without touching the store, when the bytes are over the limit.
  [[nodiscard]] CredentialResult<void> write_secret(const CredentialEntry& entry, std::string_view secret,
                                                    std::string_view comment = {});
  // Deletes the entry's credential; NoEntry when there is none.
  [[nodiscard]] CredentialResult<void> delete_credential(const CredentialEntry& entry);

  // ---- the credential manager's calls (generic credentials only)

  // CredReadW: the credential, or kNotFoundHr.
  [[nodiscard]] virtual PlatformResult<GenericCredential> cred_read(std::string_view target_name) = 0;
  // CredWriteW: creates or replaces; kInvalidParameterHr when a limit is exceeded.
  [[nodiscard]] virtual PlatformResult<void> cred_write(const GenericCredential& credential) = 0;
  // CredDeleteW: kNotFoundHr when there is none.
  [[nodiscard]] virtual PlatformResult<void> cred_delete(std::string_view target_name) = 0;
};

// Whether a credential is within the credential manager's limits (what CredWriteW checks).
[[nodiscard]] bool within_limits(const GenericCredential& credential);

// Strict UTF-16LE: nothing for an odd length or an unpaired surrogate.
[[nodiscard]] std::optional<std::string> decode_utf16le(const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::vector<std::uint8_t> encode_utf16le(std::string_view utf8);

// The store of this system: the user's Secret Service.
[[nodiscard]] std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace pordavix::platform::credentials
