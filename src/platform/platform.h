// The operating-system services Tolvar needs, behind one seam.
// Nothing above this module calls POSIX directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar::platform {

// ---- Why an operation failed ----------------------------------------------
// Every operation of this module below that can fail (not the existence
// tests and resolve_path) records its reason: 0 when it succeeds, else the
// system's error number, so callers can tell a full disk (ENOSPC), an I/O
// error (EIO), a refused permission (EACCES, EPERM), a missing entry
// (ENOENT) and a create-only open of an existing file (EEXIST) apart.

// The reason the most recent operation of this module gave.
int last_error();

// ---- Test seam ------------------------------------------------------------
// Tests make an operation fail as the system would, to reach the failure
// paths above this module. Nothing but tests installs a hook; without one
// each operation costs a single branch more.

enum class FileOperation {
  open,            // File::open gives a closed File
  read,            // read, read_at: -1
  write,           // write, write_at: -1, nothing written
  seek,            // seek: false
  tell,            // tell: -1
  length,          // length: -1
  truncate,        // truncate: false
  lock,            // lock_byte: false
  unlock,          // unlock_byte: false
  commit,          // commit: false
  set_time,        // set_modified_time: false
  close,           // close: false, the descriptor is released all the same
  remove,          // remove_file: false, the file stays
  rename,          // rename_file, Directory::publish_file (asked with the
                   // target): false, both stay
  make_directory,  // make_directory: false
  list_directory,  // list_directory: none; for_each_directory_entry: false
  watch,           // DirectoryWatch: does not start; take_changes: false
};

// What the hook answers for one operation.
struct FaultAnswer {
  enum class Kind {
    pass,            // the operation runs as usual
    fail,            // it fails with `error` and does nothing
    short_transfer,  // a read or write moves at most `bytes` and reports
                     // that count; any other operation runs as usual
    end_process,     // the process ends at once with `_exit(status)`, as a
                     // killed run would, before the operation does anything
  };
  Kind kind = Kind::pass;
  int error = 0;
  std::size_t bytes = 0;
  int status = 0;

  static FaultAnswer pass() { return {}; }
  static FaultAnswer fail(int error) { return {Kind::fail, error, 0, 0}; }
  static FaultAnswer short_transfer(std::size_t bytes) {
    return {Kind::short_transfer, 0, bytes, 0};
  }
  static FaultAnswer end_process(int status) { return {Kind::end_process, 0, 0, status}; }
};

// Asked before each operation with the path it concerns (for File
// operations the path the file was opened under, after letter-case
// matching). A hook that keeps count of its calls decides whether a fault
// happens once or from some call on.
using FaultHook = std::function<FaultAnswer(FileOperation operation, const std::string& path)>;

// While a hook is asked about a write: where the write would start and end
// and how long the file is, so that a hook can tell a write that needs new
// space (which a full disk refuses) from one inside the file (which it
// still takes). All zero while no write is being asked about.
struct WriteExtent {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t file_length = 0;
  bool grows() const { return end > file_length; }
};
WriteExtent current_write_extent();

// Installs a hook for its own lifetime, process-wide (one thread only).
// Guards nest: the innermost hook decides, and the previous one is back
// when it ends.
class FaultInjection {
 public:
  explicit FaultInjection(FaultHook hook);
  ~FaultInjection();
  FaultInjection(const FaultInjection&) = delete;
  FaultInjection& operator=(const FaultInjection&) = delete;

 private:
  FaultHook hook_;
  const FaultHook* previous_;
};

// Flags for File::open; combine one access mode with any of the others.
enum OpenFlags : unsigned {
  open_read = 1,
  open_write = 2,
  open_read_write = 3,
  open_create = 4,       // create the file when it does not exist
  open_truncate = 8,     // empty an existing file
  open_exclusive = 16,   // with open_create: fail when the file already exists
  open_append = 32,      // every write goes to the current end of the file
  open_exact_name = 64,  // no other letter case is looked for: the caller
                         // knows there is none
};

