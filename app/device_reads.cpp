/*
 * Counts, per layer, the reads queued or running; each caller gets a token whose deleter calls
 * End, and WaitIdle blocks until every token of the layer is gone.
 */
#include "app/device_reads.h"

namespace tessel {

std::shared_ptr<void> DeviceReads::Begin(const std::string& layer) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    ++busy_[layer];
  }
  // A shared_ptr built from nullptr with a deleter still runs the deleter at the last release; it
  // captures this, so tokens must not outlive the object.
  return std::shared_ptr<void>(nullptr, [this, layer](void*) { End(layer); });
}

void DeviceReads::End(const std::string& layer) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = busy_.find(layer);
  if (it == busy_.end()) return;
  // Erasing the entry at zero is what WaitIdle and Pending test for.
  if (--it->second == 0) busy_.erase(it);
  changed_.notify_all();
}

void DeviceReads::WaitIdle(const std::string& layer) {
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [&] { return busy_.count(layer) == 0; });
}

int DeviceReads::Pending(const std::string& layer) {
  std::lock_guard<std::mutex> lock(lock_);
  const auto it = busy_.find(layer);
  return it == busy_.end() ? 0 : it->second;
}

}  // namespace tessel
