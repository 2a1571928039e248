#pragma once
// A throw-away certificate authority and a server certificate signed by it,
// for a service that runs on this machine only: the client trusts the
// authority's file (FW_SERVICE_CAINFO, --cainfo) and checks the host name as
// it always does.
#include <string>
#include <vector>

namespace tessel::fwservice {

struct CertificateFiles {
  std::string caFile;    // the authority's certificate: what a client trusts
  std::string certFile;  // the server's certificate
  std::string keyFile;   // the server's private key (mode 0600)
};

// Writes ca.pem, server.pem and server-key.pem into `folder` (which must
// exist). The server certificate names localhost, 127.0.0.1 and ::1, and the
// extra host names or addresses given; both are valid for 30 days.
bool MakeSelfSignedPair(const std::string& folder, const std::vector<std::string>& extraHosts,
                        CertificateFiles& out, std::string& error);

}  // namespace tessel::fwservice
