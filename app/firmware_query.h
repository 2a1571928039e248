#pragma once
// The wizard's version query for the last serial number read (on a worker
// thread, never the front end's): the service's answer and, when there is one,
// the path the package is downloaded to. What the version field shows and the
// boxes are the caller's to draw from this.
#include <string>

#include "app/firmware_source.h"

namespace tessel {

class LogFile;

struct VersionQuery {
  ServiceReply reply;
  bool queryFailed = true;    // the field shows the no-new-version text, the caller the connection-failed box
  bool downloadReady = false;
  std::string downloadPath;   // download folder + version + ".img", when ready
  std::string errorBox;       // not empty: a box to show (caption "ERROR", error icon)
};

// Runs source.Query(serial) and, on success, source.DownloadFolder. Failures
// write their line to deviceLog (may be null).
VersionQuery QueryFirmwareVersion(FirmwareSource& source, const std::string& serial, LogFile* deviceLog);

}  // namespace tessel
