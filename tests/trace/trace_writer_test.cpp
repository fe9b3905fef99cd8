// The trace writer: texts, selection, templates, formatter, guarded region.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "trace_test_util.h"

namespace xtr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The eighth character of a text is its class letter, so names are padded to seven characters, as
// in "XTEST  T:".
class TraceWriter : public TraceFixture {};

TEST_F(TraceWriter, ClassTStoredAsGivenWithStamp) {
  // Class T text is not formatted: %d stays as it is and the extra arguments go unused.
  xtr_trace("XDFCCF T: -> xdfc_close_file %d", 42, "ignored");
  auto entries = SharedEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "XDFCCF T: -> xdfc_close_file %d");
  EXPECT_EQ(entries[0].pid, static_cast<unsigned>(getpid()));
  EXPECT_EQ(entries[0].tid, xtr_gettid());
  // The two seconds allow for the clock moving on between the stamp and this check.
  EXPECT_NEAR(entries[0].secs, time(nullptr), 2);
  EXPECT_LT(entries[0].usecs, 1000000u);
  EXPECT_EQ(Texts(ShadowEntries()), Texts(entries));
  EXPECT_EQ(hdr()->count, 1u);
}

TEST_F(TraceWriter, ClassFFormatsAndLineFeedBecomesCrLf) {
  // The added carriage return is part of the stored text, so the entry is one byte longer than the
  // formatted input.
  xtr_trace("XDFCRR F: fread error rc=%d\n", -5);
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("XDFCRR F: fread error rc=-5\r\n"));
}

// Texts of 8 to 511 characters are kept and lengths outside that are replaced by a report. The
// report for 512 quotes the first 20 characters, which are the 9 of "ABCDEFGT:" and 11 of the
// filler. An empty recorded field stands for the unchanged text.
TEST_F(TraceWriter, TextLengthLimits) {
  struct Case {
    size_t length;
    std::string recorded;
  } cases[] = {
      {8, "ABCDEFGT"},
      {7, "XTR    F:#### TRACE ENTRY [ABCDEFG] TOO short!!!!!!"},
      {511, ""},  // the text itself
      {512, "XTR    F:#### TRACE ENTRY [ABCDEFGT:" + std::string(11, 'x') + "] TOO LONG!!!!!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    // Each case expects exactly one entry, so the one before has to go.
    ResetRings();
    std::string text = std::string("ABCDEFGT:") + std::string(600, 'x');
    text.resize(c.length);
    if (c.length == 7) text = "ABCDEFG";
    xtr_trace(text.c_str());
    const std::string expected = c.recorded.empty() ? text : c.recorded;
    EXPECT_THAT(Texts(SharedEntries()), ElementsAre(expected));
  }
}

TEST_F(TraceWriter, InvalidClassRecordsCriteriaReport) {
  // The eighth character is the g of "Starting", which is no class letter. The report is itself a
  // class F text and so reaches the shared ring.
  xtr_trace("Starting up the service");
  EXPECT_THAT(Texts(SharedEntries()),
              ElementsAre("XTR    F:#### INVALID TRACE CRITERIA [g] in [Starting up the service]"));
}

TEST_F(TraceWriter, NullStringArgumentPrintsNullMarker) {
  xtr_trace("XDFC___D: name %s end", static_cast<const char*>(nullptr));
  // Class D is not selected by the fixture's template, so the result is read from the shadow ring.
  EXPECT_THAT(Texts(ShadowEntries()), ElementsAre("XDFC___D: name [NULL] end"));
}

TEST_F(TraceWriter, BadPointersAreCaughtAndErrnoKept) {
  GuardPages pages;
  char address[32];
  // Eight digits is a minimum width; a longer address is expected in full.
  snprintf(address, sizeof(address), "%08lX",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pages.unreadable())));
  struct Case {
    const char* name;
    bool bad_text;
    std::string expected;
  } cases[] = {
      {"unmapped %s argument", false, "XTR    F:#### INVALID POINTER PASSED TO xtr_trace"},
      {"unmapped text", true,
       "XTR    F:#### BAD TRACE ENTRY POINTER [" + std::string(address) + "] !!!!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRings();
    // A value set beforehand shows whether the fault or its report changed errno. One case faults
    // on an argument during formatting, the other on the text itself, and each has its own report.
    errno = EPIPE;
    if (c.bad_text) {
      xtr_trace(pages.unreadable());
    } else {
      xtr_trace("XDFCRR F: name %s", pages.unreadable());
    }
    EXPECT_EQ(errno, EPIPE);
    EXPECT_THAT(Texts(SharedEntries()), ElementsAre(c.expected));
  }
  // The guard stays in place after a trap, for the next call.
  struct sigaction after;
  xtr_trace("XTEST  F: once more %s", pages.unreadable());
  sigaction(SIGSEGV, nullptr, &after);
  // sa_sigaction is the valid handler member only when SA_SIGINFO is set.
  EXPECT_TRUE(after.sa_flags & SA_SIGINFO);
  EXPECT_EQ(after.sa_sigaction, trapHandler);
}

