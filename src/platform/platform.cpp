// POSIX implementation of the platform seam.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tolvar::platform {

namespace {

// The hook of the innermost FaultInjection; none outside tests.
const FaultHook* active_fault_hook = nullptr;

bool injected(FileOperation operation, const std::string& path) {
  return active_fault_hook != nullptr && (*active_fault_hook)(operation, path);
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

}  // namespace

// ---- Test seam ------------------------------------------------------------

FaultInjection::FaultInjection(FaultHook hook)
    : hook_(std::move(hook)), previous_(active_fault_hook) {
  active_fault_hook = &hook_;
}

FaultInjection::~FaultInjection() { active_fault_hook = previous_; }

// ---- File -----------------------------------------------------------------

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

File::~File() { close(); }

File File::open(const std::string& path, unsigned flags, unsigned permissions) {
  int oflags = O_CLOEXEC;
  switch (flags & open_read_write) {
    case open_read: oflags |= O_RDONLY; break;
    case open_write: oflags |= O_WRONLY; break;
    case open_read_write: oflags |= O_RDWR; break;
    default: return File();
  }
  if (flags & open_create) oflags |= O_CREAT;
  if (flags & open_truncate) oflags |= O_TRUNC;
  if ((flags & open_exclusive) && (flags & open_create)) oflags |= O_EXCL;
  if (flags & open_append) oflags |= O_APPEND;

  // An existing file of any letter case is the one meant; only when there is
  // none does a create make the name as given.
  std::string target = resolve_path(path);
  if (injected(FileOperation::open, target)) return File();
  int fd;
  do {
    fd = ::open(target.c_str(), oflags, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? File() : File(fd, std::move(target));
}

namespace {

// Moves `size` bytes with `step`, a read- or write-like call given the
// bytes done so far, over short transfers and interruptions. The count
// moved: less than `size` only when a call moved nothing (end of file);
// -1 on an error.
template <class Step>
int64_t transfer_all(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file, or nothing more will go
    done += static_cast<std::size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t File::read_at(uint64_t offset, void* data, std::size_t size) const {
  if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  if (injected(FileOperation::read, path_)) return -1;
  auto* out = static_cast<char*>(data);
  return transfer_all(size, [&](std::size_t done) {
    return ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
  });
}

int64_t File::write_at(uint64_t offset, const void* data, std::size_t size) {
  if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  if (injected(FileOperation::write, path_)) return -1;
  const auto* in = static_cast<const char*>(data);
  return transfer_all(size, [&](std::size_t done) {
    return ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
  });
}

int64_t File::read(void* data, std::size_t size) {
  if (fd_ < 0 || injected(FileOperation::read, path_)) return -1;
  auto* out = static_cast<char*>(data);
  return transfer_all(size, [&](std::size_t done) { return ::read(fd_, out + done, size - done); });
}

int64_t File::write(const void* data, std::size_t size) {
  if (fd_ < 0 || injected(FileOperation::write, path_)) return -1;
  const auto* in = static_cast<const char*>(data);
  return transfer_all(size,
                      [&](std::size_t done) { return ::write(fd_, in + done, size - done); });
}

bool File::seek(uint64_t position) {
  if (fd_ < 0 || position > static_cast<uint64_t>(INT64_MAX)) return false;
  if (injected(FileOperation::seek, path_)) return false;
  return ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
}

int64_t File::tell() const {
  if (fd_ < 0) return -1;
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  return at < 0 ? -1 : static_cast<int64_t>(at);
}

int64_t File::length() const {
  if (fd_ < 0 || injected(FileOperation::length, path_)) return -1;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool File::truncate(uint64_t size) {
  if (fd_ < 0 || size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (injected(FileOperation::truncate, path_)) return false;
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

namespace {

// Open-file-description locks belong to the open file, not the process, so
// two Files on one path conflict even within this process.
bool set_byte_lock(int fd, uint64_t offset, short type) {
  if (fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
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
  return rc == 0;
}

}  // namespace

bool File::lock_byte(uint64_t offset) {
  if (fd_ >= 0 && injected(FileOperation::lock, path_)) return false;
  return set_byte_lock(fd_, offset, F_WRLCK);
}

bool File::unlock_byte(uint64_t offset) {
  if (fd_ >= 0 && injected(FileOperation::unlock, path_)) return false;
  return set_byte_lock(fd_, offset, F_UNLCK);
}

bool File::commit() {
  if (fd_ < 0 || injected(FileOperation::commit, path_)) return false;
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool File::set_modified_time(std::time_t when) {
  if (fd_ < 0 || injected(FileOperation::set_time, path_)) return false;
  struct timespec times[2];
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::futimens(fd_, times) == 0;
}

void File::close() {
  if (fd_ >= 0) {
    // Retrying close after EINTR may close a descriptor reused meanwhile.
    ::close(fd_);
    fd_ = -1;
  }
  path_.clear();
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

bool file_exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(resolve_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_file(const std::string& path) {
  if (path.empty()) return false;
  const std::string target = resolve_path(path);
  if (injected(FileOperation::remove, target)) return false;
  return ::unlink(target.c_str()) == 0;
}

bool make_directory(const std::string& path) {
  if (path.empty() || injected(FileOperation::make_directory, path)) return false;
  return ::mkdir(path.c_str(), 0755) == 0;
}

std::vector<DirectoryEntry> list_directory(const std::string& directory,
                                           std::string_view pattern) {
  std::vector<DirectoryEntry> entries;
  const std::string base = directory.empty() ? std::string(".") : directory;
  if (injected(FileOperation::list_directory, base)) return entries;
  DirStream dir(base);
  if (dir.get() == nullptr) return entries;
  const std::string prefix = base.back() == '/' ? base : base + "/";
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    if (!wildcard_match(pattern, entry->d_name)) continue;
    struct stat st;
    // An entry removed since readdir saw it is simply not listed.
    if (::stat((prefix + entry->d_name).c_str(), &st) != 0) continue;
    DirectoryEntry e;
    e.name = entry->d_name;
    e.is_directory = S_ISDIR(st.st_mode);
    e.size = e.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
    entries.push_back(std::move(e));
  }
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
