/*
 * Defines the wording of the server's output as compile-time constants; there is no logic here.
 * Many texts are fragments that the calling code completes: the configuration parser puts a file
 * name and line in front, and the replayer joins several with counts and labels. Names ending in
 * One and Many are singular and plural forms chosen by a count.
 */
#ifndef RACKD_SIM_SIM_MESSAGES_H
#define RACKD_SIM_SIM_MESSAGES_H

// Every text the server prints, in one place. Messages go to standard error
// as "rackd-sim: <text>[: <detail>]"; the one line on standard output is
// kListening.

namespace rackd_sim {

// kListening spells this name out itself, so a change here has to be repeated there.
constexpr const char* kProgram = "rackd-sim";

// Standard output, once the socket listens: "%u" is the port.
constexpr const char* kListening = "rackd-sim: listening on 127.0.0.1:%u\n";

// Start-up and run-time failures.
constexpr const char* kErrPipe = "cannot create the wake-up pipe";
constexpr const char* kErrSocket = "cannot create the listening socket";
// The sentence is left open and needs a detail after it, unlike kErrListen.
constexpr const char* kErrBind = "cannot listen on";
constexpr const char* kErrListen = "cannot listen";
constexpr const char* kErrPoll = "poll failed";
constexpr const char* kErrAccept = "cannot accept a connection";
constexpr const char* kErrSignals = "cannot install the signal handlers";
constexpr const char* kErrNoAsync = "no DCA notification sent: no such kind or no BPA with a DCA";
constexpr const char* kErrControl =
    "unknown control line (try: async [A|L|M|P|R|*] [vport], status, quit)";

// Command line.
constexpr const char* kErrUsage = "bad command line; see rackd-sim --help";
constexpr const char* kErrPort = "--port needs a number from 0 to 65535";
// The upper limit is one day: 24 * 3600 * 1000 milliseconds. It is plain text here and does not
// follow a limit changed in code.
constexpr const char* kErrAsyncEvery =
    "--async-every needs a number of milliseconds from 0 to 86400000";

// Configuration file; printed as "rackd-sim: FILE:LINE: <text>".
constexpr const char* kErrConfigOpen = "cannot open the configuration file";
constexpr const char* kErrConfigDirective = "unknown directive";
// Also reported when a positional word follows a key=value pair, and when a data line has any
// pair.
constexpr const char* kErrConfigArgs = "wrong number of arguments";
// Covers both malformed text and a value above the limit, as well as chips=0.
constexpr const char* kErrConfigNumber = "not a number in range";
constexpr const char* kErrConfigIp = "not an IPv4 address";
constexpr const char* kErrConfigKey = "unknown key";
constexpr const char* kErrConfigVport = "vport 0 or already in use";
// The hint matters because lookups see only what earlier lines declared; a later declaration does
// not help.
constexpr const char* kErrConfigNoBpa = "no BPA on that vport (declare it first)";
constexpr const char* kErrConfigNoCsp = "no CSP on that vport (declare it first)";
constexpr const char* kErrConfigNoDca = "no DCA in that cage (declare it first)";
constexpr const char* kErrConfigDupDca = "that BPA already has a DCA in that cage";
constexpr const char* kErrConfigNoTable = "no such table (declare it first)";
constexpr const char* kErrConfigHex = "not a list of hexadecimal bytes";
constexpr const char* kErrConfigTableFit = "bytes beyond the end of the table";
constexpr const char* kErrConfigText = "text too long";
// Shared by jtag lines, where the DCA's chip count decides, and scom lines, where isScomChip()
// does.
constexpr const char* kErrConfigChip = "no such chip";
// The count includes the vports of remote hosts, not just the local ones.
constexpr const char* kErrConfigTooMany = "too many vports for one list reply";
constexpr const char* kErrConfigDupHost = "that address is already a host";

// Replay (--replay); divergences are printed as "rackd-sim: replay: ...".
// Exit status of a --replay-strict run that diverged.
constexpr int kReplayDivergedStatus = 3;
constexpr const char* kErrReplayStrict = "--replay-strict needs --replay FILE";
// Follows a connection label and a count, as in "<label>: 1 reply that answers ...".
constexpr const char* kNoteOrphanReply = "reply that answers no recorded request left out";
constexpr const char* kNoteOrphanReplies = "replies that answer no recorded request left out";
constexpr const char* kReplayNoMatch = "no recorded request matches";
// This text and kReplayAckUnanswered are alternative endings of the same line, which starts with
// kReplayNoMatch.
constexpr const char* kReplayFailed = "answered with its failure (HS_MSG_TIME_OUT)";
constexpr const char* kReplayAckUnanswered = "not answered (a DCA acknowledgement)";
// Stands between a count and "of <label>" when a client leaves, and after a count in the closing
// summary.
constexpr const char* kReplayUnsentOne = "recorded request not sent";
constexpr const char* kReplayUnsentMany = "recorded requests not sent";
// Opens the summary, for example "replay diverged: 1 request without a match, 3 recorded requests
// not sent".
constexpr const char* kReplayDiverged = "replay diverged";
constexpr const char* kReplayWithoutMatchOne = "request without a match";
constexpr const char* kReplayWithoutMatchMany = "requests without a match";

// Verbose log.
constexpr const char* kLogClosed = "closed";
// This text and kLogBadBop have no subject, so whoever did it must be named before them.
constexpr const char* kLogCutOff = "left in the middle of a message";
constexpr const char* kLogBadBop = "sent a bad BOP; answered HS_INVALID_PACKET and disconnected";
constexpr const char* kLogAckTaken = "DCA acknowledgement recorded, not answered";
constexpr const char* kLogTooSlow = "too far behind reading its replies";

}  // namespace rackd_sim

#endif  // RACKD_SIM_SIM_MESSAGES_H
