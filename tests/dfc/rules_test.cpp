// Rules file parsing and name lookup. Every lookup runs in a child process so
// that each case reads its own rules file into a fresh table.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "dfc_test_support.h"
#include "gtest/gtest.h"
#include "vobddfc.h"
#include "vobdtrac.h"

namespace {

using dfc_test::InChild;
using dfc_test::TempDir;
using dfc_test::WriteFile;

// Preloaded into the path area before a lookup, so a result still showing this text proves that
// the lookup left the caller's area alone.
constexpr char kUnchanged[] = "<unchanged>";

// "@" in an expected path stands for the folder of the rules file with "/".
std::string Expand(const std::string& text, const std::string& dir) {
  // Since the slash comes with "@", expected texts read "@logs/", not "@/logs/": in folder /tmp/x,
  // "0 0 @logs/" becomes "0 0 /tmp/x/logs/". PathCase uses "@" without the slash.
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += dir + "/";
    } else {
      out += c;
    }
  }
  return out;
}

// Performs one lookup and folds its return code, component result and path into one text, so a
// test can compare all three at once. The start values 777 and kUnchanged show up in the text if
// the call does not set them. A name that no rule matches gives "2 2 <unchanged>".
std::string LookupText(const char* name) {
  char path[XDFC_PATH_SIZE];
  strcpy(path, kUnchanged);
  uint32_t comprc = 777;
  const uint32_t rc = xdfc_query_file_location(name, path, &comprc);
  return std::to_string(rc) + " " + std::to_string(comprc) + " " + path;
}

struct Lookup {
  std::string name;
  std::string want;  // "rc comprc path"
};

// One rules file and the lookups made against it. The lookups run in order in the same child, so
// the first one reads the file and the later ones use the table it filled.
struct RulesCase {
  const char* title;
  std::string rules;
  std::vector<Lookup> lookups;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RulesCase. Failure messages then name the case by its title.
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.title; }

// 250 pattern bytes, 3 value bytes for "/v/" and 4 bytes of overhead (length, 0 and two NULs) make
// the 257. It must stay above kRulesCases, whose initialisation uses it: objects of one source
// file are initialised in the order of their definition.
const std::string kLong(250, 'p');  // record of 257 bytes

