#pragma once
// What the core needs of firmware loading: one load at a time on a worker,
// the current firmware kept until a load succeeds or it is dropped, and
// shared with the runs that use it. The firmware loader does it
// (LoaderFirmwareLoading); tests put a fake in its place.
#include <memory>
#include <string>

namespace tessel {

struct LoadedFirmware;

class FirmwareLoading {
 public:
  virtual ~FirmwareLoading() = default;
  // Starts loading `path`; false (nothing started) while another load runs.
  // The end is posted as kFirmwareLoaded (wParam 1 success, 0 failure, text
  // the path); a failure posts its kErrorBox first.
  virtual bool StartLoad(const std::string& path) = 0;
  // The current firmware, or null; each run keeps its own reference.
  virtual std::shared_ptr<const LoadedFirmware> Current() const = 0;
  bool HasFirmware() const { return Current() != nullptr; }
  // Drops the current firmware; runs that hold it keep it.
  virtual void Drop() = 0;
  // Waits until no load runs.
  virtual void Wait() = 0;
};

}  // namespace tessel
