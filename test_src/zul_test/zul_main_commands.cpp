// zul_test front end: the command table. Every command's texts, prompts,
// announcement, client call and count, the settings the commands change,
// the sorted table of command texts, and commandCheck, which lets only the
// longest table entry that begins a line select a command.

#include <algorithm>

#include "zul_main_internal.h"
#include "zul_test.h"

using zul_main::Call;
using zul_main::Command;
using zul_main::giveBack;
using zul_main::printLine;

// Holds both spellings of each command once buildCommandList has run. commandCheck matches against
// this list rather than against kCommands, so until it is filled no line selects a command, and a
// line that begins with a tested text only gets the kNotACommandText message.
std::vector<std::string> command_list;

// Passed as the first argument of the BPA, CSP, SCOM and JTAG calls, and read from the global when
// the call is made. A "set vport" therefore affects the commands after it. It is typed in
// hexadecimal, so "set vport 10" gives 16.
uint32_t vport = 8;
// Shared by "set ip", the remote queries and the three registration commands. "set ip" reads it in
// decimal, so this default would be typed there as 16843009, while the remote queries read it in
// hexadecimal as 01010101.
uint32_t ip_address = 0x01010101;
// Sent with the three registration commands. "set time" reads it in decimal, where this default is
// 4294967297.
uint64_t start_time = 0x0000000100000001ULL;
// Sent only by "reg mask". 0x1f is 31, that is 1 + 2 + 4 + 8 + 16, the first five entries listed
// in kMaskPrompt.
uint32_t reg_mask = 0x1f;

