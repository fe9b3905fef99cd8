/*
 * Reads a process's lines back from the shared trace ring and supplies the environment that the
 * launcher tests expect.
 */
#include "launcher_fixture.h"

#include "vobdtrac.h"

namespace launcher_fixture {

std::vector<std::string> SharedTraces(pid_t pid) {
  std::vector<char> buffer(256 * 1024);
  int fun_rc = -1;
  xtr_fetch_pid_tid(buffer.data(), static_cast<unsigned>(buffer.size()), 0, 0, 0, &fun_rc);
  EXPECT_EQ(0, fun_rc);
  std::vector<std::string> texts;
  // Records: "0000000012.000005 00001A2B:00001A2B text" and a NUL each.
  for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const std::string record(&buffer[at]);
    at += record.size() + 1;
    // The text starts at 36, after 17 characters of time, a space, eight hex digits, a colon,
    // eight more and a space. On a shorter record substr() or stoul() could throw.
    if (record.size() < 36) continue;
    if (std::stoul(record.substr(18, 8), nullptr, 16) == static_cast<unsigned long>(pid)) {
      texts.push_back(record.substr(36));
    }
  }
  return texts;
}

std::vector<std::string> FixedEnvironment(uid_t uid) {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
          "HOME=/root",
          "USER=root",
          "LOGNAME=root",
          "SHELL=/bin/sh",
          "CONSOLE_CALLER_UID=" + std::to_string(uid),
          std::string("CONSOLE_CALLER_USER=") + (uid == 0 ? "root" : "nobody")};
}

}  // namespace launcher_fixture
