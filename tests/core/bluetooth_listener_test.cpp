// link: pordavix_core_bluetooth
#include "core/bluetooth/rfcomm_listener.hpp"

#include "core/bluetooth/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/bluetooth_support.hpp"
#include "platform/rfcomm/rfcomm_emulation.hpp"

namespace pordavix::core {
namespace {

using namespace std::chrono_literals;
namespace ws = platform::winsock;
using pordavix::testing::SilentTcpServer;

// Gives every test its own emulated RFCOMM driver and a runtime whose executor the listeners run
// their bridges on.
class BluetoothListenerTest : public ::testing::Test {
 protected:
  // The driver is installed fresh in SetUp, so startup, socket and close counts start at zero in
  // each test.
  void SetUp() override { driver_.emplace(ws::RfcommDriver::install_fresh()); }

  // Only the executor is set; every other BluetoothRuntime field keeps its default.
  BluetoothRuntime runtime() {
    BluetoothRuntime r;
    r.executor = runtime_.executor();
    return r;
  }

  std::optional<BluetoothListener> start(std::uint16_t port) {
    auto r = start_bluetooth_listener("Kitchen PC", port, runtime());
    // A failed start is recorded as a non-fatal failure with its text, and nullopt makes the
    // caller's ASSERT_TRUE end the test.
    if (!r) {
      ADD_FAILURE() << r.error();
      return std::nullopt;
    }
    return std::optional<BluetoothListener>(std::move(*r));
  }

  // Stops the listener and waits for all its threads: nothing of it is left running after.
  void finish(BluetoothListener& l) {
    // The stop comes first so the blocked accept returns; only then can the join finish.
    stop_bluetooth_listener(l);
    // A test that already joined and reset the accept thread leaves it empty, so it is skipped
    // here.
    if (l.accept_thread) l.accept_thread->join();
    EXPECT_TRUE(l.wait_for_client_threads(10s));
  }

  std::optional<ws::RfcommDriver> driver_;
  base::Runtime runtime_{2, 4};
};

// Each case makes one call fail once, after letting `skip` earlier calls of that name pass. For
// example, skip 1 on setsockopt lets the first option through and fails the second. After every
// failure, the startup count, the open sockets and the service records must all be back to zero.
// clear_faults keeps a leftover fault from reaching the next case. An injected error of 0 still
// fails the start, and its text carries the system's description of success.
TEST_F(BluetoothListenerTest, EachFailingStepGivesItsTextAndLeavesNothingBehind) {
  struct Case {
    const char* call;
    int error;
    int skip;
    std::string text;
  };
  const Case cases[] = {
      {"WSAStartup", ws::WSASYSNOTREADY, 0, "Bluetooth socket initialization failed (10091)"},
      {"socket", ws::WSAEAFNOSUPPORT, 0,
       "Bluetooth socket creation failed: An address incompatible with the requested protocol was used. (0x8007273F)"},
      {"socket", 12345, 0, "Bluetooth socket creation failed: 0x80073039"},  // no description
      {"socket", 0, 0, "Bluetooth socket creation failed: The operation completed successfully. (0x00000000)"},
      {"setsockopt", ws::WSAENOPROTOOPT, 0, "Bluetooth authentication setup failed (10042)"},
      {"setsockopt", ws::WSAEINVAL, 1, "Bluetooth authentication setup failed (10022)"},  // the encryption option
      {"bind", ws::WSAEADDRINUSE, 0, "Bluetooth port could not be opened (10048)"},
      {"getsockname", ws::WSAEFAULT, 0, "Bluetooth port could not be identified (10014)"},
      {"listen", ws::WSAENETDOWN, 0, "Bluetooth listener could not start (10050)"},
      {"WSASetServiceW", ws::WSAEINVAL, 0, "Bluetooth service registration failed (10022)"},
  };
  for (const auto& c : cases) {
    driver_->fail_call(c.call, c.error, 1, c.skip);
    auto l = start_bluetooth_listener("Kitchen PC", 1, runtime());
    ASSERT_FALSE(l.has_value()) << c.call;
    EXPECT_EQ(l.error(), c.text);
    EXPECT_EQ(driver_->startup_count(), 0) << c.call;
    EXPECT_EQ(driver_->open_socket_count(), 0u) << c.call;
    EXPECT_TRUE(driver_->services().empty()) << c.call;
    driver_->clear_faults();
  }
  // A PC without a Bluetooth radio.
  driver_->set_radio_present(false);
  // With no radio, socket creation fails with the same text as the WSAEAFNOSUPPORT case above.
  auto l = start_bluetooth_listener("Kitchen PC", 1, runtime());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error(),
            "Bluetooth socket creation failed: An address incompatible with the requested protocol was used. (0x8007273F)");
  EXPECT_EQ(driver_->startup_count(), 0);
}

TEST_F(BluetoothListenerTest, RegistersItsServiceAndCountsClientsFromOne) {
  SilentTcpServer server;
  auto l = start(server.port());
  ASSERT_TRUE(l);

  auto services = driver_->services();
  ASSERT_EQ(services.size(), 1u);
  const auto& s = services[0];
  EXPECT_EQ(s.name, "Pordavix Kitchen PC");
  EXPECT_EQ(s.service_class_id, BLUETOOTH_SERVICE_CLASS_ID);
  EXPECT_EQ(s.query_set_size, 120u);
  EXPECT_EQ(s.name_space, 16u);
  EXPECT_EQ(s.cs_addr_count, 1u);
  EXPECT_EQ(s.local_addr_length, 30);
  EXPECT_EQ(s.remote_addr_length, 30);
  EXPECT_EQ(s.local_addr.port, 1u);  // the channel the stack chose
  EXPECT_EQ(s.remote_addr.port, 1u);
  EXPECT_EQ(s.socket_type, 1);
  EXPECT_EQ(s.protocol, 3);
  EXPECT_TRUE(s.other_members_empty);
  // The listening socket must carry both security settings that setsockopt applies at the start.
  EXPECT_EQ(driver_->socket_security(l->socket->socket()), std::optional(std::pair(true, true)));

  auto phone1 = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  auto phone2 = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone1.has_value());
  ASSERT_TRUE(phone2.has_value());
  // Both bridges are waiting for the server's handshake: both clients are registered.
  ASSERT_TRUE(server.accept_until(2, 10s));
  {
    std::lock_guard lock(l->clients->mutex);
    ASSERT_EQ(l->clients->clients.size(), 2u);
    EXPECT_TRUE(l->clients->clients.contains(1));
    EXPECT_TRUE(l->clients->clients.contains(2));
  }

