// Command matching and the typed readers, over in-memory streams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "zul_main.h"

namespace {

using ::testing::HasSubstr;

// Returns what is still unread. The state is cleared first because a stream that has met its end
// refuses further reads, although text given back to its buffer may be waiting. The call consumes
// everything, so it has to be the last look at a stream.
std::string rest(std::istream& in) {
  in.clear();
  std::string out;
  for (int c = in.get(); c != EOF; c = in.get()) out += static_cast<char>(c);
  return out;
}

class CommandTableTest : public ::testing::Test {
 protected:
  // The command list is shared by the whole program, so it is built anew before each test; this
  // relies on rebuilding not piling up entries, which RebuildingGivesTheSameList checks.
  void SetUp() override { buildCommandList(); }
};

TEST_F(CommandTableTest, HoldsEveryEntryOnceInByteOrder) {
  ASSERT_EQ(command_list.size(), 102u);
  // The order is checked first since the next checks depend on it: adjacent_find sees duplicates
  // only when they are neighbours, and binary_search needs a sorted range. In byte order capitals
  // come before small letters, which puts "HELP" in front.
  EXPECT_TRUE(std::is_sorted(command_list.begin(), command_list.end()));
  EXPECT_EQ(std::adjacent_find(command_list.begin(), command_list.end()), command_list.end());
  EXPECT_EQ(command_list.front(), "HELP");
  EXPECT_EQ(command_list.back(), "swm");
  for (const char* entry : {"help query",
                            "help all",
                            "query vek mtms",
                            "qvm",
                            "bpa debug",
                            "bd",
                            "csp close update window",
                            "ccuw",
                            "csp read scratchpad",
                            "crs",
                            "scom mask",
                            "swm",
                            "jtag write",
                            "jw",
                            "set mask",
                            "sm",
                            "reg el",
                            "re",
                            "auto ack dca",
                            "aad",
                            "bad bop",
                            "bb",
                            "socket attack",
                            "sa",
                            "quit",
                            "exit",
                            "help",
                            "HELP"}) {
    EXPECT_TRUE(std::binary_search(command_list.begin(), command_list.end(), entry)) << entry;
  }
}

TEST_F(CommandTableTest, RebuildingGivesTheSameList) {
  std::vector<std::string> first = command_list;
  buildCommandList();
  EXPECT_EQ(command_list, first);
}

// The line is the command text already taken from the stream, and the check is the table entry it
// is tested against.
struct CheckCase {
  const char* line;
  const char* check;
  bool selected;
  const char* given_back;  // text read next from the stream
  const char* printed;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << "\"" << printable(c.line) << "\" against \"" << c.check << "\"";
}

class CommandCheckTest : public CommandTableTest,
                         public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CommandCheckTest, SelectsOnlyTheLongestEntry) {
  const CheckCase& c = GetParam();
  // The stream holds what follows the command line. Text after the entry must be put back in front
  // of it: for "sw 1 2" against "sw" the stream then reads " 1 2\nnext". A line that isn't
  // selected must leave the stream as it was.
  CommandStream in(std::string("\nnext"));
  CoutCapture out;
  EXPECT_EQ(commandCheck(in, c.line, c.check), c.selected) << c.line << " / " << c.check;
  EXPECT_EQ(rest(in), std::string(c.given_back) + "\nnext") << c.line << " / " << c.check;
  EXPECT_EQ(out.text(), c.printed);
}

// An entry is selected if the line begins with it and no longer entry matches as well. So "reg"
// selects "re" and gives back "g", while "reg mask" refuses "re" because it is an entry itself. No
// blank is needed after the entry, as "helpx" shows, and case counts. The last row checks a name
// that isn't in the table, which is reported instead of matched.
const CheckCase kCheckCases[] = {
    {"swm", "sw", false, "", ""},
    {"swm", "swm", true, "", ""},
    {"sw 1 2", "sw", true, " 1 2", ""},
    {"cdt", "cd", false, "", ""},
    {"cd 80 00", "cd", true, " 80 00", ""},
    {"help all", "help", false, "", ""},
    {"help all", "help all", true, "", ""},
    {"help me", "help", true, " me", ""},
    {"helpx", "help", true, "x", ""},
    {"reg", "re", true, "g", ""},
    {"reg mask", "re", false, "", ""},
    {"reg mask", "reg mask", true, "", ""},
    {"qlbx", "qlb", true, "x", ""},
    {"qlb qlc", "qlb", true, " qlc", ""},
    {"sv 1f", "sv", true, " 1f", ""},
    {"s", "sv", false, "", ""},
    {"QLB", "qlb", false, "", ""},
    {"HELP", "HELP", true, "", ""},
    {"", "qlb", false, "", ""},
    {"xyz", "xy", false, "", "This is not a valid command: xy\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return caseName(info.index, std::string(info.param.line) + "_vs_" +
                                                           info.param.check);
                         });

