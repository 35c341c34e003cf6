#pragma once
// The desktop application: `run` turns the process into the tray application. This is the
// composition root: it assembles the units below it and hands them what they need; none of them
// includes this header.
#include <string>
#include <vector>

#include "desktop/shell/shell.hpp"

namespace pordavix::desktop {

// Sets up logging, assembles the shell with the managed state, the command handler and the
// start-up hook, and runs the event loop. Never returns: the process ends with the loop's exit
// code, or with a non-zero status and a message on standard error when start-up fails.
[[noreturn]] void run();

// A second launch of the program while this one runs: the settings window comes up. The
// launch's arguments and folder are not used.
void on_second_instance(Shell& shell, std::vector<std::string> args, std::string cwd);

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

}  // namespace pordavix::desktop
