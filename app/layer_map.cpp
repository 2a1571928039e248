/*
 * Converts between a layer's name and its location number, and keeps the map from layer name to
 * layer number. Load fills numbers_ from the KeyStore and raises highest_ to the largest stored
 * number. NumberOf gives each new name highest_ + 1 and writes it to the store. One mutex guards
 * numbers_, highest_ and the store writes.
 */
#include "app/layer_map.h"

#include <utility>
#include <vector>

#include "flashing/rk_device.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel {

uint32_t LocationNumberOf(const std::string& layerName) { return CRKDevice::LayerIdOf(layerName); }

std::string LayerNameOfLocation(uint32_t locationNumber) {
  std::string name;
  // Walks the eight nibbles from the highest and skips leading zero nibbles. For example, 0x10203
  // gives "1-0-2-0-3", and 0 gives an empty name.
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned nibble = (locationNumber >> shift) & 0xF;
    if (nibble != 0 || !name.empty()) name += StringPrintf("%u-", nibble);
  }
  if (!name.empty()) name.pop_back();
  return name;
}

LayerMap::LayerMap(KeyStore store, LogFile* appLog) : store_(std::move(store)), appLog_(appLog) {}

bool LayerMap::Load() {
  std::vector<std::pair<std::string, uint32_t>> entries;
  int error = 0;
  const bool ok = store_.ReadAll(entries, error);
  if (!ok && appLog_) appLog_->Record("Error:LoadLayerMap Create or Open Key failed,err=%d", error);
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [name, number] : entries) {
    // A stored entry replaces any number already in memory for the same name.
    numbers_[name] = number;
    if (number > highest_) highest_ = number;
  }
  return ok;
}

uint32_t LayerMap::NumberOf(const std::string& layerName) {
  std::lock_guard<std::mutex> lock(lock_);
  if (auto it = numbers_.find(layerName); it != numbers_.end()) return it->second;
  const uint32_t number = ++highest_;
  numbers_[layerName] = number;
  // The store is written under the lock so that two new layers never race
  // for the same number in the file either.
  std::vector<std::pair<std::string, uint32_t>> entries;
  int error = 0;
  // A failed read skips the write, so the new number lives only in memory until a later run
  // assigns one again.
  if (!store_.ReadAll(entries, error)) {
    if (appLog_) appLog_->Record("Error:GetIDFromLayerMap Create or Open Key failed,err=%d", error);
  } else if (!store_.SetValue(layerName, number, error)) {
    if (appLog_) appLog_->Record("Error:GetIDFromLayerMap Set Key value failed,err=%d", error);
  }
  return number;
}

uint32_t LayerMap::Highest() const {
  std::lock_guard<std::mutex> lock(lock_);
  return highest_;
}

}  // namespace tessel