// An open file. Move-only; closes itself.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path`. An existing file is found whatever the letter case of its
  // last path component (an exact match wins, in one call); a created file
  // gets the name exactly as given.
  // Files are always binary. Check is_open() for the result; a File that
  // failed to open keeps the reason in last_error().
  static File open(const std::string& path, unsigned flags, unsigned permissions = 0644);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }  // as opened; empty when closed

  // The reason the most recent operation on this File gave (0: it
  // succeeded), including the open that made it; EBADF for an operation on
  // a closed File.
  int last_error() const { return error_; }

  // Positioned transfers; they loop over short transfers and return the
  // number of bytes moved (less than asked only at end of file), or -1.
  int64_t read_at(uint64_t offset, void* data, std::size_t size) const;
  int64_t write_at(uint64_t offset, const void* data, std::size_t size);
  // One transfer: it may give fewer bytes than asked before the end of the
  // file; 0 at the end. -1 on an error.
  int64_t read_some_at(uint64_t offset, void* data, std::size_t size) const;

  // Transfers at the current file position, which they advance.
  int64_t read(void* data, std::size_t size);
  int64_t write(const void* data, std::size_t size);
  bool seek(uint64_t position);
  int64_t tell() const;

  int64_t length() const;  // -1 on failure
  bool truncate(uint64_t size);

  // One-byte exclusive region lock, never waiting. Locks belong to this open
  // file, so another File on the same path (even in this process) conflicts.
  bool lock_byte(uint64_t offset);
  bool unlock_byte(uint64_t offset);

  bool commit();                             // flush to disk
  bool set_modified_time(std::time_t when);  // last-write time

  // Releases the descriptor. False when the system reports an error for
  // it (data written before may be lost); the File is closed either way.
  // Closing a closed File does nothing and gives true.
  bool close();

 private:
  friend class Directory;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  bool failed(int error) const;  // records `error`; false
  bool succeeded() const;        // records 0; true
  // Asks the hook before a transfer of `size` bytes at `offset` (0 for the
  // current position); false when it is to fail, the failure recorded. A
  // short answer lowers `size`.
  bool begin_transfer(FileOperation operation, uint64_t offset, std::size_t& size,
                      bool positioned = true) const;
  int64_t end_transfer(int64_t moved, int error) const;  // records; gives `moved`
  int fd_ = -1;
  std::string path_;
  mutable int error_ = 0;
};

// The existing entry that `path` names when its last component is matched
// regardless of letter case (an exact match wins); `path` itself when none.
std::string resolve_path(const std::string& path);

// Raw looks at the file system; the layer's file_exists and directory_exists
// add the rules of message base paths on top.
bool regular_file_present(const std::string& path);  // a regular file, any letter case
bool directory_present(const std::string& path);     // exact path
bool remove_file(const std::string& path);           // any letter case
// Gives `from` the name `to`, in one step, replacing a file `to` names;
// both are found whatever their letter case.
bool rename_file(const std::string& from, const std::string& to);
bool make_directory(const std::string& path);  // one level

struct DirectoryEntry {
  std::string name;
  uint64_t size = 0;
  bool is_directory = false;
};

// Entries of `directory` whose names match `pattern` ('*' any run, '?' any
// one character), letter case ignored. "." and ".." are never listed; an
// entry removed while the listing runs is left out. None when the
// directory cannot be read in full (missing, not a directory, refused, an
// I/O error): an unreadable directory must not pass for an empty one.
std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& directory,
                                                          std::string_view pattern);

// The same entries one at a time, without holding the listing: `visit` is
// called with each. False when the directory cannot be read in full (some
// entries may have been visited then).
bool for_each_directory_entry(const std::string& directory, std::string_view pattern,
                              const std::function<void(const DirectoryEntry&)>& visit);

