// tolvar-bench-baseline: only the system work an operation over an area
// cannot do without, as the yardstick of the benchmarks (scripts/bench).
//
// For *.MSG: list the directory once (names and sizes: a message file must
// hold a whole stored header), then for every message in number order open,
// read and close its file; a copy also creates the new file exclusively,
// writes it and closes it; a delete (and a move) also unlinks the file.
//
// For Squish: read the index whole, then for every message in index order
// its frame header, header record and control and text with pread; a copy
// also appends the frame to the destination and links it from the frame
// before, and writes the destination's index and base header once at the
// end; a delete (and a move) also takes each message out of the chain at
// its head, appends it to the free chain, marks it free, and writes the
// closed-up index and the base header once at the end.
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

// Setting bit 0x20 turns an ASCII capital into its small letter, so "1.MSG" and "1.msg" both
// match. The length test keeps e from pointing before the name.
bool ends_with_msg(const char* name, std::size_t length) {
  if (length < 4) return false;
  const char* e = name + length - 4;
  return e[0] == '.' && (e[1] | 0x20) == 'm' && (e[2] | 0x20) == 's' && (e[3] | 0x20) == 'g';
}

// The numbered message files of `dir`, ascending.
std::vector<Listed> list_area(int dir_fd) {
  std::vector<Listed> listed;
  // closedir() closes the descriptor it was given, so it gets a duplicate and the caller's dir_fd
  // stays usable. Both share one read position: a second listing through the same dir_fd would
  // start where this one ended.
  DIR* dir = ::fdopendir(::dup(dir_fd));
  if (dir == nullptr) return listed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::size_t length = std::strlen(entry->d_name);
    if (!ends_with_msg(entry->d_name, length)) continue;
    unsigned number = 0;
    std::size_t i = 0;
    // The value is held at 65536 once it passes the limit, so a very long run of digits cannot
    // wrap round to a valid number; the test below then rejects it.
    for (; i < length - 4 && entry->d_name[i] >= '0' && entry->d_name[i] <= '9'; ++i)
      number = std::min(number * 10 + static_cast<unsigned>(entry->d_name[i] - '0'), 65536u);
    // The digits must reach right up to the extension: "12a.msg" stops at i = 2 and is skipped,
    // and ".msg" and "0.msg" fall out because their number is 0.
    if (i != length - 4 || number == 0 || number > 65535) continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_size < 190)
      continue;
    listed.push_back(Listed{number, entry->d_name});
  }
  ::closedir(dir);
  // Sorting by value puts 10.msg after 9.msg, and run_msg relies on the last element having the
  // highest number.
  std::sort(listed.begin(), listed.end(),
            [](const Listed& a, const Listed& b) { return a.number < b.number; });
  return listed;
}

// Prints the current errno, so it has to be called before any other call can change it. Its result
// doubles as the exit status.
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
    // The result of mkdir is not looked at, because an existing directory is fine; this open
    // decides whether there is a usable directory.
    destination_fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destination_fd < 0) return fail(destination);
    const std::vector<Listed> there = list_area(destination_fd);
    // Numbering goes on after the highest number and fills no gaps: an area with 1, 2 and 7
    // continues at 8.
    next = there.empty() ? 1 : there.back().number + 1;
    if (operation == Operation::echo_copy && next == 1) next = 2;
  }

  std::vector<char> buffer(64 * 1024);
  // The list is complete before the first file is touched, so unlinking files in the loop cannot
  // disturb the directory scan.
  for (const Listed& message : list_area(source_fd)) {
    const int fd = ::openat(source_fd, message.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(message.name);
    std::size_t size = 0;
    for (;;) {
      // A full buffer must grow before the next read, since a read of zero bytes would look like
      // the end of the file. A file of exactly 65536 bytes fills the buffer, doubles it to 131072,
      // and ends with a read that returns 0.
      if (size == buffer.size()) buffer.resize(buffer.size() * 2);
      const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
      if (got < 0) return fail(message.name);
      size += static_cast<std::size_t>(got);
      if (size < buffer.size()) break;  // a short read: the end of a regular file
    }
    ::close(fd);

    if (copies) {
      const std::string name = std::to_string(next++) + ".msg";
      const int out =
          ::openat(destination_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0) return fail(name);
      if (::write(out, buffer.data(), size) != static_cast<ssize_t>(size)) return fail(name);
      ::close(out);
    }
    // The unlink comes after the copy has been written, so a move that fails while copying a
    // message still has that message in the source.
    if (operation == Operation::remove || operation == Operation::move) {
      if (::unlinkat(source_fd, message.name.c_str(), 0) != 0) return fail(message.name);
    }
  }
  if (destination_fd >= 0) ::close(destination_fd);
  ::close(source_fd);
  return 0;
}

