#include "image/file_digest.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/md5_checksum.h"
#include "support/random_access_file.h"

namespace tessel {

std::string Md5OfFilePrefix(const ReadOnlyFile& file, uint64_t length) {
  constexpr size_t kPiece = 2u << 20;
  if (length > file.Size()) return {};
  file.AdviseSequential();
  struct Slot {
    std::vector<uint8_t> data = std::vector<uint8_t>(kPiece);
    size_t bytes = 0;
    bool full = false;
    bool ok = true;
  };
  Slot slots[2];
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;

  // The reader fills the slots in turn; the hashing side empties them.
  std::thread reader([&] {
    uint64_t offset = 0;
    for (size_t n = 0; offset < length; ++n) {
      Slot& slot = slots[n % 2];
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return !slot.full || stop; });
        if (stop) return;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - offset));
      const bool ok = file.ReadAt(offset, slot.data.data(), want);
      {
        std::lock_guard<std::mutex> guard(lock);
        slot.bytes = want;
        slot.ok = ok;
        slot.full = true;
      }
      changed.notify_all();
      if (!ok) return;
      offset += want;
    }
  });

  CMD5Checksum md5;
  bool ok = true;
  uint64_t done = 0;
  for (size_t n = 0; done < length; ++n) {
    Slot& slot = slots[n % 2];
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return slot.full; });
    }
    if (!slot.ok) {
      ok = false;
      break;
    }
    md5.Update(slot.data.data(), slot.bytes);
    done += slot.bytes;
    {
      std::lock_guard<std::mutex> guard(lock);
      slot.full = false;
    }
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
  }
  changed.notify_all();
  reader.join();
  return ok ? CMD5Checksum::ToHex(md5.Final()) : std::string();
}

}  // namespace tessel
