#include "app/db_address.h"

#include <regex>

namespace tessel {

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsPostgresUri(const std::string& text) {
  return StartsWith(text, "postgresql://") || StartsWith(text, "postgres://");
}

// A keyword/value connection string: its first word is followed by "=".
bool IsKeywordValue(const std::string& text) {
  static const std::regex keyword(R"(^\s*[A-Za-z_]+\s*=)");
  return std::regex_search(text, keyword);
}

}  // namespace

DbAddress SqliteAddress(const std::string& path) { return DbAddress{DbKind::kSqlite, path}; }

bool ParseDbAddress(const std::string& text, DbAddress& out, std::string& error) {
  if (IsPostgresUri(text) || IsKeywordValue(text)) {
    out = DbAddress{DbKind::kPostgres, text};
    return true;
  }
  if (StartsWith(text, "sqlite:")) {
    std::string path = text.substr(7);
    if (StartsWith(path, "//")) path = path.substr(2);  // sqlite:///var/x.db
    if (!path.empty()) {
      out = SqliteAddress(path);
      return true;
    }
  }
  error = "\"" + MaskedAddress(text) +
          "\" names no database: give postgresql://[user@]host[:port]/database[?...], a libpq "
          "keyword/value string such as service=NAME, or sqlite:PATH";
  return false;
}

std::string MaskedAddress(const std::string& text) {
  std::string out = text;
  if (IsPostgresUri(out) || std::regex_search(out, std::regex("^[A-Za-z][A-Za-z0-9+.-]*://"))) {
    // postgresql://user:secret@host/db: the user information ends at the last
    // "@" before the path or the query.
    const size_t authority = out.find("://") + 3;
    const size_t end = std::min(out.find_first_of("/?", authority), out.size());
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority) {
      const size_t colon = out.find(':', authority);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
    static const std::regex query(R"(([?&]password=)[^&]*)", std::regex::icase);
    return std::regex_replace(out, query, "$1***");
  }
  // password=secret or password = 'se cret' (quoted with backslash escapes).
  static const std::regex keyword(R"(((^|\s)password\s*=\s*)('([^'\\]|\\.)*'?|\S*))", std::regex::icase);
  return std::regex_replace(out, keyword, "$1***");
}

std::string WithoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace tessel
