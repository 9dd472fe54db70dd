// The file users start as dravolune-tool: it blocks the stop signals and hands the process over to the
// program proper, dravolune-tool-app beside it. The loader spends the better part of a second on a busy
// machine mapping and linking the program's libraries before any code of the program's own can run; the
// blocked signals are inherited across the hand-over, so a stop signal in that time waits, pending, for
// the program's own stop instead of ending the process by its default action. Linked statically where it
// can be, so that no loader runs before these few instructions either.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kProgram[] = "dravolune-tool-app";

}  // namespace

int main(int, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);

  // The program is found beside this file (links resolved), never through PATH or the caller's words.
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  size_t folder = length > 0 ? static_cast<size_t>(length) : 0;
  while (folder > 0 && path[folder - 1] != '/') --folder;
  if (folder == 0 || folder + sizeof kProgram > sizeof path) {
    std::fprintf(stderr, "dravolune-tool: cannot find the folder this program was started from\n");
    return 127;
  }
  std::memcpy(path + folder, kProgram, sizeof kProgram);
  ::execv(path, argv);
  std::fprintf(stderr, "dravolune-tool: cannot start %s: %s\n", path, std::strerror(errno));
  return 127;
}
