/*
 * Checks the platform layer's files, locks, directories, watches, wildcards and clock against the
 * real system. Tests that touch the disk work in a ScratchDir of their own, act through File,
 * Directory, DirectoryWatch or the free functions, and often check the outcome by exact name
 * through std::filesystem or read_file, so that the layer does not merely confirm itself. Two
 * rules run through them: a file name finds the entry on disk whatever its letter case, and a
 * failed call leaves its reason in last_error. The module-wide reason is replaced by later calls,
 * so it is read right after the call it belongs to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace tolvar::platform {
namespace {

using test::read_file;
using test::ScratchDir;
using test::write_file;

// The std::filesystem checks in this test take names literally, so the scratch directory has to
// lie on a file system that tells 12.msg from 12.MSG.
TEST(PlatformFile, ExistingFileIsFoundWhateverItsLetterCase) {
  ScratchDir dir;
  write_file(dir / "12.MSG", "stored");

  // The result has the spelling found on disk, not the one asked for.
  EXPECT_EQ(resolve_path(dir / "12.msg"), dir / "12.MSG");
  EXPECT_TRUE(regular_file_present(dir / "12.msg"));
  EXPECT_TRUE(regular_file_present(dir / "12.Msg"));
  EXPECT_FALSE(regular_file_present(dir / "13.msg"));

  File f = File::open(dir / "12.msg", open_read);
  ASSERT_TRUE(f.is_open());
  char buf[16] = {};
  EXPECT_EQ(f.read_at(0, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "stored");

  // Writing through another spelling changes the existing file, not a twin.
  File w = File::open(dir / "12.msg", open_read_write | open_create);
  ASSERT_TRUE(w.is_open());
  EXPECT_EQ(w.write_at(0, "S", 1), 1);
  w.close();
  // Only the first byte changed: opening with open_create keeps the contents of a file that is
  // already there.
  EXPECT_EQ(read_file(dir / "12.MSG"), "Stored");
  EXPECT_FALSE(std::filesystem::exists(dir / "12.msg"));

  EXPECT_TRUE(remove_file(dir / "12.mSg"));
  EXPECT_FALSE(std::filesystem::exists(dir / "12.MSG"));
  // The removal above took the one file that matched in any letter case, so a second one has
  // nothing to find and fails.
  EXPECT_FALSE(remove_file(dir / "12.msg"));
}

TEST(PlatformFile, ExactNameWinsAndNewFilesKeepTheGivenName) {
  ScratchDir dir;
  write_file(dir / "a.MSG", "upper");
  write_file(dir / "a.msg", "lower");
  // Both spellings exist, and each resolves to itself. The search that ignores case is only a
  // fallback; without that order one of the two files could not be reached.
  EXPECT_EQ(resolve_path(dir / "a.msg"), dir / "a.msg");
  EXPECT_EQ(resolve_path(dir / "a.MSG"), dir / "a.MSG");
  // With no match the path comes back as given, which is also how a new file gets the caller's
  // spelling.
  EXPECT_EQ(resolve_path(dir / "none.msg"), dir / "none.msg");

  File f = File::open(dir / "New.Msg", open_write | open_create);
  ASSERT_TRUE(f.is_open());
  f.close();
  EXPECT_TRUE(std::filesystem::exists(dir / "New.Msg"));

  // Directories are not files.
  std::filesystem::create_directory(dir / "sub");
  // An entry named sub exists, but it is a directory, so it does not count as a regular file under
  // any spelling.
  EXPECT_FALSE(regular_file_present(dir / "SUB"));
  EXPECT_TRUE(directory_present(dir / "sub"));
  EXPECT_FALSE(directory_present(dir / "a.msg"));
}

// The system's own exclusive create compares exact names and would happily make 6.msg next to
// 6.MSG. The refusal therefore depends on the layer looking for other spellings too.
TEST(PlatformFile, ExclusiveCreateRefusesAnExistingFileOfAnyCase) {
  ScratchDir dir;
  write_file(dir / "6.MSG", "theirs");
  File f = File::open(dir / "6.msg", open_read_write | open_create | open_exclusive);
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(read_file(dir / "6.MSG"), "theirs");

  File g = File::open(dir / "7.msg", open_read_write | open_create | open_exclusive);
  EXPECT_TRUE(g.is_open());
}

TEST(PlatformFile, RenameReplacesTheFileOfAnyLetterCase) {
  ScratchDir dir;
  write_file(dir / "12.MSG", "old");
  write_file(dir / "12.MSG.new", "new");
  // Both names are resolved: the source is found as 12.MSG.new and the target as 12.MSG, so the
  // old file is replaced under its own name.
  EXPECT_TRUE(rename_file(dir / "12.msg.new", dir / "12.msg"));
  EXPECT_EQ(read_file(dir / "12.MSG"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "12.msg"));  // no twin
  EXPECT_FALSE(std::filesystem::exists(dir / "12.MSG.new"));

  EXPECT_FALSE(rename_file(dir / "gone", dir / "12.msg"));
  EXPECT_EQ(last_error(), ENOENT);
  // The failed rename did not touch its target.
  EXPECT_EQ(read_file(dir / "12.MSG"), "new");
}

TEST(PlatformFile, OpenModes) {
  ScratchDir dir;
  EXPECT_FALSE(File::open(dir / "missing", open_read).is_open());
  // Write access alone does not create a file; that takes open_create.
  EXPECT_FALSE(File::open(dir / "missing", open_read_write).is_open());

  write_file(dir / "t", "0123456789");
  {
    // Opened as T, the existing t is emptied and no second file is made.
    File f = File::open(dir / "T", open_read_write | open_create | open_truncate);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(f.length(), 0);
  }
  {
    File f = File::open(dir / "t", open_write | open_append);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(f.write("ab", 2), 2);
    EXPECT_TRUE(f.seek(0));
    EXPECT_EQ(f.write("cd", 2), 2);  // append ignores the position
    EXPECT_EQ(f.length(), 4);
  }
  // Four bytes in the order written: the seek to 0 between the writes did not let "cd" overwrite
  // "ab".
  EXPECT_EQ(read_file(dir / "t"), "abcd");

  // A read-only file refuses writes.
  File r = File::open(dir / "t", open_read);
  EXPECT_EQ(r.write_at(0, "x", 1), -1);
}

TEST(PlatformFile, PositionedAndSequentialTransfers) {
  ScratchDir dir;
  File f = File::open(dir / "data", open_read_write | open_create);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.write("hello world", 11), 11);
  EXPECT_EQ(f.tell(), 11);
  EXPECT_EQ(f.write_at(6, "WORLD", 5), 5);
  EXPECT_EQ(f.tell(), 11);  // positioned transfers leave the position alone

  char buf[32] = {};
  // Reading behind the end gives 0, the answer for nothing there, and not the -1 of a failure.
  EXPECT_EQ(f.read_at(100, buf, 4), 0);  // past the end
  EXPECT_EQ(f.read_at(6, buf, 32), 5);   // short only at the end
  EXPECT_EQ(std::string(buf, 5), "WORLD");
  ASSERT_TRUE(f.seek(0));
  EXPECT_EQ(f.read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(f.tell(), 5);

  EXPECT_TRUE(f.truncate(3));
  EXPECT_EQ(f.length(), 3);

  // A large transfer arrives whole.
  std::string big(3 * 1024 * 1024, 'x');
  // One different byte at the very end lets the comparison notice a tail that arrived shifted or
  // came from the wrong place.
  big[big.size() - 1] = 'y';
  EXPECT_EQ(f.write_at(0, big.data(), big.size()), static_cast<int64_t>(big.size()));
  std::string back(big.size(), '\0');
  EXPECT_EQ(f.read_at(0, back.data(), back.size()), static_cast<int64_t>(big.size()));
  EXPECT_EQ(back, big);
  EXPECT_TRUE(f.commit());

  // A closed or moved-from File fails cleanly.
  File g = std::move(f);
  // The move takes the open file along and leaves f closed. Calls on it report failure by -1 or
  // false, just as they do after an explicit close.
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(f.read_at(0, buf, 1), -1);
  EXPECT_EQ(f.length(), -1);
  EXPECT_FALSE(f.lock_byte(0));
  g.close();
  EXPECT_FALSE(g.commit());
}

TEST(PlatformLock, SecondFileOnTheSamePathConflictsUntilReleased) {
  ScratchDir dir;
  write_file(dir / "area.sqd", std::string(512, '\0'));
  File a = File::open(dir / "area.sqd", open_read_write);
  // Another spelling, but the same file. The two Files are opened separately, so their locks
  // conflict although one process holds both.
  File b = File::open(dir / "AREA.SQD", open_read_write);
  ASSERT_TRUE(a.is_open());
  ASSERT_TRUE(b.is_open());

  ASSERT_TRUE(a.lock_byte(407));
  EXPECT_FALSE(b.lock_byte(407));  // fails at once, without waiting
  EXPECT_TRUE(b.lock_byte(0));     // other bytes are free
  // The refusal works both ways: b holds byte 0 here, as a holds 407. Each byte is a lock of its
  // own, so either File can own one at the same time.
  EXPECT_FALSE(a.lock_byte(0));
  EXPECT_TRUE(b.unlock_byte(0));
  EXPECT_TRUE(a.lock_byte(407));  // re-locking one's own byte is fine

  ASSERT_TRUE(a.unlock_byte(407));
  EXPECT_TRUE(b.lock_byte(407));
  // The roles have changed: a gave the byte up, b took it, and now a is the one refused.
  EXPECT_FALSE(a.lock_byte(407));

  b.close();  // closing releases what it held
  EXPECT_TRUE(a.lock_byte(407));

  // Locks past the end of the file are fine too.
  EXPECT_TRUE(a.lock_byte(100000));
}

// Closing any descriptor of a file drops every POSIX lock the process holds
// on it; open-file-description locks stay with the descriptor that took
// them, so opening and closing the file elsewhere in the process (a second
// area handle, a tool) cannot release an area's lock.
TEST(PlatformLock, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
  ScratchDir dir;
  write_file(dir / "area.jhr", std::string(64, '\0'));
  File a = File::open(dir / "area.jhr", open_read_write);
  ASSERT_TRUE(a.is_open());
  ASSERT_TRUE(a.lock_byte(0));
  File b = File::open(dir / "area.jhr", open_read_write);
  File c = File::open(dir / "area.jhr", open_read_write);
  ASSERT_TRUE(b.is_open());
  ASSERT_TRUE(c.is_open());
  EXPECT_TRUE(c.close());

  EXPECT_FALSE(b.lock_byte(0));
  // Systems differ in which of the two codes they report for a lock held elsewhere, so either is
  // accepted.
  EXPECT_TRUE(b.last_error() == EAGAIN || b.last_error() == EACCES) << b.last_error();

  // Another process sees the lock too.
  const std::string path = dir / "area.jhr";
  // The child opens the file anew. The descriptor it inherits shares its open file description
  // with the parent's, so a lock taken through that one would not conflict.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child's exit code carries its verdict: 0 only if the file opened and the lock was
    // refused. It leaves by _exit, so it neither goes on into the parent's checks nor runs exit
    // handlers.
    File other = File::open(path, open_read_write);
    ::_exit(other.is_open() && !other.lock_byte(0) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself and not by a signal, so that
  // is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_TRUE(a.unlock_byte(0));
  // Now b gets the byte it was refused before, which shows that a's lock was the reason.
  EXPECT_TRUE(b.lock_byte(0));
}

TEST(PlatformDirectory, ListsByPatternIgnoringCase) {
  ScratchDir dir;
  write_file(dir / "1.msg", std::string(200, 'a'));
  write_file(dir / "5.MSG", std::string(250, 'b'));
  write_file(dir / "readme.txt", "x");
  // Has no dot, so "*.msg" must not match it.
  write_file(dir / "msg", "x");
  // A directory whose name matches is listed as well, marked as one; callers who want files only
  // have to look at is_directory.
  std::filesystem::create_directory(dir / "7.msg");

  auto listed = list_directory(dir.str(), "*.msg");
  ASSERT_TRUE(listed.has_value());
  std::vector<DirectoryEntry> entries = *listed;
  // Sorted because the order of a directory listing is up to the file system.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "1.msg");
  EXPECT_EQ(entries[0].size, 200u);
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_EQ(entries[1].name, "5.MSG");
  EXPECT_EQ(entries[1].size, 250u);
  EXPECT_EQ(entries[2].name, "7.msg");
  EXPECT_TRUE(entries[2].is_directory);

  auto all = list_directory(dir.str() + "/", "*");
  ASSERT_TRUE(all.has_value());
  // The five are 1.msg, 5.MSG, readme.txt, msg and 7.msg. The trailing slash on the path makes no
  // difference.
  EXPECT_EQ(all->size(), 5u);  // never "." or ".."
  // Links that lead nowhere are no files.
  std::filesystem::create_symlink("gone.msg", dir.path() / "8.msg");
  // This link points at itself, so following it never ends at a file; the one before it points at
  // a missing name. Both match the pattern, yet the count stays at three.
  std::filesystem::create_symlink("9.msg", dir.path() / "9.msg");
  listed = list_directory(dir.str(), "*.msg");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 3u);
  // A directory with nothing that matches is an empty listing, not a failure.
  auto none = list_directory(dir.str(), "*.sqd");
  // An empty listing has a value and a failed one has none, so a caller can tell an empty area
  // from one that could not be read.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(PlatformDirectory, ListingThatCannotBeMadeIsAFailureWithItsReason) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  EXPECT_FALSE(list_directory(dir / "missing", "*").has_value());
  EXPECT_EQ(last_error(), ENOENT);
  // The path exists but is a file, so the reason is ENOTDIR and not ENOENT.
  EXPECT_FALSE(list_directory(dir / "file", "*").has_value());
  EXPECT_EQ(last_error(), ENOTDIR);
  // Permissions do not hold for root, who reads every directory.
  if (::geteuid() != 0) {
    std::filesystem::create_directory(dir / "closed");
    ::chmod((dir / "closed").c_str(), 0);
    EXPECT_FALSE(list_directory(dir / "closed", "*").has_value());
    EXPECT_EQ(last_error(), EACCES);
    ::chmod((dir / "closed").c_str(), 0755);
  }
}

TEST(PlatformFile, FailuresKeepTheirReason) {
  ScratchDir dir;
  File missing = File::open(dir / "missing", open_read);
  EXPECT_FALSE(missing.is_open());
  // The File returned is not open, yet it keeps the reason of the failed open, even after later
  // calls have changed the module-wide one.
  EXPECT_EQ(missing.last_error(), ENOENT);
  EXPECT_EQ(last_error(), ENOENT);

  write_file(dir / "6.MSG", "theirs");
  File taken = File::open(dir / "6.msg", open_read_write | open_create | open_exclusive);
  EXPECT_EQ(taken.last_error(), EEXIST);

  // A full disk, as the system reports it.
  File full = File::open("/dev/full", open_write);
  // Opening this device works; it is the write that fails, with the error a full disk gives.
  ASSERT_TRUE(full.is_open());
  EXPECT_EQ(full.write("x", 1), -1);
  EXPECT_EQ(full.last_error(), ENOSPC);
  EXPECT_EQ(last_error(), ENOSPC);

  // Success clears the reason; an operation on a closed File has its own.
  File file = File::open(dir / "6.msg", open_read);
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(file.last_error(), 0);
  // The successful open has cleared the module-wide ENOSPC that the failed write left.
  EXPECT_EQ(last_error(), 0);
  EXPECT_EQ(full.last_error(), ENOSPC);  // each File keeps its own
  EXPECT_EQ(file.write("x", 1), -1);     // opened for reading only
  EXPECT_EQ(file.last_error(), EBADF);
  file.close();
  EXPECT_EQ(file.length(), -1);
  // A closed File reports the same EBADF as a write through a read-only one, and not a leftover
  // from an earlier call.
  EXPECT_EQ(file.last_error(), EBADF);

  EXPECT_FALSE(remove_file(dir / "none"));
  EXPECT_EQ(last_error(), ENOENT);
  EXPECT_FALSE(make_directory(dir / "x/y"));
  EXPECT_EQ(last_error(), ENOENT);
  if (::geteuid() != 0) {
    ::chmod(dir.str().c_str(), 0555);
    // The directory may be read but not written, so a new entry is refused. Root is left out
    // because the mode would not stop it, and the mode is put back afterwards.
    EXPECT_FALSE(File::open(dir / "new", open_write | open_create).is_open());
    EXPECT_EQ(last_error(), EACCES);
    ::chmod(dir.str().c_str(), 0755);
  }
}

TEST(PlatformFile, NamesWithManyLettersAreMatchedByReadingTheDirectory) {
  // Few letters are tried spelling by spelling, more by a directory read;
  // both find the same file.
  ScratchDir dir;
  // Nine letters have 2^9 = 512 possible spellings, while the three in 9.mSg have only 8. That is
  // why trying each spelling suits short names and reading the directory suits long ones.
  write_file(dir / "Tolvar.CFG", "cfg");
  write_file(dir / "9.mSg", "msg");
  EXPECT_EQ(resolve_path(dir / "tolvar.cfg"), dir / "Tolvar.CFG");
  EXPECT_EQ(resolve_path(dir / "9.MSG"), dir / "9.mSg");
  // One letter differs, so nothing matches and the path comes back as given; the directory read
  // must compare whole names.
  EXPECT_EQ(resolve_path(dir / "TOLVAR.CFX"), dir / "TOLVAR.CFX");
  EXPECT_EQ(resolve_path(dir / "8.msg"), dir / "8.msg");
  EXPECT_TRUE(remove_file(dir / "TOLVAR.cfg"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Tolvar.CFG"));
}

TEST(PlatformFile, OneTransferMayEndShort) {
  ScratchDir dir;
  write_file(dir / "f", "0123456789");
  File f = File::open(dir / "f", open_read);
  char buf[32];
  // From offset 4 of 10 bytes only 6 are left, whatever the size of the buffer. At offset 10, the
  // end, the answer is 0.
  EXPECT_EQ(f.read_some_at(4, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(f.read_some_at(10, buf, sizeof buf), 0);
}

TEST(PlatformDirectory, EntriesOneAtATime) {
  ScratchDir dir;
  write_file(dir / "1.msg", std::string(200, 'a'));
  write_file(dir / "2.txt", "x");
  std::vector<std::string> seen;
  // The callback gets matching entries only, and the pattern ignores case too. The return value
  // tells whether the directory could be read, which an empty result alone would not.
  EXPECT_TRUE(for_each_directory_entry(dir.str(), "*.MSG", [&](const DirectoryEntry& e) {
    seen.push_back(e.name + ":" + std::to_string(e.size));
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"1.msg:200"});
  EXPECT_FALSE(for_each_directory_entry(dir / "missing", "*", [](const DirectoryEntry&) {}));
}

// An open directory reaches its files by name, with the same letter-case
// rules as paths, and stays the directory it was.
TEST(PlatformDirectory, FilesByNameInAnOpenDirectory) {
  ScratchDir dir;
  write_file(dir / "a/12.MSG", "stored");
  Directory area = Directory::open(dir / "a");
  ASSERT_TRUE(area.is_open());
  EXPECT_FALSE(Directory::open(dir / "missing").is_open());
  EXPECT_FALSE(Directory::open(dir / "a/12.MSG").is_open());

  File f = area.open_file("12.msg", open_read);
  ASSERT_TRUE(f.is_open());
  // The path is the directory's path joined with the name on disk, not with the name asked for.
  EXPECT_EQ(f.path(), dir / "a/12.MSG");
  char buf[8];
  EXPECT_EQ(f.read_at(0, buf, sizeof buf), 6);
  EXPECT_TRUE(area.file_exists("12.Msg"));
  EXPECT_TRUE(area.has_entry("12.msg"));
  EXPECT_FALSE(area.file_exists("13.msg"));
  // Exclusive creation by name follows the same rule as by path: 12.MSG already stands in the way
  // of 12.msg.
  EXPECT_FALSE(area.open_file("12.msg", open_read_write | open_create | open_exclusive).is_open());
  File made = area.open_file("13.msg", open_read_write | open_create | open_exclusive);
  ASSERT_TRUE(made.is_open());
  EXPECT_EQ(made.path(), dir / "a/13.msg");

  std::optional<DirectoryEntry> one = area.entry("12.MSG");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size, 6u);
  EXPECT_FALSE(area.entry("12.msg"));  // the exact name only
  std::filesystem::create_directory(dir / "a/sub");
  // has_entry finds anything of that name in any letter case, directories included; file_exists is
  // narrower and says no to the same entry.
  EXPECT_TRUE(area.has_entry("SUB"));
  EXPECT_FALSE(area.file_exists("sub"));
  EXPECT_TRUE(area.entry("sub")->is_directory);

  // Renamed, the directory is still the one opened.
  std::filesystem::rename(dir / "a", dir / "b");
  // The path the directory was opened under no longer exists. The removal still works because
  // names are looked up in the open directory itself, and the check below finds the file gone from
  // b.
  EXPECT_TRUE(area.remove_file("12.msg"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b/12.MSG"));
  std::vector<std::string> names;
  EXPECT_TRUE(area.for_each_entry("*", [&](const DirectoryEntry& e) { names.push_back(e.name); }));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"13.msg", "sub"}));
}

TEST(PlatformDirectory, StampChangesWithEveryEntryMadeRemovedOrRenamed) {
  ScratchDir dir;
  write_file(dir / "a/1.msg", "x");
  Directory area = Directory::open(dir / "a");
  std::optional<Directory::Stamp> before = area.stamp();
  ASSERT_TRUE(before);
  EXPECT_FALSE(area.settled(*before));  // changed a moment ago
  EXPECT_TRUE(area.stamp()->same_as(*before));
  {
    std::ofstream grow(dir / "a/1.msg", std::ios::app);
    grow << "more";
  }
  // The inner block has closed the stream, so the file has really grown by now, and the stamp
  // still has to be the same.
  EXPECT_TRUE(area.stamp()->same_as(*before));  // contents are not entries
  const std::string a = dir / "a";
  // The order matters: the rename needs the 2.msg made by the first step, and the removal needs
  // the 3.msg left by the rename.
  const std::vector<std::function<void()>> changes = {
      [&] { write_file(a + "/2.msg", "y"); },
      [&] { std::filesystem::rename(a + "/2.msg", a + "/3.msg"); },
      [&] { std::filesystem::remove(a + "/3.msg"); }};
  for (const auto& change : changes) {
    // A fresh stamp before each step, so that each change has to show by itself. Compared with the
    // first stamp, the later ones would pass on the strength of the first change.
    const Directory::Stamp earlier = *area.stamp();
    change();
    EXPECT_FALSE(area.stamp()->same_as(earlier));
  }
}

TEST(PlatformWatch, TellsWhatChangedInTheDirectory) {
  ScratchDir dir;
  write_file(dir / "a/old.msg", "old");
  write_file(dir / "a/kept.msg", "kept");
  Directory a = Directory::open(dir / "a");
  DirectoryWatch watch = DirectoryWatch::start(a);
  ASSERT_TRUE(watch.watching());
  // Filled beforehand to show that take_changes replaces the contents of the list instead of
  // adding to them.
  std::vector<std::string> names = {"stale"};
  // True with an empty list means that nothing has changed since the start; false is left for a
  // watch that can no longer tell. The two files made before the start are not reported.
  EXPECT_TRUE(watch.take_changes(names));
  EXPECT_TRUE(names.empty());

  write_file(dir / "a/new.msg", "new");
  std::filesystem::remove(dir / "a/old.msg");
  {
    std::ofstream grow(dir / "a/kept.msg", std::ios::app);
    grow << "more";
  }
  // Made outside the watched directory, so this step is not reported; the rename that brings the
  // file in is, under its new name.
  write_file(dir / "elsewhere.msg", "x");
  std::filesystem::rename(dir / "elsewhere.msg", dir / "a/moved.msg");
  ASSERT_TRUE(watch.take_changes(names));
  std::sort(names.begin(), names.end());
  // Creation, removal, growth and a move into the directory are all told by name. A file that is
  // made and then written appears once, not once per step.
  EXPECT_EQ(names, (std::vector<std::string>{"kept.msg", "moved.msg", "new.msg", "old.msg"}));
  // Changes are handed out once: the second call finds none left.
  EXPECT_TRUE(watch.take_changes(names));
  EXPECT_TRUE(names.empty());

  // A second watch on the same directory is told on its own, and its end
  // does not end the first.
  {
    Directory again = Directory::open(dir.str() + "/a/");
    DirectoryWatch second = DirectoryWatch::start(again);
    ASSERT_TRUE(second.watching());
    write_file(dir / "a/both.msg", "x");
    ASSERT_TRUE(second.take_changes(names));
    // The second watch reports only what happened after its own start, not the four names the
    // first one was told of earlier.
    EXPECT_EQ(names, std::vector<std::string>{"both.msg"});
  }
  write_file(dir / "a/after.msg", "x");
  ASSERT_TRUE(watch.take_changes(names));
  std::sort(names.begin(), names.end());
  // The first watch had not been asked since both.msg appeared, so it still has that name to tell.
  // The second one taking it did not use it up.
  EXPECT_EQ(names, (std::vector<std::string>{"after.msg", "both.msg"}));
}

TEST(PlatformWatch, StopsWhenTheDirectoryIsRenamed) {
  ScratchDir dir;
  std::vector<std::string> names;
  std::filesystem::create_directories(dir / "a");
  Directory a = Directory::open(dir / "a");
  DirectoryWatch watch = DirectoryWatch::start(a);
  ASSERT_TRUE(watch.watching());
  std::filesystem::rename(dir / "a", dir / "b");
  // A caller that keeps a list of the names has to read the directory again after this, since
  // false says that changes may have been missed.
  EXPECT_FALSE(watch.take_changes(names));
  EXPECT_FALSE(watch.watching());
  // A Directory that did not open gives a watch that is not watching, so the result of start has
  // to be asked.
  EXPECT_FALSE(DirectoryWatch::start(Directory::open(dir / "missing")).watching());
  EXPECT_FALSE(DirectoryWatch().watching());
}

TEST(PlatformDirectory, MakeDirectoryMakesOneLevel) {
  ScratchDir dir;
  EXPECT_TRUE(make_directory(dir / "area"));
  EXPECT_TRUE(directory_present(dir / "area"));
  EXPECT_FALSE(make_directory(dir / "area"));  // already there
  EXPECT_FALSE(make_directory(dir / "x/y"));   // parent missing
  // Unlike regular_file_present, this check takes the exact letter case.
  EXPECT_FALSE(directory_present(dir / "AREA"));
}

TEST(PlatformWildcard, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // A star may stand for nothing, so "*.msg" takes ".msg". In "aXbYbZc" the second star of "a*b*c"
  // has to run over "YbZ" to reach the final c. The row of many a's has no b to find; a matcher
  // that retried every way of sharing them among the stars would take very long to say no.
  const Case cases[] = {
      {"*.msg", "12.msg", true},
      {"*.msg", "12.MSG", true},
      {"*.MSG", "12.msg", true},
      {"*.msg", ".msg", true},
      {"*.msg", "12.msgx", false},
      {"*.msg", "12msg", false},
      {"?.msg", "1.msg", true},
      {"?.msg", "12.msg", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**", "abc", true},
      {"msg*.bbs", "MSGINFO.BBS", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
}

TEST(PlatformFile, SetModifiedTimeIsVisibleThroughStat) {
  ScratchDir dir;
  write_file(dir / "sem.flg", "");
  const std::time_t when = 763484646;  // 1994-03-12
  {
    File f = File::open(dir / "SEM.FLG", open_read_write);
    ASSERT_TRUE(f.is_open());
    // Sets the time of last access along with that of modification; both are checked below.
    ASSERT_TRUE(f.set_modified_time(when));
  }
  struct stat st;
  // The File is closed by now, so the times read here are those that stay. This call takes the
  // exact name, which also shows that SEM.FLG reached the existing file.
  ASSERT_EQ(::stat((dir / "sem.flg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, when);
  EXPECT_EQ(st.st_atime, when);
}

TEST(PlatformClock, CurrentAndLocalTime) {
  const std::time_t now = current_time();
  EXPECT_GT(now, 1600000000);
  std::tm tm = local_time(now);
  // tm_year counts from 1900, so 120 is 2020. The bound on the seconds above falls in September of
  // that year, so the two agree in every time zone.
  EXPECT_GE(tm.tm_year, 120);
  EXPECT_GE(tm.tm_mday, 1);
  EXPECT_LE(tm.tm_mday, 31);
}

}  // namespace
}  // namespace tolvar::platform
