#pragma once
// A private PostgreSQL 15 cluster for the tests: initdb and pg_ctl in a
// temporary folder, listening on a Unix socket there and on a free loopback
// port. PostgreSQL refuses to run as root, so under root the server runs as
// the "postgres" user of Debian's package (runuser). One cluster per test
// program: Shared() starts it at the first call and stops it at exit.
//
// Logins: the superuser "tessel" needs no password; "pwuser" needs the
// password kPwUserPassword (scram-sha-256), on the socket and on TCP.
#include <pwd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/pg_connection.h"
#include "testing/run_program.h"
#include "testing/temp_folder.h"

namespace tessel::testing {

inline constexpr char kPgBin[] = "/usr/lib/postgresql/15/bin/";
inline constexpr char kPwUserPassword[] = "Right-Pass-7f3e";

class PgCluster {
 public:
  // The cluster of this program, started at the first call; null when this
  // machine cannot run one (SkipReason says why).
  static PgCluster* Shared() {
    static std::unique_ptr<PgCluster> cluster = [] {
      auto c = std::make_unique<PgCluster>();
      if (!c->Start()) c.reset();
      return c;
    }();
    return cluster.get();
  }
  static std::string& SkipReason() {
    static std::string reason;
    return reason;
  }

  PgCluster() = default;
  ~PgCluster() { Ctl({"stop", "-m", "immediate"}); }

  const std::string& SocketDir() const { return dir_.Path(); }
  int Port() const { return port_; }
  std::string Url(const std::string& database, const std::string& user = "tessel") const {
    return "postgresql://" + user + "@/" + database + "?host=" + dir_.Path() + "&port=" + std::to_string(port_);
  }
  // A new empty database for one test.
  std::string FreshDatabase() {
    const std::string name = "t" + std::to_string(++databases_);
    Admin("CREATE DATABASE " + name);
    return name;
  }
  bool Admin(const std::string& sql) {
    StoreStatus status;
    auto c = PgConnection::Open(Url("postgres"), "tessel tests", status);
    return c && c->Exec(sql).Ok();
  }
  // pg_ctl's verbs: the tests stop, start and restart the server under a line.
  bool Stop() { return Ctl({"stop", "-m", "fast"}); }
  bool Restart() { return Ctl({"restart", "-m", "fast"}); }
  bool Begin() { return Ctl({"start"}); }
  const std::string& DataDir() const { return data_; }
  // The command that runs a program as the server's user.
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const {
    if (::geteuid() != 0) return argv;
    std::vector<std::string> out{"runuser", "-u", "postgres", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  bool Fail(const std::string& why) {
    SkipReason() = why;
    return false;
  }

  static int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port = ntohs(a.sin_port);
    ::close(s);
    return port;
  }

  bool Ctl(const std::vector<std::string>& verb) {
    if (data_.empty()) return false;
    std::vector<std::string> argv{std::string(kPgBin) + "pg_ctl", "-D", data_, "-l", dir_ / "server.log", "-w",
                                  "-t", "60", "-o", options_};
    argv.insert(argv.end(), verb.begin(), verb.end());
    return RunProgram(AsServerUser(argv)).exitCode == 0;
  }

  bool Start() {
    if (!std::filesystem::exists(std::string(kPgBin) + "initdb"))
      return Fail("PostgreSQL 15 is not installed (Debian's postgresql-15): the PostgreSQL tests are skipped");
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return Fail("there is no user \"postgres\" to run PostgreSQL as (postgresql-15 makes it)");
      if (::chown(dir_.Path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail("cannot hand " + dir_.Path() + " over");
    }
    data_ = dir_ / "data";
    const ProgramRun init = RunProgram(AsServerUser({std::string(kPgBin) + "initdb", "-D", data_, "-U", "tessel",
                                                     "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"}));
    if (init.exitCode != 0) return Fail("initdb failed: " + init.err);
    WriteBytes(data_ + "/pg_hba.conf",
               "local all pwuser scram-sha-256\n"
               "local all all trust\n"
               "host all pwuser 127.0.0.1/32 scram-sha-256\n"
               "host all all 127.0.0.1/32 trust\n");
    port_ = FreePort();
    options_ = "-k " + dir_.Path() + " -p " + std::to_string(port_) +
               " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c max_connections=300";
    if (!Ctl({"start"})) return Fail("pg_ctl start failed: " + ReadBytes(dir_ / "server.log"));
    if (!Admin("CREATE ROLE pwuser LOGIN SUPERUSER PASSWORD '" + std::string(kPwUserPassword) + "'"))
      return Fail("the test role cannot be made");
    return true;
  }

  TempFolder dir_;
  std::string data_;
  std::string options_;
  int port_ = 0;
  int databases_ = 0;
};

}  // namespace tessel::testing
