/*
 * Computes MD5 and SHA-256 of a file by streaming it through ReadPieces. ReadPieces runs a reader
 * thread that fills two 2 MiB slots in turn, while the calling thread hands each full slot to the
 * hashing callback and then marks it empty. One mutex and one condition variable guard the slots'
 * flags. A read failure travels through the slot and ends both loops. The stop flag, set once the
 * consumer is done, releases a reader blocked on a full slot so that the thread can be joined.
 */
#include "image/file_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/md5_checksum.h"
#include "support/random_access_file.h"

namespace tessel {

namespace {

// Hands the first `length` bytes of the file to `consume` piece by piece;
// false when the file cannot be read that far.
bool ReadPieces(const ReadOnlyFile& file, uint64_t length, const std::function<void(const uint8_t*, size_t)>& consume) {
  constexpr size_t kPiece = 2u << 20;
  // Checked before any thread starts; a length of 0 runs neither loop and succeeds, so the digest
  // of empty input results.
  if (length > file.Size()) return false;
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
      // Pieces alternate between the slots: 5 MiB is read as 2, 2 and 1 MiB into slots 0, 1 and 0.
      Slot& slot = slots[n % 2];
      {
        std::unique_lock<std::mutex> guard(lock);
        // Waits until the consumer has emptied this slot, so a slot is never overwritten before it
        // is hashed.
        changed.wait(guard, [&] { return !slot.full || stop; });
        if (stop) return;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - offset));
      // The read runs outside the lock, so it overlaps the hashing of the other slot.
      const bool ok = file.ReadAt(offset, slot.data.data(), want);
      {
        std::lock_guard<std::mutex> guard(lock);
        slot.bytes = want;
        slot.ok = ok;
        slot.full = true;
      }
      changed.notify_all();
      // After a failed read the slot is still marked full, so the consumer sees ok false and
      // stops.
      if (!ok) return;
      offset += want;
    }
  });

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
    consume(slot.data.data(), slot.bytes);
    done += slot.bytes;
    {
      std::lock_guard<std::mutex> guard(lock);
      slot.full = false;
    }
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    // Set after the consumer's loop ends, whether it finished or broke off on a failed read.
    stop = true;
  }
  changed.notify_all();
  reader.join();
  return ok;
}

}  // namespace

std::string Md5OfFilePrefix(const ReadOnlyFile& file, uint64_t length) {
  CMD5Checksum md5;
  if (!ReadPieces(file, length, [&](const uint8_t* data, size_t n) { md5.Update(data, n); })) return {};
  return CMD5Checksum::ToHex(md5.Final());
}

std::string Sha256OfFile(const ReadOnlyFile& file) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ok = ok && ReadPieces(file, file.Size(), [&](const uint8_t* data, size_t n) {
         // A failed update is kept in ok, which skips the remaining updates and the final step;
         // ctx is freed on every path.
         ok = ok && EVP_DigestUpdate(ctx, data, n) == 1;
       });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two lower-case hexadecimal digits per byte, high nibble first.
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace tessel