// The jump point does not save the mask; a trap must still leave the
// thread's mask exactly as it was (the kernel blocks SIGSEGV in the handler).
TEST_F(TraceWriter, TrapLeavesTheSignalMaskAsItWas) {
  GuardPages pages;
  sigset_t mine, old, now;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR2);
  // One signal blocked beforehand lets the test see both kinds of damage: SIGSEGV left blocked, or
  // the caller's own SIGUSR2 lost.
  pthread_sigmask(SIG_BLOCK, &mine, &old);
  xtr_trace("XDFCRR F: name %s", pages.unreadable());
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  // Jumping out of a handler skips the mask restore of a normal return. With SIGSEGV still
  // blocked, the next bad pointer would kill the process instead of reaching the handler.
  EXPECT_FALSE(sigismember(&now, SIGSEGV));
  EXPECT_TRUE(sigismember(&now, SIGUSR2));
  // The mask belongs to the thread, so later tests would inherit the blocked signal.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_THAT(Texts(ShadowEntries()),
              ElementsAre("XTR    F:#### INVALID POINTER PASSED TO xtr_trace"));
}

TEST_F(TraceWriter, NullTextIsReported) {
  // A null text gets the same report as an unmapped one, with the address padded to eight zeros.
  xtr_trace(nullptr);
  auto texts = Texts(SharedEntries());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "XTR    F:#### BAD TRACE ENTRY POINTER [00000000] !!!!!");
}

TEST_F(TraceWriter, ErrnoKeptOnEveryPath) {
  // One text for each way through the writer: stored as given, too short, formatted, and a letter
  // that is no class.
  const char* texts[] = {"XTEST  T: fine", "short", "XTEST  F: %d", "XTEST  q: bad class"};
  for (const char* t : texts) {
    errno = ENOSPC;
    xtr_trace(t, 1);
    EXPECT_EQ(errno, ENOSPC) << t;
  }
}

TEST_F(TraceWriter, DefaultTemplatesSendTAndFToSharedRing) {
  xtr_trace("XDFCCF T: -> xdfc_close_file");
  xtr_trace("XDFCRR F: failure %d", 1);
  xtr_trace("XDFC___D: units avail  - %d", 7);
  xtr_trace("XDFC___L: level %d", 3);
  EXPECT_THAT(Texts(SharedEntries()),
              ElementsAre("XDFCCF T: -> xdfc_close_file", "XDFCRR F: failure 1"));
  // Selection governs the shared ring alone; the shadow ring takes all four classes, with D and L
  // formatted as well.
  EXPECT_THAT(Texts(ShadowEntries()),
              ElementsAre("XDFCCF T: -> xdfc_close_file", "XDFCRR F: failure 1",
                          "XDFC___D: units avail  - 7", "XDFC___L: level 3"));
}