  // A stop closes both phones at once; each bridge then ends and removes its own entry.
  const auto closes_before = driver_->close_count();
  stop_bluetooth_listener(*l);
  EXPECT_TRUE(phone1->wait_closed(5s));
  EXPECT_TRUE(phone2->wait_closed(5s));
  // The three closes are the two phone sockets and the listening socket.
  EXPECT_EQ(driver_->close_count(), closes_before + 3);
  stop_bluetooth_listener(*l);  // a second stop closes nothing
  EXPECT_EQ(driver_->close_count(), closes_before + 3);
  // Dropping the server's connections fails the waiting handshakes, which lets each bridge thread
  // end so that finish can wait for it.
  server.close_all();
  finish(*l);
  EXPECT_EQ(driver_->bad_close_count(), 0u);
  {
    std::lock_guard lock(l->clients->mutex);
    EXPECT_TRUE(l->clients->clients.empty());
  }
  EXPECT_TRUE(driver_->services().empty());
  // The listener keeps its own startup share after the stop, and releases it only when it is
  // destroyed.
  EXPECT_EQ(driver_->startup_count(), 1);  // the listener's own share is left
  l.reset();
  EXPECT_EQ(driver_->startup_count(), 0);

  // A new listener counts from 1 again, on its own channel and record.
  SilentTcpServer server2;
  auto l2 = start(server2.port());
  ASSERT_TRUE(l2);
  // Client ids belong to each listener, so the first phone of a new listener is 1 again.
  auto phone3 = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone3.has_value());
  ASSERT_TRUE(server2.accept_until(1, 10s));
  {
    std::lock_guard lock(l2->clients->mutex);
    EXPECT_TRUE(l2->clients->clients.contains(1));
  }
  server2.close_all();
  finish(*l2);
}

