// Fuzz target for the minisign key and signature readers and the base64 decoder: any text must
// give a key, a signature or one of the checker's errors, never a crash; a signature that reads
// is verified against a fixed key and must fail (the data is not signed by it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "desktop/src/updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pordavix::desktop::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = read_public_key(text);
  auto signature = read_signature(text);
  (void)decode_base64(text);
  if (signature) {
    MinisignPublicKey fixed;
    fixed.key_id = signature->key_id;
    fixed.key.fill(0x11);
    if (verify(fixed, *signature, std::span(data, size))) std::abort();
  }
  if (key && signature) std::abort();  // one text cannot be both files
  // The release check as a whole, with the text as the signature's base64.
  (void)verify_release_signature(std::span(data, size), text,
                                 "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzAzMDIyQzVDOEQ1QzFDRApSV1ROd2RYSXhTSXdNQUNnTUVhTGVxd0ZwTEFvZXpnanJQTTlER21zbWh6b04yQ3VVOGQzRWNzRgo=");
  return 0;
}
