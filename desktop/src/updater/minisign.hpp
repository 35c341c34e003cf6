#pragma once
// Verification of minisign signatures (Ed25519 through libsodium), as release packages are
// signed: a public-key file (comment line, key line) and a signature file (comment line,
// signature line, trusted comment, global signature). Both the legacy signatures ("Ed", over
// the data) and the prehashed ones ("ED", over the data's BLAKE2b-512) are accepted.
//
// The error texts are the checker's own and reach the settings page unchanged.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pordavix::desktop::updater {

inline constexpr std::string_view kVerificationFailedText = "The signature verification failed";
inline constexpr std::string_view kDifferentKeyText =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnexpectedAlgorithmText = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithmText =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kInvalidEncodingText = "Invalid encoding in minisign data";

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// Reads the text of a public-key file. Errors: the encoding text, or the algorithm text when
// the key is not an Ed25519 key.
[[nodiscard]] std::expected<MinisignPublicKey, std::string> read_public_key(std::string_view file_text);

// Reads the text of a signature file. Errors: the encoding text, or the unsupported-algorithm
// text for an algorithm other than "Ed" and "ED".
[[nodiscard]] std::expected<MinisignSignature, std::string> read_signature(std::string_view file_text);

// Checks the key id first, then the signature over the data, then the global signature over the
// signature and the trusted comment.
[[nodiscard]] std::expected<void, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                      std::span<const std::uint8_t> data);

// Standard base64, with or without padding; surrounding ASCII white space is ignored. Nothing
// when the text is not base64.
[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

// The release check: `signature_base64` (the manifest's "signature") and `pubkey_base64` (the
// configured key) each encode a minisign file; the data must carry a valid signature by that key.
// Gives the signature's verified trusted comment. A signature or key text that is not base64
// fails with a text saying which one could not be decoded.
[[nodiscard]] std::expected<std::string, std::string> verify_release_signature(std::span<const std::uint8_t> data,
                                                                               std::string_view signature_base64,
                                                                               std::string_view pubkey_base64);

// The file that a trusted comment names: the value of its tab-separated field "file:<name>", as
// minisign writes by default ("timestamp:<n>\tfile:<name>", followed by "\thashed" in newer
// versions). None when the comment names no file.
[[nodiscard]] std::optional<std::string> trusted_comment_file(std::string_view trusted_comment);

}  // namespace pordavix::desktop::updater
