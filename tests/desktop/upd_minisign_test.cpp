// minisign verification against signatures made by Debian's minisign: the committed fixtures,
// and fresh ones when minisign is installed.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/updater/minisign.hpp"
#include "support/temp_dir.hpp"
#include "support/upd_fixtures.hpp"

namespace pordavix::desktop::upd_test {
namespace {

using updater::verify_release_signature;

// The whole key file, comment line included, base64-encoded as the settings carry it.
std::string pubkey() { return base64(fixture("test.pub")); }

// Both signature kinds that minisign writes verify against the same key, and read_signature tells
// them apart by the prehashed flag.
TEST(UpdMinisign, AcceptsPrehashedAndLegacySignaturesOfTheKey) {
  const auto data = fixture("installer.exe");
  ASSERT_FALSE(data.empty());
  for (const char* sig : {"installer.exe.minisig", "installer.exe.legacy.minisig"}) {
    SCOPED_TRACE(sig);
    const auto r = verify_release_signature(bytes_of(data), base64(fixture(sig)), pubkey());
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  const auto prehashed = updater::read_signature(fixture("installer.exe.minisig"));
  const auto legacy = updater::read_signature(fixture("installer.exe.legacy.minisig"));
  ASSERT_TRUE(prehashed && legacy);
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
}

// The verified trusted comment comes back, and its "file:" field is read as minisign writes it.
TEST(UpdMinisign, TheTrustedCommentNamesTheSignedFile) {
  const auto data = fixture("Pordavix_0.2.0_x64-setup.exe");
  // The fixture's own name must come back from the trusted comment, which is returned only after
  // it has been verified.
  const auto r = verify_release_signature(bytes_of(data), base64(fixture("Pordavix_0.2.0_x64-setup.exe.minisig")), pubkey());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(updater::trusted_comment_file(*r), "Pordavix_0.2.0_x64-setup.exe");

  // The file name runs from "file:" to the next tab or the end of the comment, so "a b.exe" keeps
  // its blank. An empty name ("") differs from no field (nullopt), and "file:" inside other text
  // is not a field.
  const struct {
    const char* comment;
    std::optional<std::string> file;
  } cases[] = {
      {"timestamp:1700000000\tfile:a.exe\thashed", "a.exe"},  // minisign's default since 0.10
      {"timestamp:1700000000\tfile:a b.exe", "a b.exe"},      // older versions, legacy signatures
      {"file:", ""},
      {"timestamp:1700000000", std::nullopt},
      {"release 0.2.0 (file: none)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::trusted_comment_file(c.comment), c.file) << c.comment;
}

// Edits a signature file's text line by line.
std::string with_line(std::string file, int index, const std::string& line) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  const auto end = file.find('\n', start);
  return file.replace(start, end - start, line);
}

std::string line_of(const std::string& file, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

TEST(UpdMinisign, FailuresCarryTheCheckersTexts) {
  const auto data = fixture("installer.exe");
  const auto sig = fixture("installer.exe.minisig");
  auto flipped = data;
  // Flipping one bit of payload byte 5 keeps the length but must fail the check.
  flipped[5] = static_cast<char>(flipped[5] ^ 0x01);
  // The signature line with its algorithm bytes changed ("RU" is the base64 of "E", "Q..." of "D").
  auto sig_line = line_of(sig, 1);
  auto other_alg = sig_line;
  other_alg[1] = 'X';  // "EX": neither Ed nor ED
  auto pub = fixture("test.pub");
  auto pub_line = line_of(pub, 1);
  auto other_key_alg = pub_line;
  other_key_alg[1] = 'U';  // "ED": a prehash algorithm where a key algorithm is expected

  struct Case {
    const char* name;
    std::string data, signature_b64, pubkey_b64, expected;
  };
  // Each case changes one thing, and the expected text shows which check catches it. Structural
  // damage gives "Invalid encoding in minisign data", a wrong key id gives the different-key text,
  // and changed bytes or comments give a failed verification. For "global signature missing",
  // rfind starts at size() - 2 to skip the final newline, so the file is cut after the trusted
  // comment line.
  const Case cases[] = {
      {"another key", data, base64(fixture("installer.exe.other.minisig")), pubkey(),
       "The signature was created with a different key than the one provided"},
      {"one payload byte flipped", flipped, base64(sig), pubkey(), "The signature verification failed"},
      {"legacy, payload byte flipped", flipped, base64(fixture("installer.exe.legacy.minisig")), pubkey(),
       "The signature verification failed"},
      {"edited trusted comment", data, base64(with_line(sig, 2, line_of(sig, 2) + " (edited)")), pubkey(),
       "The signature verification failed"},
      {"another file's signature", data, base64(fixture("installer.msi.minisig")), pubkey(),
       "The signature verification failed"},
      {"signature not base64", data, "!!not base64!!", pubkey(),
       "failed to decode base64 signature: invalid character at offset 0"},
      {"public key not base64", data, base64(sig), "RW$$", "failed to decode base64 public key: invalid character at offset 2"},
      {"signature line not base64", data, base64(with_line(sig, 1, "%%%%")), pubkey(),
       "Invalid encoding in minisign data"},
      {"signature line too short", data, base64(with_line(sig, 1, sig_line.substr(0, 40))), pubkey(),
       "Invalid encoding in minisign data"},
      {"trusted comment missing", data, base64(with_line(sig, 2, "untrusted: x")), pubkey(),
       "Invalid encoding in minisign data"},
      {"global signature missing", data, base64(sig.substr(0, sig.rfind('\n', sig.size() - 2))), pubkey(),
       "Invalid encoding in minisign data"},
      {"unknown signature algorithm", data, base64(with_line(sig, 1, other_alg)), pubkey(),
       "This signature algorithm is not supported by this implementation"},
      {"key of another algorithm", data, base64(sig), base64(with_line(pub, 1, other_key_alg)),
       "Unexpected signature algorithm"},
      {"key file with one line", data, base64(sig), base64(pub_line), "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = verify_release_signature(bytes_of(c.data), c.signature_b64, c.pubkey_b64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

// The key id is compared before any signature math, so the mismatch is reported even though the
// data differs too.
TEST(UpdMinisign, KeyIdIsCheckedBeforeTheSignature) {
  // Another key's signature over other bytes is still reported as the other key.
  const auto r = verify_release_signature(bytes_of("something else"), base64(fixture("installer.exe.other.minisig")),
                                          pubkey());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The signature was created with a different key than the one provided");
}

// Padding is optional and blanks at either end are ignored. Refused: empty input, a single
// character that cannot make a byte, padding in the middle or in excess, and "aGl=", whose last
// character leaves non-zero unused bits.
TEST(UpdMinisign, Base64AcceptsPaddedUnpaddedAndSurroundingWhiteSpace) {
  EXPECT_EQ(updater::decode_base64("aGk=").value_or("?"), "hi");
  EXPECT_EQ(updater::decode_base64("aGk").value_or("?"), "hi");
  EXPECT_EQ(updater::decode_base64(" aGk=\n").value_or("?"), "hi");
  for (const char* bad : {"", "a", "aGk==", "aG=k", "aGl=", "aGk=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(updater::decode_base64(bad).has_value());
  }
}

// With minisign installed, a fresh key pair and fresh signatures of both kinds verify, and the
// first key's public key refuses the second's signature.
TEST(UpdMinisign, FreshSignaturesFromMinisign) {
  // The shell lookup exits non-zero when minisign is absent, and the test is then skipped.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  test::TempDir dir("pdx-minisign");
  const auto script = fixture_dir() / "make-fixtures.sh";
  // The script writes a fresh key pair and both kinds of signature into the temporary folder. Both
  // paths are in single quotes for the shell.
  ASSERT_EQ(std::system(("'" + script.string() + "' '" + dir.path().string() + "'").c_str()), 0);
  const auto pub = base64(read_file(dir.path() / "test.pub"));
  const auto data = read_file(dir.path() / "installer.exe");
  for (const char* sig : {"installer.exe.minisig", "installer.exe.legacy.minisig"}) {
    SCOPED_TRACE(sig);
    const auto r = verify_release_signature(bytes_of(data), base64(read_file(dir.path() / sig)), pub);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  // The committed key has another key id than the fresh pair, so the fresh signature is refused as
  // made with a different key.
  const auto other = verify_release_signature(bytes_of(data), base64(read_file(dir.path() / "installer.exe.minisig")),
                                              pubkey());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "The signature was created with a different key than the one provided");
}

}  // namespace
}  // namespace pordavix::desktop::upd_test