// The size limit counts the whole record: a pattern of 249 bytes with the value "/v" takes 249 + 2
// + 4 = 255 and is kept, while kLong's record is skipped without harming the rule after it. The
// NUL byte case passes its length, 8 + 10 = 18 bytes for the two lines, because a string built
// from the bare literal would end at the NUL.
const RulesCase kRulesCases[] = {
    {"comment and plain rule",
     "# logs go here\n*.log /var/zul/logs/\n",
     {{"a.log", "0 0 /var/zul/logs/"}, {"b.txt", std::string("2 2 ") + kUnchanged}}},
    {"carriage-return line ends",
     "#c\r*.log /l/\r*.txt /t/\r",
     {{"a.log", "0 0 /l/"}, {"a.txt", "0 0 /t/"}}},
    {"CR LF and Ctrl-Z between lines",
     "\x1a*.log /l/\r\n\x1a\x1a\r\n#x\r\n*.txt /t/\r\n\x1a",
     {{"a.log", "0 0 /l/"}, {"a.txt", "0 0 /t/"}}},
    {"comment anywhere",
     "*.a /a/\n#*.b /wrong/\n*.b /b/\n",
     {{"x.a", "0 0 /a/"}, {"x.b", "0 0 /b/"}}},
    {"no line end at end of file", "*.log /l/", {{"a.log", "0 0 /l/"}}},
    {"star expands to the rules folder",
     "*.log */logs/\nroot *\nmid a*b*c\n",
     {{"a.log", "0 0 @logs/"}, {"root", "0 0 @"}, {"mid", "0 0 a@b@c"}}},
    {"first matching rule wins",
     "a.* /first/\n*.log /second/\n",
     {{"a.log", "0 0 /first/"}, {"b.log", "0 0 /second/"}}},
    {"value ends at a blank", "*.log /l/ the rest is ignored\n", {{"a.log", "0 0 /l/"}}},
    {"star and question mark match slash and leading dot",
     "x?y /q/\n* /all/\n",
     {{"x/y", "0 0 /q/"}, {"sub/.hidden", "0 0 /all/"}}},
    {"literal starts, brackets and non-ASCII patterns",
     "ab[cd]e /br/\nabc /lit/\n\xc3\xa9* /u/\nx?z /q/\n* /all/\n",
     {{"abde", "0 0 /br/"},
      {"abc", "0 0 /lit/"},
      {"abcd", "0 0 /all/"},
      {"ab", "0 0 /all/"},
      {"\xc3\xa9t\xc3\xa9", "0 0 /u/"},
      {"xyz", "0 0 /q/"},
      {"xz", "0 0 /all/"}}},
    {"backslash is an ordinary character",
     "a\\* /bs/\n* /other/\n",
     {{"a\\x", "0 0 /bs/"}, {"a*", "0 0 /other/"}}},
    {"malformed lines are skipped",
     "noblank\n /leading/blank/\n*.log /ok/\nlast",
     {{"a.log", "0 0 /ok/"},
      {"noblank", std::string("2 2 ") + kUnchanged},
      {"last", std::string("2 2 ") + kUnchanged}}},
    {"empty value is an empty prefix", "cmd \n", {{"cmd", "0 0 "}}},
    {"record over 255 bytes is skipped",
     kLong + " /v/\nshort /ok/\n",
     {{kLong, std::string("2 2 ") + kUnchanged}, {"short", "0 0 /ok/"}}},
    {"record of exactly 255 bytes is kept",
     std::string(249, 'q') + " /v\n",
     {{std::string(249, 'q'), "0 0 /v"}}},
    {"empty rules file", "", {{"a.log", std::string("2 2 ") + kUnchanged}}},
    {"NUL byte in a line",
     std::string("a\0b /x/\n*.log /l/\n", 18),
     {{"a", std::string("2 2 ") + kUnchanged}, {"a.log", "0 0 /l/"}}},
};

class RulesTableTest : public ::testing::TestWithParam<RulesCase> {};

TEST_P(RulesTableTest, LookupGivesRuleValue) {
  const RulesCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / XDFC_RULES_FILE, c.rules);
  std::string want;
  // Expected and actual results are both written as "name -> rc comprc path" lines, so a single
  // comparison covers every lookup of the case and a failure shows them side by side.
  for (const Lookup& l : c.lookups) want += l.name + " -> " + Expand(l.want, dir.path()) + "\n";
  const std::string got = InChild([&] {
    // A failed step returns its own text, which cannot equal the expected one, so the test fails
    // and shows the reason.
    if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    // Without this, a CONSOLE_PATH inherited from the environment of the test run could reach the
    // library.
    unsetenv("CONSOLE_PATH");
    std::string out;
    for (const Lookup& l : c.lookups) out += l.name + " -> " + LookupText(l.name.c_str()) + "\n";
    return out;
  });
  EXPECT_EQ(want, got) << c.title << "\nrules: " << c.rules;
}

// googletest needs parameter names that are unique and made of letters, digits and underscores, so
// each title passes through TestName, and two cases must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Rules, RulesTableTest, ::testing::ValuesIn(kRulesCases),
                         [](const auto& info) { return dfc_test::TestName(info.param.title); });

