/*
 * Provides three LbaStorage back ends and a keyed item store. MemoryStorage keeps 64 KiB chunks in
 * a hash map and creates one only when a write brings non-fill bytes. DedupStorage keeps 16 KiB
 * chunks interned by content with reference counts. FileStorage maps offsets straight to a file
 * and punches holes for zero blocks. Every method checks Contains first, and AllEqual is the
 * shared test that lets writes of fill or zero bytes take no space.
 */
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

// Returns true when all n bytes equal value; n = 0 gives true.
bool AllEqual(const uint8_t* p, size_t n, uint8_t value) {
  // Word-wise where possible: this runs over every byte written to a disk.
  uint64_t pattern;
  std::memset(&pattern, value, sizeof pattern);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != pattern) return false;
  }
  for (; i < n; ++i)
    if (p[i] != value) return false;
  return true;
}

// Written data lives in 64 KiB chunks; a chunk is created on the first write to it.
class MemoryStorage : public LbaStorage {
 public:
  MemoryStorage(uint64_t size, uint8_t fill) : size_(size), fill_(fill) {}

  uint64_t Size() const override { return size_; }

  // Splits the range at 64 KiB boundaries, and a piece in a never-written chunk is filled with
  // fill_. Example: 100 bytes at offset 65500 take 36 bytes from chunk 0 and 64 from chunk 1.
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
      const auto it = chunks_.find(pos / kChunk);
      // An existing chunk is always overwritten, even with fill bytes, so a write never frees one;
      // only Erase removes chunks.
      if (it != chunks_.end()) std::memcpy(it->second.get() + inChunk, data.data() + done, n);
      else if (!AllEqual(data.data() + done, n, fill_)) std::memcpy(ChunkFor(pos / kChunk) + inChunk, data.data() + done, n);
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
      // Chunks entirely outside [offset, end) are kept and chunks entirely inside are freed.
      // Chunks straddling an edge get only their overlapping bytes reset to fill.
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
    // Counts whole allocated chunks, so a single written byte costs 65536.
    return chunks_.size() * kChunk;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  // New chunks start as fill so the bytes around a partial write read as before.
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
  // Takes ownership of fd and closes it on destruction.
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
    // Whole zero blocks become (or stay) holes; everything else is written.
    size_t done = 0;
    while (done < data.size()) {
      const uint64_t pos = offset + done;
      // Pieces end at 4096-byte file boundaries; e.g. pos 5000 gives 4096 - 904 = 3192 bytes
      // before the next edge.
      const size_t toEdge = static_cast<size_t>(kHoleBlock - pos % kHoleBlock);
      const size_t n = std::min(data.size() - done, toEdge);
      const uint8_t* p = data.data() + done;
      // Only a whole aligned block of zeros is punched. If fallocate fails, the block falls
      // through to a normal write, so the zeros are still stored.
      if (n == kHoleBlock && AllEqual(p, n, 0) &&
          ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(pos), static_cast<off_t>(n)) == 0) {
        done += n;
        continue;
      }
      if (!WriteAll(pos, p, n)) return false;
      done += n;
    }
    return true;
  }

  bool Erase(uint64_t offset, uint64_t length) override {
    if (!Contains(offset, length)) return false;
    if (length == 0) return true;
    // Erased file ranges read as zero either way: through a punched hole, or through 1 MiB writes
    // of zeros when punching is refused.
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
      return true;
    static const std::vector<uint8_t> zeros(1 << 20, 0);
    for (uint64_t done = 0; done < length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
      if (!WriteAll(offset + done, zeros.data(), n)) return false;
      done += n;
    }
    return true;
  }

  // Reports allocated space from st_blocks in 512-byte units, or 0 when fstat fails; holes do not
  // count.
  uint64_t StoredBytes() const override {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }

 private:
  static constexpr size_t kHoleBlock = 4096;

  bool WriteAll(uint64_t offset, const uint8_t* p, size_t length) {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pwrite(fd_, p + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write is treated as failure rather than retried forever.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  const int fd_;
  const uint64_t size_;
};

// Chunks are immutable and shared by content; a write replaces a slot's chunk
// by the interned chunk of the new content (copying the old one when the write
// covers only part of it).
class DedupStorage : public LbaStorage {
 public:
  DedupStorage(uint64_t size, uint8_t fill) : size_(size), fill_(fill) {}
  ~DedupStorage() override {
    for (auto& [hash, chunk] : pool_) delete chunk;
  }

  uint64_t Size() const override { return size_; }

  bool Read(uint64_t offset, std::span<uint8_t> out) override {
    if (!Contains(offset, out.size())) return false;
    std::lock_guard lock(mutex_);
    ForEachPiece(offset, out.size(), [&](uint64_t index, size_t inChunk, size_t n, size_t done) {
      const auto it = slots_.find(index);
      if (it == slots_.end()) std::memset(out.data() + done, fill_, n);
      else std::memcpy(out.data() + done, it->second->bytes.get() + inChunk, n);
    });
    return true;
  }

  bool Write(uint64_t offset, std::span<const uint8_t> data) override {
    if (!Contains(offset, data.size())) return false;
    std::lock_guard lock(mutex_);
    ForEachPiece(offset, data.size(), [&](uint64_t index, size_t inChunk, size_t n, size_t done) {
      const auto it = slots_.find(index);
      const uint8_t* src = data.data() + done;
      // A piece covering a whole chunk is interned directly. A partial piece first rebuilds the
      // full chunk from the current content, or from fill when the slot is empty, then overlays
      // the new bytes.
      if (n == kChunk) {
        Assign(index, Intern(src));
        return;
      }
      std::vector<uint8_t> merged(kChunk, fill_);
      if (it != slots_.end()) std::memcpy(merged.data(), it->second->bytes.get(), kChunk);
      std::memcpy(merged.data() + inChunk, src, n);
      Assign(index, Intern(merged.data()));
    });
    return true;
  }

  // Writes fill in chunk-aligned pieces through Write, which maps an all-fill chunk to nullptr and
  // so drops the slot. The lock is taken per call to Write, not held across the whole erase.
  bool Erase(uint64_t offset, uint64_t length) override {
    if (!Contains(offset, length)) return false;
    std::vector<uint8_t> fill(kChunk, fill_);
    for (uint64_t done = 0; done < length;) {
      const uint64_t pos = offset + done;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, kChunk - pos % kChunk));
      if (!Write(pos, std::span(fill.data(), n))) return false;
      done += n;
    }
    return true;
  }

  uint64_t StoredBytes() const override {
    std::lock_guard lock(mutex_);
    return pool_.size() * kChunk;
  }

 private:
  static constexpr size_t kChunk = 16 * 1024;
  struct Chunk {
    uint64_t hash = 0;
    // Number of slots pointing at this chunk; Release deletes it when the count reaches 0.
    uint64_t refs = 0;
    std::unique_ptr<uint8_t[]> bytes;
  };

  template <class Fn>
  static void ForEachPiece(uint64_t offset, size_t length, Fn&& fn) {
    for (size_t done = 0; done < length;) {
      const uint64_t pos = offset + done;
      const size_t inChunk = static_cast<size_t>(pos % kChunk);
      const size_t n = std::min(length - done, kChunk - inChunk);
      // Example: offset 16484 and length 512 call fn(1, 100, 512, 0).
      fn(pos / kChunk, inChunk, n, done);
      done += n;
    }
  }

  static uint64_t Hash(const uint8_t* p) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    // Reads the chunk in 8-byte words, so kChunk must stay a multiple of 8. Equal hashes are only
    // a hint, and Intern confirms with memcmp.
    for (size_t i = 0; i < kChunk; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 29;
    }
    return h;
  }

  // The shared chunk with this content (nullptr for a chunk of fill bytes).
  Chunk* Intern(const uint8_t* p) {
    if (AllEqual(p, kChunk, fill_)) return nullptr;
    const uint64_t h = Hash(p);
    auto [from, to] = pool_.equal_range(h);
    for (auto it = from; it != to; ++it)
      if (std::memcmp(it->second->bytes.get(), p, kChunk) == 0) return it->second;
    // A new chunk enters the pool with refs 0; the Assign that follows counts its first slot.
    auto* c = new Chunk{h, 0, std::make_unique<uint8_t[]>(kChunk)};
    std::memcpy(c->bytes.get(), p, kChunk);
    pool_.emplace(h, c);
    return c;
  }

  void Assign(uint64_t index, Chunk* chunk) {
    // Incrementing before releasing the old chunk matters when both are the same: a rewrite with
    // identical content goes from 1 to 2 to 1 instead of freeing the chunk it is about to keep.
    if (chunk) ++chunk->refs;
    const auto it = slots_.find(index);
    if (it != slots_.end()) {
      Release(it->second);
      if (chunk) it->second = chunk;
      else slots_.erase(it);
    } else if (chunk) {
      slots_.emplace(index, chunk);
    }
  }

  void Release(Chunk* chunk) {
    if (--chunk->refs > 0) return;
    // Several chunks can share a hash, so the pool entry is found by pointer among them.
    auto [from, to] = pool_.equal_range(chunk->hash);
    for (auto it = from; it != to; ++it)
      if (it->second == chunk) {
        pool_.erase(it);
        break;
      }
    delete chunk;
  }

  const uint64_t size_;
  const uint8_t fill_;
  mutable std::mutex mutex_;
  // Maps a slot index (offset / 16 KiB) to its shared chunk; absent slots read as fill.
  std::unordered_map<uint64_t, Chunk*> slots_;
  std::unordered_multimap<uint64_t, Chunk*> pool_;
};

}  // namespace

std::unique_ptr<LbaStorage> CreateMemoryStorage(uint64_t size, uint8_t fill) {
  return std::make_unique<MemoryStorage>(size, fill);
}

std::unique_ptr<LbaStorage> CreateDedupStorage(uint64_t size, uint8_t fill) {
  return std::make_unique<DedupStorage>(size, fill);
}

// Opens the file read-write, creating it with mode 0644 if missing. The file is extended when
// shorter than size but never shrunk, and a failed fstat skips the extension.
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
  // Copies the item out; out is left untouched when the key is absent.
  out = it->second;
  return true;
}

void VendorStore::Remove(uint16_t area, uint16_t id) {
  std::lock_guard lock(mutex_);
  items_.erase({area, id});
}

}  // namespace tessel::emu
