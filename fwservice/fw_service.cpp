/*
 * Serves the version query and package downloads over cpp-httplib on a background thread. Start
 * builds the server, registers the two routes, binds, and waits until the serving loop runs; Stop
 * ends the loop and joins the thread. A version query goes through Version, which may hand it to
 * an override, and otherwise to Answer. Answer looks up the catalogue and builds the JSON reply,
 * with the package URL taken from Base. A package GET goes through Package, which opens the file,
 * fits the byte range and returns a provider that calls Send piece by piece. The counters, the
 * last query, the override and the logger sit under one mutex.
 */
#include "fwservice/fw_service.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessel::fwservice {

namespace {

constexpr char kVersionPath[] = "/v1/tessel/full/version.do";
constexpr char kPackagePrefix[] = "/v1/tessel/packages/";
// Largest read per Send call; each response's buffer is this size.
constexpr size_t kPiece = 256 * 1024;
// Longest accepted serial number, in bytes.
constexpr size_t kMaxSerial = 128;

// Builds the reply object; "body" appears only when an entry is given, so refusals carry just code
// and msg.
std::string JsonReply(int code, const std::string& message, const CatalogueEntry* entry = nullptr,
                      const std::string& packageUrl = {}, const std::string& md5 = {}) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("code");
  w.Int(code);
  w.Key("msg");
  w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  if (entry) {
    w.Key("body");
    w.StartObject();
    w.Key("version");
    w.String(entry->version.c_str(), static_cast<rapidjson::SizeType>(entry->version.size()));
    w.Key("packageUrl");
    w.String(packageUrl.c_str(), static_cast<rapidjson::SizeType>(packageUrl.size()));
    w.Key("md5");
    w.String(md5.c_str(), static_cast<rapidjson::SizeType>(md5.size()));
    w.EndObject();
  }
  w.EndObject();
  return buffer.GetString();
}

