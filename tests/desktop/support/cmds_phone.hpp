#pragma once
// A phone for the command tests: a real WebSocket client on loopback whose every wait is
// bounded, speaking the phone protocol's JSON messages.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace pordavix::desktop::cmds_test {

class Phone {
 public:
  explicit Phone(std::uint16_t port) : ws_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    ws_.handshake("127.0.0.1", "/");
  }

  void send(const nlohmann::json& message) {
    const std::string text = message.dump();
    ws_.write(boost::asio::buffer(text));
  }

  void pair_request(const std::string& device_id, const std::string& name) {
    send({{"type", "pair_request"},
          {"device_id", device_id},
          {"device_name", name},
          {"method", "desktop_approval"},
          {"platform", "android"}});
  }
  void hello(const std::string& device_id, const std::string& name, const std::string& token) {
    send({{"type", "hello"}, {"device_id", device_id}, {"device_name", name}, {"token", token}, {"protocol_version", 1}});
  }

  // The next message, or nothing when the connection ended or the time ran out.
  std::optional<nlohmann::json> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (closed_) return std::nullopt;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::error_code> done;
    ws_.async_read(buffer, [&](boost::beast::error_code ec, std::size_t) { done = ec; });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      // Give up on the read; the connection is of no further use.
      boost::beast::error_code ignored;
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run();
      closed_ = true;
      timed_out_ = true;
      return std::nullopt;
    }
    if (*done) {
      closed_ = true;
      return std::nullopt;
    }
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
  }

  // The next message of this type; the messages before it (state pushes and the like) are skipped.
  std::optional<nlohmann::json> read_type(const std::string& type) {
    for (;;) {
      auto m = read();
      if (!m) return std::nullopt;
      if (m->is_object() && m->value("type", "") == type) return m;
    }
  }

  // True once the agent has ended the connection.
  bool wait_closed() {
    while (read()) {
    }
    return closed_ && !timed_out_;
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  bool closed_ = false;
  bool timed_out_ = false;
};

}  // namespace pordavix::desktop::cmds_test
