#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/folders.h"

namespace tessel::platform {

struct NamedMutex::Shared {
  std::string name;
  std::mutex inProcess;
  int fd = -1;  // open only while the lock is held; valid under inProcess
};

namespace {

// Opens a fresh descriptor per lock: flock belongs to the open file, so a forked
// child or another thread never shares the lock by accident. Close-on-exec keeps
// programs started while the lock is held from inheriting it.
int OpenLockFile(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int Flock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::shared_ptr<NamedMutex::Shared> NamedMutex::SharedFor(const std::string& name) {
  static std::mutex registryLock;
  static auto* registry = new std::map<std::string, std::shared_ptr<NamedMutex::Shared>>();
  std::lock_guard<std::mutex> guard(registryLock);
  auto& entry = (*registry)[name];
  if (!entry) {
    entry = std::make_shared<NamedMutex::Shared>();
    entry->name = name;
  }
  return entry;
}

NamedMutex::NamedMutex(const std::string& name) : shared_(SharedFor(name)) {}
NamedMutex::~NamedMutex() = default;

const std::string& NamedMutex::Name() const { return shared_->name; }

std::string NamedMutex::LockFilePath(const std::string& name) {
  std::string file = "tessel-";
  for (char c : name) file += (c == '/' || c == '\0') ? '_' : c;
  return RuntimeFolder() + "/" + file + ".lock";
}

void NamedMutex::lock() {
  shared_->inProcess.lock();
  int fd = OpenLockFile(LockFilePath(shared_->name));
  if (fd >= 0 && Flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    fd = -1;
  }
  shared_->fd = fd;
}

bool NamedMutex::try_lock() {
  if (!shared_->inProcess.try_lock()) return false;
  int fd = OpenLockFile(LockFilePath(shared_->name));
  if (fd >= 0 && Flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    fd = -1;
    if (heldElsewhere) {
      shared_->inProcess.unlock();
      return false;
    }
  }
  shared_->fd = fd;
  return true;
}

void NamedMutex::unlock() {
  if (shared_->fd >= 0) {
    Flock(shared_->fd, LOCK_UN);
    ::close(shared_->fd);
    shared_->fd = -1;
  }
  shared_->inProcess.unlock();
}

bool AcquireSingleInstance(const std::string& name) {
  static std::mutex lock;
  static auto* held = new std::map<std::string, NamedMutex*>();
  std::lock_guard<std::mutex> guard(lock);
  if (held->count(name)) return true;
  auto* mutex = new NamedMutex(name);  // held until the process ends
  if (!mutex->try_lock()) {
    delete mutex;
    return false;
  }
  (*held)[name] = mutex;
  return true;
}

}  // namespace tessel::platform
