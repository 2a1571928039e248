#pragma once
// The three forms of a layer: its name (the USB location "1-2-3"), its layer
// number (what the user and the log lines see, kept in the layer map) and its
// location number (the name's digits as hexadecimal nibbles, 0x123).
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "support/key_store.h"

namespace tessel {

class LogFile;

// "1-2-3" gives 0x123: the digits without "-", the first 8, each one nibble.
uint32_t LocationNumberOf(const std::string& layerName);
// The way back, for log lines: each non-zero nibble as "%d-", a zero nibble as
// "0-" once a digit was written, the last "-" dropped (0x123 gives "1-2-3").
// Names with a port above 9 do not survive the trip ("1-10" gives 0x110 gives
// "1-1-0").
std::string LayerNameOfLocation(uint32_t locationNumber);

// Layer name -> layer number, kept in a KeyStore so that a port keeps its
// number across runs. A new name gets the highest number so far + 1 and is
// written at once; when the store cannot be read or written the line goes to
// the application log and the numbering goes on in memory. Thread-safe.
class LayerMap {
 public:
  LayerMap(KeyStore store, LogFile* appLog);

  // Where failures are written from now on (before any other thread uses the map).
  void SetLog(LogFile* appLog) { appLog_ = appLog; }
  // Reads the store. False, with its line, when it cannot be read.
  bool Load();
  // The number of the layer; a new layer gets one.
  uint32_t NumberOf(const std::string& layerName);
  uint32_t Highest() const;

 private:
  KeyStore store_;
  LogFile* appLog_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, uint32_t> numbers_;
  uint32_t highest_ = 0;
};

}  // namespace tessel
