#pragma once
// Who the desktop currently takes to be signed in (or nobody): whatever the latest restore,
// account refresh, sign-in or sign-out concluded. The status command reads it. Its lock is a
// leaf: held only to copy the value, never while another lock is taken.
#include <mutex>
#include <optional>

#include "desktop/src/auth/account_records.hpp"

namespace pordavix::desktop {

class CurrentAccount {
 public:
  [[nodiscard]] std::optional<User> get() const {
    std::lock_guard lock(mutex_);
    return user_;
  }
  void set(std::optional<User> user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<User> user_;
};

}  // namespace pordavix::desktop
