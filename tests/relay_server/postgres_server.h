#pragma once

// A private PostgreSQL server for one test program: a cluster in a temporary
// folder, reachable only through a unix socket in that folder. initdb refuses
// to run as root, so as root the server runs as "nobody", which owns the folder.

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace brimvale::relay::testing {

class PostgresServer {
 public:
  PostgresServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimvale-pg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr || ::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
        throw std::runtime_error("cannot hand the PostgreSQL folder to nobody");
      asUser_ = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
                 "--clear-groups"};
    }
    run({binary("initdb"), "--pgdata=" + data(), "--username=brimvale", "--auth=trust", "--encoding=UTF8",
         "--locale=C", "--no-sync"});
    start();
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer() {
    try {
      run({binary("pg_ctl"), "--pgdata=" + data(), "--mode=immediate", "--wait", "stop"});
    } catch (const std::exception&) {
      // Already stopped.
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void start() {
    // No TCP listener: the socket in the private folder is the only way in.
    run({binary("pg_ctl"), "--pgdata=" + data(), "--log=" + (folder_ / "server.log").string(), "--wait",
         "--options=-c listen_addresses= -c fsync=off -k " + folder_.string(), "start"});
  }
  void stop() { run({binary("pg_ctl"), "--pgdata=" + data(), "--mode=fast", "--wait", "stop"}); }

  // Stops (SIGSTOP) or resumes (SIGCONT) the server and every one of its
  // processes, as a hung server or a network partition would leave it.
  void signalAll(int signal) const {
    std::ifstream pidFile(data() + "/postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    if (postmaster <= 0) throw std::runtime_error("no postmaster.pid");
    ::kill(postmaster, signal);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // pid (name) state ppid ...: the name may hold spaces, the last ')' ends it.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == postmaster)
        ::kill(static_cast<pid_t>(std::stoi(entry.path().filename().string())), signal);
    }
  }

  // A connection URI for the database `name`.
  [[nodiscard]] std::string uri(const std::string& name = "postgres") const {
    return "postgresql:///" + name + "?host=" + folder_.string() + "&user=brimvale";
  }

  // A new, empty database; its URI.
  std::string createDatabase(const std::string& name) {
    PGconn* connection = PQconnectdb(uri().c_str());
    const std::string sql = "CREATE DATABASE " + name;
    PGresult* result = PQexec(connection, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    const std::string error = PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    if (!ok) throw std::runtime_error("CREATE DATABASE failed: " + error);
    return uri(name);
  }

 private:
  static std::string binary(const char* name) { return std::string("/usr/lib/postgresql/15/bin/") + name; }
  [[nodiscard]] std::string data() const { return (folder_ / "data").string(); }

  // Runs a PostgreSQL program (as nobody when we are root), its output in the folder's log.
  void run(std::vector<std::string> command) const {
    command.insert(command.begin(), asUser_.begin(), asUser_.end());
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto log = (folder_ / "commands.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " + command.front());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(command[asUser_.size()] + " failed; see " + log);
  }

  std::filesystem::path folder_;
  std::vector<std::string> asUser_;
};

}  // namespace brimvale::relay::testing