// The table holds length, 0, pattern, NUL, value, NUL per rule and a final
// zero length byte.
TEST(RulesTable, RecordLayout) {
  TempDir dir;
  WriteFile(dir / XDFC_RULES_FILE, "*.log /l/\nab */\n");
  const std::string got = InChild([&] {
    if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    // Reads the rules without a lookup, so the table can be inspected directly.
    if (xdfc_init() != 0) return std::string("init failed");
    // The explicit length matters: the records contain zero bytes, and a string built from the
    // pointer alone would stop at the second byte.
    return std::string(reinterpret_cast<const char*>(xdfc_file_req), 64);
  });
  const std::string expanded = dir.path() + "/";
  std::string want;
  // The length byte counts the whole record, itself included: 5 for "*.log", 3 for "/l/" and 4 for
  // the length, the 0 and the two NULs, 12 in all. The 11 bytes appended next are the rest of that
  // record.
  want += static_cast<char>(5 + 3 + 4);
  want += std::string("\0*.log\0/l/\0", 11);
  want += static_cast<char>(2 + expanded.size() + 4);
  // Of the two closing zeros the first ends the value and the second is the zero length byte that
  // ends the table.
  want += std::string("\0ab\0", 4) + expanded + std::string("\0\0", 2);
  // The expected bytes number 19 plus the length of the expanded folder, so the 64 bytes copied
  // suffice up to a folder of 45 characters with its slash. A longer temporary path stops here
  // instead of comparing against a cut table.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(want, got.substr(0, want.size()));
}

// The trace texts of a successful first reading in the current folder.
TEST(RulesTable, TracesReadingAndLookup) {
  TempDir dir;
  WriteFile(dir / XDFC_RULES_FILE, "*.log /l/\n");
  const std::string got = InChild([&] {
    if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    dfc_test::Mark();
    LookupText("a.log");
    return dfc_test::Join(dfc_test::TracesSinceMark());
  });
  const std::string cwd = dir.path() + "/";
  // The file is read inside the first lookup, so its lines stand between "Looking for" and "Path
  // is". The value has no ";", hence no search lines and no "Final Path". The whole text is
  // compared, so an extra, missing or reordered trace fails the test.
  const std::string want =
      "XDFCQFLT: -> xdfc_query_file_location\n"
      "XDFCQFLF: Looking for [a.log]\n"
      "XDFCI  F: Looking for vobddfc.trm in the current directory [" +
      cwd +
      "].\n"
      "XDFCI  F: Found vobddfc.trm in the current directory [" +
      cwd +
      "].\n"
      "XDFCI  D: Processed filename pattern=[*.log]\n"
      "XDFCQFLF: Path is [/l/]\n"
      "XDFCQFLT: <- xdfc_query_file_location\n";
  EXPECT_EQ(want, got);
}

// Every local user can read the trace ring and choose what reaches it. The
// patterns of a rules file that others may not read never get there: each
// rule is traced as processed without its pattern. Class D is selected for
// the shared ring here, as any user could select it.
TEST(RulesTable, PatternsOfAPrivateRulesFileStayOutOfTheRing) {
  const std::string hidden =
      "XDFCI  D: Processed filename pattern (not shown: the rules file is not readable by "
      "others)";
  // The read bit for others decides: 0640 still lets the group read the file, yet its patterns are
  // hidden just as with 0600.
  const struct {
    mode_t mode;
    std::string processed;  // the entry of each of the two rules
  } cases[] = {
      {0644, "XDFCI  D: Processed filename pattern=[*.secret]"},
      {0640, hidden},
      {0600, hidden},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / XDFC_RULES_FILE, "*.secret /hidden/place/\nother* /x/\n", c.mode);
    const std::string got = InChild([&] {
      if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
      // Arming comes first, as the header fetched next is needed to change the criteria.
      arm_trace();
      TRACE_HDR* hdr = xtr_get_hdr();
      if (hdr == nullptr) return std::string("not armed");
      memcpy(hdr->template_[0].criteria, "++++", 4);
      xtr_build_control_information();
      // Marks where this case begins in the ring. The mode is printed in decimal, 0640 as 416 for
      // example, which still gives each case a mark of its own.
      const std::string mark = "TSTMARKT: private rules, mode " + std::to_string(c.mode);
      xtr_trace(mark.c_str());
      // The name matches neither rule; the lookup is made only to have both rules read and traced.
      // It also contains none of the texts searched for below, so its own traces are not
      // collected.
      LookupText("a.txt");
      // The criteria lie in the shared header and would outlast this child, so they are changed
      // again before the ring is read.
      memcpy(hdr->template_[0].criteria, "++  ", 4);
      xtr_build_control_information();
      // The shared ring, as another user would read it.
      std::vector<char> buf(256 * 1024);
      int rc = 0;
      xtr_fetch_pid_tid(buf.data(), static_cast<unsigned>(buf.size()), 0, 0, 0, &rc);
      std::string out;
      // Entries follow one another, each ended by a NUL, and an empty entry ends the list. The
      // buffer starts zeroed, so the walk also stops after the last entry fetched. The text proper
      // begins 36 bytes into an entry; a shorter entry counts as empty text.
      for (size_t pos = 0; pos < buf.size() && buf[pos] != '\0';) {
        const size_t len = strnlen(buf.data() + pos, buf.size() - pos);
        const std::string text(buf.data() + pos + 36, len > 36 ? len - 36 : 0);
        if (text == mark) out.clear();  // what earlier cases left in the ring
        // Looks for the patterns themselves as well as the "Processed" wording, so a pattern that
        // leaked through some other trace would add a line and break the comparison.
        if (text.find("Processed filename pattern") != std::string::npos ||
            text.find(".secret") != std::string::npos || text.find("other*") != std::string::npos) {
          out += text + "\n";
        }
        pos += len + 1;
      }
      return out;
    });
    const std::string processed_other =
        c.processed == hidden ? hidden : "XDFCI  D: Processed filename pattern=[other*]";
    // Exactly two lines are expected, one per rule in file order. For a private file both are the
    // same hidden text.
    EXPECT_EQ(c.processed + "\n" + processed_other + "\n", got) << "mode " << std::oct << c.mode;
  }
}

