/*
 * Parses minisign public-key and signature files into fixed-size fields and checks a signature
 * with libsodium's Ed25519 routines. lines_of splits each file text into lines, and decode_exact
 * decodes each base64 line to an exact byte count; the first two decoded bytes name the algorithm.
 * verify compares key ids, checks the signature over the data or over its BLAKE2b digest, then
 * checks the global signature over the signature and the trusted comment. verify_release_signature
 * runs the base64 unwrapping, both readers and verify in turn. Each libsodium caller first runs
 * init_sodium, which sets the library up once per process.
 */
#include "desktop/src/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace pordavix::desktop::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The space belongs to the prefix, so read_signature strips exactly these bytes and the stored
// trusted comment begins at its own first character.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void init_sodium() {
  static std::once_flag once;
  // Concurrent first callers all wait until the single sodium_init run has finished.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be verified
  });
}

// The file's lines without their line ends; empty lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A CRLF file gives the same lines as an LF file: "a\r\nb\n\n" gives "a", "b" and "", and that
    // last empty line is popped below. Empty lines between other lines stay, so they make the
    // line-count checks fail.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Exactly N bytes from one padded base64 line of a minisign file.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view line) {
  // The buffer has room for three bytes beyond N. Any decoded length other than N gives nothing,
  // and so does a line the decoder stops short of, for example at white space.
  std::array<std::uint8_t, N + 3> out{};
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != line.data() + line.size() || length != N) return std::nullopt;
  std::array<std::uint8_t, N> exact{};
  std::copy_n(out.begin(), N, exact.begin());
  return exact;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::expected<void, std::string> verification_failed() {
  return std::unexpected(std::string(kVerificationFailedText));
}

}  // namespace

std::expected<MinisignPublicKey, std::string> read_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(std::string(kInvalidEncodingText));
  init_sodium();
  // A key line decodes to 42 bytes: bytes 0–1 name the algorithm, bytes 2–9 hold the key id and
  // bytes 10–41 hold the Ed25519 key.
  const auto raw = decode_exact<42>(lines[1]);
  if (!raw) return std::unexpected(std::string(kInvalidEncodingText));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(std::string(kUnexpectedAlgorithmText));
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> read_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  // Both base64 lines are decoded before either one is judged, so a bad encoding gets the encoding
  // text even when the algorithm is also wrong.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string(kInvalidEncodingText));
  init_sodium();
  const auto raw = decode_exact<74>(lines[1]);
  const auto global = decode_exact<64>(lines[3]);
  if (!raw || !global) return std::unexpected(std::string(kInvalidEncodingText));
  MinisignSignature sig;
  // The signature line decodes to 74 bytes: two algorithm bytes, the 8-byte key id, then the
  // 64-byte signature.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else
    return std::unexpected(std::string(kUnsupportedAlgorithmText));
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  sig.global_signature = *global;
  return sig;
}

std::expected<void, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                        std::span<const std::uint8_t> data) {
  // A mismatched key id is reported before any cryptographic work, so a signature made by another
  // key gets its own text rather than the generic failure.
  if (key.key_id != signature.key_id) return std::unexpected(std::string(kDifferentKeyText));
  init_sodium();
  int rc = 0;
  if (signature.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so this unkeyed digest is the BLAKE2b-512 that prehashed
    // signatures cover.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return verification_failed();
  // The global message is the 64 signature bytes followed by the trusted comment, with neither its
  // prefix nor its line end. Any edit to the trusted comment line therefore fails this second
  // check, even when the data signature holds.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return verification_failed();
  return {};
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // Only input that is blank throughout is rejected here. Once the length rule below has passed,
  // the body has at least two characters, so the decoded output is never empty.
  if (text.empty()) return std::unexpected(std::string("the text is empty"));
  auto body = text;
  while (body.ends_with('=')) body.remove_suffix(1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!is_base64_char(body[i])) return std::unexpected(fmt::format("invalid character at offset {}", i));
  }
  const std::size_t padding = text.size() - body.size();
  // "QQ=" has the body "QQ", a padding of 1 and a length of 3, which is not a multiple of 4, so it
  // fails. "QQ==" passes, and so does "QQ" without padding. A body of 4k+1 characters can never
  // encode whole bytes.
  if (body.size() % 4 == 1 || padding > 2 || (padding > 0 && text.size() % 4 != 0))
    return std::unexpected(fmt::format("invalid length {}", text.size()));
  init_sodium();
  // A full group of four characters gives three bytes and a partial group at most two, so three
  // spare bytes are always enough.
  std::string out(body.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // The padding was stripped above, so the no-padding variant decodes the body. Any decoder
  // failure, or a stop before the body's end, is reported as trailing bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), body.data(), body.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != body.data() + body.size())
    return std::unexpected(std::string("invalid trailing bits"));
  out.resize(length);
  return out;
}

std::expected<std::string, std::string> verify_release_signature(std::span<const std::uint8_t> data,
                                                                 std::string_view signature_base64,
                                                                 std::string_view pubkey_base64) {
  // The key is unwrapped and parsed before the signature is looked at, so a bad configured key is
  // reported even when the signature text is also bad.
  const auto key_text = decode_base64(pubkey_base64);
  if (!key_text) return std::unexpected("failed to decode base64 public key: " + key_text.error());
  const auto key = read_public_key(*key_text);
  if (!key) return std::unexpected(key.error());
  const auto signature_text = decode_base64(signature_base64);
  if (!signature_text) return std::unexpected("failed to decode base64 signature: " + signature_text.error());
  const auto signature = read_signature(*signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (auto verified = verify(*key, *signature, data); !verified) return std::unexpected(verified.error());
  // The returned comment has passed the global signature check in verify, and download_and_install
  // takes the file name it uses from this comment.
  return signature->trusted_comment;
}

std::optional<std::string> trusted_comment_file(std::string_view trusted_comment) {
  constexpr std::string_view kFileField = "file:";
  // Fields are tried from left to right, and the first one that starts with "file:" wins.
  // "timestamp:1\tfile:a.exe\thashed" gives "a.exe", an empty comment gives nothing, and "file:"
  // alone gives an empty name.
  for (;;) {
    const auto tab = trusted_comment.find('\t');
    const auto field = trusted_comment.substr(0, tab);
    if (field.starts_with(kFileField)) return std::string(field.substr(kFileField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace pordavix::desktop::updater