namespace {

// A text shorter than head is handled without a length check: compare clips the range to what the
// text has, and the shorter piece then differs from head. An empty text therefore begins with no
// command.
bool startsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// Callers read all their values before they announce. A value that is refused in a script, or
// input that ends early, leaves by exception first, so no "Sending" line is printed for a request
// that is not sent.
void announce(const char* text) { printLine(text); }

// The reader refuses anything outside 0 to 4095, so the narrowing to 16 bits loses nothing.
uint16_t readFrame(Call& c) {
  // Frame numbers have 12 bits.
  return static_cast<uint16_t>(
      getDecInput(c.in, "Frame number to set? (decimal number 0 - 4095)", 0, 4095));
}

uint32_t readFileId(Call& c) { return static_cast<uint32_t>(getDecInput(c.in, "File id?")); }

// Asking for the address also changes the ip_address setting: after "query remote bpas 0a000001",
// a later "reg zul" registers with 0x0a000001. The assignment happens only once a value has been
// read, so a command dropped by an exception leaves the old address in place.
uint32_t readRemoteIp(Call& c) {
  ip_address = static_cast<uint32_t>(getHexInput(c.in, "Remote IP address value?"));
  return ip_address;
}

// Checks the range itself instead of passing 0 and 7 to getDecInput, so that a bad number gets the
// SCOM chip text. It must therefore repeat what the readers do for a refused value: count it, then
// throw in a script or ask again otherwise. With "scom read 9" in a script, refused_values rises
// by 1 and nothing is sent.
uint32_t readSmaNumber(Call& c) {
  for (;;) {
    uint32_t sma = static_cast<uint32_t>(getDecInput(c.in, "SMA Number? (0-7)"));
    if (sma <= 7) return sma;
    ++interpreter_counts.refused_values;
    printLine(ZUL_INVALID_SCOM_CHIP_TEXT);
    if (reading_script) throw ValueRefused{};
  }
}

// The operation must be 0 (read), 1 (write) or 2 (mask), because it also indexes the
// announcements. Values are taken from the line in the order of the reads: "scom mask 3 50000 ff
// f0" gives chip 3 in decimal, then address 0x50000, data 0xff and mask 0xf0 in hexadecimal.
void runScom(Call& c, uint8_t operation) {
  uint32_t sma = readSmaNumber(c);
  uint32_t address = static_cast<uint32_t>(getHexInput(c.in, "SCOM Address?"));
  uint64_t data = 0;
  uint64_t mask = 0;
  // Write and mask both need data, but only mask needs a mask. Whatever is not asked for is sent
  // as 0.
  if (operation >= 1) data = getHexInput(c.in, "Data to write?");
  if (operation == 2) mask = getHexInput(c.in, "Mask to use?");
  static const char* const kAnnouncements[] = {"Sending CSP SCOM READ command",
                                               "Sending CSP SCOM WRITE command",
                                               "Sending CSP SCOM MASK command"};
  announce(kAnnouncements[operation]);
  c.zul.sendScomCommand(vport, operation, sma, address, data, mask);
}

// The cage is typed in decimal and the rest in hexadecimal, so "jtag write 10 ff 20 1" means cage
// 10, chip mask 0xff, address 0x20 and data 1. The ranges given for cage and chip mask fit in 8
// bits, so those casts lose nothing. A read asks for no data and sends 0.
void runJtag(Call& c, bool write_request) {
  uint8_t cage = static_cast<uint8_t>(getDecInput(c.in, "Cage Number? (1-16)", 1, 16));
  uint8_t chips = static_cast<uint8_t>(getHexInput(c.in, "Chip Mask? (0-FF)", 0, 0xff));
  uint16_t address = static_cast<uint16_t>(getHexInput(c.in, "jtag Address?"));
  uint32_t data = 0;
  if (write_request) data = static_cast<uint32_t>(getHexInput(c.in, "Data to write?"));
  announce(write_request ? "Sending SWITCH JTAG WRITE command"
                         : "Sending SWITCH JTAG READ command");
  c.zul.sendJtagCommand(vport, write_request, cage, chips, address, data);
}

// The values are single bits to be added up and typed in decimal: HS_SERVER with HS_ZUL_MASTER is
// 16 + 32 = 48. The list is part of the prompt, so it appears only when the reader prompts, not
// when the value stands on the command line.
constexpr const char* kMaskPrompt =
    "Masks:\n"
    "  1 = HS_SWITCH\n"
    "  2 = HS_ADAPTER\n"
    "  4 = HS_BPA\n"
    "  8 = HS_CSP\n"
    " 16 = HS_SERVER\n"
    " 32 = HS_ZUL_MASTER\n"
    " 64 = HS_ZUL_LISTEN\n"
    "128 = HS_EL_MASTER\n"
    "256 = HS_EL_LISTEN\n"
    "New Mask value?";

// In the order in which a command line is tested. Only the longest table
// entry that begins the line can be selected, so the order decides nothing;
// it is kept as documented. The command table is built from these texts.
const Command kCommands[] = {
    // Help.
    {"help", "HELP", false, [](Call&) { displayHelp(); }},
    {"help query", nullptr, false, [](Call&) { displayQueryHelp(); }},
    {"help bpa", nullptr, false, [](Call&) { displayBpaHelp(); }},
    {"help csp", nullptr, false, [](Call&) { displayCspHelp(); }},
    {"help registers", nullptr, false, [](Call&) { displayRegistersHelp(); }},
    {"help misc", nullptr, false, [](Call&) { displayMiscHelp(); }},
    {"help all", nullptr, false, [](Call&) { displayAllHelp(); }},
    // Settings.
    {"set vport", "sv", false,
     [](Call& c) { vport = static_cast<uint32_t>(getHexInput(c.in, "New vport value?")); }},
    {"set ip", "si", false,
     [](Call& c) {
       ip_address = static_cast<uint32_t>(getDecInput(c.in, "New IP address value?"));
     }},
    {"set mask", "sm", false,
     [](Call& c) { reg_mask = static_cast<uint32_t>(getDecInput(c.in, kMaskPrompt)); }},
    {"set time", "st", false,
     [](Call& c) { start_time = getDecInput(c.in, "New start time value?"); }},
    // Hardware-server queries and registrations.
    {"query local bpas", "qlb", true,
     [](Call& c) {
       announce("Sending local BPA query request");
       c.zul.sendLocalBpaQuery();
     }},
    {"query local csps", "qlc", true,
     [](Call& c) {
       announce("Sending local CSP query request");
       c.zul.sendLocalCspQuery();
     }},
    {"query global bpas", "qgb", true,
     [](Call& c) {
       announce("Sending global BPA query request");
       c.zul.sendGlobalBpaQuery();
     }},
    {"query global csps", "qgc", true,
     [](Call& c) {
       announce("Sending global CSP query request");
       c.zul.sendGlobalCspQuery();
     }},
    // The remote CSP query has no announcement of its own.
    {"query remote csps", "qrc", true, [](Call& c) { c.zul.sendRemoteCspQuery(readRemoteIp(c)); }},
    {"query remote bpas", "qrb", true,
     [](Call& c) {
       // Read into a local before the announcement, so that the prompt and any refusal come ahead
       // of the "Sending" line.
       uint32_t ip = readRemoteIp(c);
       announce("Sending remote BPA query request");
       c.zul.sendRemoteBpaQuery(ip);
     }},
    {"query global ips", "qgi", true,
     [](Call& c) {
       announce("Sending global IP query request");
       c.zul.sendGlobalIPQuery();
     }},
    {"query vek mtms", "qvm", true,
     [](Call& c) {
       uint32_t ip = readRemoteIp(c);
       announce("Sending Vek MTMS query request");
       c.zul.sendVekMtmsQuery(ip);
     }},
    {"reg zul", "rz", true,
     [](Call& c) {
       announce("Sending ZUL registration request");
       // Registers with the current settings and asks for nothing, so "set ip" and "set time" have
       // to come before it to have an effect.
       c.zul.sendZulRegistrationRequest(ip_address, start_time);
     }},
    {"reg el", "re", true,
     [](Call& c) {
       announce("Sending EL registration request");
       c.zul.sendElRegistrationRequest(ip_address, start_time);
     }},
    {"reg mask", "rm", true,
     [](Call& c) {
       announce("Sending register MASK request");
       c.zul.sendRegistrationMaskRequest(ip_address, start_time, reg_mask);
     }},
    {"auto ack dca", "aad", false,
     [](Call& c) {
       announce("Starting Auto DCA Async Acking");
       c.zul.autoAckDcaAsyncs();
     }},
    // BPA pass-through.
    {"bpa nop", "bn", true,
     [](Call& c) {
       announce("Sending BPA NOP command");
       c.zul.sendBpaNop(vport);
     }},
    {"bpa set frame", "bsf", true,
     [](Call& c) {
       uint16_t frame = readFrame(c);
       announce("Sending BPA SET FRAME command");
       c.zul.sendBpaSetFrame(vport, frame);
     }},
    {"bpa get frame", "bgf", true,
     [](Call& c) {
       announce("Sending BPA GET FRAME command");
       c.zul.sendBpaGetFrame(vport);
     }},
    {"bpa set mtms", "bsm", true,
     [](Call& c) {
       std::string mtms =
           getStringInput(c.in, "MTMS to set? (15 byte ASCII, no spaces) Ex: 5555-0A1LM09876");
       announce("Sending BPA SET MTMS command");
       c.zul.sendBpaSetMtms(vport, mtms);
     }},
    {"bpa get mtms", "bgm", true,
     [](Call& c) {
       announce("Sending BPA GET MTMS command");
       c.zul.sendBpaGetMtms(vport);
     }},
    {"bpa debug", "bd", true,
     [](Call& c) {
       // The result is the number of bytes stored, not of characters typed: "0a 00" gives 2. The
       // default capacity, kPayloadSize, applies here.
       int32_t length =
           getHexByteArrayInput(c.in, "Enter hex string: (example: 0a 00 - bpa nop)", c.payload);
       c.zul.sendBpaDebug(vport, c.payload, length);
     }},
    // CSP pass-through.
    {"csp debug", "cd", true,
     [](Call& c) {
       int32_t length = getHexByteArrayInput(
           c.in, "Enter hex string: (example: 80 00 00 00 00 01 01 02 - CSP GET CEC NAME)",
           c.payload);
       c.zul.sendCspDebug(vport, c.payload, length);
     }},
    {"csp get name", "cn", true,
     [](Call& c) {
       announce("Sending CSP CEC NAME command");
       c.zul.sendCspCecName(vport);
     }},
    {"csp get mtms", "cm", true,
     [](Call& c) {
       announce("Sending CSP CEC MTMS command");
       c.zul.sendCspCecMtms(vport);
     }},
    {"csp set frame", "csf", true,
     [](Call& c) {
       uint16_t frame = readFrame(c);
       announce("Sending CSP SET FRAME command");
       c.zul.sendCspSetFrame(vport, frame);
     }},
    {"csp get frame", "cgf", true,
     [](Call& c) {
       announce("Sending CSP GET FRAME command");
       c.zul.sendCspGetFrame(vport);
     }},
    {"csp get cage", "cgc", true,
     [](Call& c) {
       announce("Sending CSP GET UID command");
       c.zul.sendCspGetCage(vport);
     }},
    {"csp dump trace", "cdt", true,
     [](Call& c) {
       announce("Sending CSP DUMP TRACE command");
       c.zul.sendCspDumpTrace(vport);
     }},
    {"csp open update window", "couw", true,
     [](Call& c) {
       uint16_t seconds = static_cast<uint16_t>(getDecInput(c.in, "Window Length in Seconds?"));
       announce("Sending CSP OPEN UPDATE WINDOW command");
       c.zul.sendCspOpenUpdateWindow(vport, seconds);
     }},
    {"csp close update window", "ccuw", true,
     [](Call& c) {
       announce("Sending CSP CLOSE UPDATE WINDOW command");
       c.zul.sendCspCloseUpdateWindow(vport);
     }},
    // CSP tables and the scratchpad.
    {"csp open read table", "cort", true,
     [](Call& c) {
       // Asks with its own spelling, "File Id?", where readFileId prints "File id?". Using the
       // helper here would change the printed prompt.
       uint32_t file_id = static_cast<uint32_t>(getDecInput(c.in, "File Id?"));
       uint32_t file_size = static_cast<uint32_t>(getDecInput(c.in, "File Size?"));
       announce("Sending CSP OPEN READ TABLE command");
       c.zul.sendCspOpenReadTable(vport, file_id, file_size);
     }},
    {"csp open write table", "cowt", true,
     [](Call& c) {
       // Each value is read in a statement of its own because the order of the reads is the order
       // of the words on the line. C++ does not fix the order in which function arguments are
       // evaluated, so moving these reads into the call could swap the values.
       uint32_t file_id = readFileId(c);
       uint32_t file_offset = static_cast<uint32_t>(getDecInput(c.in, "File offset?"));
       uint32_t data_size = static_cast<uint32_t>(getDecInput(c.in, "Data size?"));
       bool to_storage = getBoolInput(c.in, "Write to storage?");
       bool to_hardware = getBoolInput(c.in, "Write to hardware?");
       bool zeros = getBoolInput(c.in, "Initialize with zeros?");
       bool force = getBoolInput(c.in, "Force open?");
       announce("Sending CSP OPEN WRITE TABLE command");
       c.zul.sendCspOpenWriteTable(vport, file_id, file_offset, data_size, to_storage, to_hardware,
                                   zeros, force);
     }},
    {"csp read table", "crt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       uint32_t byte_offset = static_cast<uint32_t>(getDecInput(c.in, "Byte offset?"));
       uint32_t read_size = static_cast<uint32_t>(getDecInput(c.in, "Read size?"));
       announce("Sending CSP READ TABLE command");
       c.zul.sendCspReadTable(vport, file_id, byte_offset, read_size);
     }},
    {"csp write table", "cwt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       uint32_t byte_offset = static_cast<uint32_t>(getDecInput(c.in, "Byte offset?"));
       // One write-table packet carries at most CSP_WRITE_TABLE_MAX_DATA bytes.
       int32_t write_size = getHexByteArrayInput(c.in, "Enter hex string: (example: 00 01 02 03)",
                                                 c.payload, CSP_WRITE_TABLE_MAX_DATA);
       announce("Sending CSP WRITE TABLE command");
       // The reader returns at least 1 and at most the capacity it was given, so write_size is
       // never negative and the cast keeps its value.
       c.zul.sendCspWriteTable(vport, file_id, byte_offset, static_cast<uint32_t>(write_size),
                               c.payload);
     }},
    {"csp close write table", "ccwt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       bool commit = getBoolInput(c.in, "Commit changes?");
       announce("Sending CSP CLOSE WRITE TABLE command");
       c.zul.sendCspCloseWriteTable(vport, file_id, commit);
     }},
    {"csp close read table", "ccrt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       announce("Sending CSP CLOSE READ TABLE command");
       c.zul.sendCspCloseReadTable(vport, file_id);
     }},
    // The scratchpad commands send two and three requests but count once.
    {"csp clear scratchpad", "ccs", true,
     [](Call& c) {
       announce("Sending CSP CLEAR SCRATCHPAD command");
       c.zul.sendCspClearScratchPad(vport);
     }},
    {"csp read scratchpad", "crs", true,
     [](Call& c) {
       announce("Sending CSP READ SCRATCHPAD command");
       c.zul.sendCspReadScratchPad(vport);
     }},
    // SCOM and JTAG registers.
    {"scom read", "sr", true, [](Call& c) { runScom(c, 0); }},
    {"scom write", "sw", true, [](Call& c) { runScom(c, 1); }},
    {"scom mask", "swm", true, [](Call& c) { runScom(c, 2); }},
    {"jtag read", "jr", true, [](Call& c) { runJtag(c, false); }},
    {"jtag write", "jw", true, [](Call& c) { runJtag(c, true); }},
    // Miscellaneous.
    {"bad bop", "bb", true,
     [](Call& c) {
       announce("Sending Bad BOP");
       c.zul.sendBadBop();
     }},
    {"socket attack", "sa", false, [](Call&) { socketAttack(); }},
    {"quit", "exit", false, [](Call&) { throw ProgramExit{0}; }},
};

}  // namespace