// Without a rules file in the current folder the one in $CONSOLE_PATH is
// read, and "*" stands for that folder.
TEST(RulesTable, ConsolePathFolder) {
  TempDir cwd;
  TempDir console;
  // Only this folder holds a rules file; cwd stays empty, so the reading has to move on to
  // CONSOLE_PATH.
  WriteFile(console / XDFC_RULES_FILE, "*.log */logs/\n");
  const std::string got = InChild([&] {
    if (chdir(cwd.path().c_str()) != 0) return std::string("chdir failed");
    setenv("CONSOLE_PATH", (console.path() + "/").c_str(), 1);
    dfc_test::Mark();
    std::string out = LookupText("a.log") + "\n";
    const auto traces = dfc_test::TracesSinceMark();
    // rc=2 is ENOENT: the missing file in the current folder is traced but does not fail the
    // lookup.
    out += dfc_test::HasTrace(traces,
                              "XDFCI  F: Could not open [vobddfc.trm] in the current "
                              "directory [" +
                                  cwd.path() + "/] (rc=2).")
               ? "cwd traced\n"
               : "cwd not traced\n" + dfc_test::Join(traces);
    out += dfc_test::HasTrace(traces, "XDFCI  F: Will try [" + console.path() + "/vobddfc.trm].")
               ? "will try traced\n"
               : "will try not traced\n";
    char full[XDFC_PATH_SIZE];
    // xdfc_getfilepath gives the folder found by the lookup with the name appended. The area is
    // read only when the texts are joined, after the call has filled it.
    out += std::to_string(xdfc_getfilepath("a.log", full)) + " " + full + "\n";
    return out;
  });
  const std::string logs = console.path() + "/logs/";
  EXPECT_EQ("0 0 " + logs + "\ncwd traced\nwill try traced\n0 " + logs + "a.log\n", got);
}

// The current folder always gets a "/" appended, even when it is "/".
TEST(RulesTable, RootFolderGetsSlashAppended) {
  // Such a file would be found in the current folder, and the "Could not open" trace expected
  // below would never appear.
  if (access("/" XDFC_RULES_FILE, F_OK) == 0) GTEST_SKIP() << "a rules file lies in /";
  TempDir console;
  WriteFile(console / XDFC_RULES_FILE, "*.log /l/\n");
  const std::string got = InChild([&] {
    if (chdir("/") != 0) return std::string("chdir failed");
    setenv("CONSOLE_PATH", (console.path() + "/").c_str(), 1);
    dfc_test::Mark();
    LookupText("a.log");
    const auto traces = dfc_test::TracesSinceMark();
    std::string out;
    // The folder "/" plus the appended "/" gives the "[//]" in both texts.
    for (const char* want :
         {"XDFCI  F: Looking for vobddfc.trm in the current directory [//].",
          "XDFCI  F: Could not open [vobddfc.trm] in the current directory [//] (rc=2)."}) {
      out += dfc_test::HasTrace(traces, want) ? "ok\n" : std::string("missing: ") + want + "\n";
    }
    return out;
  });
  EXPECT_EQ("ok\nok\n", got);
}

