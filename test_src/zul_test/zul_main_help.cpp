// zul_test front end: the help topics, word for word. They print and change
// nothing else.

#include "zul_main_internal.h"

using zul_main::printLine;

namespace {

// Prints exactly count entries, in order, and looks for no end marker, so an empty string in the
// middle of a table comes out as a blank line and does not stop the loop. A count of 0 prints
// nothing. No entry may be null, because printLine takes a std::string and building one from a
// null pointer is undefined.
void printLines(const char* const* lines, size_t count) {
  for (size_t i = 0; i < count; ++i) printLine(lines[i]);
}

// Takes the array by reference so that N is deduced from its initializer: a help line can be added
// or removed without a count to keep in step. It needs a real array; a plain pointer carries no
// length and does not match.
template <size_t N>
void printLines(const char* const (&lines)[N]) {
  // The second argument selects the pointer overload, so this is not recursion. That overload has
  // to stay declared above this template, since argument types without a namespace of their own
  // give the call no later lookup.
  printLines(lines, N);
}

}  // namespace

void displayHelp() {
  // Static, so the table of pointers is set up once and not on each call. The closing "" is an
  // ordinary entry that prints a blank line after the topic; with it N is 8 here.
  static const char* const kLines[] = {
      "For help, please choose a topic below:",
      "help query - commands for querying information from rackd",
      "help bpa - commands for communicating with BPAs",
      "help csp - commands for communicating with CSPs",
      "help registers - commands for accessing registers",
      "help misc - misc command help",
      "help all - display all topics",
      "",
  };
  printLines(kLines);
}

// The rows are plain text with no tie to the command table, so a command renamed or added there
// has to be changed here by hand.
void displayQueryHelp() {
  static const char* const kLines[] = {
      "(qlb) query local bpas - sends a BPA_QUERY request to the Hardware Server.",
      "(qlc) query local csps - sends a CSP_QUERY request to the Hardware Server.",
      "(qgb) query global bpas - sends a GLOBAL_BPA_QUERY request to the Hardware Server.",
      "(qgc) query global csps - sends a GLOBAL_CSP_QUERY request to the Hardware Server.",
      "(qrb) query remote bpas - sends a REMOTE_BPA_QUERY request to the Hardware Server.",
      "(qrc) query remote csps - sends a REMOTE_CSP_QUERY request to the Hardware Server.",
      "(qgi) query global ips - sends a GLOBAL_IP_QUERY request to the Hardware Server.",
      "(qvm) query vek mtms - sends a VEK_MTMS_QUERY request to the Hardware Server.",
      "",
  };
  printLines(kLines);
}

// Two spaces follow a two-letter abbreviation and one follows a three-letter one, which keeps the
// command names in one column.
void displayBpaHelp() {
  static const char* const kLines[] = {
      "(bn)  bpa nop - sends a nop to the specfied BPA vport.",
      "(bsf) bpa set frame - sends a SET FRAME command to the specified BPA vport.",
      "(bgf) bpa get frame - sends a GET FRAME command to the specified BPA vport.",
      "(bgm) bpa get mtms - sends a command to get the BPA MTMS.",
      "(bsm) bpa set mtms - sends a command to set the BPA MTMS.",
      "(bd)  bpa debug - sends a hex string to the specified BPA vport.",
      "",
  };
  printLines(kLines);
}

void displayCspHelp() {
  // The inner "" entries set the groups apart: 7 + 8 + 2 commands and 3 blank lines make N 20.
  static const char* const kLines[] = {
      "(cn)  csp get name - sends a GET CEC NAME command to the specified CSP vport.",
      "(cm)  csp get mtms - sends a GET CEC MTMS command to the specified CSP vport.",
      "(csf) csp set frame - sends a SET FRAME command to the specified CSP vport.",
      "(cgf) csp get frame - sends a GET FRAME command to the specified CSP vport.",
      "(cgc) csp get cage - sends a GET UID command to the specified CSP vport.",
      "(cdt) csp dump trace - sends a command to get the CSP Trace data.",
      "(cd)  csp debug - sends a hex string to the specified CSP vport.",
      "",
      "(couw) csp open update window - sends an open update window command.",
      "(ccuw) csp close update window - sends an close update window command.",
      "(cort) csp open read table - sends an open read table command.",
      "(cowt) csp open write table - sends an open write table command.",
      "(crt) csp read table - sends a read table command.",
      "(cwt) csp write table - sends a write table command.",
      "(ccrt) csp close read table - sends a close read table command.",
      "(ccwt) csp close write table - sends a close write table command.",
      "",
      "(ccs) csp clear scratchpad - clears the ZUL scratchpad area.",
      "(crs) csp read scratchpad - reads the ZUL scratchpad area.",
      "",
  };
  printLines(kLines);
}

void displayRegistersHelp() {
  static const char* const kLines[] = {
      "(sr)  scom read - sends a SCOM READ request to the CSP vport.",
      "(sw)  scom write - sends a SCOM WRITE request to the CSP vport.",
      "(swm) scom mask - sends a SCOM WRITE MASK request to the CSP vport.",
      "",
      "(jr)  jtag read - sends a jtag READ request to the BPA vport.",
      "(jw)  jtag write - sends a jtag WRITE request to the BPA vport.",
      "",
  };
  printLines(kLines);
}

void displayMiscHelp() {
  static const char* const kLines[] = {
      "(sv)  set vport - sets the vport to communicate with.",
      "(si)  set ip - sets the ip address to use for registration.",
      "(st)  set time - sets the start time to use for registration.",
      "(sm)  set mask - sets the mask to use for registration.",
      "",
      "(rz)  reg zul - sends a zul registration request.",
      "(re)  reg el - sends an el registration request.",
      "(rm)  reg mask - sends a register mask request.",
      "",
      "(aad) auto ack dca - automatically acknowledge DCA asyncs.",
      "(bb)  bad bop - sends a packet with a invalid BOP.",
      "(sa)  socket attack - opens and closes many sockets to try to break poll() logic.",
      "help - displays this message",
      "exit - exits the program",
      "",
  };
  printLines(kLines);
}

// Calls the topic functions instead of keeping a copy of their text, so an edit to a topic shows
// up here too. The order follows the menu in displayHelp, and the blank line ending each topic
// separates it from the next.
void displayAllHelp() {
  displayQueryHelp();
  displayBpaHelp();
  displayCspHelp();
  displayRegistersHelp();
  displayMiscHelp();
}