// Accepts 1 to kMaxSerial bytes with no ASCII control character or DEL; bytes above 0x7F pass.
bool IsSerialText(const std::string& serial) {
  if (serial.empty() || serial.size() > kMaxSerial) return false;
  return std::none_of(serial.begin(), serial.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// Percent-encodes a file name for a URL path.
std::string PathSegment(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // Unreserved characters pass and every other byte becomes %XX, so "a b.img" becomes
    // "a%20b.img".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The library answers a range as it was asked, also one that reaches beyond
// the end (with a length the body never has). One range is cut to the file;
// a range that starts beyond the end cannot be served (false); several ranges
// are ignored, and the whole file is sent, as HTTP allows. An empty file has
// no range at all, not even its last bytes.
bool FitRanges(httplib::Ranges& ranges, uint64_t size) {
  if (ranges.size() > 1) ranges.clear();
  if (ranges.empty()) return true;
  // A suffix range arrives with first negative and last holding the count of bytes. With size
  // 1000, "bytes=-5000" becomes the last 1000 bytes, "bytes=900-1999" becomes 900 to 999, and
  // "bytes=1000-" is refused.
  auto& [first, last] = ranges[0];
  const auto end = static_cast<ssize_t>(size);
  if (first < 0) {  // the last `last` bytes
    if (last <= 0 || end == 0) return false;
    last = std::min(last, end);
    return true;
  }
  if (first >= end) return false;
  if (last < 0 || last >= end) last = end - 1;
  return true;
}

// One package being sent: its open file and what went out.
struct Sending {
  // Closed by the destructor; -1 until the file is opened.
  int fd = -1;
  uint64_t size = 0;
  std::vector<char> buffer;
  // Start of this response and the base of the rate limit; sentHere counts bytes of this response
  // only, unlike the service-wide totals.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  uint64_t sentHere = 0;
  ~Sending() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// State shared by the route handlers, which run on the server's threads, and by the public
// methods.
struct FwService::Impl {
  explicit Impl(Catalogue& c) : catalogue(c) {}

  Catalogue& catalogue;
  ServiceOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> listening{false};
  int port = -1;
  std::function<void(httplib::Server&)> extraRoutes;

  // Guards sent, queries, last, override and logger.
  mutable std::mutex lock;
  std::map<std::string, uint64_t> sent;
  int queries = 0;
  VersionRequest last;
  ReplyOverride override;
  std::function<void(const std::string&)> logger;

  // Lines carry what clients sent: control characters would forge lines of their own.
  void Log(std::string line) {
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    // Copied under the lock and called outside it, so a slow logger does not hold up the counters
    // or other requests.
    std::function<void(const std::string&)> log;
    {
      std::lock_guard<std::mutex> guard(lock);
      log = logger;
    }
    if (log) log(line);
  }

  void AddSent(const std::string& file, uint64_t n) {
    std::lock_guard<std::mutex> guard(lock);
    sent[file] += n;
  }

  std::string Base() const {
    if (!options.publicUrl.empty()) {
      std::string base = options.publicUrl;
      while (!base.empty() && base.back() == '/') base.pop_back();
      return base;
    }
    const bool v6 = options.host.find(':') != std::string::npos;
    return std::string(options.tls ? "https://" : "http://") + (v6 ? "[" + options.host + "]" : options.host) + ":" +
           std::to_string(port);
  }

  // Every POST to the version path counts as a query and becomes the last request, whether or not
  // it carries a serial number or is overridden.
  void Version(const httplib::Request& req, httplib::Response& res) {
    VersionRequest request;
    request.method = req.method;
    request.contentType = req.get_header_value("Content-Type");
    request.body = req.body;
    request.hasSerial = req.has_param("sn");
    if (request.hasSerial) request.serial = req.get_param_value("sn");
    ReplyOverride replace;
    {
      std::lock_guard<std::mutex> guard(lock);
      ++queries;
      last = request;
      // Copied so the override runs without holding the lock.
      replace = override;
    }
    int status = 200;
    std::string body;
    if (replace && replace(request, status, body)) {
      res.status = status;
      res.set_content(body, "application/json");
      Log("POST version.do sn=" + request.serial + ": replaced answer, status " + std::to_string(status));
      return;
    }
    res.set_content(Answer(request), "application/json");
  }

  std::string Answer(const VersionRequest& request) {
    // Checks run in order: serial number (1002), catalogue entry (1001), readable package (1003);
    // only after all three comes the answer with code 1000.
    if (!request.hasSerial || !IsSerialText(request.serial)) {
      Log("POST version.do: refused, no serial number");
      return JsonReply(kCodeBadRequest, "the request carries no serial number (form value sn)");
    }
    const auto entry = catalogue.Find(request.serial);
    if (!entry) {
      Log("POST version.do sn=" + request.serial + ": refused, not in the catalogue");
      return JsonReply(kCodeUnknownSerial, "no firmware for the serial number " + request.serial);
    }
    // The digest doubles as the readability test: an empty one means the package cannot be read.
    const std::string md5 = catalogue.Md5(entry->file);
    if (md5.empty()) {
      Log("POST version.do sn=" + request.serial + ": refused, cannot read " + entry->file);
      return JsonReply(kCodeNoPackage, "the firmware package for this serial number is not available");
    }
    Log("POST version.do sn=" + request.serial + ": " + entry->version + " (" + entry->file + ")");
    return JsonReply(kCodeOk, "success", &*entry, Base() + kPackagePrefix + PathSegment(entry->file), md5);
  }

  void Package(const httplib::Request& req, httplib::Response& res) {
    // The path part after the packages prefix, captured by the route pattern; it holds no slash.
    const std::string file = req.matches[1];
    // Shared between the handler and the provider copies, so the file stays open until the library
    // drops the provider after the response.
    auto sending = std::make_shared<Sending>();
    struct stat st {};
    // Only a plain name the catalogue lists is opened; anything else leaves fd at -1 and falls to
    // the 404.
    if (IsPlainFileName(file) && catalogue.Serves(file))
      sending->fd = ::open((catalogue.Folder() + file).c_str(), O_RDONLY | O_CLOEXEC);
    // Directories and other non-regular files are answered like missing ones.
    if (sending->fd < 0 || ::fstat(sending->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      res.status = 404;
      res.set_content("<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
                      "<p>No such package.</p></body></html>",
                      "text/html");
      Log("GET " + req.path + ": 404");
      return;
    }
    sending->size = static_cast<uint64_t>(st.st_size);
    // The library reads the request's ranges when it writes the response, so they are fitted in
    // place here. A refused range gets a 416 naming the full size in Content-Range.
    if (!FitRanges(const_cast<httplib::Request&>(req).ranges, sending->size)) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(sending->size));
      Log("GET " + req.path + " " + req.get_header_value("Range") + ": 416");
      return;
    }
    sending->buffer.resize(kPiece);
    Log("GET " + req.path + (req.has_header("Range") ? " " + req.get_header_value("Range") : std::string()));
    // Chunked mode sends no length and no Accept-Ranges; the provider is called with growing
    // offsets until it signals done at the end of the file.
    if (options.chunked) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, file, sending](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= sending->size) {
                                           sink.done();
                                           return true;
                                         }
                                         return Send(file, *sending, offset, sending->size - offset, sink);
                                       });
      return;
    }
    res.set_header("Accept-Ranges", "bytes");
    // The library calls this provider for the fitted range, with offset and length inside the
    // file.
    res.set_content_provider(static_cast<size_t>(sending->size), "application/octet-stream",
                             [this, file, sending](size_t offset, size_t length, httplib::DataSink& sink) {
                               return Send(file, *sending, offset, length, sink);
                             });
  }

  // One piece of the package at offset; false ends the response.
  bool Send(const std::string& file, Sending& s, size_t offset, size_t length, httplib::DataSink& sink) {
    // With a rate, a piece holds at most a tenth of a second's worth and waits for its due time.
    // At 1000 bytes per second a piece holds at most 100 bytes, and after 300 bytes the next one
    // is due 300 ms after start.
    size_t piece = std::min(length, kPiece);
    if (options.rateBytesPerSecond > 0) {
      // Ten pieces a second at most, each sent when the rate allows it.
      piece = std::min<size_t>(piece, std::max<uint64_t>(1, options.rateBytesPerSecond / 10));
      const auto due = s.start + std::chrono::microseconds(s.sentHere * 1000000 / options.rateBytesPerSecond);
      std::this_thread::sleep_until(due);
    }
    const ssize_t n = ::pread(s.fd, s.buffer.data(), piece, static_cast<off_t>(offset));
    // A failed or empty read, or a write the connection refuses, ends the response; the counters
    // grow only by bytes handed to the sink.
    if (n <= 0 || !sink.write(s.buffer.data(), static_cast<size_t>(n))) return false;
    s.sentHere += static_cast<uint64_t>(n);
    AddSent(file, static_cast<uint64_t>(n));
    return true;
  }
};