// Works in two steps: the line must begin with check_string, and check_string must be the longest
// table entry that begins the line. For "help query", the check for "help" fails because "help
// query" is longer. No blank is needed after the command, so "sv1f" selects "sv" and gives back
// "1f".
bool commandCheck(std::istream& in_stream, std::string command_string, std::string check_string) {
  if (!startsWith(command_string, check_string)) return false;
  const std::string* longest = nullptr;
  for (const std::string& entry : command_list) {
    // Two different entries of equal length cannot both begin the same line, so the longest one is
    // unique and the order of the list does not matter.
    if (startsWith(command_string, entry) &&
        (longest == nullptr || entry.size() > longest->size())) {
      longest = &entry;
    }
  }
  // The line does begin with check_string, so finding no entry at all means that check_string
  // itself is missing from the table. If some other entry begins the line, a missing check_string
  // is turned down by the comparison below without a message.
  if (longest == nullptr) {
    printLine(zul_main::kNotACommandText + check_string);
    return false;
  }
  if (*longest != check_string) return false;
  // The rest of the line holds the values the command's readers take next: "set vport 1f" gives
  // back " 1f". When nothing follows the command, the text given back is empty.
  giveBack(in_stream, command_string.substr(check_string.size()));
  return true;
}

// Has to run before the first line is interpreted, since commandCheck selects nothing from an
// empty list.
void buildCommandList() {
  // Rebuilding gives the same list.
  command_list.clear();
  for (const Command& command : kCommands) {
    command_list.emplace_back(command.text);
    // The help topics after the first have no second spelling. The test is needed because a
    // std::string must not be built from a null pointer.
    if (command.other_text != nullptr) command_list.emplace_back(command.other_text);
  }
  // Only the documented byte order of command_list depends on this sort; commandCheck scans the
  // whole list. Capitals come before small letters, so "HELP" ends up first.
  std::sort(command_list.begin(), command_list.end());
}

namespace zul_main {

// Returns the entry the line selects, or nullptr for a line that no command begins, which includes
// an empty one. The pointer refers to the static table, so it stays valid and is not to be freed.
// The action is not run here.
const Command* selectCommand(std::istream& in_stream, const std::string& command_string) {
  for (const Command& command : kCommands) {
    // A successful commandCheck also puts the rest of the line back into the stream, so the search
    // must stop at the first success. The || ensures that the second spelling is not tried after
    // the first has matched. For "swm 3", "sw" is turned down because "swm" is longer, and the
    // search goes on to the "scom mask" entry.
    if (commandCheck(in_stream, command_string, command.text) ||
        (command.other_text != nullptr &&
         commandCheck(in_stream, command_string, command.other_text))) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace zul_main