TEST_F(TraceWriter, ExcludingTemplateBeforeCatchAll) {
  ClearTemplates();
  // Criteria positions stand for classes, T first and F second. The leading blank leaves T
  // unnamed, so this template speaks about F alone.
  SetTemplate(0, "XDFC", " -");
  SetTemplate(1, "*", " +");
  EXPECT_EQ(hdr()->trace_all[1], 0);
  EXPECT_EQ(hdr()->trace_none[1], 0);
  // A row of type holds a count followed by slot numbers in search order. For class F that is 2,
  // then slots 0 and 1, so the exclusion is met before the catch-all.
  EXPECT_EQ(hdr()->type[1][0], 2);
  EXPECT_EQ(hdr()->type[1][1], 0);
  EXPECT_EQ(hdr()->type[1][2], 1);
  // Slot 0 matches the XDFC prefix and its minus settles the matter, although slot 1 would have
  // accepted the text.
  xtr_trace("XDFCRR F: not selected");
  xtr_trace("SVCWRP F: selected");
  xtr_trace("SVCWRP T: no template names T");
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("SVCWRP F: selected"));
  // Neither template names class T, which is why the SVCWRP T text was dropped.
  EXPECT_EQ(hdr()->trace_none[0], 1);
}

TEST_F(TraceWriter, TemplatesMatchByProcessAndThread) {
  ClearTemplates();
  SetTemplate(0, "*", "+", 1);  // another process
  xtr_trace("XTEST  T: other process only");
  // Writes over slot 0. A pid of 0 matches any process, which leaves the thread number to decide.
  SetTemplate(0, "*", "+", 0, xtr_gettid());
  xtr_trace("XTEST  T: this thread");
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("XTEST  T: this thread"));
}

TEST_F(TraceWriter, BuildNormalisesCodesAndCriteria) {
  ClearTemplates();
  // Lower case is raised, y and 1 become plus, and ! and n become minus. A criteria letter with no
  // meaning, such as the Q below, becomes blank.
  SetTemplate(2, "xdfc", "y1!n");
  SetTemplate(3, "_ab", "+");
  SetTemplate(4, "AB CD", "Q");
  EXPECT_EQ(std::string(hdr()->template_[2].tc, 7), "XDFC   ");
  EXPECT_EQ(std::string(hdr()->template_[2].criteria, 4), "++--");
  EXPECT_EQ(hdr()->template_length[2], 4);
  EXPECT_EQ(hdr()->template_length[3], 0);  // '_' lies above 'Z': matches all
  // The length stops at the first blank, so only "AB" of "AB CD" is compared.
  EXPECT_EQ(hdr()->template_length[4], 2);
  EXPECT_EQ(std::string(hdr()->template_[4].criteria, 4), "    ");
  // Slot 3 accepts any text of class T, but slot 2 names T as well, so no shortcut applies and
  // both have to be searched.
  EXPECT_EQ(hdr()->trace_all[0], 0);  // two templates name class T
  EXPECT_EQ(hdr()->type[0][0], 2);
  // Only the fourth criteria character of slot 2 names this class.
  EXPECT_EQ(hdr()->type[3][0], 1);
  EXPECT_EQ(hdr()->active, 1);
  ClearTemplates();
  EXPECT_EQ(hdr()->active, 0);
  EXPECT_EQ(hdr()->trace_none[0], 1);
}

TEST_F(TraceWriter, HostileSelectionTablesAreIgnored) {
  ClearTemplates();
  SetTemplate(0, "XTEST", "+");
  // Header fields are written directly after the build, since the build would put proper values
  // back. With trace_all at 0 the class is not accepted outright and the table has to be searched.
  hdr()->trace_all[0] = 0;
  // A count beyond ten, slot numbers beyond nine and a template length
  // beyond seven must neither be followed nor crash.
  hdr()->type[0][0] = 250;
  for (int i = 1; i < 11; ++i) hdr()->type[0][i] = 200;
  // One usable slot number among the unusable ones: the second call below is selected through it,
  // so bad entries are skipped and do not end the search.
  hdr()->type[0][5] = 0;
  hdr()->template_length[0] = 200;
  xtr_trace("XTEST  T: not selected");
  // Five is the length of "XTEST". With it restored the same table selects the text, so the length
  // alone caused the first refusal.
  hdr()->template_length[0] = 5;
  xtr_trace("XTEST  T: selected");
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("XTEST  T: selected"));
}

