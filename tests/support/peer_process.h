// Other programs beside the one under test: a program run in the
// background, and the one-byte region locks the message bases share, taken
// and looked at from outside as another program of the node would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tolvar::test {

// A program running in the background, its output into a file; stopped
// and reaped at the end if it is still running.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& output,
             const std::string& directory = ".") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (::chdir(directory.c_str()) != 0) ::_exit(127);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Whether it has ended (without waiting).
  bool ended() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return reaped_;
  }
  // Its exit status, or -1 when it did not exit normally.
  int wait() {
    if (!reaped_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Who holds the write lock on byte `offset` of a file: 0 when nobody does,
// the process id for a classic POSIX lock, -1 for an open-file lock (the
// kind Tolvar and ByteLock take, which carry no process id).
inline pid_t byte_lock_holder(const std::string& path, off_t offset = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  fl.l_pid = 0;
  const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  if (rc != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid == 0 ? -1 : fl.l_pid;
}

// The lock a message base takes: one byte, exclusive, without waiting. An
// open-file lock, as Tolvar takes it, so that reading the same file
// elsewhere in the test does not drop it (a classic POSIX lock would go
// with the first close of any descriptor of the file).
class ByteLock {
 public:
  explicit ByteLock(const std::string& path, off_t offset = 0) {
    // Not inherited: a program started later would hold the lock on.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = 1;
    held_ = ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  ~ByteLock() { release(); }
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;

  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace tolvar::test
