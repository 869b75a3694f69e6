// jamnntpd run as a black box for the interoperability tests: a private
// network namespace to run it in, the server started from its documented
// command line and configuration files, and a small NNTP client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace tolvar::test {

// The i386 build that scripts/peers/jamnntpd.sh unpacks, or the binary
// TOLVAR_JAMNNTPD names; empty when there is none to run.
inline std::string jamnntpd_binary() {
  const char* named = std::getenv("TOLVAR_JAMNNTPD");
  const std::string path =
      named != nullptr && *named != '\0' ? named : "/opt/tolvar-peers/jamnntpd/usr/sbin/jamnntpd";
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Moves this test process into a network namespace of its own with only
// the loopback device up: jamnntpd listens on every address and cannot be
// told otherwise, so nothing outside this process tree may reach it. Each
// test runs in its own process, so no other test is affected. Empty when
// done, else why it cannot be.
inline std::string enter_private_network() {
  static bool entered = false;
  if (entered) return "";
  if (geteuid() != 0) return "not root: a private network namespace needs root";
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!up) return "cannot bring up the loopback device";
  entered = true;
  return "";
}

// A port nothing listens on at the moment.
inline uint16_t free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

// Whether some open file holds a lock on byte `offset` of `path` (JAM
// writers lock byte 0 of ".jhr"); none when that cannot be asked. Asked
// through a description of its own, so a lock this process holds counts.
inline std::optional<bool> byte_locked(const std::string& path, off_t offset = 0) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return std::nullopt;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  const int rc = fcntl(fd, F_OFD_GETLK, &fl);
  close(fd);
  if (rc != 0) return std::nullopt;
  return fl.l_type != F_UNLCK;
}

// Waits until that byte is locked (`held`) or free; false when `wait`
// passed first or the file cannot be asked.
inline bool wait_for_byte_lock(const std::string& path, bool held, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const std::optional<bool> locked = byte_locked(path);
    if (!locked) return false;
    if (*locked == held) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// strace, for the tests that watch jamnntpd's system calls; empty when it
// is not installed or may not trace here (a container without ptrace).
inline std::string strace_binary() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) {
      return run_program(path, {"-qq", "-o", "/dev/null", "true"}, "/").status == 0 ? path : "";
    }
  }
  return "";
}

// One NNTP connection. Every read is bounded by a time-out, so a server
// that stops answering fails the test instead of hanging it.
class NntpClient {
 public:
  NntpClient() = default;
  ~NntpClient() { close_connection(); }
  NntpClient(const NntpClient&) = delete;
  NntpClient& operator=(const NntpClient&) = delete;

  // Connects to 127.0.0.1:port, trying until `wait` has passed; the
  // greeting line then is in greeting().
  bool connect_to(uint16_t port, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      if (fd_ < 0) return false;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close_connection();
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    greeting_ = read_line().value_or("");
    return !greeting_.empty();
  }

  const std::string& greeting() const { return greeting_; }

  // Sends one command line; the status line of the answer (empty when the
  // connection broke or timed out).
  std::string command(const std::string& line) {
    send_all(line + "\r\n");
    return read_line().value_or("");
  }

  // The lines of a multi-line answer up to its closing dot, dot-unstuffed;
  // none when the connection broke first.
  std::optional<std::vector<std::string>> read_block() {
    std::vector<std::string> lines;
    while (true) {
      std::optional<std::string> line = read_line();
      if (!line) return std::nullopt;
      if (*line == ".") return lines;
      lines.push_back(line->size() > 1 && (*line)[0] == '.' ? line->substr(1) : *line);
    }
  }

  // A command whose answer, when its code is `code`, carries a block.
  std::optional<std::vector<std::string>> block_command(const std::string& line,
                                                        const std::string& code) {
    last_status_ = command(line);
    if (last_status_.rfind(code, 0) != 0) return std::nullopt;
    return read_block();
  }

  // Sends an article after a 340 answer: its lines dot-stuffed, then the
  // closing dot; the status line of the answer.
  std::string send_article(const std::vector<std::string>& lines) {
    send_article_only(lines);
    return read_status();
  }
  // The same in two steps, for a test that acts while the server works.
  void send_article_only(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += (l.rfind(".", 0) == 0 ? "." : "") + l + "\r\n";
    send_all(out + ".\r\n");
  }
  // The next status line (empty when the connection broke or timed out).
  std::string read_status() { return read_line().value_or(""); }