TEST_F(CommandTableTest, GivenBackTextIsReadAfterTheInputHasEnded) {
  CommandStream in(std::string("sv 1f"));
  std::string word;
  in >> word >> word;
  // Reading the second word ran into the end of the text, so the stream is at its end before
  // commandCheck gives " 1f" back. The hexadecimal reader can succeed only if that state no longer
  // blocks it.
  ASSERT_TRUE(in.eof());
  ASSERT_TRUE(commandCheck(in, "sv 1f", "sv"));
  EXPECT_EQ(getHexInput(in, "New vport value?"), 0x1fu);
}

// --- Typed readers -----------------------------------------------------------

enum class Reader { kDec, kHex, kString, kBool, kHexList };

// All results are compared as text, so one table serves readers of different types. Numbers appear
// in decimal whatever the reader: "1f" read as hexadecimal gives "31".
struct ReaderCase {
  Reader reader;
  const char* input;
  const char* result;  // the value as text, or "end" when the input ran out
  const char* printed;
  const char* left;  // what stays unread
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << "\"" << printable(c.input) << "\""; }

// Maps each reader to a text result and turns InputExhausted into "end". The capacity matters to
// the byte list alone; the buffer has exactly that size, and the byte count returned must lie
// within it for the copy below to be valid.
std::string runReader(Reader reader, std::istream& in, size_t capacity = kPayloadSize) {
  std::vector<unsigned char> buffer(capacity);
  try {
    switch (reader) {
      case Reader::kDec:
        return std::to_string(getDecInput(in, "P"));
      case Reader::kHex:
        return std::to_string(getHexInput(in, "P"));
      case Reader::kString:
        return getStringInput(in, "P");
      case Reader::kBool:
        return getBoolInput(in, "P") ? "true" : "false";
      case Reader::kHexList: {
        int32_t n = getHexByteArrayInput(in, "P", buffer.data(), capacity);
        return std::to_string(n) + ": " + hexBytes(std::string(buffer.begin(), buffer.begin() + n));
      }
    }
  } catch (const InputExhausted&) {
    return "end";
  }
  return "?";
}

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, ReadsOneValue) {
  const ReaderCase& c = GetParam();
  CommandStream in{std::string(c.input)};
  CoutCapture out;
  EXPECT_EQ(runReader(c.reader, in), c.result) << "input: " << c.input;
  EXPECT_EQ(out.text(), c.printed) << "input: " << c.input;
  // The hexadecimal readers have to leave the stream in decimal mode, also when they give up at
  // the end of the input; otherwise a later decimal read would take "10" as 16.
  EXPECT_EQ(in.flags() & std::ios_base::basefield, std::ios_base::dec) << "input: " << c.input;
  // This check comes last because rest() clears the stream's state and reads it empty.
  EXPECT_EQ(rest(in), c.left) << "input: " << c.input;
}

// A refused value costs the rest of its line and one prompt, so "12ab\n\n5" prompts twice: for the
// bad word and for the empty line. 18446744073709551615 is the largest 64-bit value and is taken;
// a larger one is refused. In byte lists the low byte is kept, so "1ff" gives ff. A bad word drops
// the bytes before it too, and a blank before the newline carries the list on to the next line.
const ReaderCase kReaderCases[] = {
    // Decimal.
    {Reader::kDec, "12 34\n", "12", "", " 34\n"},
    {Reader::kDec, "\n7\n", "7", "P (decimal)\n", "\n"},
    {Reader::kDec, "12ab\n5\n", "5", "P (decimal)\n", "\n"},
    {Reader::kDec, "12ab\n\n5\n", "5", "P (decimal)\nP (decimal)\n", "\n"},
    {Reader::kDec, "5,\n6\n", "6", "P (decimal)\n", "\n"},
    {Reader::kDec, "1f\n16\n", "16", "P (decimal)\n", "\n"},
    {Reader::kDec, "99999999999999999999\n3\n", "3", "P (decimal)\n", "\n"},
    {Reader::kDec, "18446744073709551615\n", "18446744073709551615", "", "\n"},
    {Reader::kDec, "42", "42", "", ""},
    {Reader::kDec, "", "end", "", ""},
    {Reader::kDec, "\n", "end", "P (decimal)\n", ""},
    {Reader::kDec, "abc", "end", "P (decimal)\n", ""},
    {Reader::kDec, "abc\n", "end", "P (decimal)\n", ""},
    // Hexadecimal.
    {Reader::kHex, "1f\n", "31", "", "\n"},
    {Reader::kHex, " FF x\n", "255", "", " x\n"},
    {Reader::kHex, "0a000001\n", "167772161", "", "\n"},
    {Reader::kHex, "\ng\n10\n", "16", "P (hex)\nP (hex)\n", "\n"},
    {Reader::kHex, "10q\n", "end", "P (hex)\n", ""},
    // Words.
    {Reader::kString, "5555-0A1LM09876 more\n", "5555-0A1LM09876", "", " more\n"},
    {Reader::kString, "\nabc\n", "abc", "P (string)\n", "\n"},
    {Reader::kString, "  \n", "end", "", ""},
    // Yes and no.
    {Reader::kBool, "Y\n", "true", "", "\n"},
    {Reader::kBool, "no\n", "false", "", "\n"},
    {Reader::kBool, "Yes\ny\n", "true", "P (bool)\n", "\n"},
    {Reader::kBool, "True on 2\nF\n", "false", "P (bool)\n", "\n"},
    {Reader::kBool, "\nt", "true", "P (bool)\n", ""},
    {Reader::kBool, "maybe", "end", "P (bool)\n", ""},
    // Hexadecimal byte lists.
    {Reader::kHexList, "80 00 01\n", "3: 80 00 01", "", "\n"},
    {Reader::kHexList, "800 1ff\n", "2: 00 ff", "", "\n"},
    {Reader::kHexList, "0a A 00a\n", "3: 0a 0a 0a", "", "\n"},
    {Reader::kHexList, "0a zz 0b\n0c\n", "1: 0c", "P (hex)\n", "\n"},
    {Reader::kHexList, "0a 0b \n0c\n", "3: 0a 0b 0c", "", "\n"},
    {Reader::kHexList, "\n\n05\n", "1: 05", "P (hex)\n", "\n"},
    {Reader::kHexList, "0a 0b", "2: 0a 0b", "", ""},
    {Reader::kHexList, "0a 0b ", "2: 0a 0b", "", ""},
    {Reader::kHexList, "", "end", "", ""},
    {Reader::kHexList, "0a zz", "end", "P (hex)\n", ""},
};

