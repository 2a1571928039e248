#pragma once
// An MD5 digest computed on a thread of its own while the caller goes on: the
// caller hands in bytes as they pass (a download being written), they are
// copied into a few blocks, and the digest thread works through them. The
// digest then costs the caller a copy, not the hashing, and no second pass
// over the file. One caller thread at a time.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "support/md5_checksum.h"

namespace tessel {

class Md5Pipeline {
 public:
  // At most `blocks` blocks of `blockBytes` wait for the digest thread; Update
  // waits when all are full.
  explicit Md5Pipeline(size_t blockBytes = 1 << 20, size_t blocks = 8);
  ~Md5Pipeline();
  Md5Pipeline(const Md5Pipeline&) = delete;
  Md5Pipeline& operator=(const Md5Pipeline&) = delete;

  void Update(const void* data, size_t length);
  // The digest of everything since the start or the last Final or Reset;
  // starts over.
  Md5Digest Final();
  // Drops what was handed in so far and starts over.
  void Reset();

 private:
  void Hand(bool wait);  // the current block to the digest thread
  void Drain();          // until the digest thread has taken everything
  void Run();

  const size_t blockBytes_;
  std::vector<uint8_t> current_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> full_;  // waiting for the digest thread
  std::vector<std::vector<uint8_t>> free_;
  bool busy_ = false;  // the digest thread is working on a block
  bool stop_ = false;
  CMD5Checksum md5_;   // the digest thread's, between Drain and the next Update
  std::thread thread_;
};

}  // namespace tessel
