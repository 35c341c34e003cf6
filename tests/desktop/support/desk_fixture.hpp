#pragma once
// Fixtures for the tests of the desktop start: an in-memory shell over a runtime, a private
// folder, an agent handle without a server, and agent services over fake backends.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "core/agent.hpp"
#include "core/media/fake_media_backend.hpp"
#include "core/volume/fake_volume_backend.hpp"
#include "desktop/appcfg/app_context.hpp"
#include "desktop/shell/memory_shell.hpp"
#include "desktop/src/app_state.hpp"
#include "support/temp_dir.hpp"

namespace pordavix::desktop::test_support {

// Agent services over fake media and volume backends, without mDNS or Bluetooth.
inline core::AgentServices fake_agent_services() {
  core::AgentServices s = core::default_agent_services();
  s.start_media = []() -> std::expected<std::shared_ptr<core::MediaBackend>, std::string> {
    return std::make_shared<core::FakeMediaBackend>();
  };
  s.start_volume = []() -> std::expected<std::shared_ptr<core::VolumeBackend>, std::string> {
    return std::make_shared<core::FakeVolumeBackend>();
  };
  s.advertise = nullptr;
  s.start_bluetooth = nullptr;
  s.spawn_fanout = nullptr;
  return s;
}

// The application context with the page stored in the executable.
inline AppContext test_context() {
  auto c = app_context(AssetStore(embedded_assets()));
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

// A runtime and an in-memory shell with the configured windows created and AppState managed.
struct ShellFixture {
  base::Runtime runtime{2, 4, "desk-test-rt"};
  MemoryShell shell{test_context(), runtime};
  std::shared_ptr<AppState> state;

  explicit ShellFixture(bool manage_state = true) {
    shell.create_windows();
    if (manage_state) {
      state = std::make_shared<AppState>(AuthState{std::nullopt, nullptr}, false);
      shell.manage(state);
    }
  }
  ~ShellFixture() { runtime.shutdown(); }
};

// An agent handle with its shared state and shutdown signal, but no server behind it.
inline core::AgentHandle bare_agent_handle() {
  core::AgentHandle h;
  h.shared = std::make_shared<core::AgentShared>();
  h.server.shutdown = base::WatchSender<bool>(false);
  return h;
}

}  // namespace pordavix::desktop::test_support
