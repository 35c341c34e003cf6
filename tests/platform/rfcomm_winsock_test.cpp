// link: pordavix_platform_rfcomm
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/rfcomm/rfcomm_emulation.hpp"
#include "platform/rfcomm/winsock.hpp"
#include "support/rfcomm_listening.hpp"

namespace pordavix::platform::winsock {
namespace {

using namespace std::chrono_literals;

using test::Listening;
// The service class that Listening registers, under a shorter local name.
constexpr const Guid& SERVICE_CLASS = test::kListeningServiceClass;

class WinsockTest : public ::testing::Test {
 protected:
  // Each test gets a fresh driver and a started Winsock; TearDown's wsa_cleanup balances the
  // startup.
  void SetUp() override {
    driver_ = RfcommDriver::install_fresh();
    WsaData data;
    ASSERT_EQ(wsa_startup(MAKEWORD_2_2, &data), 0);
    EXPECT_EQ(data.version, MAKEWORD_2_2);
  }
  void TearDown() override { (void)wsa_cleanup(); }
  std::optional<RfcommDriver> driver_;
};

TEST_F(WinsockTest, APhoneConnectsToTheRegisteredServiceAndBytesFlowBothWays) {
  Listening l;
  ASSERT_TRUE(l.open()) << wsa_get_last_error();
  EXPECT_EQ(l.address.port, 1u);  // the first free channel
  auto security = driver_->socket_security(l.socket);
  ASSERT_TRUE(security.has_value());
  // The listening socket's security pair as recorded by the driver; both are expected set.
  EXPECT_EQ(*security, std::pair(true, true));

  auto services = driver_->services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, "Pordavix Test");
  EXPECT_EQ(services[0].local_addr.port, 1u);
  EXPECT_TRUE(services[0].other_members_empty);

  // A connection from an unpaired phone is refused with WSAECONNREFUSED.
  EXPECT_EQ(driver_->connect(SERVICE_CLASS, /*paired=*/false).error(), WSAECONNREFUSED);
  auto phone = driver_->connect(SERVICE_CLASS);
  ASSERT_TRUE(phone.has_value());

