// The stop signals (SIGINT, SIGTERM, SIGHUP) turned into one orderly tear-down, whichever thread the
// kernel hands them to.
#pragma once

#include <signal.h>

namespace orx::core {

// Installs the handler; done first thing in the process. Libraries start threads of their own while they
// load, before main (the window's JavaScript engine does), and those threads do not block the stop
// signals: with the default action a signal that lands on one of them would end the program past its
// tear-down. The handler only notes the signal, so it no longer matters which thread takes it.
void install_stop_signal_handler();

// The set of the stop signals, for blocking them on the program's own threads.
sigset_t stop_signal_set();

// Whether a stop signal has arrived and not yet been waited for; it stays noted.
bool stop_signal_noted();

// Blocks until a stop signal arrives (one that came earlier counts); returns its number.
int wait_for_stop_signal();

// Blocks until a stop signal arrives (true; it is taken, as wait_for_stop_signal takes it) or `wake_fd`
// becomes readable (false). The calling thread takes the stop signals meanwhile.
bool wait_for_stop_signal_or_wake(int wake_fd);

}  // namespace orx::core
