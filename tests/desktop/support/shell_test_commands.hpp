#pragma once
// The program's commands in the shell tests, the same for the in-memory and the GTK shell: "echo"
// answers its arguments, "fail" rejects with its text, "later" answers from the runtime, and
// "silent" never answers. Any other name is not a command.
#include <string>

#include "base/runtime.hpp"
#include "desktop/shell/shell.hpp"

namespace pordavix::desktop::test_support {

inline bool test_commands(Shell& shell, CommandCall& call) {
  if (call.name == "echo") {
    call.responder.resolve(call.args);
    return true;
  }
  if (call.name == "fail") {
    call.responder.reject(call.args.value("text", std::string()));
    return true;
  }
  if (call.name == "later") {
    base::asio::post(shell.runtime().executor(), [r = call.responder]() mutable {
      r.resolve_json_text(R"({"z":1,"a":2})");
    });
    return true;
  }
  return call.name == "silent";
}

}  // namespace pordavix::desktop::test_support
