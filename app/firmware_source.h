#pragma once
// What the wizard needs of the maker's firmware service: the version query for
// a serial number and the package download. The libcurl client implements it;
// tests of the wizard put a fake in its place.
#include <string>

namespace tessel {

class EventQueue;

// The reply of a version query (GetFwDLUrlBySN's outputs and result code).
struct ServiceReply {
  int code = 4;            // 0 ok; 1 bad HTTP status; 2 transfer failed; 3/4 local; -1 not JSON; -2 body incomplete; -3 refused
  std::string version;     // also the download's file name (version + ".img")
  std::string packageUrl;
  std::string md5;         // hexadecimal text, any case
};

class FirmwareSource {
 public:
  virtual ~FirmwareSource() = default;

  // Asks the service for the package of this serial number. Blocks (bounded by
  // the client's time-outs); never call it on the front end's thread.
  virtual ServiceReply Query(const std::string& serialNumber) = 0;

  // The folder downloads go to (ending with "/"), created when missing; empty
  // with a log line when there is none. 0 ok, -1 no data folder, 1 not created.
  virtual int DownloadFolder(std::string& folder) = 0;

  // Starts fetching reply.packageUrl into `path` on a worker thread, which
  // posts kDownloadProgress events to `events` and ends with (0, 100) once the
  // file is complete and closed, or (0, -1) / (0, -2). False when a download
  // is already running.
  virtual bool StartDownload(const ServiceReply& reply, const std::string& path, EventQueue& events) = 0;

  // Stops a running download and waits for its thread; what must not stay
  // (a partial file) is removed.
  virtual void CancelDownload() = 0;
};

}  // namespace tessel
