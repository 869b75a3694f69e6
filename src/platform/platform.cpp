// POSIX implementation of the platform seam.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/platform_internal.h"

namespace tolvar::platform {

namespace {

// The hook of the innermost FaultInjection; none outside tests.
const FaultHook* active_fault_hook = nullptr;

// The reason of the most recent operation; see last_error().
int module_error = 0;

// The write a hook is being asked about; see current_write_extent().
WriteExtent asked_write;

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

}  // namespace

int injected(FileOperation operation, const std::string& path) {
  const FaultAnswer answer = ask_hook(operation, path);
  return answer.kind == FaultAnswer::Kind::fail ? answer.error : 0;
}

namespace {

// fsync, tried again when a signal breaks into it: 0 or the reason.
int commit_descriptor(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Records the outcome of an operation that is not on a File.
bool outcome(int error) {
  module_error = error;
  return error == 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits `path` into the part up to and with its last slash and the name
// after it ("a/b/c.msg": "a/b/" and "c.msg").
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Entries are reached either relative to the current directory with a
// prefix ("a/b/") or relative to an open directory with none.
bool present_at(int at_fd, const std::string& relative) {
  struct stat st;
  return ::fstatat(at_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A directory stream of its own on the directory `at_fd` and `prefix`
// reach; closes itself. When it cannot be opened, `error` tells why.
class DirStream {
 public:
  DirStream(int at_fd, const std::string& prefix) {
    const int fd =
        ::openat(at_fd, prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      error_ = errno;
      ::close(fd);
    }
  }
  ~DirStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }
  int error() const { return error_; }

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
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

WriteExtent current_write_extent() { return asked_write; }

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

namespace {

// The name an entry of the directory has when `name` is matched regardless
// of letter case (an exact match wins); `name` itself when there is none.
std::string existing_spelling(int at_fd, const std::string& prefix, const std::string& name) {
  if (name.empty() || present_at(at_fd, prefix + name)) return name;

  // A name with few letters has few spellings ("12.msg" has eight): trying
  // each costs a few calls, where reading the directory costs one per entry.
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_upper(name[i]) != ascii_lower(name[i])) letters.push_back(i);
  if (letters.size() <= 3) {
    for (unsigned spelling = 0; spelling < (1u << letters.size()); ++spelling) {
      std::string variant = name;
      for (std::size_t k = 0; k < letters.size(); ++k) {
        char& c = variant[letters[k]];
        c = (spelling & (1u << k)) ? ascii_upper(c) : ascii_lower(c);
      }
      if (variant != name && present_at(at_fd, prefix + variant)) return variant;
    }
    return name;
  }

  DirStream dir(at_fd, prefix);
  if (dir.get() == nullptr) return name;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    if (equal_ignoring_case(entry->d_name, name)) return entry->d_name;
  }
  return name;
}

// The flags of ::open for File::open's; -1 for a bad access mode.
int open_flags(unsigned flags) {
  int oflags = O_CLOEXEC;
  switch (flags & open_read_write) {
    case open_read: oflags |= O_RDONLY; break;
    case open_write: oflags |= O_WRONLY; break;
    case open_read_write: oflags |= O_RDWR; break;
    default: return -1;
  }
  if (flags & open_create) oflags |= O_CREAT;
  if (flags & open_truncate) oflags |= O_TRUNC;
  if ((flags & open_exclusive) && (flags & open_create)) oflags |= O_EXCL;
  if (flags & open_append) oflags |= O_APPEND;
  return oflags;
}

// Opens `name` in the directory `at_fd` and `prefix` reach; `shown` is
// what stands before the name in the path the File keeps (and the fault
// hook sees). The descriptor, with that path in `path`; or -1 with the
// reason in `error`.
int open_in(int at_fd, const std::string& prefix, const std::string& shown, const std::string& name,
            unsigned flags, unsigned permissions, std::string& path, int& error) {
  const int oflags = open_flags(flags);
  if (oflags < 0) {
    error = EINVAL;
    return -1;
  }
  auto open_fd = [&](const std::string& entry, int how) {
    int fd;
    do {
      fd = ::openat(at_fd, (prefix + entry).c_str(), how, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    return fd;
  };

  // The exact name is the one meant whenever it exists, so it is tried
  // first, without creating anything: one call in the common case. An
  // exclusive create must first rule out a file of another letter case.
  // With a fault hook the hook must see the name matched, so the slow way
  // is taken.
  if (active_fault_hook == nullptr && !(flags & open_exclusive)) {
    const int fd = open_fd(name, oflags & ~O_CREAT);
    if (fd >= 0) {
      path = shown + name;
      return fd;
    }
    if (error != ENOENT) return -1;
  }

  // An existing file of any letter case is the one meant; only when there is
  // none does a create make the name as given.
  const std::string target =
      (flags & open_exact_name) ? name : existing_spelling(at_fd, prefix, name);
  if ((error = injected(FileOperation::open, shown + target)) != 0) return -1;
  const int fd = open_fd(target, oflags);
  if (fd >= 0) path = shown + target;
  return fd;
}

bool remove_in(int at_fd, const std::string& prefix, const std::string& shown,
               const std::string& name) {
  if (name.empty()) return outcome(ENOENT);
  // The exact name first, as an open does.
  if (active_fault_hook == nullptr) {
    if (::unlinkat(at_fd, (prefix + name).c_str(), 0) == 0) return outcome(0);
    if (errno != ENOENT) return outcome(errno);
  }
  const std::string target = existing_spelling(at_fd, prefix, name);
  if (const int error = injected(FileOperation::remove, shown + target)) return outcome(error);
  return outcome(::unlinkat(at_fd, (prefix + target).c_str(), 0) == 0 ? 0 : errno);
}

bool regular_file_in(int at_fd, const std::string& prefix, const std::string& name) {
  if (name.empty()) return false;
  struct stat st;
  return ::fstatat(at_fd, (prefix + existing_spelling(at_fd, prefix, name)).c_str(), &st, 0) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

File File::open(const std::string& path, unsigned flags, unsigned permissions) {
  auto [prefix, name] = split_path(path);
  if (name.empty()) std::swap(prefix, name);  // a path ending in a slash: no name to match
  std::string opened;
  int error = 0;
  const int fd = open_in(AT_FDCWD, prefix, prefix, name, flags, permissions, opened, error);
  if (fd < 0) {
    File closed;
    closed.failed(error);
    return closed;
  }
  File file(fd, std::move(opened));
  file.succeeded();
  return file;
}

bool File::begin_transfer(FileOperation operation, uint64_t offset, std::size_t& size,
                          bool positioned) const {
  if (fd_ < 0) return failed(EBADF);
  if (!offset_fits(offset)) return failed(EINVAL);
  if (operation == FileOperation::write && active_fault_hook != nullptr) {
    // Only for hooks: where this write lands decides what a full disk does.
    struct stat st {};
    const uint64_t length = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t start = offset;
    if ((::fcntl(fd_, F_GETFL) & O_APPEND) != 0) {
      start = length;
    } else if (!positioned) {
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      start = at < 0 ? 0 : static_cast<uint64_t>(at);
    }
    asked_write = WriteExtent{start, start + size, length};
  }
  const FaultAnswer answer = ask_hook(operation, path_);
  asked_write = WriteExtent{};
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

int64_t File::read_some_at(uint64_t offset, void* data, std::size_t size) const {
  if (!begin_transfer(FileOperation::read, offset, size)) return -1;
  for (;;) {
    const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
    if (n >= 0) return end_transfer(n, 0);
    if (errno != EINTR) return end_transfer(-1, errno);
  }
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
  if (!begin_transfer(FileOperation::read, 0, size, false)) return -1;
  auto* out = static_cast<char*>(data);
  int error;
  const int64_t moved = transfer_all(
      size, error, [&](std::size_t done) { return ::read(fd_, out + done, size - done); });
  return end_transfer(moved, error);
}

int64_t File::write(const void* data, std::size_t size) {
  if (!begin_transfer(FileOperation::write, 0, size, false)) return -1;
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
  const int error = commit_descriptor(fd_);
  return error == 0 ? succeeded() : failed(error);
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
  const auto [prefix, name] = split_path(path);
  if (name.empty()) return path;
  return prefix + existing_spelling(AT_FDCWD, prefix, name);
}

bool regular_file_present(const std::string& path) {
  const auto [prefix, name] = split_path(path);
  return regular_file_in(AT_FDCWD, prefix, name);
}

bool directory_present(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_file(const std::string& path) {
  const auto [prefix, name] = split_path(path);
  return remove_in(AT_FDCWD, prefix, prefix, name);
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

bool for_each_directory_entry(const std::string& directory, std::string_view pattern,
                              const std::function<void(const DirectoryEntry&)>& visit) {
  const std::string base = directory.empty() ? std::string(".") : directory;
  if (const int error = injected(FileOperation::list_directory, base)) return outcome(error);
  const Directory opened = Directory::open(base);
  return opened.is_open() && opened.for_each_entry(pattern, visit);
}

std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& directory,
                                                          std::string_view pattern) {
  std::vector<DirectoryEntry> entries;
  if (!for_each_directory_entry(directory, pattern,
                                [&](const DirectoryEntry& e) { entries.push_back(e); }))
    return std::nullopt;
  return entries;
}

// ---- Directory ----------------------------------------------------------------

namespace {

std::string with_slash(const std::string& path) {
  return path.empty() || path.back() == '/' ? path : path + "/";
}

DirectoryEntry entry_of(const std::string& name, const struct stat& st) {
  DirectoryEntry e;
  e.name = name;
  e.is_directory = S_ISDIR(st.st_mode);
  e.size = e.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
  return e;
}

}  // namespace

bool local_file_system(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x794C7630:  // overlayfs
      return true;
    default: return false;
  }
}

Directory Directory::open(const std::string& path) {
  const int fd =
      ::openat(AT_FDCWD, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    outcome(errno);
    return Directory();
  }
  outcome(0);
  Directory opened(fd, path);
  opened.shown_ = with_slash(path);
  return opened;
}

bool Directory::commit() const {
  if (fd_ < 0) return outcome(EBADF);
  if (const int error = injected(FileOperation::commit, path_)) return outcome(error);
  return outcome(commit_descriptor(fd_));
}

Directory::Directory(Directory&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      shown_(std::move(other.shown_)),
      local_(other.local_) {
  other.fd_ = -1;
  other.path_.clear();
  other.shown_.clear();
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    shown_ = std::move(other.shown_);
    local_ = other.local_;
    other.fd_ = -1;
    other.path_.clear();
    other.shown_.clear();
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

File Directory::open_file(const std::string& name, unsigned flags, unsigned permissions) const {
  File file;
  if (fd_ < 0 || name.empty()) {
    file.failed(fd_ < 0 ? EBADF : ENOENT);
    return file;
  }
  std::string opened;
  int error = 0;
  const int fd = open_in(fd_, std::string(), shown_, name, flags, permissions, opened, error);
  if (fd < 0) {
    file.failed(error);
    return file;
  }
  file = File(fd, std::move(opened));
  file.succeeded();
  return file;
}

bool Directory::file_exists(const std::string& name) const {
  return fd_ >= 0 && regular_file_in(fd_, std::string(), name);
}

bool Directory::remove_file(const std::string& name) const {
  if (fd_ < 0) return outcome(EBADF);
  return remove_in(fd_, std::string(), shown_, name);
}

bool Directory::has_entry(const std::string& name) const {
  return fd_ >= 0 && !name.empty() && present_at(fd_, existing_spelling(fd_, std::string(), name));
}

bool Directory::publish_file(const std::string& from, const std::string& to) const {
  if (fd_ < 0) return outcome(EBADF);
  if (from.empty() || to.empty()) return outcome(ENOENT);
  // The system refuses an existing name only in the letter case given.
  if (existing_spelling(fd_, std::string(), to) != to || present_at(fd_, to))
    return outcome(EEXIST);
  if (const int error = injected(FileOperation::rename, shown_ + to)) return outcome(error);
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return outcome(0);
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return outcome(errno);
  // Without such renames (network file systems) a hard link does the
  // same; the first name then goes, and should that fail it stays as a
  // second name of the file.
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) == 0) {
    ::unlinkat(fd_, from.c_str(), 0);
    return outcome(0);
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return outcome(errno);
  // Neither (FAT): a rename after the look above, which only a writer of
  // the same name in that instant can beat.
  if (present_at(fd_, to)) return outcome(EEXIST);
  return outcome(::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? 0 : errno);
}

bool Directory::names_file(const std::string& name, const File& file) const {
  struct stat named, opened;
  return fd_ >= 0 && file.fd_ >= 0 && !name.empty() &&
         ::fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(file.fd_, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

std::optional<DirectoryEntry> Directory::entry(const std::string& name) const {
  struct stat st;
  if (fd_ < 0 || name.empty() || ::fstatat(fd_, name.c_str(), &st, 0) != 0) return std::nullopt;
  return entry_of(name, st);
}

bool Directory::for_each_entry(std::string_view pattern,
                               const std::function<void(const DirectoryEntry&)>& visit) const {
  if (fd_ < 0) return outcome(EBADF);
  if (const int error = injected(FileOperation::list_directory, path_.empty() ? "." : path_))
    return outcome(error);
  DirStream dir(fd_, std::string());
  if (dir.get() == nullptr) return outcome(dir.error());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return outcome(errno);
      break;
    }
    if (is_dot_entry(entry->d_name)) continue;
    if (!wildcard_match(pattern, entry->d_name)) continue;
    struct stat st;
    if (::fstatat(fd_, entry->d_name, &st, 0) != 0) {
      // An entry removed since readdir saw it, or a link that leads nowhere,
      // is no file and is not listed; one that is there but cannot be
      // looked at makes the listing incomplete.
      if (errno == ENOENT || errno == ELOOP) continue;
      return outcome(errno);
    }
    visit(entry_of(entry->d_name, st));
  }
  return outcome(0);
}

std::optional<Directory::Stamp> Directory::stamp() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  Stamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.changed_seconds = st.st_ctim.tv_sec;
  s.changed_nanoseconds = st.st_ctim.tv_nsec;
  return s;
}

bool Directory::settled(const Stamp& stamp) const {
  if (fd_ < 0) return false;
  if (local_ == -1) local_ = local_file_system(fd_) ? 1 : 0;
  if (local_ == 0) return false;
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  // A change gets the time of the system's coarse clock, which moves in
  // ticks of at most 10 ms and lags the clock read here by up to one; two
  // ticks after the last change, any further change gets a later time. A
  // time of whole seconds comes from a file system that keeps no more
  // (FAT keeps two): three seconds then.
  constexpr int64_t second = 1'000'000'000;
  const int64_t wait = stamp.changed_nanoseconds != 0 ? 30'000'000 : 3 * second;
  // Whole seconds and nanoseconds apart, so nothing overflows.
  const int64_t seconds = now.tv_sec - stamp.changed_seconds;
  const int64_t nanoseconds = now.tv_nsec - stamp.changed_nanoseconds;
  if (seconds > wait / second + 1) return true;
  if (seconds < 0) return false;
  return seconds * second + nanoseconds > wait;
}

// ---- Wildcards ------------------------------------------------------------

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

bool output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::time_t current_time() { return std::time(nullptr); }

std::tm local_time(std::time_t when) {
  std::tm result;
  std::memset(&result, 0, sizeof result);
  if (::localtime_r(&when, &result) == nullptr) std::memset(&result, 0, sizeof result);
  return result;
}

}  // namespace tolvar::platform
