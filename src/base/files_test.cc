/*
 * Runs the real Files implementation against a temporary directory and checks both what is left on
 * disk and what a failure reports: its kind, its step and often its exact text. The fixture's
 * helpers read and write with the standard library and plain system calls, so the code under test
 * is not its own judge. Calls that could block on a FIFO run on a second thread with a ten-second
 * limit, and the test releases them itself when the limit passes. Two tests use fakes::FakeFiles
 * instead, for its journal of directory syncs and for failures injected on purpose.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "tests/fakes/fake_files.h"
#include "tests/fakes/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files made by one test are not in the
// way of the next.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and takes part in every mode expected below, so it is
    // fixed here and put back in TearDown, also after a test that sets another one.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Put(const std::string& path, const std::string& text, mode_t mode) {
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the mode changes. The chmod is not subject to the umask, which makes `mode` exact.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  // A file that cannot be opened reads as an empty string, without an error.
  static std::string Get(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // The iterator gives the entries in no particular order and leaves out "." and "..", hence the
    // sort before any comparison.
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t ModeOf(const std::string& path) {
    // Zeroed first, so a path that does not exist gives mode 0. lstat looks at a link itself, and
    // the mask drops the file type but keeps the permission, set-id and sticky bits.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  Files& files_ = RealFiles();
  // Must stay above dir_: members are initialised in the order of their declaration, and dir_
  // takes its value from this one.
  fakes::TempDir tmp_{"files_test"};
  std::string dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ReadWholeReadsPastOneBufferAndNamesEachFailure) {
  // The NUL at the front and the different last byte catch a reader that treats the content as a C
  // string or loses the tail of the last chunk.
  std::string big(20000, 'x');
  big[0] = '\0';
  big.back() = 'y';
  Put(Path("big"), big, 0644);
  Result<std::string> read = files_.ReadWhole(Path("big"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(big, *read);

  struct Case {
    std::string path;
    std::size_t max_size;
    ErrorKind kind;
    FileStep step;
    std::string text;
  };
  // A directory can be opened for reading and only the read itself fails, hence kRead in the
  // second case. In the third the limit is one byte less than the 20000 in the file.
  const Case kCases[] = {
      {Path("missing"), SIZE_MAX, ErrorKind::kNotFound, FileStep::kOpen,
       "open " + Path("missing") + ": No such file or directory"},
      {dir_, SIZE_MAX, ErrorKind::kIsADirectory, FileStep::kRead, "read " + dir_ + ": Is a directory"},
      {Path("big"), 19999, ErrorKind::kTooLarge, FileStep::kRead, Path("big") + ": file too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<std::string> failed = files_.ReadWhole(c.path, c.max_size);
    ASSERT_FALSE(failed);
    EXPECT_EQ(c.kind, failed.error().kind);
    EXPECT_EQ(c.step, failed.error().step);
    EXPECT_EQ(c.text, failed.error().text);
  }
  // The limit is inclusive: a file of exactly max_size bytes is read.
  EXPECT_TRUE(files_.ReadWhole(Path("big"), 20000));
}

// A FIFO with no writer would block the reader for ever (a status command that never ends); a device may
// never end either. Neither is read.
TEST_F(FilesTest, ReadWholeRefusesAFifoAndADeviceAtOnce) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // std::launch::async forces a real thread; a deferred call would never become ready in
    // wait_for. The limit of 1 << 20 bytes keeps a reader that does take the device from filling
    // memory without end.
    std::future<Result<std::string>> read =
        std::async(std::launch::async, [&] { return files_.ReadWhole(path, 1 << 20); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer that comes and goes lets a reader blocked in open go on, to the end of the file.
      int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening a FIFO for writing with O_NONBLOCK fails when nobody has it open for reading, so
      // there may be no descriptor to close.
      if (unblock >= 0) ::close(unblock);
      // The reader must be released before this point. The destructor of a future from std::async
      // waits too, so leaving the loop body early would not get round a blocked thread.
      read.wait();
      ADD_FAILURE() << "the read waited";
      continue;
    }
    Result<std::string> got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(path + ": not a regular file", got.error().text);
    EXPECT_EQ(FileStep::kOpen, got.error().step);
  }
}

TEST_F(FilesTest, WriteCreatesNewOrTruncatesKeepingTheExistingMode) {
  const std::string file = Path("settings.yaml");
  ASSERT_TRUE(files_.Write(file, "new\n", WriteMode::kCreateNew, 0600));
  EXPECT_EQ("new\n", Get(file));
  EXPECT_EQ(0600u, ModeOf(file));

  // The refusal has to come from the open, before anything is written, so the first content must
  // still be there afterwards.
  Status again = files_.Write(file, "other\n", WriteMode::kCreateNew, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorKind::kAlreadyExists, again.error().kind);
  EXPECT_EQ(FileStep::kOpen, again.error().step);
  EXPECT_EQ("new\n", Get(file));

  ::chmod(file.c_str(), 0640);
  // The mode argument counts only when the file is created: the 0640 set just before stays,
  // although 0600 is passed.
  ASSERT_TRUE(files_.Write(file, "x", WriteMode::kTruncate, 0600));
  EXPECT_EQ("x", Get(file));
  EXPECT_EQ(0640u, ModeOf(file));

  // The parent directory is not made on the way; that is left to MakeDirectories.
  Status no_dir = files_.Write(Path("none/f"), "x", WriteMode::kTruncate, 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(ErrorKind::kNotFound, no_dir.error().kind);
}

TEST_F(FilesTest, WriteDurablyReplacesTheFileWithItsOwnModeAndLeavesNoTemporaryFile) {
  const std::string key = Path("key.pem");
  Put(key, "old key", 0644);
  ASSERT_TRUE(files_.WriteDurably(key, "new key", 0600));
  EXPECT_EQ("new key", Get(key));
  EXPECT_EQ(0600u, ModeOf(key)) << "a new key never takes the old file's looser mode";
  EXPECT_FALSE(fs::exists(key + ".tmp"));

  const std::string cert = Path("cert.pem");
  // There is no file whose mode could be kept yet, so the argument applies: 0666 less the umask
  // 022 gives 0644.
  ASSERT_TRUE(files_.WriteDurably(cert, "first", 0666, /*keep_existing_mode=*/true));
  EXPECT_EQ(0644u, ModeOf(cert)) << "a new file: the mode less the umask";
  ::chmod(cert.c_str(), 0604);
  // 0604 is neither the 0666 passed here nor the 0644 a new file would get, so it can only have
  // come from the file being replaced.
  ASSERT_TRUE(files_.WriteDurably(cert, "second", 0666, /*keep_existing_mode=*/true));
  EXPECT_EQ("second", Get(cert));
  EXPECT_EQ(0604u, ModeOf(cert)) << "kept exactly, whatever the umask";
}

