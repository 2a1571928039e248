#pragma once
// A firmware service for the upgrade tool: the version query
// POST /v1/tessel/full/version.do with the form value "sn", answered from a
// catalogue as {"code": 1000, "msg": ..., "body": {"version", "packageUrl", "md5"}}
// or refused with another code; and GET of the catalogue's packages under
// /v1/tessel/packages/ with Content-Length and byte ranges. Over HTTPS (or
// plain HTTP for a private test service), on its own threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fwservice/catalogue.h"

namespace httplib {
class Server;
}

namespace tessel::fwservice {

// Refusal codes of the version query (1000 is the answer).
enum ServiceCode : int {
  kCodeOk = 1000,
  kCodeUnknownSerial = 1001,  // no catalogue entry for the serial number
  kCodeBadRequest = 1002,     // no "sn", or not a serial number
  kCodeNoPackage = 1003,      // the entry's package file cannot be read
};

struct ServiceOptions {
  std::string host = "127.0.0.1";  // address to listen on
  int port = 0;                    // 0: a free port
  bool tls = true;                 // false: plain HTTP
  std::string certFile, keyFile;   // with tls: the server's certificate and key (PEM)
  std::string publicUrl;           // base of the package URLs; empty: scheme://host:port
  uint64_t rateBytesPerSecond = 0; // packages are sent no faster than this (0: no limit)
  bool chunked = false;            // packages without Content-Length, in chunks
};

// The last version query as the service received it.
struct VersionRequest {
  std::string method;
  std::string contentType;
  std::string body;     // raw, as sent
  bool hasSerial = false;
  std::string serial;   // the decoded form value "sn"
};

class FwService {
 public:
  // The catalogue is borrowed and must outlive the service.
  explicit FwService(Catalogue& catalogue);
  ~FwService();
  FwService(const FwService&) = delete;
  FwService& operator=(const FwService&) = delete;

  // Listens and serves on its own threads. False with a message when the
  // certificate cannot be used or the address cannot be bound.
  bool Start(const ServiceOptions& options, std::string& error);
  void Stop();

  int Port() const;
  std::string BaseUrl() const;     // "https://127.0.0.1:PORT"
  std::string VersionUrl() const;  // BaseUrl() + "/v1/tessel/full/version.do"
  std::string PackageUrl(const std::string& file) const;

  // Package bytes handed to the network for this file, over all requests.
  uint64_t BytesSent(const std::string& file) const;
  int VersionQueries() const;
  VersionRequest LastVersionRequest() const;

  // One line per request (method, path, outcome); called on the serving threads.
  void SetLogger(std::function<void(const std::string&)> logger);
  // A service that answers otherwise: when the function returns true, its
  // status and body (sent as application/json) replace the catalogue's answer.
  using ReplyOverride = std::function<bool(const VersionRequest&, int& status, std::string& body)>;
  void OverrideVersionReply(ReplyOverride override);
  // Routes of a test's own, added to the server when it starts.
  void SetExtraRoutes(std::function<void(httplib::Server&)> addRoutes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::fwservice
