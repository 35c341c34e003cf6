// Fuzz target for the phone message reader: any bytes must give a message or an error, never a
// crash, a hang or a read past the frame. An error's text goes back to the phone inside a JSON
// "error" message, so it must be valid UTF-8 and the message valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/server/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pordavix::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = deserialize_client_message(text);
  if (message) {
    if (message->type_name().empty()) std::abort();
    return 0;
  }
  const std::string error = message.error().text();
  if (!pordavix::base::utf8_valid(error)) std::abort();
  const std::string reply = serialize_server_message(ServerMessage::Error{"bad_message", error});
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || parsed["message"].get<std::string>() != error) std::abort();
  return 0;
}
