// tessel-fwservice: a firmware service for the upgrade tool, served from a
// catalogue folder, for tests, the demo and a small company's own line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fwservice/catalogue.h"
#include "fwservice/fw_service.h"
#include "fwservice/self_signed.h"
#include "tessel_version.h"

namespace {

using namespace tessel::fwservice;

constexpr char kUsage[] =
    "usage: tessel-fwservice CATALOGUE_DIR (--cert FILE --key FILE | --self-signed | --http)\n"
    "                        [--host ADDRESS] [--port N] [--public-url URL] [--rate BYTES_PER_SECOND]\n"
    "                        [--chunked] [--quiet]\n"
    "       tessel-fwservice --version\n\n"
    "Answers the upgrade tool's version query (POST /v1/tessel/full/version.do, form value\n"
    "sn) from CATALOGUE_DIR/catalogue.json and serves the packages it names:\n\n"
    "  {\"packages\": [{\"prefix\": \"TSL2026\", \"version\": \"1.2.3\", \"file\": \"tessel-1.2.3.img\"}]}\n\n"
    "A serial number gets the entry with the longest prefix it starts with; an unknown one is\n"
    "refused with code 1001, a request without sn with 1002, an unreadable package with 1003.\n\n"
    "  --cert FILE --key FILE  the server's certificate (chain) and private key, PEM\n"
    "  --self-signed           make a throw-away authority and certificate for this machine;\n"
    "                          clients trust the authority's file (printed as FW_SERVICE_CAINFO)\n"
    "  --http                  plain HTTP, for a private test service only\n"
    "  --host ADDRESS          address to listen on (default 127.0.0.1)\n"
    "  --port N                port (default 0: a free one)\n"
    "  --public-url URL        scheme, host and port the package URLs name (default: the\n"
    "                          address and port listened on)\n"
    "  --rate BYTES_PER_SECOND send packages no faster than this (a slow line, for tests)\n"
    "  --chunked               send packages without their length\n"
    "  --quiet                 no line per request on standard error\n\n"
    "Once serving it prints FW_SERVICE_URL=... (and FW_SERVICE_CAINFO=... with --self-signed),\n"
    "the lines config.ini's [System] takes, and runs until SIGINT or SIGTERM.\n";

// Prints the problem and the usage to standard error; exit status 2 marks a wrong command line.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "tessel-fwservice: %s\n\n%s", problem.c_str(), kUsage);
  return 2;
}

// Parses a decimal number up to high. It refuses an empty text, a leading minus (which strtoull
// would wrap), trailing characters, overflow and values above high, so "70000" with high 65535
// fails.
bool Number(const char* text, uint64_t high, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || v > high) return false;
  out = v;
  return true;
}

