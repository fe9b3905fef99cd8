#include "secure_env.h"

#include <string.h>

namespace launcher {
namespace {

enum class Kind { kName, kNumber, kZone };

struct Allowed {
  const char* name;
  Kind kind;
};

constexpr Allowed kAllowed[] = {
    {"TERM", Kind::kName},      {"LANG", Kind::kName},    {"LANGUAGE", Kind::kName},
    {"COLUMNS", Kind::kNumber}, {"LINES", Kind::kNumber}, {"TZ", Kind::kZone},
};

bool IsLocaleCategory(const char* name, size_t length) {
  if (length <= 3 || memcmp(name, "LC_", 3) != 0) return false;
  for (size_t i = 3; i < length; ++i) {
    if (!((name[i] >= 'A' && name[i] <= 'Z') || name[i] == '_')) return false;
  }
  return true;
}

// What every value that passes is: printable ASCII of at most
// kMaxValueLength characters. Control characters and bytes beyond ASCII are
// never harmless on a terminal or in a file name.
bool HarmlessText(const char* value, size_t length) {
  if (length > kMaxValueLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool ValueFits(Kind kind, const char* value) {
  const size_t length = strlen(value);
  if (!HarmlessText(value, length)) return false;
  switch (kind) {
    case Kind::kName:
      return strchr(value, '/') == nullptr && strstr(value, "..") == nullptr;
    case Kind::kNumber:
      if (length == 0 || length > 6) return false;
      for (size_t i = 0; i < length; ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
      }
      return true;
    case Kind::kZone: {
      // ":name" and "name" both name a zone file below the zone directory;
      // an absolute file or one reached through ".." is the caller's choice.
      const char* zone = value[0] == ':' ? value + 1 : value;
      return zone[0] != '/' && strstr(zone, "..") == nullptr;
    }
  }
  return false;
}

size_t NameLength(const char* entry) {
  const char* eq = strchr(entry, '=');
  return eq != nullptr ? static_cast<size_t>(eq - entry) : 0;
}

}  // namespace

bool IsAllowedVariable(const char* entry) {
  if (entry == nullptr) return false;
  const size_t name_length = NameLength(entry);
  if (name_length == 0) return false;
  const char* value = entry + name_length + 1;
  if (IsLocaleCategory(entry, name_length)) return ValueFits(Kind::kName, value);
  for (const Allowed& allowed : kAllowed) {
    if (strlen(allowed.name) == name_length && memcmp(allowed.name, entry, name_length) == 0) {
      return ValueFits(allowed.kind, value);
    }
  }
  return false;
}

std::vector<std::string> BuildEnvironment(char* const* envp, const Caller& caller) {
  std::vector<std::string> env = {
      std::string("PATH=") + kSafePath,
      "HOME=/root",
      "USER=root",
      "LOGNAME=root",
      "SHELL=/bin/sh",
      "CONSOLE_CALLER_UID=" + std::to_string(caller.uid),
  };
  const char* user = caller.user_name;
  if (user != nullptr && user[0] != '\0' && HarmlessText(user, strlen(user))) {
    env.push_back(std::string("CONSOLE_CALLER_USER=") + user);
  }
  if (envp == nullptr) return env;
  for (char* const* p = envp; *p != nullptr; ++p) {
    if (!IsAllowedVariable(*p)) continue;
    // Programs disagree on which copy of a duplicated name counts; only the
    // first is passed, so there is no second one to disagree about (nor one
    // beside a variable set above).
    const size_t prefix = NameLength(*p) + 1;  // "NAME="
    bool seen = false;
    for (size_t i = 0; i < env.size() && !seen; ++i) {
      seen = env[i].compare(0, prefix, *p, prefix) == 0;
    }
    if (!seen) env.emplace_back(*p);
  }
  return env;
}

}  // namespace launcher