// An open directory. Its files are reached by name, each open, look and
// removal costing one step of a path; it stays the directory it was when
// opened, whatever happens to its path meanwhile. Move-only; closes itself.
class Directory {
 public:
  Directory() = default;
  // Opens the directory `path` names exactly (empty: the current one).
  // Check is_open() for the result.
  static Directory open(const std::string& path);
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }  // as opened

  // File::open, regular_file_present and remove_file for a name in this
  // directory: an existing entry of any letter case is the one meant.
  // Files opened here have the directory's path and the name found as
  // their path.
  File open_file(const std::string& name, unsigned flags, unsigned permissions = 0644) const;
  bool file_exists(const std::string& name) const;
  bool remove_file(const std::string& name) const;
  // Whether an entry of any kind has this name, in any letter case.
  bool has_entry(const std::string& name) const;
  // Gives the file `from` of this directory the name `to` as well, in one
  // step, unless an entry of that name exists in any letter case (false,
  // EEXIST): nothing that exists is ever replaced, so two writers that
  // race for one name cannot both get it. `from` is gone afterwards (where
  // the file system can only link, it may stay as a second name should its
  // removal fail). Hook: rename, asked with `to`.
  bool publish_file(const std::string& from, const std::string& to) const;
  // Whether the entry of exactly this name is the open `file` (and not
  // another file made under the name since).
  bool names_file(const std::string& name, const File& file) const;

  // The entry of exactly this name; none when there is none.
  std::optional<DirectoryEntry> entry(const std::string& name) const;
  // for_each_directory_entry over this directory.
  bool for_each_entry(std::string_view pattern,
                      const std::function<void(const DirectoryEntry&)>& visit) const;

  // What identifies the directory and tells whether its entries changed:
  // every creation, removal or renaming of an entry sets the change time.
  struct Stamp {
    uint64_t device = 0, inode = 0;
    int64_t changed_seconds = 0, changed_nanoseconds = 0;
    bool same_as(const Stamp& other) const {
      return device == other.device && inode == other.inode &&
             changed_seconds == other.changed_seconds &&
             changed_nanoseconds == other.changed_nanoseconds;
    }
  };
  std::optional<Stamp> stamp() const;
  // Makes the system write the directory's entries to disk, so that a
  // file renamed into it stays renamed after a crash (hook: commit).
  bool commit() const;
  // Whether the last change `stamp` shows lies so far back, for this file
  // system's clock, that any change from now on gives another stamp: a
  // stamp taken later that is the same then proves that no entry was made,
  // removed or renamed between the two. Never on network file systems,
  // whose clock is not this machine's.
  bool settled(const Stamp& stamp) const;

 private:
  friend class DirectoryWatch;
  Directory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  std::string shown_;       // the path with a trailing slash, for its files' paths
  mutable int local_ = -1;  // on a local file system: 1, 0, or -1 not known yet
};

// Changes to the entries of one directory as the system reports them, so
// that a listing kept in memory can follow the directory without reading it
// again. It starts only where the system reports every change (local file
// systems); elsewhere callers read the directory each time.
class DirectoryWatch {
 public:
  DirectoryWatch() = default;  // watches nothing
  // Watches the open directory from now on (the directory itself, not its
  // path). Check watching() for the result.
  static DirectoryWatch start(const Directory& directory);
  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  bool watching() const { return id_ != 0; }

  // The names of the entries created, removed, renamed or written since
  // the watch started or since the last call, each once, in `names`. False
  // when changes may have been missed (the system's queue ran over, or the
  // directory was removed or renamed): the watch has stopped and the
  // directory must be read again.
  bool take_changes(std::vector<std::string>& names);

 private:
  void stop();
  uint64_t id_ = 0;
  std::string path_;
};

bool wildcard_match(std::string_view pattern, std::string_view name);

// Letter case as names and texts are compared throughout: only a to z fold,
// every other byte must be equal.
inline char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Whether standard output is a terminal (rather than a file or a pipe).
bool output_is_terminal();

std::time_t current_time();            // whole seconds since 1970
std::tm local_time(std::time_t when);  // in the system's time zone

}  // namespace tolvar::platform
