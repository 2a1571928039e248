/*
 * Reads a pool of serial numbers, each with a used flag, from either a binary sn.dat or a CSV
 * file. ReadPoolFile chooses the format by the file's first four bytes. For sn.dat, SnPool
 * validates the file first, then the raw bytes are read again here to take out each record and its
 * status byte. For CSV, the file is parsed line by line, and the first bad line rejects the whole
 * file.
 */
#include "app/serial_import.h"

#include <cstring>
#include <fstream>

#include "app/sn_pool.h"
#include "image/le_bytes.h"
#include "support/ini_file.h"
#include "support/random_access_file.h"
#include "support/text_util.h"

namespace tessel {

namespace {

bool ReadWhole(const std::string& path, std::vector<uint8_t>& out) {
  ReadOnlyFile file;
  if (!file.Open(path)) return false;
  out.resize(file.Size());
  return file.ReadAt(0, out.data(), out.size());
}

// One CSV field from `at`: quoted ("a ""b""") or plain up to the next comma.
std::string CsvField(const std::string& line, size_t& at) {
  std::string field;
  if (at < line.size() && line[at] == '"') {
    for (++at; at < line.size(); ++at) {
      // Inside quotes, a doubled quote adds one quote and skips its partner, and a single quote
      // ends the field. For example, "a ""b""" gives a "b".
      if (line[at] == '"' && at + 1 < line.size() && line[at + 1] == '"') field += line[at++];
      else if (line[at] == '"') break;
      else field += line[at];
    }
    // Anything between the closing quote and the next comma is skipped; at becomes npos when no
    // comma follows.
    at = line.find(',', at);
  } else {
    const size_t comma = line.find(',', at);
    field = line.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma;
  }
  if (at != std::string::npos) ++at;
  return std::string(TrimBlanks(field));
}

}  // namespace

bool ReadSnDatPool(const std::string& path, std::vector<PoolEntry>& out, std::string& error, LogFile* log) {
  // The pool's reader checks the tag, both CRCs, the sizes and the length.
  SnPool pool(log);
  if (!pool.LoadSnRes(path)) {
    error = path + " is no usable sn.dat (missing or damaged; the log says why)";
    return false;
  }
  std::vector<uint8_t> data;
  using L = SnFileLayout;
  // The pool's checks ran on an earlier read, so rereading the file and comparing the count
  // catches a file replaced in between. At least kStatusAt bytes must be present before the header
  // fields are read.
  if (!ReadWhole(path, data) || data.size() < L::kStatusAt || le::Get32(&data[L::kCountAt]) != pool.Count()) {
    error = path + " changed while it was read";
    return false;
  }
  const uint32_t header = le::Get32(&data[L::kHeaderSizeAt]);
  const uint32_t count = pool.Count();
  const uint8_t length = data[L::kLengthAt];
  // These are the loader's bounds, computed in 64 bits. The records must fill the file exactly,
  // and the header must hold every status byte, so every record and status offset used below lies
  // inside data.
  if (uint64_t{header} + uint64_t{count} * L::kRecordSize != data.size() || L::MinHeaderSize(count) > header) {
    error = path + " changed while it was read";
    return false;
  }
  out.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = &data[header + uint64_t{i} * L::kRecordSize];
    std::string serial(reinterpret_cast<const char*>(record), length);
    // A number shorter than the pool's length is padded with zero bytes.
    while (!serial.empty() && serial.back() == '\0') serial.pop_back();
    // A number made only of zero bytes, or one that TerminalSafe would change, fails the whole
    // import.
    if (serial.empty() || TerminalSafe(serial) != serial) {
      error = path + ": record " + std::to_string(i) + " holds no serial number of printable characters";
      return false;
    }
    out.push_back({serial, data[L::kStatusAt + i] != 0});
  }
  return true;
}

bool ReadCsvPool(const std::string& path, std::vector<PoolEntry>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  out.clear();
  std::string line;
  // Line numbers count every line, skipped ones included, so error messages point at the actual
  // line in the file.
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    if (TrimBlanks(line).empty() || line[0] == '#') continue;
    size_t at = 0;
    const std::string serial = CsvField(line, at);
    // The second field is read only when a comma followed the first. A line without a comma gets
    // an empty flag, which counts as free.
    const std::string flag = at == std::string::npos || at == 0 ? std::string() : CsvField(line, at);
    // The header check applies only while no number has been taken, so a "serial" line after
    // comments or blank lines is still treated as a header.
    if (out.empty() && EqualsNoCase(serial, "serial")) continue;  // a header
    if (serial.empty() || TerminalSafe(serial) != serial) {
      error = path + ":" + std::to_string(number) + ": no serial number of printable characters";
      return false;
    }
    bool used = false;
    if (EqualsNoCase(flag, "used") || flag == "1") used = true;
    else if (!(flag.empty() || EqualsNoCase(flag, "free") || flag == "0")) {
      error = path + ":" + std::to_string(number) + ": the second field is \"" + TerminalSafe(flag) +
              "\"; give used, free, 1 or 0";
      return false;
    }
    out.push_back({serial, used});
  }
  if (out.empty()) {
    error = path + " holds no serial numbers";
    return false;
  }
  return true;
}

bool ReadPoolFile(const std::string& path, std::vector<PoolEntry>& out, std::string& error, LogFile* log) {
  std::ifstream in(path, std::ios::binary);
  char tag[4] = {};
  // A file shorter than four bytes, or one without the tag, is parsed as CSV. Only a file that
  // cannot be opened fails here.
  if (!in.read(tag, 4) || std::memcmp(tag, SnFileLayout::kTag, 4) != 0) {
    if (!in.is_open()) {
      error = "cannot read " + path;
      return false;
    }
    return ReadCsvPool(path, out, error);
  }
  return ReadSnDatPool(path, out, error, log);
}

}  // namespace tessel