// The folder of a throw-away certificate, removed at the end.
struct TempCertificates {
  // Empty until mkdtemp succeeds; the destructor does nothing while it is empty.
  std::string folder;
  CertificateFiles files;
  ~TempCertificates() {
    if (folder.empty()) return;
    // Files go first, then the folder, since rmdir removes only an empty folder.
    for (const auto& f : {files.caFile, files.certFile, files.keyFile})
      if (!f.empty()) ::unlink(f.c_str());
    ::rmdir(folder.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ServiceOptions options;
  std::string catalogueDir;
  bool selfSigned = false, quiet = false;
  // Options with a value take the next argument; the first non-option is the catalogue folder, and
  // a second one is refused.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Whether another argument follows for an option that takes a value.
    const bool hasValue = i + 1 < args.size();
    uint64_t n = 0;
    if (a == "--help" || a == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else if (a == "--version") {
      std::printf("tessel-fwservice %s\n", TESSEL_VERSION_TEXT);
      return 0;
    } else if (a == "--self-signed") {
      selfSigned = true;
    } else if (a == "--http") {
      options.tls = false;
    } else if (a == "--chunked") {
      options.chunked = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--cert" || a == "--key" || a == "--host" || a == "--public-url") {
      if (!hasValue) return Usage(a + " needs a value");
      std::string& target = a == "--cert" ? options.certFile : a == "--key" ? options.keyFile
                          : a == "--host" ? options.host : options.publicUrl;
      target = args[++i];
    } else if (a == "--port") {
      if (!hasValue || !Number(args[++i].c_str(), 65535, n)) return Usage("--port takes 0 to 65535");
      options.port = static_cast<int>(n);
    } else if (a == "--rate") {
      // Zero is refused because in ServiceOptions it means no limit.
      if (!hasValue || !Number(args[++i].c_str(), UINT64_MAX / 1000000, n) || n == 0)
        return Usage("--rate takes bytes per second (1 or more)");
      options.rateBytesPerSecond = n;
    } else if (!a.empty() && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (catalogueDir.empty()) {
      catalogueDir = a;
    } else {
      return Usage("only one CATALOGUE_DIR, got also " + a);
    }
  }
  if (catalogueDir.empty()) return Usage("CATALOGUE_DIR is missing");
  // Exactly one way to serve must be chosen: --self-signed, --http, or a certificate. --http with
  // --cert counts two and is refused; --cert without --key counts one and fails the next check.
  const int tlsChoices = int{selfSigned} + int{!options.tls} + int{!options.certFile.empty() || !options.keyFile.empty()};
  if (tlsChoices != 1) return Usage("choose one of --cert/--key, --self-signed and --http");
  if (!selfSigned && options.tls && (options.certFile.empty() || options.keyFile.empty()))
    return Usage("--cert and --key go together");

  Catalogue catalogue;
  std::string error;
  if (!catalogue.Load(catalogueDir, error)) {
    std::fprintf(stderr, "tessel-fwservice: %s\n", error.c_str());
    return 1;
  }
  // An unreadable package only warns; the service still starts and refuses that entry's serial
  // numbers.
  for (const auto& e : catalogue.Entries())
    if (::access((catalogue.Folder() + e.file).c_str(), R_OK) != 0)
      std::fprintf(stderr, "tessel-fwservice: warning: %s (prefix \"%s\") cannot be read; its serial numbers are "
                           "refused with code 1003\n", e.file.c_str(), e.prefix.c_str());

  // Declared before the service, so the service is destroyed first and the certificate files are
  // removed only after it stopped.
  TempCertificates temp;
  if (selfSigned) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so pattern holds the folder's name afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessel-fwservice-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "tessel-fwservice: cannot make a folder for the certificate: %s\n", std::strerror(errno));
      return 1;
    }
    temp.folder = pattern;
    std::vector<std::string> hosts;
    // Wildcard listening addresses are no name a client connects to, so they are kept out of the
    // certificate.
    if (options.host != "0.0.0.0" && options.host != "::") hosts.push_back(options.host);
    if (!MakeSelfSignedPair(temp.folder, hosts, temp.files, error)) {
      std::fprintf(stderr, "tessel-fwservice: %s\n", error.c_str());
      return 1;
    }
    options.certFile = temp.files.certFile;
    options.keyFile = temp.files.keyFile;
  }

  // The serving threads inherit the blocked signals; this thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before Start makes threads, so every serving thread inherits the mask and only the
  // sigwait below receives the two signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, a write to a connection the client closed fails instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  FwService service(catalogue);
  // Requests are logged from several serving threads at once; the lock keeps their lines whole.
  std::mutex logLock;
  if (!quiet)
    service.SetLogger([&logLock](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock);
      std::fprintf(stderr, "tessel-fwservice: %s\n", line.c_str());
    });
  if (!service.Start(options, error)) {
    std::fprintf(stderr, "tessel-fwservice: %s\n", error.c_str());
    return 1;
  }
  // Printed only once the service is serving; the flush makes the lines visible at once when
  // standard output is a pipe.
  std::printf("FW_SERVICE_URL=%s\n", service.VersionUrl().c_str());
  if (selfSigned) std::printf("FW_SERVICE_CAINFO=%s\n", temp.files.caFile.c_str());
  std::fflush(stdout);

  int received = 0;
  // Blocks until SIGINT or SIGTERM; Stop then ends the serving thread before the catalogue and the
  // certificate files go.
  sigwait(&stopSignals, &received);
  service.Stop();
  if (!quiet) std::fprintf(stderr, "tessel-fwservice: stopped (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
