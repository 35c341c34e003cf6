/*
 * Checks that a posted message came from the application's own origin and is an object with a
 * string cmd and object or null args, then routes it. Names that shell_operation_name maps go
 * through the window's permission check into run_operation, and other "plugin:" names are refused.
 * Every remaining name goes to the program's command handler. Shell operations answer at once,
 * while a command that is taken is answered later by its handler.
 */
#include "desktop/shell/page_bridge.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/shell/url_opener.hpp"

namespace pordavix::desktop {

namespace {

using json = nlohmann::json;

// Allowed characters only, for example "app/update:done" passes while "a b" and the empty name
// fail.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// Points into args, so it is valid only while args lives; a missing key and a non-string value
// both give null.
const std::string* string_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// An operation that succeeds without a value reaches the page as JSON null.
void answer(Responder& r, const ShellResult& result) {
  if (result) {
    r.resolve(json(nullptr));
  } else {
    r.reject(result.error());
  }
}

// Runs one shell operation the page is allowed to call.
void run_operation(Shell& shell, std::string_view label, std::string_view op, const json& args, Responder& r) {
  const auto& ctx = shell.context();
  if (op == "app:name") return r.resolve(json(ctx.package.name));
  if (op == "app:version") return r.resolve(json(ctx.package.version.to_string()));
  if (op == "app:identifier") return r.resolve(json(ctx.config.identifier));
  if (op == "window:show") return answer(r, shell.show_window(label));
  if (op == "window:hide") return answer(r, shell.hide_window(label));
  if (op == "window:is_visible") {
    auto v = shell.is_window_visible(label);
    if (!v) return r.reject(v.error());
    return r.resolve(json(*v));
  }
  // Pages keep their own listener lists; the shell delivers every event to every page.
  if (op == "event:listen" || op == "event:unlisten") return r.resolve(json(nullptr));
  // A missing payload is sent as the text "null"; a present one is serialized again with dump
  // before emitting.
  if (op == "event:emit") {
    const auto* event = string_arg(args, "event");
    if (!event || !valid_event_name(*event)) return r.reject("invalid event name");
    const auto it = args.find("payload");
    return answer(r, shell.emit(*event, it == args.end() ? std::string("null") : it->dump()));
  }
  if (op == "autostart:enable") return answer(r, shell.enable_autostart());
  if (op == "autostart:disable") return answer(r, shell.disable_autostart());
  if (op == "autostart:is_enabled") {
    auto v = shell.is_autostart_enabled();
    if (!v) return r.reject(v.error());
    return r.resolve(json(*v));
  }
  // Two checks apply: the window must be granted opener:open_url (checked by the caller), and the
  // context's permissions must allow this particular URL.
  if (op == "opener:open_url") {
    const auto* url = string_arg(args, "url");
    if (!url) return r.reject("invalid args `url` for command `open_url`: expected a string");
    if (!ctx.permissions.allows_url(*url))
      return r.reject(fmt::format("opening \"{}\" is not allowed", url_for_text(*url)));
    return answer(r, shell.open_url(*url));
  }
  // Reached by a granted operation name that none of the branches above handles.
  r.reject(fmt::format("operation {} is not available", op));
}

}  // namespace

bool is_app_page_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  const auto rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

// "plugin:window|show" gives rest "window|show", bar 6, and "window:show". "plugin:|show",
// "plugin:window|" and "plugin:window" give empty. The split is at the first bar only, so
// "plugin:a|b|c" gives "a:b|c".
std::string shell_operation_name(std::string_view call_name) {
  if (call_name == "open_url") return "opener:open_url";
  if (!call_name.starts_with("plugin:")) return {};
  const auto rest = call_name.substr(7);
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return {};
  return fmt::format("{}:{}", rest.substr(0, bar), rest.substr(bar + 1));
}

// value_json is inserted unchanged, so it must already be valid JSON text.
std::string envelope_ok(std::string_view value_json) { return fmt::format("{{\"ok\":true,\"value\":{}}}", value_json); }

// ordered_json keeps "ok" before "error"; the replace handler substitutes invalid UTF-8 instead of
// throwing.
std::string envelope_error(std::string_view error_text) {
  nlohmann::ordered_json j;
  j["ok"] = false;
  j["error"] = std::string(error_text);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void handle_page_message(Shell& shell, const CommandHandler& commands, std::string_view window_label,
                         std::string_view page_url, std::string_view message_json, Responder responder) {
  // The origin is checked before anything else, so a foreign page is refused even for the
  // program's own commands.
  if (!is_app_page_url(page_url)) return responder.reject("calls are accepted only from the application's own pages");
  // Parsing without exceptions yields a discarded value on bad text, which the object check below
  // rejects.
  auto message = json::parse(message_json, nullptr, false);
  // A page may post the message as an object or as its JSON text.
  if (message.is_string()) message = json::parse(message.get<std::string>(), nullptr, false);
  if (!message.is_object()) return responder.reject("invalid call: expected an object with cmd and args");
  const auto* name = string_arg(message, "cmd");
  if (!name) return responder.reject("invalid call: missing command name");
  json args = json::object();
  // Null args count as an empty object.
  if (const auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) return responder.reject(fmt::format("invalid args for command `{}`: expected an object", *name));
    args = *it;
  }

  if (const auto op = shell_operation_name(*name); !op.empty()) {
    if (!shell.context().permissions.allows(window_label, op))
      return responder.reject(fmt::format("operation {} is not allowed", op));
    return run_operation(shell, window_label, op, args, responder);
  }
  // Malformed plugin names are refused rather than passed to the command handler.
  if (name->starts_with("plugin:")) return responder.reject(fmt::format("operation {} is not allowed", *name));

  CommandCall call{*name, std::move(args), std::string(window_label), responder};
  // Rejects when there is no handler or the handler returns false.
  if (!commands || !commands(shell, call)) responder.reject(fmt::format("Command {} not found", *name));
}

}  // namespace pordavix::desktop
