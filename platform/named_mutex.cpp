#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

namespace {

// Opens and locks the lock file: the descriptor, or -1 with *heldElsewhere or *why set.
int LockFile(const std::string& name, bool wait, bool* heldElsewhere, std::string* why) {
  std::string folderWhy;
  if (!PrepareRuntimeFolder(&folderWhy)) {
    if (why) *why = "lock \"" + name + "\": " + folderWhy;
    return -1;
  }
  const std::string path = NamedMutex::LockFilePath(name);
  const int fd = OpenLockFile(path);
  if (fd < 0) {
    if (why) *why = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (Flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (!wait && error == EWOULDBLOCK) {
      *heldElsewhere = true;
    } else if (why) {
      *why = "cannot lock the lock file " + path + ": " + std::strerror(error);
    }
    return -1;
  }
  return fd;
}

}  // namespace

bool NamedMutex::Lock(std::string* why) {
  shared_->inProcess.lock();
  bool heldElsewhere = false;
  const int fd = LockFile(shared_->name, true, &heldElsewhere, why);
  if (fd < 0) {
    shared_->inProcess.unlock();
    return false;
  }
  shared_->fd = fd;
  return true;
}

LockResult NamedMutex::TryLock(std::string* why) {
  if (!shared_->inProcess.try_lock()) return LockResult::kHeldElsewhere;
  bool heldElsewhere = false;
  const int fd = LockFile(shared_->name, false, &heldElsewhere, why);
  if (fd < 0) {
    shared_->inProcess.unlock();
    return heldElsewhere ? LockResult::kHeldElsewhere : LockResult::kFailed;
  }
  shared_->fd = fd;
  return LockResult::kTaken;
}

void NamedMutex::Unlock() {
  if (shared_->fd >= 0) {
    Flock(shared_->fd, LOCK_UN);
    ::close(shared_->fd);
    shared_->fd = -1;
  }
  shared_->inProcess.unlock();
}

bool AcquireSingleInstance(const std::string& name, std::string* why) {
  static std::mutex lock;
  static auto* held = new std::map<std::string, NamedMutex*>();
  std::lock_guard<std::mutex> guard(lock);
  if (held->count(name)) return true;
  auto* mutex = new NamedMutex(name);  // held until the process ends
  if (mutex->TryLock(why) != LockResult::kTaken) {
    delete mutex;
    return false;
  }
  (*held)[name] = mutex;
  return true;
}

}  // namespace tessel::platform
