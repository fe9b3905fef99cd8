// Directory listings: the listing file byte by byte against stat of the
// files, and the in-memory name list.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dfc_test_support.h"
#include "gtest/gtest.h"
#include "vobddfc.h"

namespace {

using dfc_test::HasTrace;
using dfc_test::Join;
using dfc_test::ReadFile;
using dfc_test::TempDir;
using dfc_test::TracesSinceMark;
using dfc_test::WriteFile;

// The record a file should get, written independently of the library.
std::string ExpectedRecord(const std::string& name, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "<stat failed for " + path + ">";
  struct tm tm;
  localtime_r(&st.st_ctime, &tm);
  // Only hours above 12 are reduced, so 13 becomes 1, noon stays 12 and midnight stays 0: half
  // past midnight reads " 0:30a", not "12:30a".
  const int hour = tm.tm_hour > 12 ? tm.tm_hour - 12 : tm.tm_hour;
  char buf[128];
  // The widths add up to the 78 bytes the tests rely on: 49 name, 10 size, 2 blanks, 8 date, 2
  // blanks, 5 time, the a or p, and the newline. The size is not capped here, so a file of
  // 10000000000 bytes would give 79 bytes; SizeFieldSaturates therefore compares with fixed
  // strings instead.
  snprintf(buf, sizeof buf, "%-49.49s%10lld  %02d-%02d-%02d  %2d:%02d%c\n", name.c_str(),
           static_cast<long long>(st.st_size), tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100, hour,
           tm.tm_min, tm.tm_hour < 12 ? 'a' : 'p');
  return buf;
}

// Names matching pattern in the order the folder yields them.
std::vector<std::string> Matching(const std::string& dir, const char* pattern) {
  // Nothing is sorted: comparing a whole listing with this order works only while the folder stays
  // unchanged between the library's pass and this one.
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // Without FNM_PERIOD a leading dot is matched by "*", so ".hidden" counts as a match.
    // FNM_NOESCAPE makes a backslash an ordinary character.
    if (fnmatch(pattern, e->d_name, FNM_NOESCAPE) == 0) out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

std::string CountLine(size_t n) {
  std::string line = std::to_string(n);
  // Pads the number with blanks to seven characters, so the line is 8 bytes with its newline and
  // the first record starts at offset 8.
  line.resize(7, ' ');
  return line + "\n";
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listing goes to a separate temporary folder, so a "*" search of dir_ cannot pick up the
    // listing itself. Only the subfolder is made here; the file must not exist yet, as some tests
    // check that a failed call leaves none behind.
    mkdir((out_ / "x").c_str(), 0755);
    listing_ = out_ / "x/listing";
  }

  std::string ExpectedListing(const char* pattern) const {
    const std::vector<std::string> names = Matching(dir_.path(), pattern);
    std::string want = CountLine(names.size());
    for (const std::string& n : names) want += ExpectedRecord(n, dir_ / n);
    return want;
  }

  TempDir dir_;
  TempDir out_;
  std::string listing_;
};

TEST_F(ListingTest, ListingFileMatchesStat) {
  WriteFile(dir_ / "a.log", std::string(1234, 'a'));
  WriteFile(dir_ / "b.log", "");
  const std::string long_name = std::string(56, 'n') + ".log";  // 60 characters
  WriteFile(dir_ / long_name, "xyz");
  WriteFile(dir_ / "other.txt", "not listed");
  // 777 is a marker none of the calls should produce: afterwards 0 proves that the call stored a
  // result, and 777 that it left the variable alone.
  uint32_t comprc = 777;
  dfc_test::Mark();
  // The "!" is put before the path only for the call; the file is read back under the plain name.
  ASSERT_EQ(0u,
            xdfc_list_file((dir_.path() + "/*.log").c_str(), ("!" + listing_).c_str(), &comprc));
  EXPECT_EQ(0u, comprc);
  const std::string got = ReadFile(listing_);
  ASSERT_EQ(8u + 3 * 78, got.size());
  EXPECT_EQ("3      \n", got.substr(0, 8));
  EXPECT_EQ(ExpectedListing("*.log"), got);
  EXPECT_NE(std::string::npos, got.find(std::string(49, 'n') + "         3  "))
      << "the 60-character name is cut to 49";
  const auto traces = TracesSinceMark();
  EXPECT_TRUE(HasTrace(traces, "XDFCLF T: -> xdfc_list_file"));
  EXPECT_TRUE(HasTrace(traces, "XDFCLF F:   Listing files matching [" + dir_.path() + "/*.log]"));
  EXPECT_TRUE(
      HasTrace(traces, "XDFCLF F: search name=[" + dir_.path() + "/*.log], sysrc=0, comprc=0"))
      << Join(traces);
  EXPECT_TRUE(HasTrace(traces, "XDFCLF T: <- xdfc_list_file"));
}

TEST_F(ListingTest, CountLineWidths) {
  for (size_t n : {1, 12}) {
    // A fresh folder for each pass keeps the file of the first pass out of the second count. Both
    // passes write the same listing path, so the exact size check also shows that the second
    // listing replaces the first: 8 + 12 * 78 = 944 bytes.
    TempDir dir;
    for (size_t i = 0; i < n; ++i) WriteFile(dir / ("f" + std::to_string(i)), "");
    uint32_t comprc = 777;
    ASSERT_EQ(0u, xdfc_list_file((dir.path() + "/*").c_str(), ("!" + listing_).c_str(), &comprc));
    const std::string got = ReadFile(listing_);
    EXPECT_EQ(CountLine(n), got.substr(0, 8)) << n;
    EXPECT_EQ(8 + n * 78, got.size()) << n;
  }
}

// The size field holds ten digits: sparse files around 10^10 bytes show
// their size up to 9999999999 and that value beyond it, never their last
// ten digits.
TEST_F(ListingTest, SizeFieldSaturates) {
  const struct {
    const char* name;
    off_t size;
    const char* field;
  } cases[] = {
      {"a_ten_digits", 9999999999ll, "9999999999 "},
      {"b_eleven_digits", 10000000000ll, "9999999999 "},
      {"c_twelve_thousand_million", 12345678901ll, "9999999999 "},
      {"d_small", 1234, "      1234 "},
  };
  for (const auto& c : cases) {
    const int fd = open((dir_ / c.name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file with ftruncate sets its size without writing data, so sizes near
    // 10^10 need hardly any disk space.
    ASSERT_EQ(0, ftruncate(fd, c.size)) << c.name;
    close(fd);
  }
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_list_file((dir_.path() + "/*").c_str(), ("!" + listing_).c_str(), &comprc));
  const std::string got = ReadFile(listing_);
  ASSERT_EQ(8u + 4 * 78, got.size());
  for (const auto& c : cases) {
    bool found = false;
    // Records come in folder order, not in the order of the cases, so each one is looked up by its
    // name, stepping 78 bytes at a time from behind the count line.
    for (size_t at = 8; at + 78 <= got.size(); at += 78) {
      const std::string record = got.substr(at, 78);
      if (record.compare(0, strlen(c.name), c.name) != 0) continue;
      found = true;
      // Offset 49 is the first byte after the name; the 11 bytes are the ten-digit field and one
      // blank, which shows that the number does not spill over.
      EXPECT_EQ(c.field, record.substr(49, 11)) << c.name;
      EXPECT_EQ('\n', record.back()) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

// "." and ".." never appear, even for "*".
TEST_F(ListingTest, DotEntriesAreNotListed) {
  WriteFile(dir_ / ".hidden", "h");
  uint32_t comprc = 777;
  ASSERT_EQ(0u, xdfc_list_file((dir_.path() + "/*").c_str(), ("!" + listing_).c_str(), &comprc));
  EXPECT_EQ(ExpectedListing("*"), ReadFile(listing_));
  char buf[64];
  uint32_t count = 0;
  ASSERT_EQ(0u, xdfc_list_file_mem((dir_.path() + "/*").c_str(), buf, sizeof buf, &count, &comprc));
  EXPECT_EQ(1u, count);
  EXPECT_STREQ(".hidden", buf);
}

// The 12-hour clock, shown by moving the local time zone so that the file's
// status-change time falls on the wanted hour and minute.
TEST_F(ListingTest, TwelveHourClock) {
  WriteFile(dir_ / "t.log", "t");
  struct stat st;
  ASSERT_EQ(0, stat((dir_ / "t.log").c_str(), &st));
  const char* old_tz = getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer from getenv; after the
  // loop old_tz is only tested for null.
  const std::string saved_tz = old_tz != nullptr ? old_tz : "";
  const struct {
    int hour;
    int minute;
    const char* field;
  } cases[] = {{0, 30, "  0:30a\n"},  {9, 5, "  9:05a\n"},  {11, 59, " 11:59a\n"},
               {12, 30, " 12:30p\n"}, {13, 0, "  1:00p\n"}, {23, 59, " 11:59p\n"}};
  for (const auto& c : cases) {
    const long utc = static_cast<long>(st.st_ctime % 86400);
    // The seconds of the file time are kept, so the offset comes out in whole minutes.
    const long wanted = c.hour * 3600L + c.minute * 60L + utc % 60;
    // The remainder of a negative number is negative in C++, hence the added day and second
    // remainder, giving 0 to 86399. For a file time of 00:16:40 (1000) and a wanted 23:59, wanted
    // is 86380, the difference -85380 and the offset 1020, or 0:17:00; the local time is then
    // 23:59:40 of the day before.
    const long offset = ((utc - wanted) % 86400 + 86400) % 86400;  // local = UTC - offset
    char tz[64];
    snprintf(tz, sizeof tz, "ZZZ+%ld:%02ld:%02ld", offset / 3600, offset / 60 % 60, offset % 60);
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the new zone is put into effect before
    // the library and ExpectedRecord convert the time.
    tzset();
    uint32_t comprc = 777;
    ASSERT_EQ(0u,
              xdfc_list_file((dir_.path() + "/t.log").c_str(), ("!" + listing_).c_str(), &comprc));
    const std::string got = ReadFile(listing_);
    ASSERT_EQ(8u + 78, got.size());
    // Offset 70 in the record is the second blank after the date. The fixed text checks the clock
    // rule independently of the hour arithmetic in ExpectedRecord.
    EXPECT_EQ(c.field, got.substr(8 + 70)) << tz;
    EXPECT_EQ(ExpectedRecord("t.log", dir_ / "t.log"), got.substr(8)) << tz;
  }
  // An unset TZ and an empty one can mean different zones, so a variable that was not set before
  // is removed rather than set to "".
  if (old_tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A matching entry that cannot be opened keeps the 78-byte shape, with its
// status where that can still be had.
TEST_F(ListingTest, UnopenableEntryKeepsRecordShape) {
  // Opening a socket file with open fails with ENXIO, while stat still works on it. The record can
  // thus be complete, and the call still returns 0.
  dfc_test::MakeSocketFile(dir_ / "s.log");
  uint32_t comprc = 777;
  dfc_test::Mark();
  ASSERT_EQ(0u,
            xdfc_list_file((dir_.path() + "/*.log").c_str(), ("!" + listing_).c_str(), &comprc));
  EXPECT_TRUE(
      HasTrace(TracesSinceMark(),
               "XDFCLFMF: open error in list_file for [s.log],errno is " + std::to_string(ENXIO)))
      << Join(TracesSinceMark());
  EXPECT_EQ(ExpectedListing("*.log"), ReadFile(listing_));
}

TEST_F(ListingTest, NoMatchCreatesNothing) {
  WriteFile(dir_ / "a.txt", "");
  uint32_t comprc = 777;
  dfc_test::Mark();
  EXPECT_EQ(2u,
            xdfc_list_file((dir_.path() + "/*.log").c_str(), ("!" + listing_).c_str(), &comprc));
  // The 309 in the search trace does not reach the caller, whose variable keeps its 777. Finding
  // nothing thus differs from a folder that cannot be opened, where errno is stored.
  EXPECT_EQ(777u, comprc);
  EXPECT_FALSE(dfc_test::Exists(listing_));
  // The final trace shows the caller's untouched component result (777).
  EXPECT_EQ(
      "XDFCLF T: -> xdfc_list_file\n"
      "XDFCLF F:   Listing files matching [" +
          dir_.path() +
          "/*.log]\n"
          "XDFCLF F: search name=[" +
          dir_.path() +
          "/*.log], sysrc=2, comprc=309\n"
          "XDFCLF T: <- xdfc_list_file\n",
      Join(TracesSinceMark()));

  char buf[8];
  // The filler makes the check of buf[0] meaningful: the call itself has to write the terminator.
  // Unlike the file variant, the memory variant treats no match as success with a count of 0.
  memset(buf, 'z', sizeof buf);
  uint32_t count = 99;
  EXPECT_EQ(0u,
            xdfc_list_file_mem((dir_.path() + "/*.log").c_str(), buf, sizeof buf, &count, &comprc));
  EXPECT_EQ(0u, count);
  EXPECT_EQ('\0', buf[0]);
}

TEST_F(ListingTest, FolderCannotBeOpened) {
  WriteFile(dir_ / "file", "");
  const struct {
    std::string search;
    uint32_t comprc;
  } cases[] = {{dir_.path() + "/missing/*", ENOENT}, {dir_.path() + "/file/*", ENOTDIR}};
  for (const auto& c : cases) {
    uint32_t comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(2u, xdfc_list_file(c.search.c_str(), ("!" + listing_).c_str(), &comprc)) << c.search;
    EXPECT_EQ(c.comprc, comprc) << c.search;
    EXPECT_TRUE(HasTrace(TracesSinceMark(),
                         "XDFCLF F: opendir failed with errno of " + std::to_string(c.comprc)));
    EXPECT_FALSE(dfc_test::Exists(listing_));

    char buf[8];
    uint32_t count = 99;
    // The file call has just stored the same errno here, so without the reset the next check could
    // pass on the old value.
    comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(2u, xdfc_list_file_mem(c.search.c_str(), buf, sizeof buf, &count, &comprc));
    EXPECT_EQ(c.comprc, comprc) << c.search;
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(HasTrace(TracesSinceMark(), "XDFCLFMF: List_file_mem error in opendir of  " +
                                                std::to_string(c.comprc)));
  }
}

// A listing file that cannot be written completely is a failure with errno
// as component result, not a success with lost records. With few records
// the loss shows when the buffered records are written at the end; with many
// a record write fails on the way, which is traced.
TEST_F(ListingTest, ListingFileOnFullDisk) {
  // One file makes 8 + 78 = 86 bytes, which are expected to stay buffered until the end; 80 files
  // make 6248 bytes, expected to overflow the buffer while records are still being added.
  const struct {
    int files;
    bool record_write_fails;
  } cases[] = {{1, false}, {80, true}};
  for (const auto& c : cases) {
    TempDir dir;
    for (int i = 0; i < c.files; ++i) WriteFile(dir / ("f" + std::to_string(i) + ".log"), "a");
    uint32_t comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(2u, xdfc_list_file((dir.path() + "/*.log").c_str(), "!/dev/full", &comprc))
        << c.files;
    EXPECT_EQ(static_cast<uint32_t>(ENOSPC), comprc) << c.files;
    const auto traces = TracesSinceMark();
    EXPECT_EQ(c.record_write_fails,
              HasTrace(traces, "XDFCAFEF: error on xdfc_write in add_file_entry. src=1, crc=28"))
        << c.files << "\n"
        << Join(traces);
    // The failed record write is reported through the readdir trace, with the errno of the write,
    // 28 (ENOSPC).
    EXPECT_EQ(c.record_write_fails, HasTrace(traces, "XDFCLF F: readdir failed with errno of 28"))
        << c.files << "\n"
        << Join(traces);
  }
}

// A listing file that cannot be opened stops the listing like a failed
// directory read.
TEST_F(ListingTest, ListingFileCannotBeOpened) {
  WriteFile(dir_ / "a.log", "a");
  uint32_t comprc = 777;
  dfc_test::Mark();
  EXPECT_EQ(2u, xdfc_list_file((dir_.path() + "/*.log").c_str(),
                               ("!" + out_.path() + "/nodir/listing").c_str(), &comprc));
  EXPECT_EQ(static_cast<uint32_t>(ENOENT), comprc);
  const auto traces = TracesSinceMark();
  EXPECT_TRUE(HasTrace(traces, "XDFCLF F: readdir failed with errno of 2")) << Join(traces);
  EXPECT_TRUE(
      HasTrace(traces, "XDFCLF F: search name=[" + dir_.path() + "/*.log], sysrc=2, comprc=2"))
      << Join(traces);
}

TEST_F(ListingTest, MemoryListAndItsBufferSize) {
  const std::vector<std::string> names = {"one.log", "two.log", "three.log", "x.txt"};
  for (const std::string& n : names) WriteFile(dir_ / n, "");
  const std::string search = dir_.path() + "/*.log";
  const std::vector<std::string> order = Matching(dir_.path(), "*.log");
  std::string want;
  // The terminator is appended as a one-character string, since appending the literal "\0" would
  // add nothing.
  for (const std::string& n : order) want += n + std::string(1, '\0');

  // The three names take 8 + 8 + 10 = 26 bytes with their terminators. At 25 the last name misses
  // by one byte, whatever the order, and the count is 2. At the bare length of the first name its
  // terminator has no room, so the count is 0, even if a shorter name further on would fit.
  const struct {
    size_t size;
    uint32_t src;
    uint32_t comprc;
    uint32_t count;
  } cases[] = {{want.size(), 0, 0, 3},
               {want.size() + 10, 0, 0, 3},
               {want.size() - 1, 2, 1029, 2},
               {order[0].size(), 2, 1029, 0},
               {0, 2, 1029, 0}};
  for (const auto& c : cases) {
    // Exactly the declared size, so any write outside it is caught.
    std::vector<char> buf(c.size);
    uint32_t count = 99, comprc = 777;
    EXPECT_EQ(c.src, xdfc_list_file_mem(search.c_str(), buf.data(), static_cast<uint32_t>(c.size),
                                        &count, &comprc))
        << c.size;
    EXPECT_EQ(c.comprc, comprc) << c.size;
    EXPECT_EQ(c.count, count) << c.size;
    if (c.src == 0) {
      // The length is given explicitly because the names are separated by zero bytes, at the first
      // of which a plain C string would end. Bytes behind the list are not compared.
      EXPECT_EQ(want, std::string(buf.data(), want.size()));
    }
  }
}

// A search name without "/" lists the current folder.
TEST_F(ListingTest, SearchNameWithoutSlash) {
  WriteFile(dir_ / "a.log", "");
  WriteFile(dir_ / "b.txt", "");
  // The working folder belongs to the whole process, so it is changed only inside the InChild
  // call, which hands the outcome back as one string of return code, count and first name.
  const std::string got = dfc_test::InChild([&] {
    if (chdir(dir_.path().c_str()) != 0) return std::string("chdir");
    char buf[64];
    uint32_t count = 0, comprc = 777;
    const uint32_t src = xdfc_list_file_mem("*.log", buf, sizeof buf, &count, &comprc);
    return std::to_string(src) + " " + std::to_string(count) + " " + buf;
  });
  EXPECT_EQ("0 1 a.log", got);
}

}  // namespace