FwService::FwService(Catalogue& catalogue) : impl_(std::make_unique<Impl>(catalogue)) {}

FwService::~FwService() { Stop(); }

bool FwService::Start(const ServiceOptions& options, std::string& error) {
  // A second Start replaces the running server.
  Stop();
  Impl& d = *impl_;
  d.options = options;
  if (options.tls) {
    if (options.certFile.empty() || options.keyFile.empty()) {
      error = "HTTPS needs a certificate and its key";
      return false;
    }
    d.server = std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  } else {
    d.server = std::make_unique<httplib::Server>();
  }
  if (!d.server->is_valid()) {
    error = "cannot use the certificate " + options.certFile + " with the key " + options.keyFile;
    d.server.reset();
    return false;
  }
  // Idle keep-alive connections close after one second, and request bodies are limited to 64 KiB.
  d.server->set_keep_alive_timeout(1);
  d.server->set_payload_max_length(64 * 1024);
  // The handlers hold a reference to the Impl, which lives as long as the service; Stop joins the
  // thread before the server goes.
  d.server->Post(kVersionPath, [&d](const httplib::Request& req, httplib::Response& res) { d.Version(req, res); });
  d.server->Get(std::string(kPackagePrefix) + "([^/]+)",
                [&d](const httplib::Request& req, httplib::Response& res) { d.Package(req, res); });
  // Routes from SetExtraRoutes are added at each Start, so they must be set before it.
  if (d.extraRoutes) d.extraRoutes(*d.server);

  // Port 0 lets the system choose, and the chosen port is kept; otherwise this is the asked port,
  // or -1 when binding fails.
  d.port = options.port == 0 ? d.server->bind_to_any_port(options.host)
                             : (d.server->bind_to_port(options.host, options.port) ? options.port : -1);
  if (d.port <= 0) {
    error = "cannot listen on " + options.host + " port " + std::to_string(options.port);
    d.server.reset();
    return false;
  }
  // Set before the thread starts and cleared when the serving loop returns, so the wait below also
  // ends when listening fails at once.
  d.listening = true;
  d.thread = std::thread([&d] {
    d.server->listen_after_bind();
    d.listening = false;
  });
  // A stop before the serving loop runs would not reach it.
  while (d.listening && !d.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop ended before it ran: join the thread and report the failure.
  if (!d.listening) {
    d.thread.join();
    d.server.reset();
    error = "cannot serve on " + options.host + " port " + std::to_string(d.port);
    return false;
  }
  return true;
}

// Does nothing without a server; the destructor relies on it to end the thread before the Impl is
// freed.
void FwService::Stop() {
  Impl& d = *impl_;
  if (!d.server) return;
  d.server->stop();
  if (d.thread.joinable()) d.thread.join();
  d.server.reset();
}

int FwService::Port() const { return impl_->port; }
std::string FwService::BaseUrl() const { return impl_->Base(); }
std::string FwService::VersionUrl() const { return impl_->Base() + kVersionPath; }
std::string FwService::PackageUrl(const std::string& file) const {
  return impl_->Base() + kPackagePrefix + PathSegment(file);
}

// Zero for a file never sent; the count includes bytes written for downloads that were cut off
// later.
uint64_t FwService::BytesSent(const std::string& file) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  const auto it = impl_->sent.find(file);
  return it == impl_->sent.end() ? 0 : it->second;
}

int FwService::VersionQueries() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->queries;
}

VersionRequest FwService::LastVersionRequest() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->last;
}

void FwService::SetLogger(std::function<void(const std::string&)> logger) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->logger = std::move(logger);
}

void FwService::OverrideVersionReply(ReplyOverride override) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->override = std::move(override);
}

void FwService::SetExtraRoutes(std::function<void(httplib::Server&)> addRoutes) {
  impl_->extraRoutes = std::move(addRoutes);
}

}  // namespace tessel::fwservice
