#pragma once
// What the wizard needs of the maker's firmware service: the version query for
// a serial number, the package download and the digest check that ends it. The
// libcurl client (app/fw_service_client.h) implements it; tests of the wizard
// put a fake in its place.
//
// Refined by the service client: a failed query says why in `detail`; the
// download is written to path + ".part" and hashed while it is written, its
// (0, 100) event carries that MD5 as text, and only CheckDownload (which the
// wizard calls on that event, on its own thread) compares the digests and puts
// the package at `path`. A failed or mismatching download therefore never
// overwrites a good package of the same version.
#include <string>

namespace tessel {

class EventQueue;

// The reply of a version query (GetFwDLUrlBySN's outputs and result code).
struct ServiceReply {
  int code = 4;            // 0 ok; 1 bad HTTP status; 2 transfer failed; 3/4 local; -1 not JSON; -2 body incomplete; -3 refused
  std::string version;     // also the download's file name (version + ".img")
  std::string packageUrl;
  std::string md5;         // hexadecimal text, any case
  std::string detail;      // code not 0: what went wrong in plain words (the service's refusal, the HTTP status, the transfer error)
};

// The digest check after (0, 100).
struct DigestCheck {
  bool ok = false;
  std::string box;         // not ok: the message box text (caption "ERROR", error icon)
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

  // Starts fetching reply.packageUrl for `path` (folder + version + ".img") on
  // a worker thread, which posts kDownloadProgress events to `events`: (percent,
  // 0) whenever the percent changes (none while the size is unknown); (0, 100)
  // once the file is complete and closed, with the MD5 computed while writing
  // as the event's text; (0, -1) transfer failed; (0, -2) file not created
  // (both with what went wrong as text, for logs and the command line). A
  // package already at `path` with the reply's MD5 is not fetched again (at
  // once (0, 100)). False when a download is already running.
  virtual bool StartDownload(const ServiceReply& reply, const std::string& path, EventQueue& events) = 0;

  // On (0, 100): compares `computedMd5` (the event's text) with reply.md5
  // without regard to case. Equal: the package is at `path`, ready to load.
  // Otherwise the partial file is removed and the box says why; the failure's
  // log line is written.
  virtual DigestCheck CheckDownload(const ServiceReply& reply, const std::string& path,
                                    const std::string& computedMd5) = 0;

  // Stops a running download and waits for its thread; nothing more is posted.
  // A partial file stays only when the next download can resume it.
  virtual void CancelDownload() = 0;
};

}  // namespace tessel
