/*
 * Opens an authenticated, encrypted RFCOMM listening socket on any free channel and publishes its
 * SDP record. It then runs an accept thread that polls the socket and hands each phone under the
 * cap to a detached client thread. The listener, the accept thread and every client thread hold
 * shares of one WinsockSession, listening socket and ClientRegistry, so Winsock is cleaned up only
 * when the last share goes. Stopping is only the closing of sockets: the accept thread notices at
 * its next poll and withdraws the record, and wait_for_client_threads waits on the registry's
 * count of running client threads.
 */
#include "core/bluetooth/rfcomm_listener.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/bluetooth/bridge.hpp"
#include "platform/common/platform_error.hpp"

namespace pordavix::core {
namespace {

namespace ws = platform::winsock;

constexpr std::string_view TARGET = "pordavix_core::bluetooth::rfcomm";
constexpr int LISTEN_BACKLOG = 5;

// The socket step's error: GetLastError as an HRESULT with the system's description.
std::string windows_error_text(std::uint32_t last_error) {
  // The Win32 code becomes an HRESULT with its system text; when no text is found, the message
  // part is empty.
  const std::int32_t hr = ws::hresult_from_win32(last_error);
  return platform::PlatformError{hr, ws::format_message(hr).value_or("")}.display();
}

// Everything the accept thread owns.
struct AcceptContext {
  BluetoothRuntime runtime;
  ServiceRegistration registration;
  std::shared_ptr<WinsockSession> session;
  std::shared_ptr<RfcommSocket> listening;
  std::shared_ptr<ClientRegistry> registry;
  std::uint16_t websocket_port = 0;
};

void start_client_thread(const AcceptContext& ctx, std::uint64_t id, std::shared_ptr<RfcommSocket> client,
                         std::uint64_t device_address) {
  {
    // Counted before the thread exists, so wait_for_client_threads cannot see zero between the
    // accept and the thread's start.
    std::lock_guard lock(ctx.registry->threads_mutex);
    ++ctx.registry->running_threads;
  }
  auto thread = base::spawn_named(
      fmt::format("pordavix-bt-client-{}", id), 0,
      [bridge = ClientBridge{ctx.runtime, ctx.session, client, ctx.registry, id, ctx.websocket_port, device_address}]() mutable {
        bluetooth_client_bridge(std::move(bridge));
      });
  if (thread) {
    // Detached: the thread's end is seen only through running_threads and threads_done.
    thread->detach();
    return;
  }
  // No thread: the phone is hung up on and its entry removed, as if its bridge had ended.
  client->close();
  // The share is moved out of the map so that it is released only after the registry lock is
  // dropped.
  std::shared_ptr<RfcommSocket> removed;
  {
    std::lock_guard lock(ctx.registry->mutex);
    auto it = ctx.registry->clients.find(id);
    if (it != ctx.registry->clients.end()) {
      removed = std::move(it->second);
      ctx.registry->clients.erase(it);
    }
  }
  // Undoes the count taken above and wakes any waiter, which may now see zero.
  std::lock_guard lock(ctx.registry->threads_mutex);
  --ctx.registry->running_threads;
  ctx.registry->threads_done.notify_all();
}

// Polls the listening socket with a timeout of ACCEPT_WAIT per round, so stopping needs no
// separate signal to interrupt the wait. When max_bridges phones are already connected, a new
// one is closed straight after accept; the first such refusal per listener is logged.
void bluetooth_accept_thread(AcceptContext ctx) {
  // Ids start at 1 and are consumed only by accepted phones, so a refused phone takes none.
  std::uint64_t next_id = 0;
  bool refusal_logged = false;
  const ws::Socket listening = ctx.listening->socket();
  while (!ctx.listening->closed()) {
    ws::FdSet readable;
    ws::fd_zero(readable);
    ws::fd_add(listening, readable);
    // An ACCEPT_WAIT of 200 ms becomes a timeval of 0 seconds and 200000 microseconds.
    const ws::Timeval wait{0, static_cast<long>(std::chrono::microseconds(ACCEPT_WAIT).count())};
    const int r = ws::select(0, &readable, nullptr, nullptr, &wait);
    // A timeout: the loop condition checks closed() again before the next round.
    if (r == 0) continue;
    // An error, or a wake caused by stop_bluetooth_listener closing the socket, ends the loop.
    if (r < 0 || ctx.listening->closed()) break;
    // The phone's address names its device: the server counts the bridge's connection under it.
    ws::SockaddrBth peer{};
    int peer_length = ws::SOCKADDR_BTH_SIZE;
    const ws::Socket accepted = ws::accept(listening, &peer, &peer_length);
    // A failed accept also ends the thread; its record is then withdrawn below, as on a stop.
    if (accepted == ws::INVALID_SOCKET) break;
    auto client = std::make_shared<RfcommSocket>(accepted);
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(ctx.registry->mutex);
      // The check and the insert share one lock. With max_bridges 8 and 8 entries, a ninth phone
      // gets no id and is closed. Entries leave the map as bridges end, which makes room again.
      if (ctx.registry->clients.size() < ctx.runtime.max_bridges) {
        id = ++next_id;
        ctx.registry->clients.emplace(*id, client);
      }
    }
    if (!id) {
      client->close();
      // exchange returns the old flag, so only the first refusal in this thread's life is logged.
      if (!std::exchange(refusal_logged, true)) {
        base::log::warn(TARGET, fmt::format("Bluetooth phone refused: {} phones are connected already",
                                            ctx.runtime.max_bridges));
      }
      continue;
    }
    // peer.bt_addr, as filled in by accept, becomes the device address the bridge works under.
    start_client_thread(ctx, *id, std::move(client), peer.bt_addr);
  }
  // Runs on every exit from the loop, whether a stop or an error; a failure to withdraw is only
  // logged.
  if (auto removed = register_sdp_service(ctx.registration, false); !removed) {
    base::log::warn(TARGET, removed.error());
  }
}

}  // namespace

