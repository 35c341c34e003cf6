#pragma once
// The dispatcher of the settings page's commands. The commands are not built yet: it takes no
// call, so the shell answers each with "Command {name} not found".
#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

bool ui_invoke_handler(Shell& shell, CommandCall& call);

}  // namespace pordavix::desktop
