#pragma once
// Sole ownership of a handle that is not memory: a descriptor, a directory stream, an emulated
// socket. The traits name the handle's type, the value that holds nothing and the call that
// gives the handle back; the owner makes that call exactly once, when it goes or is reset.
//
//   struct DirTraits {
//     using Handle = DIR*;
//     static Handle invalid() noexcept { return nullptr; }
//     static void release(Handle d) noexcept { ::closedir(d); }
//   };
//   using UniqueDir = ScopedHandle<DirTraits>;
//
// Objects that live on the heap of a C library (GLib, Avahi) are owned by std::unique_ptr with
// ReleaseWith<their free function> instead.
#include <concepts>
#include <utility>

namespace pordavix::base {

template <typename T>
concept HandleTraits = requires(typename T::Handle h) {
  { T::invalid() } -> std::same_as<typename T::Handle>;
  T::release(h);
};

template <HandleTraits Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle) noexcept : handle_(handle) {}
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  [[nodiscard]] Handle get() const noexcept { return handle_; }
  [[nodiscard]] explicit operator bool() const noexcept { return handle_ != Traits::invalid(); }
  // Gives the handle up without releasing it: the caller (or the owner it hands it to) releases it.
  [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, Traits::invalid()); }
  // Releases the handle held, if any, and holds handle instead.
  void reset(Handle handle = Traits::invalid()) noexcept {
    const Handle old = std::exchange(handle_, handle);
    if (old != Traits::invalid()) Traits::release(old);
  }

 private:
  Handle handle_ = Traits::invalid();
};

// A deleter for std::unique_ptr that calls a C library's release function:
//   std::unique_ptr<GError, ReleaseWith<g_error_free>>
template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* object) const noexcept {
    Release(object);
  }
};

}  // namespace pordavix::base
