#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "tessel_version.h"

namespace tessel::platform {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

// Everything the handler needs is prepared here beforehand: it may not allocate.
char g_dumpPath[4096];
// A stack of its own lets the handler run after a stack overflow.
alignas(16) char g_altStack[64 * 1024];

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
  }
  return "?";
}

// Async-signal-safe output helpers.
void Put(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void PutNumber(int fd, unsigned long value, unsigned base) {
  char digits[32];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  char text[40];
  size_t k = 0;
  if (base == 16) {
    text[k++] = '0';
    text[k++] = 'x';
  }
  while (n > 0) text[k++] = digits[--n];
  text[k] = '\0';
  Put(fd, text);
}

void CopyFile(int fd, const char* path) {
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
    if (::write(fd, buffer, static_cast<size_t>(n)) != n) break;
  }
  ::close(in);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    Put(fd, "TesselUpgrade crash report\nversion: " TESSEL_VERSION_TEXT "\nsignal: ");
    PutNumber(fd, static_cast<unsigned long>(sig), 10);
    Put(fd, " (");
    Put(fd, SignalName(sig));
    Put(fd, ")\ncode: ");
    PutNumber(fd, static_cast<unsigned long>(info ? info->si_code : 0), 10);
    Put(fd, "\naddress: ");
    PutNumber(fd, reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 16);
    Put(fd, "\npid: ");
    PutNumber(fd, static_cast<unsigned long>(::getpid()), 10);
    Put(fd, "\nthread: ");
    PutNumber(fd, static_cast<unsigned long>(::gettid()), 10);
    Put(fd, "\ntime: ");
    PutNumber(fd, static_cast<unsigned long>(::time(nullptr)), 10);
    Put(fd, "\n\nstack:\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    Put(fd, "\nmaps:\n");
    CopyFile(fd, "/proc/self/maps");
    ::close(fd);
  }
  errno = savedErrno;
  // The handler was reset to the default on entry; raising again lets the
  // system end the process as it would have without us (core dump included).
  ::raise(sig);
}

}  // namespace

bool InstallCrashHandler(const std::string& folder) {
  const std::string path = folder + kCrashDumpFileName;
  if (path.size() >= sizeof g_dumpPath) return false;
  std::memcpy(g_dumpPath, path.c_str(), path.size() + 1);

  // backtrace() loads its unwinder on first use, which allocates: do it now.
  void* warmUp[2];
  ::backtrace(warmUp, 2);

  stack_t altStack{};
  altStack.ss_sp = g_altStack;
  altStack.ss_size = sizeof g_altStack;
  ::sigaltstack(&altStack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  bool ok = true;
  for (int sig : kFatalSignals) ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
  return ok;
}

}  // namespace tessel::platform
