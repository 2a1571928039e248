#pragma once
// Path helpers. "/" is the separator; a "\" (as in paths written on Windows)
// counts as one too and is turned into "/".
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

// Every "\" becomes "/".
std::string PathWithForwardSlashes(std::string_view path);
// The text after the last separator, or the whole path when it has none.
std::string PathFileName(std::string_view path);
// The text after the last "." of the file name, without the dot; empty when none.
std::string PathExtension(std::string_view path);
// The path with "/" separators and, when not empty, a trailing "/".
std::string PathWithSlash(std::string_view path);

enum PathKindValue : int { kPathMissing = 0, kPathFile = 1, kPathFolder = 2 };
// kPathMissing, kPathFolder, or kPathFile for anything else that exists.
int PathKind(const std::string& path);

// Size of the file from its status. On failure the errno value is kept for
// LastFileError().
bool FileSize64(const std::string& path, uint64_t& size);
int LastFileError();
// Bytes an unprivileged writer may still put on the file system that holds the path.
// On failure the errno value is kept for LastFileError().
bool FreeBytesAt(const std::string& path, uint64_t& bytes);

// Reads a whole file; false (content cleared) when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& content);
// Creates or truncates the file and writes the bytes; false on any error.
bool WriteWholeFile(const std::string& path, std::string_view content);

}  // namespace tessel
