#pragma once
// A phone for the connection tests: a Beast WebSocket client over loopback whose every wait is
// bounded, so a broken server fails a test instead of hanging it.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pordavix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A phone: a WebSocket client whose every wait is bounded.
class Phone {
 public:
  // `headers` go into the upgrade request (the Bluetooth bridge's secret, for instance); a
  // `source` address (such as 127.0.5.1) is the one the phone connects from.
  explicit Phone(std::uint16_t port, const std::string& target = "/", const std::string& host = "127.0.0.1",
                 std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& source = "")
      : ws_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address(host), port);
    if (!source.empty()) {
      ws_.next_layer().open(ep.protocol());
      ws_.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    ws_.next_layer().connect(ep);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_.handshake(host, target);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
  }

  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  void send_json(const json& j) { send(j.dump()); }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
    ws_.text(true);
  }
  void ping(const std::string& payload) { ws_.ping(websocket::ping_data(payload.c_str())); }

  // The next text message, or the error that ended the connection.
  std::expected<std::string, beast::error_code> read(std::chrono::seconds timeout = 10s) {
    beast::flat_buffer buffer;
    std::optional<beast::error_code> done;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { done = ec; });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      ws_.next_layer().close();
      ioc_.restart();
      ioc_.run();
      return std::unexpected(beast::error_code(asio::error::timed_out));
    }
    if (*done) return std::unexpected(*done);
    return beast::buffers_to_string(buffer.data());
  }
  json read_json() {
    auto r = read();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? json::parse(*r) : json();
  }
  // Asks the test handler who this connection is.
  json who() {
    send_json({{"op", "who"}});
    return read_json();
  }
  const std::vector<std::string>& pongs() const { return pongs_; }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::vector<std::string> pongs_;
};

}  // namespace pordavix::test
