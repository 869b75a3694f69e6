// Helpers shared by the fuzz targets: property checks that abort, a scratch
// folder of the process, and *.MSG areas built from fuzzer input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvar::fuzz {

namespace fs = std::filesystem;

// A property that holds for every input failed: libFuzzer keeps the input.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "\nproperty violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? void(0) : ::tolvar::fuzz::property_failed(#condition, __FILE__, __LINE__))

// What Tolvar prints on the console is of no use while fuzzing and costs
// time: standard output goes to /dev/null once per process.
inline void silence_console() {
  static const bool done = [] {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    return true;
  }();
  (void)done;
}

// The process's own folder under $TMPDIR (or /tmp), made at first use and
// removed when the process ends. Every file a target writes lies in it.
class Scratch {
 public:
  static const fs::path& root() {
    static Scratch scratch;
    return scratch.path_;
  }

  // Empties the folder for the next input.
  static void clean() {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(root(), ec))
      fs::remove_all(entry.path(), ec);
  }

  static std::string path(const std::string& name) { return (root() / name).string(); }

 private:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tolvar-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) std::abort();
    path_ = buffer.data();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path_;
};

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pieces of `data` between occurrences of `separator`.
inline std::vector<std::string_view> split(std::string_view data, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t at = data.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(data);
      return pieces;
    }
    pieces.push_back(data.substr(0, at));
    data.remove_prefix(at + separator.size());
  }
}

// The pieces of `data` cut at each of `separators` in turn: one before
// each separator and one after the last; once a separator is missing, the
// pieces after it are empty.
inline std::vector<std::string_view> cut_in_turn(
    std::string_view data, std::initializer_list<std::string_view> separators) {
  std::vector<std::string_view> pieces;
  for (std::string_view separator : separators) {
    const std::size_t at = data.find(separator);
    pieces.push_back(data.substr(0, at));
    data = at == std::string_view::npos ? std::string_view() : data.substr(at + separator.size());
  }
  pieces.push_back(data);
  return pieces;
}

// Area inputs: an options piece, then one piece per file, each after the
// separator. A file piece starts with a byte that chooses its name: the low
// three bits the form, the rest the number (1 to 32).
inline constexpr std::string_view file_separator = "=MSG=";
inline constexpr std::size_t most_files = 6;

struct AreaInput {
  std::string_view options;        // the bytes before the first file
  std::vector<std::string> names;  // the names written, in input order
};

// The name a file piece asks for. Forms 5 to 7 are names that are not a
// plain message number: the layer must leave them out or cope with them.
inline std::string file_name(uint8_t selector) {
  const unsigned number = 1u + (selector >> 3);
  switch (selector & 7u) {
    case 0: return std::to_string(number) + ".msg";
    case 1: return std::to_string(number) + ".MSG";
    case 2: {
      char padded[16];
      std::snprintf(padded, sizeof padded, "%04u.msg", number);
      return padded;
    }
    case 3: return std::to_string(number) + ".Msg";
    case 4: return std::to_string(number) + ".msg";  // made a directory
    case 5: return "x" + std::to_string(number) + ".msg";
    case 6: return std::to_string(number + 65536u) + ".msg";
    default: return "-" + std::to_string(number) + ".msg";
  }
}

// Whether a file of this name is one of the plain forms every version of
// the layer reads as message `number`.
inline bool plain_form(uint8_t selector) { return (selector & 7u) <= 3u; }

// Writes the files of `data` into `directory` (which must exist).
inline AreaInput build_area(std::string_view data, const std::string& directory) {
  AreaInput input;
  std::vector<std::string_view> pieces = split(data, file_separator);
  input.options = pieces.front();
  for (std::size_t i = 1; i < pieces.size() && i <= most_files; ++i) {
    std::string_view piece = pieces[i];
    if (piece.empty()) continue;
    const auto selector = static_cast<uint8_t>(piece.front());
    piece.remove_prefix(1);
    const std::string name = file_name(selector);
    const std::string path = directory + "/" + name;
    std::error_code ec;
    if ((selector & 7u) == 4u) {
      fs::create_directory(path, ec);
      write_file(path + "/1.msg", piece);
    } else {
      write_file(path, piece);
    }
    input.names.push_back(name);
  }
  return input;
}

// A stored *.MSG file: the 190-byte header with the given texts, a date
// and net/node 280/2 to 280/1, then the body as it stands.
inline std::string stored_message(std::string_view from, std::string_view to,
                                  std::string_view subject, uint16_t attr, std::string_view body) {
  std::string out(190, '\0');
  auto text = [&](std::size_t at, std::size_t width, std::string_view s) {
    s = s.substr(0, width - 1);
    out.replace(at, s.size(), s);
  };
  auto u16 = [&](std::size_t at, uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
  };
  text(0, 36, from);
  text(36, 36, to);
  text(72, 72, subject);
  text(144, 20, "05 Mar 94  15:04:06");
  u16(166, 1);    // dest node
  u16(168, 2);    // orig node
  u16(172, 280);  // orig net
  u16(174, 280);  // dest net
  u16(186, attr);
  out.append(body);
  return out;
}

inline uint8_t byte_at(std::string_view bytes, std::size_t at, uint8_t otherwise = 0) {
  return at < bytes.size() ? static_cast<uint8_t>(bytes[at]) : otherwise;
}

}  // namespace tolvar::fuzz
