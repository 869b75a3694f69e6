// Directory watches on Linux: one inotify instance for the process, shared
// by every DirectoryWatch.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace tolvar::platform {

namespace {

// One inotify instance for the process; the system gives one watch per
// directory, which several DirectoryWatch objects may share.
class WatchRegistry {
 public:
  static WatchRegistry& get();
  WatchRegistry() = default;
  WatchRegistry(const WatchRegistry&) = delete;
  WatchRegistry& operator=(const WatchRegistry&) = delete;
  ~WatchRegistry() {
    if (fd_ >= 0) ::close(fd_);
  }

  // 0 when the directory cannot be watched.
  uint64_t subscribe(int directory_fd) {
    if (fd_ < 0) {
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) return 0;
    }
    // The directory itself, whatever its path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(directory_fd);
    const int wd =
        ::inotify_add_watch(fd_, self.c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) {
      if (subscribers_.empty()) close_instance();
      return 0;
    }
    const uint64_t id = next_id_++;
    subscribers_[id].wd = wd;
    return id;
  }

  void unsubscribe(uint64_t id) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    const int wd = it->second.wd;
    subscribers_.erase(it);
    for (const auto& [other, subscriber] : subscribers_)
      if (subscriber.wd == wd) return;
    // Events already queued for it are dropped with it.
    drain();
    ::inotify_rm_watch(fd_, wd);
    if (subscribers_.empty()) close_instance();
  }

  // False when the subscriber lost track; otherwise its names, once each.
  bool take(uint64_t id, std::vector<std::string>& names) {
    drain();
    auto it = subscribers_.find(id);
    if (it == subscribers_.end() || it->second.lost) return false;
    names.assign(it->second.names.begin(), it->second.names.end());
    it->second.names.clear();
    return true;
  }

 private:
  // A subscriber that has not looked for this many changes will read its
  // directory again anyway; holding more names would only grow memory.
  static constexpr std::size_t most_pending = 1024;

  struct Subscriber {
    int wd = -1;
    std::set<std::string> names;
    bool lost = false;
  };

  void close_instance() {
    ::close(fd_);
    fd_ = -1;
  }

  void lose(Subscriber& s) {
    s.lost = true;
    s.names.clear();
  }

  void drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more queued
      }
      // A read takes every queued event that fits: one that left room
      // emptied the queue.
      const bool emptied =
          static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [id, s] : subscribers_) lose(s);
          continue;
        }
        for (auto& [id, s] : subscribers_) {
          if (s.wd != event->wd || s.lost) continue;
          if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            lose(s);
          } else if (event->len > 0) {
            s.names.insert(std::string(event->name));
            if (s.names.size() > most_pending) lose(s);
          }
        }
      }
      if (emptied) return;
    }
  }

  int fd_ = -1;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Subscriber> subscribers_;
};

// Made before main, so it outlives the watches that statics made later
// hold (they are destroyed first).
WatchRegistry watch_registry;

WatchRegistry& WatchRegistry::get() { return watch_registry; }

}  // namespace

DirectoryWatch DirectoryWatch::start(const Directory& directory) {
  DirectoryWatch watch;
  if (!directory.is_open() || injected(FileOperation::watch, directory.path()) != 0) return watch;
  if (!local_file_system(directory.fd_)) return watch;
  watch.id_ = WatchRegistry::get().subscribe(directory.fd_);
  watch.path_ = directory.path();
  return watch;
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : id_(other.id_), path_(std::move(other.path_)) {
  other.id_ = 0;
}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    stop();
    id_ = other.id_;
    path_ = std::move(other.path_);
    other.id_ = 0;
  }
  return *this;
}

DirectoryWatch::~DirectoryWatch() { stop(); }

void DirectoryWatch::stop() {
  if (id_ != 0) WatchRegistry::get().unsubscribe(id_);
  id_ = 0;
}

bool DirectoryWatch::take_changes(std::vector<std::string>& names) {
  names.clear();
  if (id_ == 0) return false;
  if (injected(FileOperation::watch, path_) != 0 || !WatchRegistry::get().take(id_, names)) {
    names.clear();
    stop();
    return false;
  }
  return true;
}

}  // namespace tolvar::platform
