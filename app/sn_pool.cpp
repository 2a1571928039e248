/*
 * Keeps the whole sn.dat in memory and writes each status change into the file's header before
 * relying on it. LoadSnRes checks the tag, the sizes and both CRCs before accepting a file. NextSn
 * and NextSn_End then move records between free and used while holding snLock_. Each calls
 * RewriteStatus, which takes fileLock_, verifies the header on disk and writes back only the
 * header, with a new CRC. The records are never rewritten, so the data CRC stays valid.
 */
#include "app/sn_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "image/checksums.h"
#include "image/le_bytes.h"
#include "support/log_file.h"
#include "support/random_access_file.h"

namespace tessel {

namespace {

using L = SnFileLayout;

// An open descriptor, closed on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool ReadFully(int fd, uint8_t* buffer, size_t length) {
  for (size_t done = 0; done < length;) {
    // Each read is at offset done from the start of the file, so the buffer is filled from byte 0.
    // Interrupted calls are retried, and reaching end of file before length bytes is a failure.
    const ssize_t got = ::pread(fd, buffer + done, length - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const uint8_t* data, size_t length) {
  for (size_t done = 0; done < length;) {
    // A write that puts no bytes counts as a failure, so the loop cannot spin forever.
    const ssize_t put = ::pwrite(fd, data + done, length - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// The CRC covers the header except its last four bytes, which hold the CRC itself, so the header
// must be at least four bytes long.
uint32_t HeaderCrc(const uint8_t* header, uint32_t headerSize) { return Crc32(header, headerSize - 4); }

}  // namespace

const char* SnTakePromptKey(SnTakeResult result) {
  switch (result) {
    case SnTakeResult::kOk: return nullptr;
    case SnTakeResult::kFileFailed:
    case SnTakeResult::kStopped: return "IDS_ERRSNFILEFAIL";
    case SnTakeResult::kNoneLeft:
    case SnTakeResult::kNotLoaded: break;
  }
  // kNoneLeft, kNotLoaded and any value outside the enum all reach this key.
  return "IDS_ERRGETSNFAIL";
}

bool SnPool::LoadSnRes(const std::string& path) {
  // FreeSnRes is called before snLock_ is taken because it locks snLock_ itself. It also empties
  // the pool, and the fields below are set only after every check passes, so a failed load leaves
  // the pool empty.
  FreeSnRes();
  std::lock_guard<std::mutex> hold(snLock_);
  const char* p = path.c_str();
  ReadOnlyFile file;
  if (!file.Open(path)) {
    if (log_) log_->Record("ERROR:LoadSnRes->open %s failed,err=%d!", p, errno);
    return false;
  }
  const uint64_t size = file.Size();
  std::vector<uint8_t> data;
  try {
    data.resize(size);
  } catch (const std::bad_alloc&) {
    if (log_) log_->Record("ERROR:LoadSnRes->new memory failed,err=%d!", ENOMEM);
    return false;
  } catch (const std::length_error&) {
    if (log_) log_->Record("ERROR:LoadSnRes->new memory failed,err=%d!", ENOMEM);
    return false;
  }
  if (!file.ReadAt(0, data.data(), data.size())) {
    if (log_) log_->Record("ERROR:LoadSnRes->read %s failed,err=%d!", p, errno);
    return false;
  }
  if (size < 4 || std::memcmp(data.data(), L::kTag, 4) != 0) {
    if (log_) log_->Record("ERROR:LoadSnRes->checking tag is wrong in the sn.dat!");
    return false;
  }
  // Every size and count comes from the file: each is checked, in 64 bits,
  // before anything is read at an offset it gives.
  const uint64_t headerSize = size >= L::kStatusAt ? le::Get32(&data[L::kHeaderSizeAt]) : 0;
  if (headerSize < L::MinHeaderSize(0) || headerSize > size) {
    if (log_) log_->Record("ERROR:LoadSnRes->checking header size failed!");
    return false;
  }
  const auto h = static_cast<uint32_t>(headerSize);
  const uint32_t stored = le::Get32(&data[h - 4]);
  const uint32_t computed = HeaderCrc(data.data(), h);
  if (stored != computed) {
    if (log_)
      log_->Record("ERROR:LoadSnRes->checking code is wrong in the sn.dat,old=0x%x,new=0x%x!", stored, computed);
    return false;
  }
  const uint32_t count = le::Get32(&data[L::kCountAt]);
  // For example, a 128-byte header with 10 records needs a file of exactly 728 bytes. Computing in
  // 64 bits keeps a huge count from wrapping around.
  if (headerSize + uint64_t{count} * L::kRecordSize != size) {
    if (log_) log_->Record("ERROR:LoadSnRes->checking sn count failed!");
    return false;
  }
  // The header must have room for one status byte per record, so every status index below count
  // lies inside it.
  if (L::MinHeaderSize(count) > headerSize) {
    if (log_) log_->Record("ERROR:LoadSnRes->checking header size failed!");
    return false;
  }
  const uint32_t dataStored = le::Get32(&data[L::kDataCrcAt]);
  const uint32_t dataComputed = Crc32(data.data() + h, data.size() - h);
  if (dataStored != dataComputed) {
    if (log_)
      log_->Record("ERROR:LoadSnRes->checking data of sn is wrong in the sn.dat,old=0x%x,new=0x%x!", dataStored,
                   dataComputed);
    return false;
  }
  const uint8_t length = data[L::kLengthAt];
  // A length of 0, or one longer than the 60-byte record, cannot be a serial read from one record.
  if (length == 0 || length > L::kRecordSize) {
    if (log_) log_->Record("ERROR:LoadSnRes->checking sn length failed!");
    return false;
  }
  // The cursor starts at the first free record; for example, statuses 1,1,0,1 give a cursor of 2.
  uint32_t cursor = 0;
  while (cursor < count && data[L::kStatusAt + cursor] != 0) ++cursor;

  path_ = path;
  data_ = std::move(data);
  headerSize_ = h;
  count_ = count;
  length_ = length;
  cursor_ = cursor;
  loaded_ = true;
  return true;
}

bool SnPool::Loaded() const {
  std::lock_guard<std::mutex> hold(snLock_);
  return loaded_;
}

SnTakeResult SnPool::NextSn(SnNumber& out, const std::string& layer) {
  std::lock_guard<std::mutex> hold(snLock_);
  if (!loaded_) return SnTakeResult::kNotLoaded;
  if (stopped_) return SnTakeResult::kStopped;
  // The scan starts at the cursor. With cursor 2 and statuses 1,1,1,0, record 3 is taken and the
  // cursor becomes 4.
  uint32_t index = cursor_;
  while (index < count_ && data_[L::kStatusAt + index] != 0) ++index;
  if (index >= count_) return SnTakeResult::kNoneLeft;
  // On disk first: once a number leaves the pool, no restart offers it again.
  if (!RewriteStatus(index, 1, "NextSn")) {
    // Memory is left untouched, so nothing counts as handed out, and every later take returns
    // kStopped.
    stopped_ = true;
    if (log_)
      log_->Record("ERROR:NextSn->Layer<%s> marking sn %u used in %s failed, no more serial numbers are handed out!",
                   layer.c_str(), index, path_.c_str());
    return SnTakeResult::kFileFailed;
  }
  data_[L::kStatusAt + index] = 1;
  le::Put32(&data_[L::kFreeAt], le::Get32(&data_[L::kFreeAt]) - 1);
  cursor_ = index + 1;
  const uint8_t* record = &data_[headerSize_ + uint64_t{index} * L::kRecordSize];
  out.index = index;
  out.serial.assign(record, record + length_);
  return SnTakeResult::kOk;
}

void SnPool::NextSn_End(uint32_t index, bool used, const std::string& layer) {
  std::lock_guard<std::mutex> hold(snLock_);
  // Unloaded pools, out-of-range indices and numbers that are already free are ignored, so
  // returning the same index a second time does nothing.
  if (!loaded_ || index >= count_ || data_[L::kStatusAt + index] == 0) return;
  // A used number was marked in the file when it was handed out.
  if (used) return;
  if (!RewriteStatus(index, 0, "NextSn_End")) {
    // The file still says used: the number is lost, never given twice.
    if (log_) log_->Record("ERROR:NextSn_End->Layer<%s> returning sn %u failed, it stays used!", layer.c_str(), index);
    return;
  }
  data_[L::kStatusAt + index] = 0;
  le::Put32(&data_[L::kFreeAt], le::Get32(&data_[L::kFreeAt]) + 1);
  // Moving the cursor back makes the next NextSn hand out the returned number first; for example,
  // cursor 5 and index 2 give cursor 2.
  if (index < cursor_) cursor_ = index;
}

bool SnPool::RewriteStatus(uint32_t index, uint8_t status, const std::string& op) {
  // Both callers already hold snLock_, so fileLock_ is always taken inside it.
  std::lock_guard<std::mutex> hold(fileLock_);
  const char* p = path_.c_str();
  const char* o = op.c_str();
  // The file is opened again for each rewrite, and Descriptor closes it on every return.
  Descriptor fd(::open(p, O_RDWR | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (log_) log_->Record("ERROR:%s->open %s failed,err=%d!", o, p, errno);
    return false;
  }
  std::vector<uint8_t> header;
  try {
    header.resize(headerSize_);
  } catch (const std::bad_alloc&) {
    if (log_) log_->Record("ERROR:%s->new memory failed,err=%d!", o, ENOMEM);
    return false;
  }
  if (!ReadFully(fd.Get(), header.data(), header.size())) {
    if (log_) log_->Record("ERROR:%s->read %s failed,err=%d!", o, p, errno);
    return false;
  }
  // The file must still be the pool that was loaded; a replaced or damaged
  // header is not rewritten.
  if (std::memcmp(header.data(), L::kTag, 4) != 0 || le::Get32(&header[L::kHeaderSizeAt]) != headerSize_ ||
      le::Get32(&header[L::kCountAt]) != count_ ||
      le::Get32(&header[headerSize_ - 4]) != HeaderCrc(header.data(), headerSize_)) {
    if (log_) log_->Record("ERROR:%s->checking header of %s failed!", o, p);
    return false;
  }
  uint8_t& state = header[L::kStatusAt + index];
  // The free count follows the status byte read from disk, so a record already in the wanted state
  // leaves the count unchanged.
  if (state != status) {
    const uint32_t freeCount = le::Get32(&header[L::kFreeAt]);
    le::Put32(&header[L::kFreeAt], status ? freeCount - 1 : freeCount + 1);
    state = status;
  }
  le::Put32(&header[headerSize_ - 4], HeaderCrc(header.data(), headerSize_));
  // fdatasync pushes the change to disk before the caller relies on it; a failed write or sync
  // counts as a failed rewrite.
  if (!WriteFully(fd.Get(), header.data(), header.size()) || ::fdatasync(fd.Get()) != 0) {
    if (log_) log_->Record("ERROR:%s->write %s failed,err=%d!", o, p, errno);
    return false;
  }
  return true;
}

void SnPool::FreeSnRes() {
  std::lock_guard<std::mutex> hold(snLock_);
  data_.clear();
  // shrink_to_fit releases the buffer. Clearing stopped_ lets a newly loaded pool hand out numbers
  // again.
  data_.shrink_to_fit();
  path_.clear();
  headerSize_ = count_ = cursor_ = 0;
  length_ = 0;
  loaded_ = stopped_ = false;
}

uint32_t SnPool::Cursor() const {
  std::lock_guard<std::mutex> hold(snLock_);
  return cursor_;
}

uint32_t SnPool::FreeCount() const {
  std::lock_guard<std::mutex> hold(snLock_);
  // data_ is empty when no pool is loaded, so the free count is read only from a loaded pool.
  return loaded_ ? le::Get32(&data_[L::kFreeAt]) : 0;
}

uint32_t SnPool::Count() const {
  std::lock_guard<std::mutex> hold(snLock_);
  return count_;
}

bool SnPool::Stopped() const {
  std::lock_guard<std::mutex> hold(snLock_);
  return stopped_;
}

}  // namespace tessel
