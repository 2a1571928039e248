#pragma once
// The client of the maker's firmware service over libcurl: the version query
// for a serial number (GetFwDLUrlBySN, with every result code and log line),
// the package download on its own thread, the digest check that ends it, and
// the folder downloads go to.
//
// Beyond the plain query and download: the query is bounded (connect 10 s,
// whole query 30 s) and its reply capped at 1 MiB; a version that cannot be a
// file name counts as missing; the package is fetched only over https (http
// only from an http endpoint, a private test service), through at most 10
// redirections; it is written to "<version>.img.part", hashed while written,
// and becomes "<version>.img" only once its MD5 matched; an interrupted
// download resumes with a byte range, and a package already in the folder with
// the right MD5 is not fetched again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/firmware_source.h"

namespace tessel {

class LogFile;

struct FwServiceSettings {
  std::string url;                 // FW_SERVICE_URL: the whole endpoint URL; empty: no service
  std::string caInfo;              // FW_SERVICE_CAINFO: a CA file to trust besides the system's
  long connectTimeoutSeconds = 10;
  long queryTimeoutSeconds = 30;   // the whole version query
  long lowSpeedLimit = 30;         // a download slower than this many bytes per second ...
  long lowSpeedSeconds = 10;       // ... for this long is aborted
  // Where packages are downloaded to (the application's AppPaths::downloadFolder);
  // empty: this user's, as ResolveAppPaths gives it.
  std::string downloadFolder{};
};

// The folder downloads go to (`wanted`, or when empty AppPaths::downloadFolder:
// KvTesselFW/ in the user's data folder), created with its parents. 0 ok; -1
// no data folder or not an absolute path (folder empty); 1 it cannot be
// created (folder empty, one line in appLog).
int GetFwPackageDownloadPath(std::string& folder, LogFile* appLog, const std::string& wanted = {});

// A version usable as one file name: not empty, ".", "..", no "/", "\", ":" or
// control characters, at most 200 bytes.
bool IsUsableVersion(const std::string& version);

// The partial file of a download for `path`.
inline std::string PartialPath(const std::string& path) { return path + ".part"; }

class FwServiceClient : public FirmwareSource {
 public:
  // appLog (may be null) receives the application-log lines of the query, the
  // download and the digest check.
  FwServiceClient(FwServiceSettings settings, LogFile* appLog);
  ~FwServiceClient() override;
  FwServiceClient(const FwServiceClient&) = delete;
  FwServiceClient& operator=(const FwServiceClient&) = delete;

  // The query as the dialog has it: the result code of the table, the three
  // outputs (each set when present), and in `detail` what went wrong in plain
  // words.
  int GetFwDLUrlBySN(const std::string& serial, std::string& packageUrl, std::string& version, std::string& md5,
                     std::string* detail = nullptr);

  ServiceReply Query(const std::string& serialNumber) override;
  int DownloadFolder(std::string& folder) override;
  bool StartDownload(const ServiceReply& reply, const std::string& path, EventQueue& events) override;
  DigestCheck CheckDownload(const ServiceReply& reply, const std::string& path,
                            const std::string& computedMd5) override;
  void CancelDownload() override;

  // Bytes of a running download as they arrive: done of total (total 0 while
  // unknown), counting a resumed part as done. Called on the download thread;
  // set it before StartDownload. For front ends that show rates.
  void OnBytes(std::function<void(uint64_t done, uint64_t total)> callback);

 private:
  struct Download;
  void RunDownload(const ServiceReply& reply, const std::string& path, EventQueue& events);

  FwServiceSettings settings_;
  LogFile* log_;
  std::mutex lock_;
  std::function<void(uint64_t, uint64_t)> onBytes_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
};

}  // namespace tessel