std::string wsa_error_text(std::string_view message) {
  // Reads WSAGetLastError when it is called, so it must follow the failing call directly.
  return fmt::format("{} ({})", message, ws::wsa_get_last_error());
}

std::expected<void, std::string> register_sdp_service(const ServiceRegistration& registration, bool do_register) {
  // The single address entry points both local and remote at the listening address, whose port
  // holds the channel that getsockname reported.
  ws::CsAddrInfo address{};
  address.LocalAddr = {&registration.address, ws::SOCKADDR_BTH_SIZE};
  address.RemoteAddr = {&registration.address, ws::SOCKADDR_BTH_SIZE};
  address.iSocketType = ws::SOCK_STREAM;
  address.iProtocol = ws::BTHPROTO_RFCOMM;
  ws::WsaQuerySetW query{};
  query.dwSize = ws::WSAQUERYSETW_SIZE;
  query.lpszServiceInstanceName = registration.service_name.c_str();
  query.lpServiceClassId = &BLUETOOTH_SERVICE_CLASS_ID;
  query.dwNameSpace = ws::NS_BTH;
  query.dwNumberOfCsAddrs = 1;
  query.lpcsaBuffer = &address;
  // Registering and deleting use the same query; only the operation differs.
  const auto op = do_register ? ws::WsaESetServiceOp::RNRSERVICE_REGISTER : ws::WsaESetServiceOp::RNRSERVICE_DELETE;
  if (ws::wsa_set_service_w(&query, op, 0) != 0) {
    return std::unexpected(wsa_error_text("Bluetooth service registration failed"));
  }
  return {};
}

