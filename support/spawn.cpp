/*
 * Runs an external program with its standard output and error sent into one pipe, and a reader
 * thread collects what it prints as chunks capped at outputLimit_. Run spawns the child and starts
 * ReaderMain. ReaderMain polls the pipe and the child's status until the child ends, then clears
 * reading_ under doneLock_ and signals done_. WaitReading waits for that signal, and only after it
 * does GetOutput hand out the bytes. RunExe chains these steps under a time limit.
 */
#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "support/log_file.h"
#include "support/utf.h"

extern char** environ;

namespace tessel {

namespace {

constexpr size_t kReadPiece = 4096;
constexpr int kPollMs = 50;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn attributes for the length of one posix_spawn call.
struct SpawnSetup {
  // The flags record which init calls succeeded, so the destructor destroys only those.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false;
  bool attrReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

cmSpawn::~cmSpawn() { Stop(); }

bool cmSpawn::Fail(const char* text) {
  lastError_ = text;
  return false;
}

std::string FindOnPath(const std::string& name, const std::string& extra) {
  if (name.empty()) return {};
  // A name containing a slash is used as given, relative or not, and is only checked for execute
  // permission.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  if (!extra.empty()) folders += ":" + extra;
  // The loop runs one step past the last ':' so that the final folder is read. An empty entry,
  // from "::" or a trailing ':', is skipped, and so is any relative folder.
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/') continue;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder == "/") folder.clear();
    const std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

bool cmSpawn::Run(const std::string& program, const std::vector<std::string>& args) {
  lastError_.clear();
  // The lookup runs before Stop, so a program that is not found leaves the previous run's state
  // and output in place.
  const std::string file = FindOnPath(program);
  if (file.empty()) return Fail("Create process failed");
  Stop();
  chunks_.clear();
  total_ = 0;
  cut_ = false;
  exited_ = false;
  exitStatus_ = -1;

  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("Stdout pipe creation failed\n");
  if (::pipe2(in, O_CLOEXEC) != 0) {
    CloseFd(out[0]);
    CloseFd(out[1]);
    return Fail("Stdin pipe creation failed\n");
  }
  auto closeAll = [&] {
    CloseFd(out[0]);
    CloseFd(out[1]);
    CloseFd(in[0]);
    CloseFd(in[1]);
  };

  SpawnSetup setup;
  setup.actionsReady = posix_spawn_file_actions_init(&setup.actions) == 0;
  setup.attrReady = posix_spawnattr_init(&setup.attr) == 0;
  if (!setup.actionsReady || !setup.attrReady ||
      posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDERR_FILENO) != 0) {
    closeAll();
    return Fail("Redirecting STDOUT failed\n");
  }
  // dup2 onto itself would keep close-on-exec: a descriptor that already is number 3
  // goes through a copy.
  int passCopy = -1;
  // The copy goes to descriptor 10 or higher. If duplicating fails, pass stays at the target
  // number and the run is refused below.
  if (passFd_ == kPassedDescriptor) passCopy = ::fcntl(passFd_, F_DUPFD_CLOEXEC, 10);
  const int pass = passCopy >= 0 ? passCopy : passFd_;
  if (passFd_ >= 0 && (pass == kPassedDescriptor ||
                       posix_spawn_file_actions_adddup2(&setup.actions, pass, kPassedDescriptor) != 0)) {
    CloseFd(passCopy);
    closeAll();
    return Fail("Passing the descriptor failed\n");
  }
  // The child starts with default signal handling and nothing blocked, whatever
  // this process has set up for itself.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  CloseFd(passCopy);
  // The child has its copies; the parent keeps only the read end of the output.
  // Its standard input sees end-of-file at once: nothing is ever written to it.
  CloseFd(out[1]);
  CloseFd(in[0]);
  CloseFd(in[1]);
  if (rc != 0) {
    CloseFd(out[0]);
    return Fail("Create process failed");
  }
  pid_ = pid;
  // Non-blocking, so ReadAvailable can empty the pipe and return at EAGAIN instead of keeping the
  // reader from its status checks.
  outRead_ = out[0];
  ::fcntl(outRead_, F_SETFL, ::fcntl(outRead_, F_GETFL) | O_NONBLOCK);

  stopReader_ = false;
  reading_ = true;
  try {
    reader_ = std::thread(&cmSpawn::ReaderMain, this);
  } catch (const std::system_error&) {
    reading_ = false;
    CloseReadEnd();
    return Fail("Cannot start read-redirect thread!\n");
  }
  return true;
}

bool cmSpawn::IsRunning() const { return pid_ > 0 && !exited_; }

// Reads what the pipe holds now; false when the pipe reached its end or failed.
bool cmSpawn::ReadAvailable() {
  while (true) {
    char piece[kReadPiece];
    const ssize_t n = ::read(outRead_, piece, sizeof piece);
    // Example with a limit of 10,000 and 8,000 bytes kept: a read of 4,096 bytes keeps 2,000 and
    // sets cut_, and every later read is discarded.
    if (n > 0 && total_ >= outputLimit_) {
      cut_ = true;  // drained and dropped: the child must not block on a full pipe
      continue;
    }
    if (n > 0) {
      const size_t keep = std::min(static_cast<size_t>(n), outputLimit_ - total_);
      cut_ = cut_ || keep < static_cast<size_t>(n);
      try {
        Chunk chunk{std::make_unique<char[]>(keep), keep};
        std::memcpy(chunk.data.get(), piece, chunk.length);
        chunks_.push_back(std::move(chunk));
        total_ += keep;
      } catch (const std::bad_alloc&) {
        return false;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void cmSpawn::ReaderMain() {
  // The loop ends when the child has ended, not at end-of-file: a program that
  // leaves a daemon behind (which keeps the pipe open) must not hang the reader.
  bool pipeOpen = true;
  while (!stopReader_) {
    int status = 0;
    const pid_t pid = pid_;
    // With WNOHANG, 0 means the child is still running. Any failure other than EINTR is also
    // treated as the end.
    const pid_t done = pid > 0 ? ::waitpid(pid, &status, WNOHANG) : -1;
    if (done < 0 && errno == EINTR) continue;
    if (done == pid || done < 0) {
      // exitStatus_ stays -1 when the child ended by a signal, including the SIGKILL sent by Kill.
      if (done == pid && WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
      exited_ = true;
      if (pipeOpen) ReadAvailable();  // drain
      break;
    }
    if (!pipeOpen) {
      ::usleep(kPollMs * 1000);
      continue;
    }
    pollfd p{outRead_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    // poll waits at most 50 ms, so the child's end is noticed within about that time even when it
    // prints nothing.
    if (ready > 0) pipeOpen = ReadAvailable();
    else if (ready < 0 && errno != EINTR) pipeOpen = false;
  }
  CloseReadEnd();
  {
    std::lock_guard<std::mutex> guard(doneLock_);
    reading_ = false;
  }
  done_.notify_all();
}

void cmSpawn::CloseReadEnd() { CloseFd(outRead_); }

bool cmSpawn::WaitReading(int timeoutMs) {
  std::unique_lock<std::mutex> guard(doneLock_);
  if (timeoutMs < 0) {
    done_.wait(guard, [this] { return !reading_; });
    return true;
  }
  return done_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !reading_; });
}

bool cmSpawn::GetOutput(void* buffer, size_t& length) const {
  if (reading_) return false;
  if (buffer == nullptr) {
    // The size reported is the output plus two zero bytes, or 0 when nothing was collected: 5
    // bytes of output ask for 7.
    length = total_ == 0 ? 0 : total_ + 2;
    return true;
  }
  if (length < total_ + 2) return false;
  if (total_ == 0) return true;
  auto* out = static_cast<char*>(buffer);
  // Zeroing the whole buffer first leaves two zero bytes after the data.
  std::memset(out, 0, length);
  for (const Chunk& chunk : chunks_) {
    std::memcpy(out, chunk.data.get(), chunk.length);
    out += chunk.length;
  }
  return true;
}

void cmSpawn::Kill() {
  const pid_t pid = pid_;
  if (pid > 0 && !exited_) ::kill(pid, SIGKILL);
}

void cmSpawn::Stop() {
  if (reader_.joinable()) {
    // This ends the reader's loop within one poll interval. The child is neither killed nor waited
    // for here.
    stopReader_ = true;
    reader_.join();
  }
  reading_ = false;
  CloseReadEnd();
  pid_ = -1;
}

std::string CommandLineText(const std::string& program, const std::vector<std::string>& args) {
  auto quoted = [](const std::string& word) {
    // A word is left bare only when it is not empty and has none of these characters. Otherwise it
    // is single-quoted, with each ' written as '\'', so it's becomes 'it'\''s'.
    if (!word.empty() && word.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos) return word;
    std::string q = "'";
    for (char c : word) {
      if (c == '\'') q += "'\\''";
      else q += c;
    }
    return q + "'";
  };
  std::string text = quoted(program);
  for (const std::string& a : args) text += ' ' + quoted(a);
  return text;
}

bool RunExe(LogFile* log, const std::string& program, const std::vector<std::string>& args,
            std::string& output, int decoding, int timeoutMs) {
  output.clear();
  const std::string cmd = CommandLineText(program, args);
  if (log) log->Record("Info:RunExe->cmd=%s", cmd.c_str());
  cmSpawn spawn;
  if (!spawn.Run(program, args)) {
    if (log) log->Record("ERROR:RunExe-->Execute failed,Cmd(%s),Error(%s)", cmd.c_str(), spawn.LastError().c_str());
    return false;
  }
  if (!spawn.WaitReading(timeoutMs > 0 ? timeoutMs : -1)) {
    spawn.Kill();
    // After the kill, waits for the reader to see the child's end before returning false.
    spawn.WaitReading(-1);
    if (log) log->Record("ERROR:RunExe-->Timeout,Cmd(%s),Limit(%d ms)", cmd.c_str(), timeoutMs);
    return false;
  }
  size_t length = 0;
  spawn.GetOutput(nullptr, length);
  if (length == 0) return true;
  std::string bytes(length, '\0');
  spawn.GetOutput(bytes.data(), length);
  // Drops the two zero bytes that GetOutput adds.
  bytes.resize(length - 2);  // the terminator
  // Any other decoding passes the bytes through Utf8ToUtf16 and back to UTF-8.
  output = decoding == kDecodeBytes ? std::move(bytes) : Utf16ToUtf8(Utf8ToUtf16(bytes));
  return true;
}

}  // namespace tessel