// An unreadable rules file is reported through the component result, and the
// reading is tried again at the next lookup.
TEST(RulesTable, MissingRulesFileFailsThenRetries) {
  TempDir cwd;
  TempDir console;
  const std::string got = InChild([&] {
    if (chdir(cwd.path().c_str()) != 0) return std::string("chdir failed");
    setenv("CONSOLE_PATH", (console.path() + "/").c_str(), 1);
    dfc_test::Mark();
    std::string out = LookupText("a.log") + "\n";
    const auto traces = dfc_test::TracesSinceMark();
    // The result "2 2 <unchanged>" alone cannot tell a missing file from a name without a matching
    // rule, as ENOENT is 2 as well. This trace shows that the open failed.
    if (!dfc_test::HasTrace(
            traces, "XDFCI  F: Error on Open of [" + console.path() + "/vobddfc.trm].(rc=2)")) {
      out += "open error not traced\n" + dfc_test::Join(traces);
    }
    // Written by the child itself, between two lookups of the same process: the second one
    // succeeds only if the failed reading was not remembered as done.
    WriteFile(console / XDFC_RULES_FILE, "*.log /l/\n");
    out += LookupText("a.log") + "\n";
    return out;
  });
  EXPECT_EQ(std::string("2 2 ") + kUnchanged + "\n0 0 /l/\n", got);
}

// Rules that do not fit into the table give 500 and leave the table unused;
// the next lookup reads the file again from the start, and nothing of the
// earlier, longer reading stays reachable.
TEST(RulesTable, OverflowGives500AndRetries) {
  TempDir dir;
  // A record takes 248 to 250 bytes depending on the digits of i, so 600 of them need 149890
  // bytes, more than the 133120 that the TableBoundary cases show the table to hold.
  auto rule = [](int i) {
    return "big" + std::to_string(i) + std::string(120, 'x') + " /" + std::string(118, 'v') + "/\n";
  };
  std::string big;
  for (int i = 0; i < 600; ++i) big += rule(i);
  WriteFile(dir / XDFC_RULES_FILE, big);
  const std::string got = InChild([&] {
    if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    dfc_test::Mark();
    // No rule matches "big0", as the patterns go on with 120 x's, but the failed reading is
    // reported before any matching: 500, not 2.
    std::string out = LookupText("big0") + "\n";
    if (!dfc_test::HasTrace(dfc_test::TracesSinceMark(),
                            "XDFCI  F: VOBDDFC.TRM is too large, " + std::to_string(big.size()))) {
      out += "too large not traced\n";
    }
    // The same first record; the second one of the earlier reading must be
    // gone.
    WriteFile(dir / XDFC_RULES_FILE, rule(0));
    out += LookupText(("big0" + std::string(120, 'x')).c_str()) + "\n";
    out += LookupText(("big1" + std::string(120, 'x')).c_str()) + "\n";
    return out;
  });
  const std::string value = "/" + std::string(118, 'v') + "/";
  EXPECT_EQ(std::string("2 500 ") + kUnchanged + "\n0 0 " + value + "\n2 2 " + kUnchanged + "\n",
            got);
}

