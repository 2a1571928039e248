#pragma once
#include <cstdint>
#include <string>

namespace tessel {

class ReadOnlyFile;

// MD5 of the first `length` bytes of a file as 32 lower-case hexadecimal
// digits; empty when the file cannot be read that far. Reading the next piece
// overlaps hashing the current one, so a large package is digested at the
// speed of the slower of the two.
std::string Md5OfFilePrefix(const ReadOnlyFile& file, uint64_t length);
// SHA-256 of the whole file as 64 lower-case hexadecimal digits (what
// sha256sum prints); empty when the file cannot be read.
std::string Sha256OfFile(const ReadOnlyFile& file);

}  // namespace tessel
