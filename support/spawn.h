#pragma once
// Runs a console program with its standard input and output on pipes and
// collects everything it prints (standard output and standard error together).
// The program gets its arguments as a list; no shell is involved, so spaces,
// quotes and other special characters in an argument reach it unchanged.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessel {

class LogFile;

class cmSpawn {
 public:
  cmSpawn() = default;
  virtual ~cmSpawn();
  cmSpawn(const cmSpawn&) = delete;
  cmSpawn& operator=(const cmSpawn&) = delete;

  // Starts program (looked up with FindOnPath when it has no "/") with args as argv[1..].
  // A previous child is stopped and its output dropped first. On failure
  // LastError() holds the reason, e.g. "Create process failed".
  bool Run(const std::string& program, const std::vector<std::string>& args);
  // The next Run gives the child this open descriptor as its descriptor 3 (the child
  // names it /dev/fd/3), so that it works on exactly what the caller opened; -1: none.
  // The descriptor stays the caller's.
  void PassDescriptor(int fd) { passFd_ = fd; }
  static constexpr int kPassedDescriptor = 3;
  const std::string& LastError() const { return lastError_; }

  // The child has been started and has not ended.
  bool IsRunning() const;
  // The reader still collects output; it finishes when the child has ended and
  // what it printed is drained.
  bool IsReading() const { return reading_; }
  // Waits until the reader has finished; false when timeoutMs (negative: no
  // limit) passed first.
  bool WaitReading(int timeoutMs);

  // Output beyond this many bytes is read and dropped (the default holds 16 MiB), so
  // that a program printing without end cannot exhaust memory; OutputCut() tells.
  void SetOutputLimit(size_t bytes) { outputLimit_ = bytes; }
  bool OutputCut() const { return cut_; }

  // Without a buffer: length becomes the output size + 2 (room for a 2-byte
  // terminator), or 0 when there is no output. With a buffer of at least that
  // length: the buffer is zeroed and the output copied in. False while reading,
  // or when the buffer is too small.
  bool GetOutput(void* buffer, size_t& length) const;

  // Ends the reader and closes the pipes. A child that is still running is
  // left running (Kill ends it).
  void Stop();
  // Sends SIGKILL to a running child.
  void Kill();
  // The exit code of a child that ended normally; -1 while running, after a
  // signal, or when unknown.
  int ExitStatus() const { return exitStatus_; }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t length;
  };
  void ReaderMain();
  void CloseReadEnd();
  bool ReadAvailable();
  bool Fail(const char* text);

  std::string lastError_;
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> exited_{false};
  std::atomic<int> exitStatus_{-1};
  int outRead_ = -1;  // parent's end of the child's standard output
  std::thread reader_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> stopReader_{false};
  std::mutex doneLock_;
  std::condition_variable done_;
  std::vector<Chunk> chunks_;
  size_t total_ = 0;
  size_t outputLimit_ = size_t{16} << 20;
  int passFd_ = -1;
  std::atomic<bool> cut_{false};
};

// The program as the folders of PATH, then those of `extra` (":"-separated), find it:
// the first executable file of that name. Only absolute folders count: an empty or
// relative element would make the current folder decide which program runs. A name
// with "/" is itself the answer when it is executable. Empty when there is none.
std::string FindOnPath(const std::string& name, const std::string& extra = {});

// How RunExe turns the bytes a program printed into text.
enum RunExeDecoding : int {
  kDecodeSystem = 0,  // the system's text encoding: UTF-8
  kDecodeBytes = 1,   // the bytes unchanged
  kDecodeUtf8 = 2,    // UTF-8; invalid sequences become U+FFFD
};

// Runs a program to its end and returns what it printed. Logs the command and
// any failure to log (may be null). timeoutMs > 0 bounds the wait: a program
// still running then is killed, "ERROR:RunExe-->Timeout,..." is logged and the
// result is false.
bool RunExe(LogFile* log, const std::string& program, const std::vector<std::string>& args,
            std::string& output, int decoding, int timeoutMs = 0);

// The command as a person would type it in a shell, for log lines.
std::string CommandLineText(const std::string& program, const std::vector<std::string>& args);

}  // namespace tessel
