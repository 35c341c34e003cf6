#pragma once
// The page side of the shell, shared by every shell implementation: a page posts one message
// per call, {"cmd": name, "args": {...}}, and gets one answer.
//
// - Names beginning with "plugin:" ("plugin:<group>|<operation>") are the shell's own operations;
//   the page may call only those that its window's PagePermissions grant, and only when it was
//   served from the application's own scheme. "open_url" is the page's short name for
//   "plugin:opener|open_url".
// - Every other name is one of the program's own commands, handed to the command handler without
//   any grant; a name the handler does not take is answered "Command {name} not found".
//
// The answer travels as the JSON text of an envelope, {"ok":true,"value":...} or
// {"ok":false,"error":"..."}, so the page's wrapper can reject with the bare error text and the
// value keeps its key order.
#include <string>
#include <string_view>

#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

// The application's own scheme and the origin of its pages.
inline constexpr std::string_view kAppScheme = "pordavix";
inline constexpr std::string_view kAppOrigin = "pordavix://localhost";

// Whether a URL is a page of the application's own scheme ("pordavix://localhost/...").
[[nodiscard]] bool is_app_page_url(std::string_view url);

// The permission name of a shell operation ("plugin:window|show" -> "window:show"); empty when the
// name is not a shell operation.
[[nodiscard]] std::string shell_operation_name(std::string_view call_name);

// The envelope texts.
[[nodiscard]] std::string envelope_ok(std::string_view value_json);
[[nodiscard]] std::string envelope_error(std::string_view error_text);

// Handles one posted message from the page of `window_label`, which shows `page_url`. Runs on the
// main thread. Answers through `responder` (at once for the shell's operations; the command
// handler answers when its command is done).
void handle_page_message(Shell& shell, const CommandHandler& commands, std::string_view window_label,
                         std::string_view page_url, std::string_view message_json, Responder responder);

}  // namespace pordavix::desktop