  FdSet readable;
  fd_zero(readable);
  fd_add(l.socket, readable);
  Timeval tv{0, 200'000};
  // A pending connection makes the listening socket readable within the 200 ms wait, and select
  // counts it as 1.
  ASSERT_EQ(select(0, &readable, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(fd_isset(l.socket, readable));
  const Socket client = accept(l.socket, nullptr, nullptr);
  ASSERT_NE(client, INVALID_SOCKET);
  // Nothing else waits: the next wait times out.
  fd_zero(readable);
  fd_add(l.socket, readable);
  tv = {0, 10'000};
  // With the only pending connection accepted, a 10 ms wait returns 0.
  EXPECT_EQ(select(0, &readable, nullptr, nullptr, &tv), 0);

  ASSERT_TRUE(phone->send_all("hello\n"));
  char buf[64];
  const int n = recv(client, buf, sizeof buf, 0);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(buf, 6), "hello\n");
  ASSERT_EQ(send(client, "world\n", 6, 0), 6);
  // read_line gives the line without its line feed.
  EXPECT_EQ(phone->read_line(5s), std::optional<std::string>("world"));

  phone->close();
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), 0);  // the phone hung up
  EXPECT_EQ(closesocket(client), 0);
  // Deregisters the service; the second delete below fails with WSASERVICE_NOT_FOUND.
  EXPECT_EQ(wsa_set_service_w(&l.query, WsaESetServiceOp::RNRSERVICE_DELETE, 0), 0);
  EXPECT_TRUE(driver_->services().empty());
  EXPECT_EQ(wsa_set_service_w(&l.query, WsaESetServiceOp::RNRSERVICE_DELETE, 0), SOCKET_ERROR);
  EXPECT_EQ(wsa_get_last_error(), WSASERVICE_NOT_FOUND);
  EXPECT_EQ(closesocket(l.socket), 0);
  // Every socket this test opened has been closed.
  EXPECT_EQ(driver_->open_socket_count(), 0u);
}

TEST_F(WinsockTest, ClosingASocketWakesTheThreadsWaitingInIt) {
  Listening l;
  ASSERT_TRUE(l.open());
  auto phone = driver_->connect(SERVICE_CLASS);
  ASSERT_TRUE(phone.has_value());
  const Socket client = accept(l.socket, nullptr, nullptr);
  ASSERT_NE(client, INVALID_SOCKET);

  int recv_result = 0, recv_error = 0, select_result = 0, accept_error = 0;
  std::thread reader([&] {
    char buf[16];
    recv_result = recv(client, buf, sizeof buf, 0);
    recv_error = wsa_get_last_error();
  });
  std::thread waiter([&] {
    FdSet readable;
    fd_zero(readable);
    fd_add(l.socket, readable);
    Timeval forever{3600, 0};
    select_result = select(0, &readable, nullptr, nullptr, &forever);
    // The socket is closed now; accepting on it fails.
    if (accept(l.socket, nullptr, nullptr) == INVALID_SOCKET) accept_error = wsa_get_last_error();
  });
  // Closing only after both threads are blocked makes the test cover waking a waiting call, not
  // failing a later one.
  ASSERT_TRUE(driver_->wait_waiting("recv", 1, 5s));
  ASSERT_TRUE(driver_->wait_waiting("select", 1, 5s));
  EXPECT_EQ(closesocket(client), 0);
  EXPECT_EQ(closesocket(l.socket), 0);
  reader.join();
  waiter.join();
  EXPECT_EQ(recv_result, SOCKET_ERROR);
  EXPECT_EQ(recv_error, WSAEINTR);
  // The closed listener may wake select as readable or as an error; both are accepted.
  EXPECT_TRUE(select_result == 1 || select_result == SOCKET_ERROR);
  EXPECT_EQ(accept_error, WSAENOTSOCK);
  // Closing the PC's end is also seen by the phone.
  EXPECT_TRUE(phone->wait_closed(5s));

  // A second close finds nothing.
  EXPECT_EQ(closesocket(client), SOCKET_ERROR);
  EXPECT_EQ(wsa_get_last_error(), WSAENOTSOCK);
  // close_count counts only the two closes that succeeded; the failed double close is counted in
  // bad_close_count.
  EXPECT_EQ(driver_->close_count(), 2u);
  EXPECT_EQ(driver_->bad_close_count(), 1u);
}

TEST_F(WinsockTest, EveryNamedCallCanFailWithAWinsockError) {
  const char* calls[] = {"socket", "setsockopt", "bind", "getsockname", "listen", "WSASetServiceW"};
  for (const char* call : calls) {
    // Each call fails once, in turn, so open stops at that step with WSAENETDOWN.
    driver_->fail_call(call, WSAENETDOWN, 1);
    Listening l;
    EXPECT_FALSE(l.open()) << call;
    EXPECT_EQ(wsa_get_last_error(), WSAENETDOWN) << call;
    // A failure after socket leaves the socket created, and it is closed here.
    if (l.socket != INVALID_SOCKET) {
      EXPECT_EQ(closesocket(l.socket), 0);
    }
  }
  Listening ok;  // each fault was used up
  EXPECT_TRUE(ok.open());
  driver_->fail_call("WSAStartup", WSASYSNOTREADY, 1);
  WsaData data;
  EXPECT_EQ(wsa_startup(MAKEWORD_2_2, &data), WSASYSNOTREADY);
  // The failed startup is not counted, only the one from SetUp.
  EXPECT_EQ(driver_->startup_count(), 1);
  // No count is given, so this fault stays until clear_faults at the end.
  driver_->fail_call("accept", WSAENOBUFS);
  EXPECT_EQ(accept(ok.socket, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(wsa_get_last_error(), WSAENOBUFS);
  driver_->fail_call("select", WSAEINVAL);
  FdSet readable;
  fd_zero(readable);
  fd_add(ok.socket, readable);
  // A null timeout would wait forever; the fault makes select fail at once.
  EXPECT_EQ(select(0, &readable, nullptr, nullptr, nullptr), SOCKET_ERROR);
  driver_->clear_faults();
}

TEST_F(WinsockTest, SocketsNeedWinsockAndARadio) {
  driver_->set_radio_present(false);
  // Without a radio, socket fails with WSAEAFNOSUPPORT, read through get_last_error as an unsigned
  // code.
  EXPECT_EQ(winsock::socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM), INVALID_SOCKET);
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(WSAEAFNOSUPPORT));
  driver_->set_radio_present(true);
  ASSERT_EQ(wsa_cleanup(), 0);
  // After the only startup is cleaned up, socket fails with WSANOTINITIALISED and a second cleanup
  // fails too.
  EXPECT_EQ(winsock::socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM), INVALID_SOCKET);
  EXPECT_EQ(wsa_get_last_error(), WSANOTINITIALISED);
  EXPECT_EQ(wsa_cleanup(), SOCKET_ERROR);
  WsaData data;
  ASSERT_EQ(wsa_startup(MAKEWORD_2_2, &data), 0);  // for TearDown
}

TEST_F(WinsockTest, TheLastErrorBelongsToTheCallingThread) {
  wsa_set_last_error(WSAEINVAL);
  int other = -1;
  // A new thread starts with error 0 and does not see this thread's WSAEINVAL.
  std::thread t([&] { other = wsa_get_last_error(); });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(wsa_get_last_error(), WSAEINVAL);
}

TEST(WinsockMessagesTest, HresultsAndTheirDescriptions) {
  // 0 maps to 0; a nonzero Win32 code becomes an hresult with 0x8007 in its top half.
  EXPECT_EQ(hresult_from_win32(0), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult_from_win32(WSAEAFNOSUPPORT)), 0x8007273Fu);
  EXPECT_EQ(format_message(hresult_from_win32(WSAEAFNOSUPPORT)),
            std::optional<std::string>("An address incompatible with the requested protocol was used."));
  EXPECT_EQ(format_message(0), std::optional<std::string>("The operation completed successfully."));
  // Codes with no known text give nullopt rather than a made-up message.
  EXPECT_EQ(format_message(hresult_from_win32(0xFFFF)), std::nullopt);
  EXPECT_EQ(format_message(static_cast<std::int32_t>(0x80004005u)), std::nullopt);
}

}  // namespace
}  // namespace pordavix::platform::winsock
