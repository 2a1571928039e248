#pragma once
// Named mutexes that exclude threads of this process and other processes: an
// in-process mutex per name, then an flock on a lock file named after the mutex
// in the runtime folder. Use with std::lock_guard / std::unique_lock.
#include <memory>
#include <string>

namespace tessel::platform {

// The name that keeps a second copy of the program from starting.
inline constexpr const char* kSingleInstanceMutexName = "{8DCBFA18-BCDF-4249-9DAE-91C5A85F0B96}";

class NamedMutex {
 public:
  // Every NamedMutex of the same name in this process shares one lock.
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // When the lock file cannot be opened (runtime folder not writable), the
  // mutex still excludes the threads of this process.
  void lock();
  bool try_lock();
  void unlock();

  const std::string& Name() const;
  // The lock file that stands for the name: <runtime folder>/tessel-<name>.lock
  static std::string LockFilePath(const std::string& name);

 private:
  struct Shared;
  static std::shared_ptr<Shared> SharedFor(const std::string& name);
  std::shared_ptr<Shared> shared_;
};

// Takes the single-instance lock for the rest of the process's life. False when
// another process holds it: this copy should end at once without showing
// anything. Repeated calls in the process holding it return true.
bool AcquireSingleInstance(const std::string& name = kSingleInstanceMutexName);

}  // namespace tessel::platform
