/*
 * Copies the caller's bytes into fixed-size blocks and queues full ones, in order, for a single
 * digest thread. Emptied blocks come back through the free list for reuse. Only the caller touches
 * current_, while full_, free_, busy_ and stop_ are shared under mutex_, and every change to them
 * is signalled on changed_.
 */
#include "support/md5_pipeline.h"

#include <algorithm>

namespace tessel {

Md5Pipeline::Md5Pipeline(size_t blockBytes, size_t blocks) : blockBytes_(blockBytes ? blockBytes : 1) {
  current_.reserve(blockBytes_);
  // Starts at 1 because current_ is the first block, so blocks - 1 spares go on the free list.
  for (size_t i = 1; i < blocks; ++i) {
    free_.emplace_back();
    free_.back().reserve(blockBytes_);
  }
  thread_ = std::thread([this] { Run(); });
}

Md5Pipeline::~Md5Pipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Run returns only once full_ is empty, so blocks already handed over are still hashed before
    // the join.
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Md5Pipeline::Update(const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // Example with 1 MiB blocks: with 1,048,000 bytes held, 1,000 new bytes copy 576 to fill the
    // block, hand it over, and put the other 424 in the next block.
    const size_t n = std::min(length, blockBytes_ - current_.size());
    current_.insert(current_.end(), bytes, bytes + n);
    bytes += n;
    length -= n;
    if (current_.size() == blockBytes_) Hand(true);
  }
}

void Md5Pipeline::Hand(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) changed_.wait(lock, [this] { return !free_.empty(); });
  std::vector<uint8_t> next;
  if (!free_.empty()) {
    next = std::move(free_.back());
    free_.pop_back();
  }
  next.clear();
  full_.push_back(std::move(current_));
  current_ = std::move(next);
  current_.reserve(blockBytes_);
  lock.unlock();
  changed_.notify_all();
}

void Md5Pipeline::Drain() {
  if (!current_.empty()) Hand(false);
  std::unique_lock<std::mutex> lock(mutex_);
  // busy_ covers a block that Run has taken out of full_ but not yet hashed, so after this wait
  // md5_ is no longer in use by the digest thread.
  changed_.wait(lock, [this] { return full_.empty() && !busy_; });
}

Md5Digest Md5Pipeline::Final() {
  Drain();
  return md5_.Final();
}

void Md5Pipeline::Reset() {
  current_.clear();
  Drain();
  md5_.Final();
}

void Md5Pipeline::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !full_.empty(); });
    if (full_.empty()) return;  // stopped with nothing left
    std::vector<uint8_t> block = std::move(full_.front());
    full_.pop_front();
    busy_ = true;
    // The lock is dropped while hashing so that the caller can keep filling and handing over
    // blocks.
    lock.unlock();
    md5_.Update(block.data(), block.size());
    lock.lock();
    busy_ = false;
    block.clear();
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
}

}  // namespace tessel