// Records filling the table up to its final zero byte still fit; one byte
// more overflows.
TEST(RulesTable, TableBoundary) {
  // The 522 full records take 522 * 255 = 133110 bytes. With "v" the last record adds 4 + 1 + 4 =
  // 9, and the closing zero byte brings the table to 133120. With "vv" the records alone reach
  // 133120 and leave no room for that zero.
  struct {
    const char* last_value;
    std::string want;
  } cases[] = {{"v", "0 0 v"}, {"vv", std::string("2 500 ") + kUnchanged}};
  for (const auto& c : cases) {
    TempDir dir;
    // 522 records of 255 bytes and one of 9 (or 10): 133119 (or 133120) bytes.
    std::string rules;
    for (int i = 0; i < 522; ++i) {
      // Padding to 125 bytes gives 125 + 126 + 4 = 255 per record, the largest size that is kept.
      // The patterns are literal, so "last" can match only the final rule.
      std::string pattern = "r" + std::to_string(i);
      pattern += std::string(125 - pattern.size(), 'x');
      rules += pattern + " " + std::string(126, 'v') + "\n";
    }
    rules += std::string("last ") + c.last_value + "\n";
    WriteFile(dir / XDFC_RULES_FILE, rules);
    const std::string got = InChild([&] {
      if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
      return LookupText("last");
    });
    EXPECT_EQ(c.want, got) << "last value " << c.last_value;
  }
}

// One rule for the name "tool" whose value holds a ";", together with the PATH and the file that
// the search may find.
struct PathCase {
  const char* title;
  const char* value;
  const char* path_env;  // "@" is the temporary folder; null leaves PATH unset
  const char* present;   // folder under the temporary folder holding the file, or ""
  const char* want;      // "@" is the temporary folder
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.title; }

// When the search finds nothing, the result is the text before the first ";", with a slash added
// if it lacks one: "/opt/bin;/else" gives "/opt/bin/". In the two cases without a usable PATH the
// file does exist in "bin", so they show that the folder is not searched.
const PathCase kPathCases[] = {
    {"found in a later PATH entry", "/opt/bin/;", "@/usr/bin:@/bin", "bin", "@/bin/"},
    {"first PATH entry wins", "/opt/bin/;", "@/usr/bin:@/bin", "usr/bin", "@/usr/bin/"},
    {"not found uses the first path", "/opt/bin/;", "@/usr/bin:@/bin", "", "/opt/bin/"},
    {"fallback gets its slash", "/opt/bin;/else", "@/usr/bin", "", "/opt/bin/"},
    {"PATH unset uses the first path", "/opt/bin/;", nullptr, "bin", "/opt/bin/"},
    {"PATH empty uses the first path", "/opt/bin/;", "", "bin", "/opt/bin/"},
    {"trailing colon adds no entry", "/opt/bin/;", "@/usr/bin:", "", "/opt/bin/"},
};

class PathSearchTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathSearchTest, ValueWithSemicolon) {
  const PathCase& c = GetParam();
  TempDir dir;
  // Both folders exist in every case, so only the place of the file makes a difference.
  mkdir((dir / "usr").c_str(), 0755);
  mkdir((dir / "usr/bin").c_str(), 0755);
  mkdir((dir / "bin").c_str(), 0755);
  if (*c.present != '\0') WriteFile(dir / (std::string(c.present) + "/tool"), "#!/bin/sh\n");
  WriteFile(dir / XDFC_RULES_FILE, std::string("tool ") + c.value + "\n");
  const std::string got = InChild([&] {
    if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    // An unset PATH and an empty one are separate cases, so null must not be turned into an empty
    // text.
    if (c.path_env == nullptr) {
      unsetenv("PATH");
    } else {
      std::string path_env;
      for (const char* p = c.path_env; *p != '\0'; ++p) {
        path_env += *p == '@' ? dir.path() : std::string(1, *p);
      }
      setenv("PATH", path_env.c_str(), 1);
    }
    std::string out = LookupText("tool");
    char full[XDFC_PATH_SIZE];
    // The second call has to repeat the search and arrive at the same folder, now with "tool"
    // appended.
    out += " | " + std::to_string(xdfc_getfilepath("tool", full)) + " " + full;
    return out;
  });
  std::string want = c.want;
  std::string expanded;
  for (char ch : want) expanded += ch == '@' ? dir.path() : std::string(1, ch);
  EXPECT_EQ("0 0 " + expanded + " | 0 " + expanded + "tool", got) << c.title;
}

INSTANTIATE_TEST_SUITE_P(Rules, PathSearchTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return dfc_test::TestName(info.param.title); });

