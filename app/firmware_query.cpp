/*
 * Turns a firmware service's version query into a VersionQuery: the service's reply, whether the
 * query failed, and on success the download path built from the service's folder.
 */
#include "app/firmware_query.h"

#include "support/log_file.h"

namespace tessel {

VersionQuery QueryFirmwareVersion(FirmwareSource& source, const std::string& serial, LogFile* deviceLog) {
  VersionQuery q;
  q.reply = source.Query(serial);
  if (q.reply.code != 0) {
    if (deviceLog) deviceLog->Record("ERROR:GetFwDLUrlBySN failed,ret=%d", q.reply.code);
    return q;
  }
  // The query counts as answered even when the folder lookup below fails.
  q.queryFailed = false;
  std::string folder;
  if (source.DownloadFolder(folder) != 0) {
    q.errorBox = "Get The System FilePath Failed!";
    if (deviceLog) deviceLog->Record("ERROR:GetFwPackageDownloadPath failed");
    return q;
  }
  // For example, folder "/data/dl/" and version "1.2" give "/data/dl/1.2.img".
  q.downloadPath = folder + q.reply.version + ".img";
  q.downloadReady = true;
  return q;
}

}  // namespace tessel