TEST_F(TraceWriter, PrescreenReportsLength) {
  unsigned length = 0;
  // 0 means the text would go to the shared ring and 1 means it would not. The length is reported
  // either way, even for a text too short to have a class.
  EXPECT_EQ(pre_screen("XDFCCF T: -> x", &length), 0);
  EXPECT_EQ(length, 14u);
  EXPECT_EQ(pre_screen("XDFCCF D: x", &length), 1);
  EXPECT_EQ(pre_screen("XDFCCF x: x", &length), 1);
  EXPECT_EQ(pre_screen("short", &length), 1);
  EXPECT_EQ(length, 5u);
}

TEST_F(TraceWriter, OverlongFormattedOutputIsReplaced) {
  std::string big(400, 'b');
  // Neither string passes 512 and only 409 characters stand before the second, so the formatter
  // accepts both. It is the finished text of 809 characters that is refused.
  xtr_trace("XTEST  F:%s%s", big.c_str(), big.c_str());
  EXPECT_THAT(Texts(SharedEntries()),
              ElementsAre("XTEST  F:#### TRACE DATA STRING TOO LONG!!!!!!"));
}

TEST_F(TraceWriter, PacesForAPriorityReader) {
  // These fields describe a waiting priority reader and 500 entries not yet collected, the state
  // in which the writer slows down.
  hdr()->cont = 1;
  hdr()->pid = 1;
  hdr()->priority = 1;
  hdr()->count = 500;
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < 5; ++i) xtr_trace("XTEST  T: paced");
  clock_gettime(CLOCK_MONOTONIC, &b);
  // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000000000 - 800000000, or
  // 200000000.
  long long ns = (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
  EXPECT_GE(ns, 5 * 1000000LL);  // at least one millisecond per entry
}

// ---- Formatter ------------------------------------------------------------

struct FormatCase {
  const char* what;
  std::string (*run)();
  std::string expected;
};

std::string Fmt(const char* fmt, ...) {
  char buf[XTR_MSG_AREA];
  va_list args;
  va_start(args, fmt);
  int n = myvsprintf(buf, fmt, args);
  va_end(args);
  // The returned count must leave out the NUL and agree with the text, also when an error message
  // replaced the output.
  EXPECT_EQ(static_cast<size_t>(n), strlen(buf)) << fmt;
  return std::string(buf, static_cast<size_t>(n));
}

