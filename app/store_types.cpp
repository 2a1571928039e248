/*
 * Turns serial states and lease ends into the words the tables hold, and reads typed cells from a
 * query's rows. A missing, out-of-range or null cell reads as empty text, and as 0 for an integer.
 */
#include "app/store_types.h"

#include <cstdlib>

#include "app/sql_connection.h"

namespace tessel {

const char* SerialStateWord(SerialState state) {
  switch (state) {
    case SerialState::kFree: return "free";
    case SerialState::kLeased: return "leased";
    case SerialState::kWritten: return "written";
    case SerialState::kVoid: return "void";
  }
  // Reached only with a value outside the enum, since the switch covers every enumerator.
  return "free";
}

const char* SerialEndWord(SerialEnd end) {
  switch (end) {
    case SerialEnd::kWritten: return "written";
    case SerialEnd::kVoid: return "void";
    case SerialEnd::kUnused: return "unused";
  }
  return "unused";
}

std::string SqlRows::Text(size_t row, size_t column) const {
  if (row >= rows.size() || column >= rows[row].size() || !rows[row][column]) return {};
  return *rows[row][column];
}

int64_t SqlRows::Int(size_t row, size_t column) const {
  const std::string text = Text(row, column);
  // Base-10 parse: "42" gives 42, and text with no leading digits, such as "abc", gives 0.
  return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace tessel