TEST(PathSearch, TracesCandidatesAndFinalPath) {
  TempDir dir;
  mkdir((dir / "a").c_str(), 0755);
  // Folder "a" comes first in PATH but gets no file, so the trace must show one failed candidate
  // before the hit in "b".
  mkdir((dir / "b").c_str(), 0755);
  WriteFile(dir / "b/tool", "x");
  WriteFile(dir / XDFC_RULES_FILE, "tool /opt/;\n");
  const std::string got = InChild([&] {
    if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    // The "/" operator binds before "+", so this reads "<dir>/a:<dir>/b".
    setenv("PATH", (dir / "a:" + dir.path() + "/b").c_str(), 1);
    LookupText("tool");  // reads the rules file
    dfc_test::Mark();
    LookupText("tool");
    return dfc_test::Join(dfc_test::TracesSinceMark());
  });
  // "Path is" shows the raw value with its ";", before the search; "Final Path" shows the folder
  // of the hit without the file name.
  const std::string want =
      "XDFCQFLT: -> xdfc_query_file_location\n"
      "XDFCQFLF: Looking for [tool]\n"
      "XDFCQFLF: Path is [/opt/;]\n"
      "XDFCQFLD: searching path [" +
      dir.path() +
      "/a/tool] for [tool].\n"
      "XDFCQFLD: searching path [" +
      dir.path() +
      "/b/tool] for [tool].\n"
      "XDFCQFLD: file found. szFQName is '" +
      dir.path() +
      "/b/tool'\n"
      "XDFCQFLF: Final Path is [" +
      dir.path() +
      "/b/]\n"
      "XDFCQFLT: <- xdfc_query_file_location\n";
  EXPECT_EQ(want, got);
}

// "!" names are taken literally without reading the rules file.
TEST(GetFilePath, BangNameBypassesRules) {
  TempDir cwd;
  TempDir console;
  const std::string got = InChild([&] {
    if (chdir(cwd.path().c_str()) != 0) return std::string("chdir failed");
    setenv("CONSOLE_PATH", (console.path() + "/").c_str(), 1);
    dfc_test::Mark();
    char full[XDFC_PATH_SIZE];
    std::string out = std::to_string(xdfc_getfilepath("!/tmp/x", full)) + " " + full + "\n";
    // Neither folder has a rules file, so an attempt to read one would leave traces; none may
    // appear.
    out += std::to_string(dfc_test::TracesSinceMark().size()) + " traces\n";
    // The counterpart without "!" in the same setting: it needs the rules and fails with ENOENT,
    // which proves that the success above did not come from a rules file.
    out += std::to_string(xdfc_getfilepath("plain", full)) + "\n";
    return out;
  });
  EXPECT_EQ("0 /tmp/x\n0 traces\n" + std::to_string(ENOENT) + "\n", got);
}

// A path that would not fit into the 512-byte area is refused, not cut.
TEST(GetFilePath, TooLongIsRefused) {
  TempDir dir;
  WriteFile(dir / XDFC_RULES_FILE, "* /" + std::string(240, 'd') + "/\n");
  const std::string got = InChild([&] {
    if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    char full[XDFC_PATH_SIZE];
    // "/" and 511 letters are 512 characters, one too many once the closing NUL is counted; with
    // 510 letters, path and NUL fill the 512 bytes exactly.
    std::string out =
        std::to_string(xdfc_getfilepath(("!/" + std::string(511, 'n')).c_str(), full));
    out += " " + std::to_string(xdfc_getfilepath(("!/" + std::string(510, 'n')).c_str(), full));
    // The limit applies to folder and name together: the rule's value has 242 characters, so a
    // name of 300 gives 542 and is refused, while 200 gives 442 and fits.
    out += " " + std::to_string(xdfc_getfilepath(std::string(300, 'n').c_str(), full));
    out += " " + std::to_string(xdfc_getfilepath(std::string(200, 'n').c_str(), full));
    return out;
  });
  EXPECT_EQ(std::to_string(ENAMETOOLONG) + " 0 " + std::to_string(ENAMETOOLONG) + " 0", got);
}

}  // namespace
