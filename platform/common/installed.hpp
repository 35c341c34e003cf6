#pragma once
// The emulation that a facility's calls go to: one per facility in the process, made on first
// use and replaced whole by a driver's install_fresh(). Objects made from an earlier emulation
// hold it and keep talking to it.
#include <memory>
#include <mutex>
#include <utility>

namespace pordavix::platform::emulation {

template <class T>
std::shared_ptr<T> make_emulation() {
  return std::make_shared<T>();
}

template <class T, std::shared_ptr<T> (*MakeDefault)() = make_emulation<T>>
class Installed {
 public:
  // The installed emulation; MakeDefault's on first use.
  [[nodiscard]] static std::shared_ptr<T> current() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.emulation) s.emulation = MakeDefault();
    return s.emulation;
  }

  // Installs the emulation; the one it replaces is let go outside the lock, since its end may
  // wait for threads that call current().
  static void install(std::shared_ptr<T> emulation) {
    auto& s = slot();
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(s.mutex);
      old = std::exchange(s.emulation, std::move(emulation));
    }
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<T> emulation;
  };
  // Never destroyed: threads may still call into the platform while the process exits.
  static Slot& slot() {
    static auto* s = new Slot();
    return *s;
  }
};

}  // namespace pordavix::platform::emulation
