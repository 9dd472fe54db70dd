// The stop signals noted by a handler on a pipe; see stop_signals.h.
#include "core/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace orx::core {
namespace {

// Written by the handler, read by the waiting main thread. Never closed: the handler may run until exit.
int g_pipe[2] = {-1, -1};

void note_stop_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // Non-blocking: with the pipe full, enough signals are noted already.
  [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

// Moves `fd` above the standard descriptors. The pipe is made before anything has put a 0, 1 or 2 that the
// parent left closed on the null device, and the console's lines must never go into it.
int above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void install_stop_signal_handler() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) == 0) {
    g_pipe[0] = above_standard(g_pipe[0]);
    g_pipe[1] = above_standard(g_pipe[1]);
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction action {};
  action.sa_handler = &note_stop_signal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

void take_stop_signals() {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  install_stop_signal_handler();
}

bool stop_signal_noted() {
  pollfd readable{g_pipe[0], POLLIN, 0};
  if (::poll(&readable, 1, 0) == 1) return true;
  // A signal that came while every thread blocked it waits for the one that takes it.
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    if (sigismember(&pending, signal_number) == 1) return true;
  return false;
}

int wait_for_stop_signal() {
  // The program's own threads block the stop signals; this one takes them while it waits, so a signal
  // reaches the handler even when no library thread is there to take it.
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  unsigned char byte = 0;
  ssize_t got;
  while ((got = ::read(g_pipe[0], &byte, 1)) < 0 && errno == EINTR) {}
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return got == 1 ? byte : SIGTERM;
}

bool wait_for_stop_signal_or_wake(int wake_fd) {
  const sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  bool signalled = false;
  for (;;) {
    pollfd waits[2] = {{g_pipe[0], POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents != 0) break;
    unsigned char byte = 0;
    if (waits[0].revents != 0 && ::read(g_pipe[0], &byte, 1) == 1) {
      signalled = true;
      break;
    }
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalled;
}

}  // namespace orx::core