  bool login(const std::string& user, const std::string& password) {
    return command("AUTHINFO USER " + user).rfind("381", 0) == 0 &&
           command("AUTHINFO PASS " + password).rfind("281", 0) == 0;
  }

  const std::string& last_status() const { return last_status_; }

  void close_connection() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void send_all(const std::string& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // One line without its CR LF; none on a broken connection, a time-out
  // or a line of more than 64 KiB.
  std::optional<std::string> read_line() {
    while (true) {
      const std::size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (fd_ < 0 || buffer_.size() > 65536) return std::nullopt;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::string greeting_;
  std::string last_status_;
};

// An article as jamnntpd sends it: its header lines and its body, the body
// of a format=flowed article joined back into its lines (RFC 3676: a
// leading blank added by the server is removed, a line that ends in a
// blank goes on in the next).
struct Article {
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n == name) out.push_back(v);
    }
    return out;
  }

  static Article parse(const std::vector<std::string>& lines) {
    Article a;
    std::size_t k = 0;
    for (; k < lines.size() && !lines[k].empty(); ++k) {
      const std::size_t colon = lines[k].find(": ");
      if (colon == std::string::npos) continue;
      a.headers.emplace_back(lines[k].substr(0, colon), lines[k].substr(colon + 2));
    }
    const bool flowed = a.header("Content-Type").find("format=flowed") != std::string::npos;
    std::string pending;
    bool open = false;
    for (++k; k < lines.size(); ++k) {
      std::string line = lines[k];
      if (!flowed) {
        a.body.push_back(line);
        continue;
      }
      if (!line.empty() && line[0] == ' ') line.erase(0, 1);
      pending += line;
      open = true;
      if (!line.empty() && line.back() == ' ' && line != "-- ") continue;
      a.body.push_back(pending);
      pending.clear();
      open = false;
    }
    if (open) a.body.push_back(pending);
    return a;
  }
};

// jamnntpd started on a free port in its own process group, with the
// groups, allow, users and xlat files written into `directory`: every
// connection from 127.0.0.1 may read and post every group, and the user
// `sysop` (password "secret") may read all netmail. Character sets are
// passed through untranslated. `wrapper` runs in front of the server (for
// example strace). Stopped, with every process it started, at the end.
class JamNntpd {
 public:
  JamNntpd(std::string directory, const std::string& groups,
           const std::vector<std::string>& options = {},
           const std::vector<std::string>& wrapper = {})
      : directory_(std::move(directory)) {
    write_file(directory_ + "/jamnntpd.groups", groups);
    write_file(directory_ + "/jamnntpd.allow", "127.0.0.1 * *\n");
    write_file(directory_ + "/jamnntpd.users", "sysop secret * * \"*\"\n");
    write_file(directory_ + "/jamnntpd.xlat", "read * unknown-8bit\npost * \"\"\n");
    port_ = free_port();
    std::vector<std::string> args = wrapper;
    args.insert(args.end(),
                {jamnntpd_binary(), "-port", std::to_string(port_), "-groups",
                 directory_ + "/jamnntpd.groups", "-allow", directory_ + "/jamnntpd.allow",
                 "-users", directory_ + "/jamnntpd.users", "-xlat", directory_ + "/jamnntpd.xlat",
                 "-logfile", directory_ + "/jamnntpd.log", "-noecholog"});
    args.insert(args.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int out =
          ::open((directory_ + "/jamnntpd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~JamNntpd() { stop(); }
  JamNntpd(const JamNntpd&) = delete;
  JamNntpd& operator=(const JamNntpd&) = delete;

  uint16_t port() const { return port_; }
  bool started() const { return pid_ > 0 && port_ != 0; }

  // A connection as the client the tests use, logged in as sysop.
  bool connect(NntpClient& client) const {
    return started() && client.connect_to(port_) && client.greeting().rfind("200", 0) == 0 &&
           client.login("sysop", "secret");
  }

  // The server's log and console output, for failure messages.
  std::string output() const {
    return read_file(directory_ + "/jamnntpd.log") + read_file(directory_ + "/jamnntpd.out");
  }

  void stop() {
    if (pid_ <= 0) return;
    // The group is signalled only while its leader is not yet reaped, so
    // its number cannot have passed to another process.
    kill(-pid_, SIGTERM);
    siginfo_t info{};
    for (int k = 0; k < 100; ++k) {
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string directory_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tolvar::test