namespace squish_baseline {

// Reads the number low byte first on any host. Each byte is widened to uint32_t before the shift,
// because a byte of 128 or more shifted by 24 would not fit a signed int.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Files {
  int data = -1, index = -1;
};

// Tries both files and succeeds only if both opened. The mode 0644 matters only when flags
// contains O_CREAT, as for a copy's destination.
bool open_area(const std::string& base, Files& f, int flags) {
  f.data = ::open((base + ".sqd").c_str(), flags | O_CLOEXEC, 0644);
  f.index = ::open((base + ".sqi").c_str(), flags | O_CLOEXEC, 0644);
  return f.data >= 0 && f.index >= 0;
}

}  // namespace squish_baseline

int run_squish(Operation operation, const std::string& source, const std::string& destination) {
  using namespace squish_baseline;
  Files in;
  // The source is opened for writing for every operation, so even a scan needs write permission on
  // both files.
  if (!open_area(source, in, O_RDWR)) return fail(source);
  uint8_t base[256];
  if (::pread(in.data, base, sizeof base, 0) != static_cast<ssize_t>(sizeof base))
    return fail(source);
  // The count in the base header, not the size of the .sqi file, decides how much index is read:
  // 1000 messages mean 12000 bytes, and anything after them is ignored.
  const uint32_t count = get32(base + 4);
  std::vector<uint8_t> index(static_cast<std::size_t>(count) * 12);
  if (!index.empty() &&
      ::pread(in.index, index.data(), index.size(), 0) != static_cast<ssize_t>(index.size()))
    return fail(source + ".sqi");

  const bool copies = operation == Operation::copy || operation == Operation::move ||
                      operation == Operation::echo_copy;
  Files out;
  uint8_t out_base[256] = {};
  std::vector<uint8_t> out_index;
  // These values describe an empty area, where the first frame goes right behind the 256-byte base
  // header and offset 0 means no frame.
  uint32_t out_end = 256, out_tail = 0, out_head = 0, out_count = 0;
  if (copies) {
    if (!open_area(destination, out, O_RDWR | O_CREAT)) return fail(destination);
    // A newly created file gives a short read and keeps the empty-area values; an existing area
    // supplies its own count, chain ends and end offset, so the copies are appended to it.
    if (::pread(out.data, out_base, sizeof out_base, 0) == static_cast<ssize_t>(sizeof out_base)) {
      out_count = get32(out_base + 4);
      out_head = get32(out_base + 104);
      out_tail = get32(out_base + 108);
      out_end = get32(out_base + 120);
    }
    out_index.resize(static_cast<std::size_t>(out_count) * 12);
    if (!out_index.empty() && ::pread(out.index, out_index.data(), out_index.size(), 0) !=
                                  static_cast<ssize_t>(out_index.size()))
      return fail(destination + ".sqi");
  }

  const bool kills = operation == Operation::remove || operation == Operation::move;
  uint32_t free_tail = get32(base + 116);
  uint32_t free_head = get32(base + 112);
  std::vector<uint8_t> frame;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = get32(index.data() + 12 * i);
    uint8_t header[28];
    if (::pread(in.data, header, sizeof header, at) != static_cast<ssize_t>(sizeof header))
      return fail(source);
    const uint32_t used = get32(header + 16);
    // The frame is put together from three reads. With used = 1000 it has 1028 bytes: 28 from the
    // header, 238 from the next read and 762 from the last.
    frame.resize(28 + used);
    std::memcpy(frame.data(), header, 28);
    if (::pread(in.data, frame.data() + 28, 238, at + 28) != 238) return fail(source);
    if (used > 238 && ::pread(in.data, frame.data() + 266, used - 238, at + 266) !=
                          static_cast<ssize_t>(used - 238))
      return fail(source);

    if (copies) {
      // Only the copy in frame is changed here; header keeps the source's own links, which the
      // kill step below still needs during a move. The new frame has no successor yet, the old
      // tail as predecessor, and a frame length equal to the used length.
      put32(frame.data() + 4, 0);
      put32(frame.data() + 8, out_tail);
      put32(frame.data() + 12, used);
      if (::pwrite(out.data, frame.data(), frame.size(), out_end) !=
          static_cast<ssize_t>(frame.size()))
        return fail(destination);
      // The former tail learns its successor only now, after the new frame has been written. The
      // first frame of an empty area has no predecessor to update.
      if (out_tail != 0) {
        uint8_t link[4];
        put32(link, out_end);
        if (::pwrite(out.data, link, 4, out_tail + 4) != 4) return fail(destination);
      }
      if (out_head == 0) out_head = out_end;
      out_tail = out_end;
      // An index record holds the frame offset, the new message count as its number, and the third
      // field taken over unchanged from the source record.
      uint8_t record[12];
      put32(record, out_end);
      put32(record + 4, ++out_count);
      put32(record + 8, get32(index.data() + 12 * i + 8));
      out_index.insert(out_index.end(), record, record + 12);
      // The next frame follows without a gap: one at 256 with used = 1000 puts the next at 1284.
      out_end += 28 + used;
    }
    if (kills) {
      // Out of the chain at its head, onto the free chain's tail.
      const uint32_t next = get32(header + 4);
      uint8_t zero[4] = {};
      // The next frame becomes the head of the chain, so its link back to the killed frame is
      // cleared; the last message has no next frame and skips this.
      if (next != 0 && ::pwrite(in.data, zero, 4, next + 8) != 4) return fail(source);
      if (free_tail != 0) {
        uint8_t link[4];
        put32(link, at);
        if (::pwrite(in.data, link, 4, free_tail + 4) != 4) return fail(source);
      } else {
        free_head = at;
      }
      // The successor was read from header above, so its links can now be replaced. Killing A and
      // then B leaves A pointing forward to B, B pointing back to A, and B as the free tail.
      put32(header + 4, 0);
      put32(header + 8, free_tail);
      header[24] = 1;
      if (::pwrite(in.data, header, 28, at) != 28) return fail(source);
      free_tail = at;
    }
  }
  if (kills) {
    // Every message is gone by now, so all the records read at the start are overwritten with
    // zeros. The .sqi file keeps its length.
    std::vector<uint8_t> zeros(index.size(), 0);
    if (!zeros.empty() &&
        ::pwrite(in.index, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size()))
      return fail(source + ".sqi");
    // The counts and both ends of the message chain become 0, while the free chain now runs from
    // free_head to the last killed frame.
    put32(base + 4, 0);
    put32(base + 8, 0);
    put32(base + 104, 0);
    put32(base + 108, 0);
    put32(base + 112, free_head);
    put32(base + 116, free_tail);
    if (::pwrite(in.data, base, sizeof base, 0) != static_cast<ssize_t>(sizeof base))
      return fail(source);
  }
  if (copies) {
    // Writes the whole index from offset 0, with the destination's earlier records in front of the
    // new ones. The base header follows only once this has succeeded.
    if (::pwrite(out.index, out_index.data(), out_index.size(), 0) !=
        static_cast<ssize_t>(out_index.size()))
      return fail(destination + ".sqi");
    put32(out_base + 4, out_count);
    put32(out_base + 8, out_count);
    put32(out_base + 20, out_count + 1);
    put32(out_base + 104, out_head);
    put32(out_base + 108, out_tail);
    put32(out_base + 120, out_end);
    // The two bytes form 0 + 1 * 256 = 256, low byte first, which is the size of out_base.
    out_base[0] = 0;
    out_base[1] = 1;
    out_base[130] = 28;
    if (::pwrite(out.data, out_base, sizeof out_base, 0) != static_cast<ssize_t>(sizeof out_base))
      return fail(destination);
    ::close(out.data);
    ::close(out.index);
  }
  ::close(in.data);
  ::close(in.index);
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "usage: tolvar-bench-baseline [--format msg|squish] scan|delete|copy|move|echocopy "
               "AREA [DESTINATION]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string format = "msg";
  // The option is recognised only in front of the operation. Once it is removed, words[0] is the
  // operation and words[1] the area in either case.
  if (words.size() >= 2 && words[0] == "--format") {
    format = words[1];
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.size() < 2) {
    usage();
    return 2;
  }
  static const std::pair<const char*, Operation> operations[] = {
      {"scan", Operation::scan},
      {"delete", Operation::remove},
      {"copy", Operation::copy},
      {"move", Operation::move},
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
  // Copying operations need a destination and the others must not have one. Wrong arguments exit
  // with 2, a failed system call with 1.
  if (words.size() != (copies ? 3u : 2u)) {
    usage();
    return 2;
  }
  if (format == "squish") return run_squish(operation, words[1], copies ? words[2] : std::string());
  if (format != "msg") {
    std::fprintf(stderr, "tolvar-bench-baseline: unknown format %s\n", format.c_str());
    return 2;
  }
  return run_msg(operation, words[1], copies ? words[2] : std::string());
}