TEST(TraceFormatter, Conversions) {
  const wchar_t wide[] = L"wide";
  static_assert(sizeof(wchar_t) == 4, "wide strings are 32-bit");
  const char* null_str = nullptr;
  // Hexadecimal output is upper case and never padded beyond 8 digits, so %12x gives 8.
  // Floating-point conversions print nothing but use up their argument, which lets the following
  // %d find 9. %Fx prints nothing and takes no argument. An unknown letter is printed as it
  // stands, and a lone % at the end vanishes.
  struct {
    std::string got;
    std::string expected;
  } cases[] = {
      {Fmt("%x", 255), "FF"},
      {Fmt("%08lX", 255L), "000000FF"},
      {Fmt("%X", 0), "0"},
      {Fmt("%12x", 0xABCDEF12u), "ABCDEF12"},
      {Fmt("%d", static_cast<int>(0x80000000u)), "-2147483648"},
      {Fmt("%i|%5d", -7, 3), "-7|3"},
      {Fmt("%u", 4294967295u), "4294967295"},
      {Fmt("%ld", 123L), "123"},
      {Fmt("%f|%d", 1.5, 9), "|9"},
      {Fmt("%e%g%E%G%d", 1.0, 2.0, 3.0, 4.0, 5), "5"},
      {Fmt("%c%c", 'a', 0x142), "aB"},
      {Fmt("[%s]", "text"), "[text]"},
      {Fmt("[%6s]", "ab"), "[    ab]"},
      {Fmt("[%.3s]", "abcdef"), "[abc]"},
      {Fmt("[%s]", null_str), "[[NULL]]"},
      {Fmt("[%ws]", wide), "[wide]"},
      {Fmt("%%|%q|%"), "%|q|"},
      {Fmt("%p", reinterpret_cast<void*>(0x1a2b)), "00001A2B"},
      {Fmt("%p", reinterpret_cast<void*>(0x123456789aULL)), "123456789A"},
      {Fmt("%Fp", reinterpret_cast<void*>(0xff)), "000000FF"},
      {Fmt("a%Fxb%d", 4), "ab4"},
      {Fmt("l1\nl2"), "l1\r\nl2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Each width at its limits (none, 1, up to and beyond the 8 digits a
// hexadecimal number may have) with the smallest and largest values and the
// values where a digit is added; decimal numbers, which ignore the width, at
// their extremes; and string widths and precisions at the 512 limit.
TEST(TraceFormatter, WidthsAtTheirLimits) {
  const std::string s512(512, 's');
  const std::string s600(600, 's');
  const std::string tooLong = "XTEST  F:#### TRACE DATA STRING TOO LONG!!!!!!";
  // Numbers are padded with zeros even without a 0 flag, strings with blanks. A string width of
  // 513 is refused by itself, while a precision of 513 is harmless if the string has only 512
  // characters. Precision is applied before width: %512.2s cuts "abc" to "ab" and puts 510 blanks
  // in front.
  struct {
    std::string got;
    std::string expected;
  } cases[] = {
      {Fmt("%x", 0u), "0"},
      {Fmt("%x", 0xFu), "F"},
      {Fmt("%x", 0x10u), "10"},
      {Fmt("%x", 0xFFFFFFFu), "FFFFFFF"},
      {Fmt("%x", 0x10000000u), "10000000"},
      {Fmt("%X", 0x10000000u), "10000000"},
      {Fmt("%x", 0xABCDEF12u), "ABCDEF12"},
      {Fmt("%X", 0xFFFFFFFFu), "FFFFFFFF"},
      {Fmt("%lx", 0xFFFFFFFFul), "FFFFFFFF"},
      {Fmt("%1x", 0u), "0"},
      {Fmt("%1X", 0x10000000u), "10000000"},
      {Fmt("%7x", 1u), "0000001"},
      {Fmt("%7X", 0xFFFFFFFFu), "FFFFFFFF"},
      {Fmt("%8x", 0u), "00000000"},
      {Fmt("%8X", 0x10000000u), "10000000"},
      {Fmt("%9x", 1u), "00000001"},
      {Fmt("%99X", 0xFFFFFFFFu), "FFFFFFFF"},
      {Fmt("%d", 2147483647), "2147483647"},
      {Fmt("%1d", static_cast<int>(0x80000000u)), "-2147483648"},
      {Fmt("%12i", -1), "-1"},
      {Fmt("%u", 0u), "0"},
      {Fmt("%1u", 4294967295u), "4294967295"},
      {Fmt("%p", static_cast<void*>(nullptr)), "00000000"},
      {Fmt("%p", reinterpret_cast<void*>(0xFFFFFFFFul)), "FFFFFFFF"},
      {Fmt("%p", reinterpret_cast<void*>(0x100000000ul)), "100000000"},
      {Fmt("%512s", "x"), std::string(511, ' ') + "x"},
      {Fmt("XTEST  F:%513s", "x"), tooLong},
      {Fmt("%.512s", s600.c_str()), s512},
      {Fmt("XTEST  F:%.513s", s600.c_str()), tooLong},
      {Fmt("%.513s", s512.c_str()), s512},
      {Fmt("%512.2s", "abc"), std::string(510, ' ') + "ab"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(cases[i].got, cases[i].expected) << "row " << i;
  }
}

TEST(TraceFormatter, Limits) {
  std::string s512(512, 's');
  std::string s513(513, 's');
  // A string longer than 512 replaces the output after position 8.
  EXPECT_EQ(Fmt("XTEST  F:%s", s513.c_str()), "XTEST  F:#### TRACE DATA STRING TOO LONG!!!!!!");
  EXPECT_EQ(Fmt("XTEST  F:%600s", "x"), "XTEST  F:#### TRACE DATA STRING TOO LONG!!!!!!");
  // Precision shortens before the check.
  EXPECT_EQ(Fmt("%.4s", s513.c_str()), "ssss");
  // 512 characters pass; a second element after more than 512 is refused.
  EXPECT_EQ(Fmt("XTEST  F:%s", s512.c_str()).size(), 521u);
  // The first string brings the output to 9 + 512 = 521 characters, so the next element is refused
  // however short it is.
  EXPECT_EQ(Fmt("XTEST  F:%s%s", s512.c_str(), "tail"),
            "XTEST  F:#### BAD TRACE ENTRY DATA (TOO LONG)!!!!!!");
  // The biggest output stays within the 1025-byte area.
  std::string w = Fmt("%s%s", s512.c_str(), s512.c_str());
  // At the second string exactly 512 characters are written, which is not yet over the limit. The
  // result is 1024 characters and a NUL.
  EXPECT_LE(w.size(), 1024u);
  // A format shorter than eight characters is padded, never over-read.
  EXPECT_EQ(Fmt("%s", s513.c_str()), "%s       #### TRACE DATA STRING TOO LONG!!!!!!");
}

// Every plain character is an element of its own, and a line feed adds two:
// the check before the element after the 513th character replaces the
// output, keeping the format's first eight characters and the ninth one
// written.
TEST(TraceFormatter, LimitsOfPlainText) {
  const std::string tail = "#### BAD TRACE ENTRY DATA (TOO LONG)!!!!!!";
  const std::string head = "ABCDEFGHI";
  // With 504 fillers the 513th character is the last and nothing follows to be checked; with 505
  // the check before the 514th sees 513 written. After "%d%d", 510 fillers make 512 characters and
  // the last %d still passes, while 511 make 513 and it is refused. The replaced rows show the raw
  // "%d" because the format is copied, not its output.
  struct {
    std::string fmt;
    std::string expected;
  } cases[] = {
      {head + std::string(504, 'p'), head + std::string(504, 'p')},  // 513
      {head + std::string(505, 'p'), head + tail},
      {head + std::string(600, 'p'), head + tail},
      {head + std::string(501, 'p') + "\nq", head + std::string(501, 'p') + "\r\nq"},
      {head + std::string(502, 'p') + "\nq", head + tail},
      {"%d" + std::string(520, 'p'), "%dppppppp" + tail},
      {"%d%d" + std::string(510, 'p') + "%d", "12" + std::string(510, 'p') + "3"},
      {"%d%d" + std::string(511, 'p') + "%d", "%d%dppppp" + tail},
  };
  for (const auto& c : cases) {
    // The three arguments serve the rows with conversions; the others leave them unused.
    EXPECT_EQ(Fmt(c.fmt.c_str(), 1, 2, 3), c.expected) << "format of " << c.fmt.size();
  }
}

// ---- Probes ---------------------------------------------------------------

TEST(TraceProbe, ReadabilityOfBlocks) {
  GuardPages pages;
  unsigned char* end = pages.readable_end();
  // Blocks that end at the last readable byte must pass, so the probe may not read past the given
  // size. One byte more gives 2, as does a null pointer. Size 0 gives 0, as there is nothing to
  // read.
  struct {
    const void* p;
    unsigned size;
    int expected;
  } cases[] = {
      {end - 3, 3, 0}, {end - 1, 1, 0}, {end - 4, 4, 0}, {end - 32, 32, 0},
      {end - 3, 4, 2}, {end, 1, 2},     {nullptr, 8, 2}, {end - 100, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xpce_ckptr_tr(c.p, c.size), c.expected) << c.p << " size " << c.size;
  }
  // A heap block of three bytes: reading past it would be flagged by ASan.
  std::unique_ptr<unsigned char[]> three(new unsigned char[3]{1, 2, 3});
  EXPECT_EQ(xpce_ckptr_tr(three.get(), 3), 0);

  unsigned len = 0;
  // The length is that of the text without its NUL.
  EXPECT_EQ(xpce_ckstr_tr("hello", &len), 0);
  EXPECT_EQ(len, 5u);
  memcpy(end - 3, "abc", 3);  // no NUL before the unreadable page
  // All three letters are readable, but the search for the NUL runs into the next page, so the
  // string counts as unreadable.
  EXPECT_EQ(xpce_ckstr_tr(reinterpret_cast<char*>(end - 3), &len), 2);
  EXPECT_EQ(xpce_ckstr_tr(nullptr, &len), 2);
}

}  // namespace
}  // namespace xtr_test
