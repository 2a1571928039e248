#pragma once
// A firmware service on the loopback for tests: a catalogue folder with
// packages, a throw-away certificate authority, and the service over HTTPS;
// and a collector of the download events a client posts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/event_queue.h"
#include "fwservice/catalogue.h"
#include "fwservice/fw_service.h"
#include "fwservice/self_signed.h"
#include "testing/sample_bytes.h"
#include "testing/temp_folder.h"

namespace tessel::testing {

// The loopback is reached directly, whatever proxy the environment names.
inline void DropProxyVariables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
}

class ServiceRig {
 public:
  ServiceRig() {
    DropProxyVariables();
    std::string error;
    ::mkdir((dir_ / "certs").c_str(), 0700);
    if (!fwservice::MakeSelfSignedPair(dir_ / "certs", {}, certs_, error)) ADD_FAILURE() << error;
    ::mkdir((dir_ / "catalogue").c_str(), 0755);
  }

  // A package file of `size` bytes in the catalogue folder; its bytes.
  std::string AddPackage(const std::string& prefix, const std::string& version, const std::string& file,
                         size_t size, uint32_t seed = 1) {
    const auto bytes = RandomBytes(size, seed);
    std::string content(bytes.begin(), bytes.end());
    WriteBytes(CatalogueFolder() + file, content);
    AddEntry(prefix, version, file);
    return content;
  }
  // A catalogue entry for a file the test puts into the catalogue folder itself.
  void AddEntry(const std::string& prefix, const std::string& version, const std::string& file) {
    entries_ += std::string(entries_.empty() ? "" : ",") + "{\"prefix\":\"" + prefix + "\",\"version\":\"" + version +
                "\",\"file\":\"" + file + "\"}";
  }

  // Writes catalogue.json and starts the service.
  void Start(fwservice::ServiceOptions options = {}) {
    WriteBytes(CatalogueFolder() + "catalogue.json", "{\"packages\":[" + entries_ + "]}");
    std::string error;
    ASSERT_TRUE(catalogue_.Load(CatalogueFolder(), error)) << error;
    if (options.tls) {
      options.certFile = certs_.certFile;
      options.keyFile = certs_.keyFile;
    }
    ASSERT_TRUE(service_.Start(options, error)) << error;
  }

  fwservice::FwService& Service() { return service_; }
  const fwservice::FwService& Service() const { return service_; }
  const std::string& CaFile() const { return certs_.caFile; }
  std::string CatalogueFolder() const { return dir_ / "catalogue/"; }
  const TempFolder& Dir() const { return dir_; }

 private:
  TempFolder dir_;
  fwservice::CertificateFiles certs_;
  std::string entries_;
  fwservice::Catalogue catalogue_;
  fwservice::FwService service_{catalogue_};
};

// The download events of one download, gathered as they are posted.
class DownloadEvents {
 public:
  explicit DownloadEvents(EventQueue& queue) : queue_(queue) {}

  // Events until the end event ((0, 100), (0, -1) or (0, -2)); false when none
  // came within the bound.
  bool WaitForEnd(std::chrono::seconds bound = std::chrono::seconds(60)) {
    return WaitFor([this] { return HasEnd(); }, bound);
  }
  // Until the first progress event.
  bool WaitForProgress(std::chrono::seconds bound = std::chrono::seconds(60)) {
    return WaitFor([this] { return !events_.empty(); }, bound);
  }

  const std::vector<AppEvent>& Events() const { return events_; }
  const AppEvent& Last() const { return events_.back(); }
  // The percents of the (percent, 0) events, in order.
  std::vector<int64_t> Percents() const {
    std::vector<int64_t> out;
    for (const auto& e : events_)
      if (e.lParam == 0) out.push_back(e.wParam);
    return out;
  }
  // Takes what was posted since.
  void Gather() {
    for (auto& e : queue_.Drain()) events_.push_back(std::move(e));
  }

 private:
  template <typename Done>
  bool WaitFor(Done done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      Gather();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool HasEnd() const {
    for (const auto& e : events_)
      if (e.kind == AppEventKind::kDownloadProgress && e.lParam != 0) return true;
    return false;
  }

  EventQueue& queue_;
  std::vector<AppEvent> events_;
};

}  // namespace tessel::testing
