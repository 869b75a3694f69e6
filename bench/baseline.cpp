// tolvar-bench-baseline: only the system work an operation over an area
// cannot do without, as the yardstick of the benchmarks (scripts/bench).
//
// For *.MSG: list the directory once (names and sizes: a message file must
// hold a whole stored header), then for every message in number order open,
// read and close its file; a copy also creates the new file exclusively,
// writes it and closes it; a delete (and a move) also unlinks the file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

enum class Operation { scan, remove, copy, move, echo_copy };

struct Listed {
  unsigned number;
  std::string name;
};

bool ends_with_msg(const char* name, std::size_t length) {
  if (length < 4) return false;
  const char* e = name + length - 4;
  return e[0] == '.' && (e[1] | 0x20) == 'm' && (e[2] | 0x20) == 's' && (e[3] | 0x20) == 'g';
}

// The numbered message files of `dir`, ascending.
std::vector<Listed> list_area(int dir_fd) {
  std::vector<Listed> listed;
  DIR* dir = ::fdopendir(::dup(dir_fd));
  if (dir == nullptr) return listed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::size_t length = std::strlen(entry->d_name);
    if (!ends_with_msg(entry->d_name, length)) continue;
    unsigned number = 0;
    std::size_t i = 0;
    for (; i < length - 4 && entry->d_name[i] >= '0' && entry->d_name[i] <= '9'; ++i)
      number = std::min(number * 10 + static_cast<unsigned>(entry->d_name[i] - '0'), 65536u);
    if (i != length - 4 || number == 0 || number > 65535) continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_size < 190)
      continue;
    listed.push_back(Listed{number, entry->d_name});
  }
  ::closedir(dir);
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.number < b.number; });
  return listed;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "tolvar-bench-baseline: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

int run_msg(Operation operation, const std::string& source, const std::string& destination) {
  const int source_fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source_fd < 0) return fail(source);
  int destination_fd = -1;
  unsigned next = 1;
  const bool copies = operation == Operation::copy || operation == Operation::move ||
                      operation == Operation::echo_copy;
  if (copies) {
    ::mkdir(destination.c_str(), 0755);
    destination_fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destination_fd < 0) return fail(destination);
    const std::vector<Listed> there = list_area(destination_fd);
    next = there.empty() ? 1 : there.back().number + 1;
    if (operation == Operation::echo_copy && next == 1) next = 2;
  }

  std::vector<char> buffer(64 * 1024);
  for (const Listed& message : list_area(source_fd)) {
    const int fd = ::openat(source_fd, message.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(message.name);
    std::size_t size = 0;
    for (;;) {
      if (size == buffer.size()) buffer.resize(buffer.size() * 2);
      const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
      if (got < 0) return fail(message.name);
      size += static_cast<std::size_t>(got);
      if (size < buffer.size()) break;  // a short read: the end of a regular file
    }
    ::close(fd);

    if (copies) {
      const std::string name = std::to_string(next++) + ".msg";
      const int out = ::openat(destination_fd, name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0) return fail(name);
      if (::write(out, buffer.data(), size) != static_cast<ssize_t>(size)) return fail(name);
      ::close(out);
    }
    if (operation == Operation::remove || operation == Operation::move) {
      if (::unlinkat(source_fd, message.name.c_str(), 0) != 0) return fail(message.name);
    }
  }
  if (destination_fd >= 0) ::close(destination_fd);
  ::close(source_fd);
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: tolvar-bench-baseline [--format msg] scan|delete|copy|move|echocopy "
               "AREA [DESTINATION]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string format = "msg";
  if (words.size() >= 2 && words[0] == "--format") {
    format = words[1];
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.size() < 2) {
    usage();
    return 2;
  }
  static const std::pair<const char*, Operation> operations[] = {
      {"scan", Operation::scan},  {"delete", Operation::remove},
      {"copy", Operation::copy},  {"move", Operation::move},
      {"echocopy", Operation::echo_copy}};
  const auto found = std::find_if(std::begin(operations), std::end(operations),
                                  [&](const auto& o) { return words[0] == o.first; });
  if (found == std::end(operations)) {
    usage();
    return 2;
  }
  const Operation operation = found->second;
  const bool copies = operation == Operation::copy || operation == Operation::move ||
                      operation == Operation::echo_copy;
  if (words.size() != (copies ? 3u : 2u)) {
    usage();
    return 2;
  }
  if (format != "msg") {
    std::fprintf(stderr, "tolvar-bench-baseline: unknown format %s\n", format.c_str());
    return 2;
  }
  return run_msg(operation, words[1], copies ? words[2] : std::string());
}