TEST_F(BluetoothListenerTest, AStopRightAfterTheStartStillRemovesTheRecord) {
  auto l = start(1);
  ASSERT_TRUE(l);
  // The stop comes before any phone has connected, and still removes the record and closes every
  // socket.
  finish(*l);
  EXPECT_TRUE(driver_->services().empty());
  EXPECT_EQ(driver_->open_socket_count(), 0u);
  l.reset();
  EXPECT_EQ(driver_->startup_count(), 0);
}

TEST_F(BluetoothListenerTest, AFailedAcceptEndsAcceptingButKeepsTheSocketUntilTheStop) {
  auto l = start(1);
  ASSERT_TRUE(l);
  // Failing the next accept makes the accept thread end on its own, without a stop.
  driver_->fail_call("accept", ws::WSAENOBUFS, 1);
  auto phone = driver_->connect(BLUETOOTH_SERVICE_CLASS_ID);
  ASSERT_TRUE(phone.has_value());
  l->accept_thread->join();
  // Already joined, so finish must not join it again.
  l->accept_thread.reset();
  EXPECT_TRUE(driver_->services().empty());
  EXPECT_FALSE(l->socket->closed());
  EXPECT_EQ(driver_->open_socket_count(), 1u);
  // With the record removed, a new phone cannot find the service, although the listening socket is
  // still open.
  EXPECT_FALSE(driver_->connect(BLUETOOTH_SERVICE_CLASS_ID).has_value());  // no record: no more phones
  finish(*l);
  EXPECT_EQ(driver_->open_socket_count(), 0u);
  l.reset();
  EXPECT_EQ(driver_->startup_count(), 0);
}

TEST_F(BluetoothListenerTest, AFailedRecordRemovalIsLoggedAsAWarning) {
  base::log::ScopedCapture capture;
  auto l = start(1);
  ASSERT_TRUE(l);
  // The next WSASetServiceW is the removal done by the stop.
  driver_->fail_call("WSASetServiceW", ws::WSASERVICE_NOT_FOUND, 1);
  finish(*l);
  // The failed removal must be logged as one warning, while the stop still goes on.
  auto events = capture->with_message("Bluetooth service registration failed (10108)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Warn);
  EXPECT_EQ(events[0].target, "pordavix_core::bluetooth::rfcomm");
}

TEST_F(BluetoothListenerTest, TheBridgesReaderNeverReceivesOnAClosedSocket) {
  // A closed socket's handle may already name another socket. A receive on it would take the
  // failure injected here; a reader that looks at the closed flag first leaves it there.
  ws::WsaData data{};
  // No listener holds a startup share here, so the test takes and later releases one itself.
  ASSERT_EQ(ws::wsa_startup(ws::MAKEWORD_2_2, &data), 0);
  auto socket = std::make_shared<RfcommSocket>(ws::socket(ws::AF_BTH, ws::SOCK_STREAM, ws::BTHPROTO_RFCOMM));
  socket->close();
  driver_->fail_call("recv", ws::WSAENETDOWN, 1);
  // The reader must return without calling recv, because the socket is already closed.
  rfcomm_reader_thread(socket, std::make_shared<LineBacklog>(base::Notifier::make()));
  char c = 0;
  // The fault is still pending, which proves the reader never took it. The test's own recv now
  // takes it.
  EXPECT_EQ(ws::recv(socket->socket(), &c, 1, 0), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::wsa_get_last_error(), ws::WSAENETDOWN);
  EXPECT_EQ(ws::wsa_cleanup(), 0);
}

TEST_F(BluetoothListenerTest, ReleasingTheListenerStopsIt) {
  std::optional<BluetoothListener> l;
  {
    auto started = start_bluetooth_listener("Kitchen PC", 1, runtime());
    ASSERT_TRUE(started.has_value()) << started.error();
    l.emplace(std::move(*started));
  }
  // The accept thread and the client registry are taken out first so that both outlive the
  // listener. The test, not the destructor, then joins the thread.
  auto thread = std::move(l->accept_thread);
  auto registry = l->clients;
  // Destroying the listener stops it: the record is removed, the sockets close and the startup
  // share is released, as the checks below confirm.
  l.reset();  // stops; the accept thread ends by itself
  thread->join();
  EXPECT_TRUE(driver_->services().empty());
  EXPECT_EQ(driver_->open_socket_count(), 0u);
  EXPECT_EQ(driver_->startup_count(), 0);
}

}  // namespace
}  // namespace pordavix::core
