// POSIX implementation of the platform seam.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tolvar::platform {

namespace {

// The hook of the innermost FaultInjection; none outside tests.
const FaultHook* active_fault_hook = nullptr;

// The reason of the most recent operation; see last_error().
int module_error = 0;

// The hook's answer for one operation. A hook that ends the process does so
// here, before the operation has done anything; a failure without a reason
// stands for an I/O error.
FaultAnswer ask_hook(FileOperation operation, const std::string& path) {
  if (active_fault_hook == nullptr) return FaultAnswer::pass();
  FaultAnswer answer = (*active_fault_hook)(operation, path);
  if (answer.kind == FaultAnswer::Kind::end_process) ::_exit(answer.status);
  if (answer.kind == FaultAnswer::Kind::fail && answer.error == 0) answer.error = EIO;
  return answer;
}

// The error the hook makes an operation fail with; 0 when it is to run.
int injected(FileOperation operation, const std::string& path) {
  const FaultAnswer answer = ask_hook(operation, path);
  return answer.kind == FaultAnswer::Kind::fail ? answer.error : 0;
}

// Records the outcome of an operation that is not on a File.
bool outcome(int error) {
  module_error = error;
  return error == 0;
}

// Splits `path` into the directory to scan and the last component.
void split_path(const std::string& path, std::string& directory, std::string& name) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    name = path;
  } else {
    directory = slash == 0 ? std::string("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

bool path_present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Closes a directory stream on every way out.
class DirStream {
 public:
  explicit DirStream(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool is_dot_entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool offset_fits(uint64_t offset) { return offset <= static_cast<uint64_t>(INT64_MAX); }

// Moves `size` bytes with `step`, a read- or write-like call given the
// bytes done so far, over short transfers and interruptions. The count
// moved: less than `size` only when a call moved nothing (end of file);
// -1 on an error, whose number is left in `error` (0 otherwise).
template <class Step>
int64_t transfer_all(std::size_t size, int& error, Step step) {
  std::size_t done = 0;
  error = 0;
  while (done < size) {
    ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    if (n == 0) break;  // end of file, or nothing more will go
    done += static_cast<std::size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Open-file-description locks belong to the open file, not the process, so
// two Files on one path conflict even within this process, and closing
// another descriptor of the file never drops them (as it would a
// process-owned POSIX lock). 0, or the error number.
int set_byte_lock(int fd, uint64_t offset, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  fl.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

// ---- Test seam ------------------------------------------------------------

int last_error() { return module_error; }

FaultInjection::FaultInjection(FaultHook hook)
    : hook_(std::move(hook)), previous_(active_fault_hook) {
  active_fault_hook = &hook_;
}

FaultInjection::~FaultInjection() { active_fault_hook = previous_; }

// ---- File -----------------------------------------------------------------

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), error_(other.error_) {
  other.fd_ = -1;
  other.path_.clear();
  other.error_ = 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    error_ = other.error_;
    other.fd_ = -1;
    other.path_.clear();
    other.error_ = 0;
  }
  return *this;
}

File::~File() { close(); }

bool File::failed(int error) const {
  error_ = module_error = error;
  return false;
}

bool File::succeeded() const {
  error_ = module_error = 0;
  return true;
}

File File::open(const std::string& path, unsigned flags, unsigned permissions) {
  File closed;
  int oflags = O_CLOEXEC;
  switch (flags & open_read_write) {
    case open_read: oflags |= O_RDONLY; break;
    case open_write: oflags |= O_WRONLY; break;
    case open_read_write: oflags |= O_RDWR; break;
    default:
      closed.failed(EINVAL);
      return closed;
  }
  if (flags & open_create) oflags |= O_CREAT;
  if (flags & open_truncate) oflags |= O_TRUNC;
  if ((flags & open_exclusive) && (flags & open_create)) oflags |= O_EXCL;
  if (flags & open_append) oflags |= O_APPEND;

  // An existing file of any letter case is the one meant; only when there is
  // none does a create make the name as given.
  std::string target = resolve_path(path);
  if (const int error = injected(FileOperation::open, target)) {
    closed.failed(error);
    return closed;
  }
  int fd;
  do {
    fd = ::open(target.c_str(), oflags, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    closed.failed(errno);
    return closed;
  }
  File file(fd, std::move(target));
  file.succeeded();
  return file;
}

bool File::begin_transfer(FileOperation operation, uint64_t offset, std::size_t& size) const {
  if (fd_ < 0) return failed(EBADF);
  if (!offset_fits(offset)) return failed(EINVAL);
  const FaultAnswer answer = ask_hook(operation, path_);
  if (answer.kind == FaultAnswer::Kind::fail) return failed(answer.error);
  // A transfer cut short models a disk that fills up in the middle of a write.
  if (answer.kind == FaultAnswer::Kind::short_transfer) size = std::min(size, answer.bytes);
  return true;
}

int64_t File::end_transfer(int64_t moved, int error) const {
  if (moved < 0) {
    failed(error);
  } else {
    succeeded();
  }
  return moved;
}

int64_t File::read_at(uint64_t offset, void* data, std::size_t size) const {
  if (!begin_transfer(FileOperation::read, offset, size)) return -1;
  auto* out = static_cast<char*>(data);
  int error;
  const int64_t moved = transfer_all(size, error, [&](std::size_t done) {
    return ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
  });
  return end_transfer(moved, error);
}

int64_t File::write_at(uint64_t offset, const void* data, std::size_t size) {
  if (!begin_transfer(FileOperation::write, offset, size)) return -1;
  const auto* in = static_cast<const char*>(data);
  int error;
  const int64_t moved = transfer_all(size, error, [&](std::size_t done) {
    return ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
  });
  return end_transfer(moved, error);
}

int64_t File::read(void* data, std::size_t size) {
  if (!begin_transfer(FileOperation::read, 0, size)) return -1;
  auto* out = static_cast<char*>(data);
  int error;
  const int64_t moved = transfer_all(
      size, error, [&](std::size_t done) { return ::read(fd_, out + done, size - done); });
  return end_transfer(moved, error);
}

int64_t File::write(const void* data, std::size_t size) {
  if (!begin_transfer(FileOperation::write, 0, size)) return -1;
  const auto* in = static_cast<const char*>(data);
  int error;
  const int64_t moved = transfer_all(
      size, error, [&](std::size_t done) { return ::write(fd_, in + done, size - done); });
  return end_transfer(moved, error);
}

bool File::seek(uint64_t position) {
  if (fd_ < 0) return failed(EBADF);
  if (!offset_fits(position)) return failed(EINVAL);
  if (const int error = injected(FileOperation::seek, path_)) return failed(error);
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) return failed(errno);
  return succeeded();
}

int64_t File::tell() const {
  int error = fd_ < 0 ? EBADF : injected(FileOperation::tell, path_);
  const off_t at = error == 0 ? ::lseek(fd_, 0, SEEK_CUR) : -1;
  if (error == 0 && at < 0) error = errno;
  if (error != 0) {
    failed(error);
    return -1;
  }
  succeeded();
  return static_cast<int64_t>(at);
}

int64_t File::length() const {
  int error = fd_ < 0 ? EBADF : injected(FileOperation::length, path_);
  struct stat st;
  if (error == 0 && ::fstat(fd_, &st) != 0) error = errno;
  if (error != 0) {
    failed(error);
    return -1;
  }
  succeeded();
  return static_cast<int64_t>(st.st_size);
}

bool File::truncate(uint64_t size) {
  if (fd_ < 0) return failed(EBADF);
  if (!offset_fits(size)) return failed(EINVAL);
  if (const int error = injected(FileOperation::truncate, path_)) return failed(error);
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? succeeded() : failed(errno);
}

bool File::lock_byte(uint64_t offset) {
  if (fd_ < 0) return failed(EBADF);
  if (!offset_fits(offset)) return failed(EINVAL);
  if (const int error = injected(FileOperation::lock, path_)) return failed(error);
  const int error = set_byte_lock(fd_, offset, F_WRLCK);
  return error == 0 ? succeeded() : failed(error);
}

bool File::unlock_byte(uint64_t offset) {
  if (fd_ < 0) return failed(EBADF);
  if (!offset_fits(offset)) return failed(EINVAL);
  if (const int error = injected(FileOperation::unlock, path_)) return failed(error);
  const int error = set_byte_lock(fd_, offset, F_UNLCK);
  return error == 0 ? succeeded() : failed(error);
}

bool File::commit() {
  if (fd_ < 0) return failed(EBADF);
  if (const int error = injected(FileOperation::commit, path_)) return failed(error);
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? succeeded() : failed(errno);
}

bool File::set_modified_time(std::time_t when) {
  if (fd_ < 0) return failed(EBADF);
  if (const int error = injected(FileOperation::set_time, path_)) return failed(error);
  struct timespec times[2];
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::futimens(fd_, times) == 0 ? succeeded() : failed(errno);
}

bool File::close() {
  if (fd_ < 0) {
    path_.clear();
    return true;
  }
  int error = injected(FileOperation::close, path_);
  // The descriptor is released even when close reports an error, so it is
  // never retried (a retry after EINTR may close a descriptor reused
  // meanwhile), and EINTR is no loss of data.
  if (::close(fd_) != 0 && error == 0 && errno != EINTR) error = errno;
  fd_ = -1;
  path_.clear();
  return error == 0 ? succeeded() : failed(error);
}

// ---- Names and directories ------------------------------------------------

std::string resolve_path(const std::string& path) {
  if (path.empty() || path_present(path)) return path;
  std::string directory, name;
  split_path(path, directory, name);
  if (name.empty()) return path;
  DirStream dir(directory);
  if (dir.get() == nullptr) return path;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    if (equal_ignoring_case(entry->d_name, name)) {
      std::size_t slash = path.rfind('/');
      return slash == std::string::npos ? std::string(entry->d_name)
                                        : path.substr(0, slash + 1) + entry->d_name;
    }
  }
  return path;
}

bool regular_file_present(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(resolve_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_present(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_file(const std::string& path) {
  if (path.empty()) return outcome(ENOENT);
  const std::string target = resolve_path(path);
  if (const int error = injected(FileOperation::remove, target)) return outcome(error);
  return outcome(::unlink(target.c_str()) == 0 ? 0 : errno);
}

bool rename_file(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return outcome(ENOENT);
  const std::string source = resolve_path(from);
  const std::string target = resolve_path(to);
  if (const int error = injected(FileOperation::rename, target)) return outcome(error);
  return outcome(::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno);
}

bool make_directory(const std::string& path) {
  if (path.empty()) return outcome(ENOENT);
  if (const int error = injected(FileOperation::make_directory, path)) return outcome(error);
  return outcome(::mkdir(path.c_str(), 0755) == 0 ? 0 : errno);
}

std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& directory,
                                                          std::string_view pattern) {
  const std::string base = directory.empty() ? std::string(".") : directory;
  if (const int error = injected(FileOperation::list_directory, base)) {
    outcome(error);
    return std::nullopt;
  }
  DirStream dir(base);
  if (dir.get() == nullptr) {
    outcome(errno);
    return std::nullopt;
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        outcome(errno);
        return std::nullopt;
      }
      break;
    }
    if (is_dot_entry(entry->d_name)) continue;
    if (!wildcard_match(pattern, entry->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0) {
      // An entry removed since readdir saw it, or a link that leads nowhere,
      // is no file and is not listed; one that is there but cannot be
      // looked at makes the listing incomplete.
      if (errno == ENOENT || errno == ELOOP) continue;
      outcome(errno);
      return std::nullopt;
    }
    DirectoryEntry e;
    e.name = entry->d_name;
    e.is_directory = S_ISDIR(st.st_mode);
    e.size = e.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
    entries.push_back(std::move(e));
  }
  outcome(0);
  return entries;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // Greedy match with one backtrack point (the last '*'): linear in practice
  // and never exponential, whatever the pattern.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || ascii_upper(pattern[p]) == ascii_upper(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---- Clock ----------------------------------------------------------------

std::time_t current_time() { return std::time(nullptr); }

std::tm local_time(std::time_t when) {
  std::tm result;
  std::memset(&result, 0, sizeof result);
  if (::localtime_r(&when, &result) == nullptr) std::memset(&result, 0, sizeof result);
  return result;
}

}  // namespace tolvar::platform
