#pragma once
// Fakes of the wizard's neighbours: the firmware service and the firmware
// loading, both answering as the test says.
#include <mutex>
#include <string>
#include <vector>

#include "app/event_queue.h"
#include "app/firmware_loader.h"
#include "app/firmware_loading.h"
#include "app/firmware_source.h"

namespace tessel::testing {

class FakeSource : public FirmwareSource {
 public:
  ServiceReply Query(const std::string& serialNumber) override {
    // Guarded together with Queries(), which returns a copy so a test can read the list without
    // holding the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    queries.push_back(serialNumber);
    return reply;
  }
  int DownloadFolder(std::string& out) override {
    out = folder;
    return folderResult;
  }
  bool StartDownload(const ServiceReply& r, const std::string& path, EventQueue&) override {
    downloads.push_back(r.packageUrl + " -> " + path);
    return true;
  }
  DigestCheck CheckDownload(const ServiceReply& r, const std::string&, const std::string& computedMd5) override {
    // Exact, case-sensitive comparison; the mismatch text is the box the download-failure tests
    // expect.
    if (computedMd5 == r.md5) return {true, {}};
    return {false, "MD5 Code of The Downloaded FW is Invalid,Please Retry Download!"};
  }
  void CancelDownload() override { ++cancels; }

  std::vector<std::string> Queries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries;
  }

  ServiceReply reply{0, "1.2.3", "https://fw.example/p.img", "0123abcd", {}};
  std::string folder = "/tmp/KvTesselFW/";
  int folderResult = 0;
  std::vector<std::string> queries;
  std::vector<std::string> downloads;
  int cancels = 0;

 private:
  std::mutex mutex_;
};

// Loads "succeed" unless the path is in `failing`; the end is posted at once.
class FakeLoading : public FirmwareLoading {
 public:
  explicit FakeLoading(EventQueue& events) : events_(events) {}
  bool StartLoad(const std::string& path) override {
    loads.push_back(path);
    const bool ok = path != failing;
    if (ok) loaded = true;
    // The error box is queued before the loaded event, so a drain hands them over in that order.
    if (!ok) events_.Post(AppEventKind::kErrorBox, 0, 0, "Error:Loading firmware failed!");
    events_.Post(AppEventKind::kFirmwareLoaded, ok ? 1 : 0, 0, path);
    // Always reports true: success or failure travels only through the kFirmwareLoaded event's
    // wParam, 1 or 0.
    return true;
  }
  std::shared_ptr<const LoadedFirmware> Current() const override {
    // Builds a new default LoadedFirmware on each call while `loaded` holds, and returns null
    // otherwise.
    return loaded ? std::make_shared<const LoadedFirmware>() : nullptr;
  }
  void Drop() override {
    loaded = false;
    ++drops;
  }
  void Wait() override {}

  std::vector<std::string> loads;
  std::string failing;
  bool loaded = false;
  int drops = 0;

 private:
  EventQueue& events_;
};

}  // namespace tessel::testing