TEST_F(FilesTest, WriteDurablyFollowsNoLink) {
  const std::string target = Path("target");
  Put(target, "target", 0644);
  // A link at the file itself is replaced; a link at the fixed name "<file>.tmp" is not the writer's and
  // is neither written through nor touched.
  ASSERT_EQ(0, ::symlink(target.c_str(), Path("file").c_str()));
  // Both links point to the same target, so the one check of its content below covers a write
  // through either of them.
  ASSERT_EQ(0, ::symlink(target.c_str(), Path("file.tmp").c_str()));
  ASSERT_TRUE(files_.WriteDurably(Path("file"), "data", 0600));
  EXPECT_EQ("target", Get(target));
  EXPECT_EQ("data", Get(Path("file")));
  EXPECT_FALSE(fs::is_symlink(Path("file")));
  EXPECT_TRUE(fs::is_symlink(Path("file.tmp")));
}

TEST_F(FilesTest, WriteDurablyFailures) {
  Status no_dir = files_.WriteDurably(Path("none/f"), "x", 0600);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(ErrorKind::kNotFound, no_dir.error().kind);
  EXPECT_EQ(FileStep::kOpen, no_dir.error().step);
  // The temporary name ends in 16 hex digits that the test cannot foresee, so the text is matched
  // by a pattern. It names the temporary file, because that is the one whose open failed.
  EXPECT_TRUE(std::regex_match(no_dir.error().text,
                               std::regex("open " + Path("none/f") + "\\.tmp-[0-9a-f]{16}: No such file or directory")))
      << no_dir.error().text;

  // The rename fails onto a directory: the old content stays and the temporary file goes.
  ASSERT_EQ(0, ::mkdir(Path("d").c_str(), 0755));
  // With an entry inside, the directory is not empty, and the check below can tell that it was
  // left alone rather than removed and made again.
  ASSERT_EQ(0, ::mkdir(Path("d/sub").c_str(), 0755));
  Status onto_dir = files_.WriteDurably(Path("d"), "x", 0600);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(FileStep::kWrite, onto_dir.error().step);
  EXPECT_TRUE(onto_dir.error().text.starts_with("rename " + Path("d.tmp-"))) << onto_dir.error().text;
  // The text has the form "rename <from> <to>: <reason>". The unknown digits end <from>, so the
  // part before them and the part after them are checked separately.
  EXPECT_NE(std::string::npos, onto_dir.error().text.find(" " + Path("d") + ": ")) << onto_dir.error().text;
  EXPECT_TRUE(fs::is_directory(Path("d/sub")));
  EXPECT_EQ(std::vector<std::string>({"d"}), Names()) << "no temporary file is left";
}

