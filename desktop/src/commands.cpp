/*
 * Takes no command call, so the shell answers every command as not found.
 */
#include "desktop/src/commands.hpp"

namespace pordavix::desktop {

bool ui_invoke_handler(Shell&, CommandCall&) { return false; }

}  // namespace pordavix::desktop
