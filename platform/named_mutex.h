#pragma once
// Named mutexes that exclude threads of this process and other processes: an
// in-process mutex per name, then an flock on a lock file named after the mutex
// in the runtime folder. A lock that cannot be taken across processes is a
// failure: nothing is held then, and the caller says why.
#include <memory>
#include <string>

namespace tessel::platform {

// The name that keeps a second copy of the program from starting.
inline constexpr const char* kSingleInstanceMutexName = "{8DCBFA18-BCDF-4249-9DAE-91C5A85F0B96}";

enum class LockResult {
  kTaken,
  kHeldElsewhere,  // another process (or thread) holds it
  kFailed,         // the lock file cannot be made, opened or locked
};

class NamedMutex {
 public:
  // Every NamedMutex of the same name in this process shares one lock.
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits until both locks are held. False (nothing held, the reason in *why) when
  // the lock file cannot be made, opened or locked.
  bool Lock(std::string* why = nullptr);
  LockResult TryLock(std::string* why = nullptr);
  // Releases a lock that Lock or TryLock took.
  void Unlock();

  const std::string& Name() const;
  // The lock file that stands for the name: <runtime folder>/tessel-<name>.lock
  static std::string LockFilePath(const std::string& name);

 private:
  struct Shared;
  static std::shared_ptr<Shared> SharedFor(const std::string& name);
  std::shared_ptr<Shared> shared_;
};

// Holds a NamedMutex from construction (Lock) to destruction or Unlock.
class NamedMutexLock {
 public:
  explicit NamedMutexLock(NamedMutex& mutex) : mutex_(mutex), held_(mutex.Lock(&why_)) {}
  ~NamedMutexLock() { Unlock(); }
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;

  bool Held() const { return held_; }
  // Why the lock could not be taken.
  const std::string& Why() const { return why_; }
  void Unlock() {
    if (held_) mutex_.Unlock();
    held_ = false;
  }

 private:
  NamedMutex& mutex_;
  std::string why_;
  bool held_;
};

// Takes the single-instance lock for the rest of the process's life. False when
// another process holds it (this copy should end at once without showing
// anything; *why stays empty) or when the lock cannot be taken (*why says why).
// Repeated calls in the process holding it return true.
bool AcquireSingleInstance(const std::string& name = kSingleInstanceMutexName, std::string* why = nullptr);

}  // namespace tessel::platform