std::expected<BluetoothListener, std::string> start_bluetooth_listener(std::string computer_name,
                                                                       std::uint16_t websocket_port,
                                                                       BluetoothRuntime runtime) {
  ws::WsaData data{};
  // A failed startup needs no undoing: the session that calls WSACleanup is made only after
  // startup succeeds.
  if (const int r = ws::wsa_startup(ws::MAKEWORD_2_2, &data); r != 0) {
    return std::unexpected(fmt::format("Bluetooth socket initialization failed ({})", r));
  }
  // Declared before the socket, so that a failure closes the socket before Winsock is cleaned up.
  auto session = std::make_shared<WinsockSession>();

  const ws::Socket s = ws::socket(ws::AF_BTH, ws::SOCK_STREAM, ws::BTHPROTO_RFCOMM);
  if (s == ws::INVALID_SOCKET) {
    // Returning here releases the session, which cleans Winsock up.
    return std::unexpected("Bluetooth socket creation failed: " + windows_error_text(ws::get_last_error()));
  }
  auto listening = std::make_shared<RfcommSocket>(s);

  // Only paired phones over an encrypted link get through.
  const std::uint32_t on = 1;
  if (ws::setsockopt(s, ws::SOL_RFCOMM, ws::SO_BTH_AUTHENTICATE, &on, sizeof on) != 0 ||
      ws::setsockopt(s, ws::SOL_RFCOMM, ws::SO_BTH_ENCRYPT, &on, sizeof on) != 0) {
    // On this and the later failures, listening is released before session, so the socket closes
    // before WSACleanup.
    return std::unexpected(wsa_error_text("Bluetooth authentication setup failed"));
  }
  ws::SockaddrBth address{};
  address.address_family = ws::AF_BTH;
  address.bt_addr = 0;
  address.service_class_id = {};
  // BT_PORT_ANY lets the stack pick the channel; getsockname below reads back which one it chose.
  address.port = ws::BT_PORT_ANY;
  if (ws::bind(s, &address, ws::SOCKADDR_BTH_SIZE) != 0) {
    return std::unexpected(wsa_error_text("Bluetooth port could not be opened"));
  }
  int length = ws::SOCKADDR_BTH_SIZE;
  if (ws::getsockname(s, &address, &length) != 0) {
    return std::unexpected(wsa_error_text("Bluetooth port could not be identified"));
  }
  if (ws::listen(s, LISTEN_BACKLOG) != 0) {
    return std::unexpected(wsa_error_text("Bluetooth listener could not start"));
  }

  ServiceRegistration registration;
  registration.service_name = base::utf8_to_utf16("Pordavix " + computer_name);
  registration.service_name.push_back(u'\0');
  registration.address = address;
  // When registration fails nothing was published, so only the socket and the session are
  // released.
  if (auto r = register_sdp_service(registration, true); !r) return std::unexpected(r.error());

  auto registry = std::make_shared<ClientRegistry>();
  auto thread = base::spawn_named(
      "pordavix-bt-accept", 0,
      [ctx = AcceptContext{runtime, registration, session, listening, registry, websocket_port}]() mutable {
        bluetooth_accept_thread(std::move(ctx));
      });
  if (!thread) {
    // Without its thread the listener cannot run: the record goes again, the rest is released.
    (void)register_sdp_service(registration, false);
    return std::unexpected(std::string("Bluetooth listener could not start"));
  }
  return BluetoothListener(std::move(session), std::move(listening), std::move(registry), std::move(*thread));
}

void stop_bluetooth_listener(BluetoothListener& listener) {
  // The accept thread sees the closed socket at its next select. close() acts only once, so
  // repeated stops close nothing twice.
  if (listener.socket) listener.socket->close();
  if (!listener.clients) return;
  std::lock_guard lock(listener.clients->mutex);
  // The registry lock keeps the map steady while ending bridges remove their entries.
  for (auto& [id, client] : listener.clients->clients) client->close();
}

BluetoothListener::BluetoothListener(std::shared_ptr<WinsockSession> w, std::shared_ptr<RfcommSocket> s,
                                     std::shared_ptr<ClientRegistry> c, base::NamedThread t)
    : session(std::move(w)), socket(std::move(s)), clients(std::move(c)), accept_thread(std::move(t)) {}

BluetoothListener::~BluetoothListener() {
  if (socket || clients) stop_bluetooth_listener(*this);
  // Detached, not joined: the accept thread may still be waiting in a select of up to ACCEPT_WAIT,
  // and it holds its own shares.
  if (accept_thread) accept_thread->detach();
  // The socket's share goes before the session's, so that it is closed before Winsock is cleaned up.
  socket.reset();
  clients.reset();
  session.reset();
}

bool BluetoothListener::wait_for_client_threads(std::chrono::milliseconds timeout) const {
  if (!clients) return true;
  std::unique_lock lock(clients->threads_mutex);
  // The predicate covers spurious wakes; when time runs out it returns the predicate's last value,
  // so false means client threads still run.
  return clients->threads_done.wait_for(lock, timeout, [&] { return clients->running_threads == 0; });
}

}  // namespace pordavix::core