// Whoever may write the directory can plant anything beside the file: a FIFO (whose open for writing
// waits for a reader, for ever), a link to a file of theirs or of root's, a file at the fixed name
// "<file>.tmp" or at any name of the form the writer uses. The write neither waits nor follows, and what
// it does not own stays as it is; a regular leftover of a writer that died goes.
TEST_F(FilesTest, ReplaceNeitherWaitsOnNorFollowsWhatOthersPlantBesideTheFile) {
  const std::string file = Path("metrics.prom");
  const std::string target = Path("target");
  Put(target, "target", 0644);
  ASSERT_EQ(0, ::mkfifo((file + ".tmp").c_str(), 0666));
  ASSERT_EQ(0, ::mkfifo((file + ".tmp-0123456789abcdef").c_str(), 0666));
  ASSERT_EQ(0, ::symlink(target.c_str(), (file + ".tmp-fedcba9876543210").c_str()));
  // Two regular files with names of the writer's form, differing in the lock taken below: this one
  // is held by nobody and must be removed, the next one is locked and must stay.
  Put(file + ".tmp-00112233aabbccdd", "left by a writer that died", 0644);
  Put(file + ".tmp-0011223344556677", "being written by another writer", 0644);
  // A flock belongs to the open file description, not to the process. The lock held through this
  // descriptor therefore conflicts with one tried through another open of the file, and the test
  // can play the other writer itself.
  int busy = ::open((file + ".tmp-0011223344556677").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(0, ::flock(busy, LOCK_EX));

  // Both passes meet the same planted entries, and the second also replaces the file that the
  // first one made.
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    std::future<Status> written = std::async(std::launch::async, [&] {
      return files_.Replace(file, sync ? "synced\n" : "informs\n", ReplaceOptions{.mode = 0644, .sync = sync});
    });
    if (written.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A reader releases a writer blocked in open; it stays until the write is done (SIGPIPE otherwise).
      std::vector<int> readers;
      for (const char* fifo : {".tmp", ".tmp-0123456789abcdef"}) {
        // Opening a FIFO for reading with O_NONBLOCK succeeds at once, even without a writer. Both
        // are opened because the test cannot know which one the writer is blocked on.
        readers.push_back(::open((file + fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      }
      written.wait();
      for (int fd : readers) {
        if (fd >= 0) ::close(fd);
      }
      ADD_FAILURE() << "the write waited on a FIFO";
      continue;
    }
    Status done = written.get();
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(sync ? "synced\n" : "informs\n", Get(file));
  }
  ::close(busy);
  EXPECT_EQ("target", Get(target));
  EXPECT_TRUE(fs::is_fifo(file + ".tmp"));
  EXPECT_TRUE(fs::is_fifo(file + ".tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::is_symlink(file + ".tmp-fedcba9876543210"));
  EXPECT_EQ("being written by another writer", Get(file + ".tmp-0011223344556677"));
  EXPECT_FALSE(fs::exists(file + ".tmp-00112233aabbccdd"));
  // The full list also shows that neither pass left a temporary file of its own under a name the
  // test could not predict. The names are in byte order, as Names() sorts them.
  EXPECT_EQ(std::vector<std::string>({"metrics.prom", "metrics.prom.tmp", "metrics.prom.tmp-0011223344556677",
                                      "metrics.prom.tmp-0123456789abcdef", "metrics.prom.tmp-fedcba9876543210",
                                      "target"}),
            Names());
}

// A new file appears whole under its name or not at all, and never in place of what is there, a link
// included (not followed either).
TEST_F(FilesTest, ReplaceCreateOnlyMakesANewFileWholeAndLeavesWhatIsThere) {
  const ReplaceOptions create_only{.mode = 0600, .create_only = true};
  ASSERT_TRUE(files_.Replace(Path("settings.yaml"), "new\n", create_only));
  EXPECT_EQ("new\n", Get(Path("settings.yaml")));
  EXPECT_EQ(0600u, ModeOf(Path("settings.yaml")));
  // The link dangles on purpose: a writer that followed it would create "gone", which is checked
  // at the end.
  ASSERT_EQ(0, ::symlink(Path("gone").c_str(), Path("link").c_str()));
  for (const char* name : {"settings.yaml", "link"}) {
    SCOPED_TRACE(name);
    Status again = files_.Replace(Path(name), "other\n", create_only);
    ASSERT_FALSE(again);
    EXPECT_EQ(ErrorKind::kAlreadyExists, again.error().kind);
    EXPECT_EQ(FileStep::kOpen, again.error().step);
    // The error names the file asked for and not a temporary one, and has the same kind and step
    // as a Write with kCreateNew onto an existing file.
    EXPECT_EQ("open " + Path(name) + ": File exists", again.error().text);
  }
  EXPECT_EQ("new\n", Get(Path("settings.yaml")));
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_FALSE(fs::exists(Path("gone")));
  EXPECT_EQ(std::vector<std::string>({"link", "settings.yaml"}), Names()) << "no temporary file is left";
}

TEST_F(FilesTest, ReplaceSetsAnExactModeWhateverTheUmask) {
  ::umask(077);
  // Under umask 077 a plain 0644 would end as 0600, which is what the second call below gets;
  // exact_mode is what makes the difference. TearDown puts the umask back.
  ASSERT_TRUE(
      files_.Replace(Path("status.json"), "{}\n", ReplaceOptions{.mode = 0644, .exact_mode = true, .sync = false}));
  EXPECT_EQ(0644u, ModeOf(Path("status.json")));
  ASSERT_TRUE(files_.Replace(Path("other"), "x", ReplaceOptions{.mode = 0644}));
  EXPECT_EQ(0600u, ModeOf(Path("other")));
}

TEST_F(FilesTest, WriteAllOnAFullDeviceIsNoSpace) {
  // This device opens normally and fails each write with ENOSPC, so a full disk can be tested
  // without filling one.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Status written = WriteAll(fd, "line\n", "/dev/full");
  ::close(fd);
  ASSERT_FALSE(written);
  EXPECT_EQ(ErrorKind::kNoSpace, written.error().kind);
  EXPECT_EQ(FileStep::kWrite, written.error().step);
  EXPECT_EQ("write /dev/full: No space left on device", written.error().text);
}

TEST_F(FilesTest, MakeDirectoriesMakesEachMissingPartWithTheMode) {
  ASSERT_TRUE(files_.MakeDirectories(Path("a/b/c"), 0700));
  EXPECT_EQ(0700u, ModeOf(Path("a")));
  EXPECT_EQ(0700u, ModeOf(Path("a/b/c")));
  ::chmod(Path("a").c_str(), 0755);
  EXPECT_TRUE(files_.MakeDirectories(Path("a/b/c"), 0700));
  // Empty parts, "." and a trailing slash are skipped over. Only "d" is new here.
  EXPECT_TRUE(files_.MakeDirectories(Path("a//b/./d/"), 0700));
  EXPECT_TRUE(fs::is_directory(Path("a/b/d")));
  EXPECT_EQ(0755u, ModeOf(Path("a"))) << "an existing directory is left as it is";

  Put(Path("file"), "x", 0644);
  struct Case {
    std::string dir;
    std::string text;
  };
  // A plain mkdir on an existing file reports that it exists, so the first case needs a look at
  // what is there. In the second the text names the first part that could not be made, "file/sub",
  // and not the whole path.
  const Case kCases[] = {
      {Path("file"), "mkdir " + Path("file") + ": Not a directory"},
      {Path("file/sub/deeper"), "mkdir " + Path("file/sub") + ": Not a directory"},
  };
  for (const Case& c : kCases) {
    Status made = files_.MakeDirectories(c.dir, 0700);
    ASSERT_FALSE(made);
    EXPECT_EQ(ErrorKind::kNotADirectory, made.error().kind);
    EXPECT_EQ(c.text, made.error().text);
  }
}

// A new directory's entry lives in its parent, and a renamed entry in the directories of both names: on
// file systems that commit an entry only with its directory (f2fs, UBIFS) a power cut could otherwise take
// them back after a file inside was written and synced. Each is synced before the call returns.
TEST_F(FilesTest, MakeDirectoriesAndRenameSyncEachDirectoryThatHoldsANewName) {
  fakes::FakeFiles fake;
  ASSERT_TRUE(fake.MakeDirectories(Path("storage/bufferdb"), 0700));
  ASSERT_TRUE(fake.MakeDirectories(Path("storage/bufferdb"), 0700)) << "there already: nothing to do";
  // Put goes past the fake, so it leaves no line in the journal.
  Put(Path("storage/bufferdb/data"), "x", 0600);
  ASSERT_TRUE(fake.Rename(Path("storage/bufferdb"), Path("storage/bufferdb.old")));
  ASSERT_TRUE(fake.MakeDirectories(Path("log"), 0700));
  Put(Path("log/file"), "x", 0600);
  // The two names have different parents here, so two syncs follow: first the directory that gains
  // the entry, then the one that loses it. The rename within "storage" above needs just one.
  ASSERT_TRUE(fake.Rename(Path("log/file"), Path("storage/file")));
  // A call that makes directories syncs the parent after each mkdir and at the end the innermost
  // directory itself. The repeated call adds no line, since it made nothing.
  EXPECT_EQ(std::vector<std::string>({
                "mkdir " + Path("storage"),
                "sync " + dir_,
                "mkdir " + Path("storage/bufferdb"),
                "sync " + Path("storage"),
                "sync " + Path("storage/bufferdb"),
                "rename " + Path("storage/bufferdb") + " " + Path("storage/bufferdb.old"),
                "sync " + Path("storage"),
                "mkdir " + Path("log"),
                "sync " + dir_,
                "sync " + Path("log"),
                "rename " + Path("log/file") + " " + Path("storage/file"),
                "sync " + Path("storage"),
                "sync " + Path("log"),
            }),
            fake.Journal());

  // A directory that cannot be synced fails the call: the caller must not write into it as if it lasted.
  fakes::FakeFiles failing;
  // The failure is set on the parent, which is synced after the mkdir and after the rename, so
  // both calls below fail once their change is already made.
  failing.Fail(fakes::FakeFiles::Op::kSyncDirectory, dir_, ErrorKind::kOther, FileStep::kWrite);
  Status made = failing.MakeDirectories(Path("new"), 0700);
  ASSERT_FALSE(made);
  EXPECT_EQ("fsync " + dir_ + ": Input/output error", made.error().text);
  Put(Path("f"), "x", 0600);
  Status renamed = failing.Rename(Path("f"), Path("g"));
  ASSERT_FALSE(renamed);
  // The injected step was kWrite, but Rename reports kClose, which tells a caller that the new
  // name is already in place.
  EXPECT_EQ(FileStep::kClose, renamed.error().step) << "renamed, but not for sure after a power cut";
  EXPECT_TRUE(fs::exists(Path("g")));
}

TEST_F(FilesTest, StatTellsTypeModeAndSize) {
  Put(Path("f"), "12345", 0640);
  Result<FileInfo> f = files_.Stat(Path("f"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->regular);
  EXPECT_FALSE(f->directory);
  // Equal to the bare permissions: the file type is told by the two flags and is not part of the
  // mode.
  EXPECT_EQ(0640u, f->mode);
  EXPECT_EQ(5u, f->size);
  Result<FileInfo> d = files_.Stat(dir_);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->directory);
  EXPECT_EQ(ErrorKind::kNotFound, files_.Stat(Path("missing")).error().kind);
}

TEST_F(FilesTest, ListNamesEachEntryWithItsOwnTypeFollowingNoLink) {
  Put(Path("b.log"), "x", 0644);
  ASSERT_EQ(0, ::mkdir(Path("a.d").c_str(), 0755));
  ASSERT_EQ(0, ::symlink(Path("a.d").c_str(), Path("c.link").c_str()));
  // The type is that of the entry itself, so a link that leads nowhere is still listed, and as a
  // link.
  ASSERT_EQ(0, ::symlink(Path("gone").c_str(), Path("d.dangling").c_str()));
  ASSERT_EQ(0, ::mkfifo(Path("e.fifo").c_str(), 0600));
  Result<std::vector<DirEntry>> listed = files_.List(dir_);
  ASSERT_TRUE(listed) << listed.error().text;
  struct Want {
    const char* name;
    DirEntry::Type type;
  };
  const Want kWant[] = {{"a.d", DirEntry::Type::kDirectory},
                        {"b.log", DirEntry::Type::kRegular},
                        {"c.link", DirEntry::Type::kLink},
                        {"d.dangling", DirEntry::Type::kLink},
                        {"e.fifo", DirEntry::Type::kOther}};
  // Checked first because the loop indexes kWant by the position in the result. Comparing by
  // position also requires List to return the names sorted.
  ASSERT_EQ(std::size(kWant), listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(kWant[i].name, (*listed)[i].name);
    EXPECT_EQ(kWant[i].type, (*listed)[i].type);
  }
  Result<std::vector<DirEntry>> empty = files_.List(Path("a.d"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Result<std::vector<DirEntry>> missing = files_.List(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorKind::kNotFound, missing.error().kind);
  EXPECT_EQ("opendir " + Path("missing") + ": No such file or directory", missing.error().text);
  EXPECT_EQ(ErrorKind::kNotADirectory, files_.List(Path("b.log")).error().kind);
}

TEST_F(FilesTest, RenameReplacesTheTargetAndMovesALinkItself) {
  Put(Path("new"), "new", 0600);
  Put(Path("old"), "old", 0644);
  ASSERT_TRUE(files_.Rename(Path("new"), Path("old")));
  EXPECT_EQ("new", Get(Path("old")));
  // The mode belongs to the file that moved; the 0644 of the replaced file goes with it.
  EXPECT_EQ(0600u, ModeOf(Path("old")));
  EXPECT_FALSE(fs::exists(Path("new")));

  // A link planted at either name is renamed or replaced itself; what it points to is left alone.
  Put(Path("target"), "target", 0644);
  ASSERT_EQ(0, ::symlink(Path("target").c_str(), Path("link").c_str()));
  ASSERT_TRUE(files_.Rename(Path("link"), Path("moved")));
  EXPECT_TRUE(fs::is_symlink(Path("moved")));
  // "moved" is a link to "target" at this point. The rename takes the place of the link, so the
  // content of "target" must not change.
  ASSERT_TRUE(files_.Rename(Path("old"), Path("moved")));
  EXPECT_FALSE(fs::is_symlink(Path("moved")));
  EXPECT_EQ("target", Get(Path("target")));

  ASSERT_EQ(0, ::mkdir(Path("d").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(Path("d/sub").c_str(), 0755));
  Put(Path("f"), "f", 0644);
  // A file cannot be renamed onto a directory. The source must survive the failure under its old
  // name.
  Status onto_dir = files_.Rename(Path("f"), Path("d"));
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(ErrorKind::kIsADirectory, onto_dir.error().kind);
  EXPECT_EQ("rename " + Path("f") + " " + Path("d") + ": Is a directory", onto_dir.error().text);
  EXPECT_EQ("f", Get(Path("f")));
  // A missing source must not cost the existing target its content.
  Status missing = files_.Rename(Path("missing"), Path("f"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorKind::kNotFound, missing.error().kind);
  EXPECT_EQ("f", Get(Path("f")));
}

TEST_F(FilesTest, FakeFailsOnlyTheNamedPathAndOperation) {
  fakes::FakeFiles fake;
  fake.Fail(fakes::FakeFiles::Op::kWrite, Path("full"), ErrorKind::kNoSpace, FileStep::kWrite);
  fake.Fail(fakes::FakeFiles::Op::kMakeDirectories, Path("ro"), ErrorKind::kPermissionDenied);

  Status full = fake.Write(Path("full"), "data", WriteMode::kCreateNew, 0600);
  ASSERT_FALSE(full);
  EXPECT_EQ(ErrorKind::kNoSpace, full.error().kind);
  EXPECT_EQ(FileStep::kWrite, full.error().step);
  EXPECT_EQ("write " + Path("full") + ": No space left on device", full.error().text);
  EXPECT_EQ("", Get(Path("full"))) << "opened, but nothing written";
  // Failures are looked up by operation as well as path, so the one set for kWrite does not touch
  // this call on the same file.
  EXPECT_TRUE(fake.WriteDurably(Path("full"), "data", 0600, false)) << "another operation";

  Status ro = fake.MakeDirectories(Path("ro"), 0755);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ErrorKind::kPermissionDenied, ro.error().kind);
  EXPECT_EQ("mkdir " + Path("ro") + ": Permission denied", ro.error().text);
  EXPECT_FALSE(fs::exists(Path("ro")));

  EXPECT_TRUE(fake.Write(Path("other"), "data", WriteMode::kCreateNew, 0600));
  EXPECT_EQ("data", Get(Path("other")));
  // "ro" is a prefix of this name, so this shows that the whole path has to match.
  EXPECT_TRUE(fake.MakeDirectories(Path("ro2"), 0755));
}

}  // namespace
}  // namespace base
