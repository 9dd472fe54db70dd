// The stop signals (SIGINT, SIGTERM, SIGHUP) turned into one orderly tear-down, whichever thread the
// kernel hands them to.
#pragma once

#include <signal.h>

namespace orx::core {

// Installs the handler. Libraries start threads of their own while they load, before main (the window's
// JavaScript engine does): with the default action a signal that lands on one of them would end the program
// past its tear-down. The handler only notes the signal, so it no longer matters which thread takes it.
void install_stop_signal_handler();

// Blocks the stop signals on the calling thread (every thread it starts inherits that) and installs the
// handler. The program does this before any library's initialiser runs, so that a stop signal from its
// first moment waits, pending or noted, for the program's own stop instead of ending the process with its
// default action. Idempotent.
void take_stop_signals();

// The set of the stop signals, for blocking them on the program's own threads.
sigset_t stop_signal_set();

// Whether a stop signal has arrived and not yet been waited for (noted, or pending while every thread
// blocks it); it stays so.
bool stop_signal_noted();

// Blocks until a stop signal arrives (one that came earlier counts); returns its number.
int wait_for_stop_signal();

// Blocks until a stop signal arrives (true; it is taken, as wait_for_stop_signal takes it) or `wake_fd`
// becomes readable (false). The calling thread takes the stop signals meanwhile.
bool wait_for_stop_signal_or_wake(int wake_fd);

}  // namespace orx::core
