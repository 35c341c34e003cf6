/*
 * Responder routes every resolve and reject into one delivery guarded by shared state. MenuItem
 * forwards text changes to its shell by id. The command handler and setup hook are set and read
 * under the shell's state mutex, so different threads can do both.
 */
#include "desktop/shell/shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace pordavix::desktop {

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) { state_->deliver = std::move(deliver); }

void Responder::answer(bool ok, std::string payload) {
  // The exchange lets only the first answer through, even from competing threads; a
  // default-constructed Responder has no state and drops every answer.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver) state_->deliver(ok, std::move(payload));
}

void Responder::resolve(const nlohmann::json& value) { answer(true, value.dump()); }
void Responder::resolve(const nlohmann::ordered_json& value) { answer(true, value.dump()); }
void Responder::resolve_json_text(std::string json_text) { answer(true, std::move(json_text)); }
void Responder::reject(std::string error_text) { answer(false, std::move(error_text)); }
bool Responder::answered() const { return state_ && state_->answered.load(); }

ShellResult MenuItem::set_text(std::string text) const {
  // A default-constructed MenuItem has no shell.
  if (!shell_) return std::unexpected(std::string("menu item not found"));
  return shell_->set_menu_item_text(id_, std::move(text));
}

void Shell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(state_mutex_);
  command_handler_ = std::move(handler);
}

void Shell::set_setup_hook(SetupHook hook) {
  std::lock_guard lock(state_mutex_);
  setup_hook_ = std::move(hook);
}

CommandHandler Shell::command_handler() const {
  std::lock_guard lock(state_mutex_);
  // Returns a copy, so the caller runs the handler without holding the lock.
  return command_handler_;
}

SetupHook Shell::setup_hook() const {
  std::lock_guard lock(state_mutex_);
  return setup_hook_;
}

void Shell::missing_state(const char* type_name) {
  // Prints the type's implementation-defined name, then aborts.
  std::fprintf(stderr, "state not managed for type %s\n", type_name);
  std::abort();
}

}  // namespace pordavix::desktop
