/*
 * Keeps credentials in a map. Before doing any work, each call is counted and checked against a
 * failure set for its operation. A set failure is returned in place of the work and stays until
 * clear_failures. All state is behind one mutex, which is taken separately for the bookkeeping and
 * for the map.
 */
#include "platform/credentials/memory_credential_store.hpp"

namespace pordavix::platform::credentials {

// The call is counted before failures are checked, so failed calls show in calls(). The failure is
// copied, not removed, so it repeats on every later call of op.
std::optional<PlatformError> MemoryCredentialStore::take_call(Op op) {
  std::lock_guard lock(mutex_);
  ++calls_[op];
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

CredentialResult<CredentialEntry> MemoryCredentialStore::open(std::string_view service, std::string_view user_name) {
  // Whatever error was set, a failed open is reported as the Platform kind; otherwise the base
  // class builds and checks the entry.
  if (auto e = take_call(Op::Open)) return std::unexpected(CredentialError{CredentialFailure::Platform, *e});
  return CredentialStore::open(service, user_name);
}

PlatformResult<GenericCredential> MemoryCredentialStore::cred_read(std::string_view target_name) {
  // take_call has already released the mutex, so it is taken again here for the map.
  if (auto e = take_call(Op::Read)) return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  // The map's transparent comparator finds a string_view key without building a string.
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return std::unexpected(hresult_error(kNotFoundHr));
  return it->second;
}

PlatformResult<void> MemoryCredentialStore::cred_write(const GenericCredential& credential) {
  if (auto e = take_call(Op::Write)) return std::unexpected(*e);
  // Limits are checked after the failure check, so a call that was counted can still be refused
  // for size.
  if (!within_limits(credential)) return std::unexpected(hresult_error(kInvalidParameterHr));
  std::lock_guard lock(mutex_);
  // A credential with the same target replaces the stored one, as CredWriteW does.
  credentials_.insert_or_assign(credential.target_name, credential);
  return {};
}

PlatformResult<void> MemoryCredentialStore::cred_delete(std::string_view target_name) {
  if (auto e = take_call(Op::Delete)) return std::unexpected(*e);
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return std::unexpected(hresult_error(kNotFoundHr));
  credentials_.erase(it);
  return {};
}

void MemoryCredentialStore::fail(Op op, PlatformError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(op, std::move(error));
}

void MemoryCredentialStore::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Leaves the user name and comment empty and persist at its default. No limit is checked, so
// odd-length or oversized blobs can be stored.
void MemoryCredentialStore::put(std::string target_name, std::vector<std::uint8_t> blob) {
  std::lock_guard lock(mutex_);
  GenericCredential c;
  c.target_name = target_name;
  c.blob = std::move(blob);
  credentials_.insert_or_assign(std::move(target_name), std::move(c));
}

std::optional<GenericCredential> MemoryCredentialStore::get(std::string_view target_name) const {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return credentials_.size();
}

// An op that was never called has no map entry and counts as zero.
std::size_t MemoryCredentialStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace pordavix::platform::credentials
