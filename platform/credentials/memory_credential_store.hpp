#pragma once
// A credential store in memory, for tests: the credential manager's calls on a map, each of
// which can be told to fail, and a count of the calls that reached it.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credentials/credential_store.hpp"

namespace pordavix::platform::credentials {

class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { Open, Read, Write, Delete };

  CredentialResult<CredentialEntry> open(std::string_view service, std::string_view user_name) override;
  PlatformResult<GenericCredential> cred_read(std::string_view target_name) override;
  PlatformResult<void> cred_write(const GenericCredential& credential) override;
  PlatformResult<void> cred_delete(std::string_view target_name) override;

  // ---- driver

  // Every later call of `op` fails with `error` until cleared (an open fails as the store's
  // refusal, whatever the error).
  void fail(Op op, PlatformError error = hresult_error(E_ACCESSDENIED_HR));
  void clear_failures();
  // Stores raw bytes, bypassing every check (a secret written by something else).
  void put(std::string target_name, std::vector<std::uint8_t> blob);
  [[nodiscard]] std::optional<GenericCredential> get(std::string_view target_name) const;
  [[nodiscard]] std::size_t size() const;
  // How many calls of `op` reached the store (failed ones included).
  [[nodiscard]] std::size_t calls(Op op) const;

 private:
  std::optional<PlatformError> take_call(Op op);

  mutable std::mutex mutex_;
  std::map<std::string, GenericCredential, std::less<>> credentials_;
  std::map<Op, PlatformError> failures_;
  std::map<Op, std::size_t> calls_;
};

}  // namespace pordavix::platform::credentials
