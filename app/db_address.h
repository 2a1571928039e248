#pragma once
// Where the store's database is, as a person names it in config.ini
// ([Line] DATABASE) or with --db: a PostgreSQL server by a libpq connection
// URI ("postgresql://line@db1/line?sslmode=verify-full") or keyword/value
// string ("service=line"), handed to libpq exactly as given, so that libpq's
// password file, service file and SSL settings all apply; or an SQLite file
// ("sqlite:/var/lib/tessel/line.db"). Passwords never leave here in a text
// meant for people: MaskedAddress replaces them.
#include <string>

namespace tessel {

enum class DbKind { kSqlite, kPostgres };

struct DbAddress {
  DbKind kind = DbKind::kSqlite;
  std::string target;  // the SQLite file, or the libpq connection string as given
};

// False, with the reason (holding no password), when the text names no database.
bool ParseDbAddress(const std::string& text, DbAddress& out, std::string& error);
DbAddress SqliteAddress(const std::string& path);

// The address with every password replaced by "***" (in a URI's user
// information, in a "password" query parameter or keyword).
std::string MaskedAddress(const std::string& text);
// `text` with every occurrence of `secret` replaced by "***" (a password
// that some library echoed after all).
std::string WithoutSecret(std::string text, const std::string& secret);

}  // namespace tessel
