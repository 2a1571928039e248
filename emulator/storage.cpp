#include "emulator/storage.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace tessel::emu {
namespace {

// Written data lives in 64 KiB chunks; a chunk is created on the first write to it.
class MemoryStorage : public LbaStorage {
 public:
  MemoryStorage(uint64_t size, uint8_t fill) : size_(size), fill_(fill) {}

  uint64_t Size() const override { return size_; }

  bool Read(uint64_t offset, std::span<uint8_t> out) override {
    if (!Contains(offset, out.size())) return false;
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < out.size()) {
      const uint64_t pos = offset + done;
      const uint64_t index = pos / kChunk;
      const size_t inChunk = static_cast<size_t>(pos % kChunk);
      const size_t n = std::min(out.size() - done, kChunk - inChunk);
      const auto it = chunks_.find(index);
      if (it == chunks_.end()) std::memset(out.data() + done, fill_, n);
      else std::memcpy(out.data() + done, it->second.get() + inChunk, n);
      done += n;
    }
    return true;
  }

  bool Write(uint64_t offset, std::span<const uint8_t> data) override {
    if (!Contains(offset, data.size())) return false;
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < data.size()) {
      const uint64_t pos = offset + done;
      const size_t inChunk = static_cast<size_t>(pos % kChunk);
      const size_t n = std::min(data.size() - done, kChunk - inChunk);
      std::memcpy(ChunkFor(pos / kChunk) + inChunk, data.data() + done, n);
      done += n;
    }
    return true;
  }

  bool Erase(uint64_t offset, uint64_t length) override {
    if (!Contains(offset, length)) return false;
    std::lock_guard lock(mutex_);
    const uint64_t end = offset + length;
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      const uint64_t start = it->first * kChunk;
      const uint64_t stop = start + kChunk;
      if (stop <= offset || start >= end) {
        ++it;
      } else if (start >= offset && stop <= end) {
        it = chunks_.erase(it);
      } else {
        const uint64_t from = std::max(start, offset), to = std::min(stop, end);
        std::memset(it->second.get() + (from - start), fill_, static_cast<size_t>(to - from));
        ++it;
      }
    }
    return true;
  }

  uint64_t StoredBytes() const override {
    std::lock_guard lock(mutex_);
    return chunks_.size() * kChunk;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  uint8_t* ChunkFor(uint64_t index) {
    auto& chunk = chunks_[index];
    if (!chunk) {
      chunk = std::make_unique<uint8_t[]>(kChunk);
      std::memset(chunk.get(), fill_, kChunk);
    }
    return chunk.get();
  }

  const uint64_t size_;
  const uint8_t fill_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> chunks_;
};

class FileStorage : public LbaStorage {
 public:
  FileStorage(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileStorage() override { ::close(fd_); }

  uint64_t Size() const override { return size_; }

  bool Read(uint64_t offset, std::span<uint8_t> out) override {
    if (!Contains(offset, out.size())) return false;
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) {  // past the end of a shorter file: never written
        std::memset(out.data() + done, 0, out.size() - done);
        break;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool Write(uint64_t offset, std::span<const uint8_t> data) override {
    if (!Contains(offset, data.size())) return false;
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool Erase(uint64_t offset, uint64_t length) override {
    if (!Contains(offset, length)) return false;
    if (length == 0) return true;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
      return true;
    static const std::vector<uint8_t> zeros(1 << 20, 0);
    for (uint64_t done = 0; done < length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
      if (!Write(offset + done, std::span(zeros.data(), n))) return false;
      done += n;
    }
    return true;
  }

  uint64_t StoredBytes() const override {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }

 private:
  const int fd_;
  const uint64_t size_;
};

}  // namespace

std::unique_ptr<LbaStorage> CreateMemoryStorage(uint64_t size, uint8_t fill) {
  return std::make_unique<MemoryStorage>(size, fill);
}

std::unique_ptr<LbaStorage> CreateFileStorage(const std::string& path, uint64_t size, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open storage file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < size &&
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = "cannot extend storage file " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileStorage>(fd, size);
}

void VendorStore::Put(uint16_t area, uint16_t id, std::vector<uint8_t> data) {
  std::lock_guard lock(mutex_);
  items_[{area, id}] = std::move(data);
}

bool VendorStore::Get(uint16_t area, uint16_t id, std::vector<uint8_t>& out) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find({area, id});
  if (it == items_.end()) return false;
  out = it->second;
  return true;
}

void VendorStore::Remove(uint16_t area, uint16_t id) {
  std::lock_guard lock(mutex_);
  items_.erase({area, id});
}

}  // namespace tessel::emu
