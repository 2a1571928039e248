/*
 * Blocks SIGINT and SIGTERM in the constructing thread and reads them through a signalfd on a
 * watcher thread. The watcher polls the signalfd together with a pipe. The destructor writes one
 * byte to the pipe to stop the watcher, joins it, and closes all three descriptors.
 */
#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace tessel::platform {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onFirst) : onFirst_(std::move(onFirst)) {
  const sigset_t set = StopSet();
  // Blocking must come first; a signal that is not blocked takes its default action instead of
  // queueing for the signalfd.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd_ < 0 || pipe2(wakeFd_, O_CLOEXEC) != 0) {
    // Without a watcher the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  thread_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    const char wake = 1;
    while (write(wakeFd_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {signalFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) close(fd);
}

void StopSignals::Watch() {
  int seen = 0;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // The second signal ends the process at once, without running destructors or atexit handlers.
    if (++seen > 1) std::_Exit(kInterruptedExitStatus);
    if (onFirst_) onFirst_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace tessel::platform