// The index is passed along with the input because inputs alone need not give distinct names.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) {
                           return caseName(info.index, info.param.input);
                         });

TEST(HexListTest, ListLongerThanTheBufferIsRefusedWhole) {
  std::string long_list;
  // The "<=" makes the list one value longer than the payload size: 4001 values for 4000 places.
  // None of them may be kept, so the result is the single byte of the following line.
  for (size_t i = 0; i <= kPayloadSize; ++i) long_list += "5a ";
  CommandStream in(long_list + "\n07\n");
  CoutCapture out;
  EXPECT_EQ(runReader(Reader::kHexList, in), "1: 07");
  EXPECT_EQ(out.text(), "Hex string too long: at most 4000 bytes\nP (hex)\n");
}

TEST(HexListTest, ListFillingTheBufferExactlyIsTaken) {
  std::string list;
  for (size_t i = 0; i < kPayloadSize; ++i) list += "5a ";
  // The last blank becomes the newline. Left in place before a newline, it would let the list run
  // on to a next line.
  list.back() = '\n';
  CommandStream in(list);
  CoutCapture out;
  std::string got = runReader(Reader::kHexList, in);
  // The count alone is compared, which keeps a failure message from holding 4000 bytes.
  EXPECT_EQ(got.substr(0, got.find(':')), "4000");
  EXPECT_EQ(out.text(), "");
}

TEST(HexListTest, SmallerCapacityIsHonoured) {
  CommandStream in(std::string("01 02 03 04 05\n06\n"));
  CoutCapture out;
  // The fifth value is one too many for 4 places. The limit in the message follows the capacity
  // passed in, not the payload size.
  EXPECT_EQ(runReader(Reader::kHexList, in, 4), "1: 06");
  EXPECT_THAT(out.text(), HasSubstr("at most 4 bytes"));
}

TEST(CommandBufTest, SeesWholeLinesWithoutWaiting) {
  struct {
    const char* text;
    // A newline in first place is taken as the remainder of the previous line and doesn't count,
    // so "\n" is incomplete but "\n\n" is complete. A blank before the newline is enough to make
    // it a line of its own.
    bool complete;
  } cases[] = {{"", false},      {"\n", false},     {"qlb", false}, {"qlb\n", true},
               {"\nqlb", false}, {"\nqlb\n", true}, {"\n\n", true}, {" \n", true}};
  for (const auto& c : cases) {
    CommandBuf buf{std::string(c.text)};
    EXPECT_EQ(buf.hasCompleteLine(), c.complete) << '"' << c.text << '"';
  }
}

TEST(CommandBufTest, GivenBackTextComesFirstWhetherOrNotItFitsInFront) {
  CommandStream in(std::string("abcdef"));
  // Reading three bytes leaves three free places in front of the read position. "XY" uses two of
  // them, so the four bytes of "1234" can't fit in the one left. Text given back later is read
  // first.
  EXPECT_EQ(in.get(), 'a');
  EXPECT_EQ(in.get(), 'b');
  EXPECT_EQ(in.get(), 'c');
  in.buffer().unread("XY");    // fits in the three bytes already read
  in.buffer().unread("1234");  // does not
  EXPECT_EQ(rest(in), "1234XYdef");
}

TEST(CommandBufTest, ReadsAnotherStreamAndTakesTextBack) {
  // The source is declared before the stream that reads from it, so it is destroyed after it.
  std::istringstream source("abc\ndef");
  CommandStream in(source);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "abc");
  // Text given back must come before what the source still holds, which here is the newline that
  // ended "abc" and the line after it.
  in.buffer().unread(" x y");
  EXPECT_EQ(rest(in), " x y\ndef");
}

}  // namespace
