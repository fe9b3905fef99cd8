#include "secure_env.h"

#include <string.h>

namespace launcher {
namespace {

// What the C library drops for set-user-ID programs: its list of unsecure
// variables, MALLOC_CHECK_ (honoured there only with a debugging switch file),
// the malloc tunables' environment aliases and the x86 loader switch that is
// erased in secure mode.
constexpr const char* kLoaderVariables[] = {
    "GCONV_PATH",
    "GETCONF_DIR",
    "GLIBC_TUNABLES",
    "HOSTALIASES",
    "LD_AUDIT",
    "LD_DEBUG",
    "LD_DEBUG_OUTPUT",
    "LD_DYNAMIC_WEAK",
    "LD_HWCAP_MASK",
    "LD_LIBRARY_PATH",
    "LD_ORIGIN_PATH",
    "LD_PREFER_MAP_32BIT_EXEC",
    "LD_PRELOAD",
    "LD_PROFILE",
    "LD_SHOW_AUXV",
    "LD_USE_LOAD_BIAS",
    "LOCALDOMAIN",
    "LOCPATH",
    "MALLOC_ARENA_MAX",
    "MALLOC_ARENA_TEST",
    "MALLOC_CHECK_",
    "MALLOC_MMAP_MAX_",
    "MALLOC_MMAP_THRESHOLD_",
    "MALLOC_PERTURB_",
    "MALLOC_TOP_PAD_",
    "MALLOC_TRACE",
    "MALLOC_TRIM_THRESHOLD_",
    "NIS_PATH",
    "NLSPATH",
    "RESOLV_HOST_CONF",
    "RES_OPTIONS",
    "TMPDIR",
    "TZDIR",
};

}  // namespace

bool IsLoaderVariable(const char* entry) {
  if (entry == nullptr) return false;
  const char* eq = strchr(entry, '=');
  const size_t name_length = eq != nullptr ? static_cast<size_t>(eq - entry) : strlen(entry);
  for (const char* name : kLoaderVariables) {
    if (strlen(name) == name_length && memcmp(name, entry, name_length) == 0) return true;
  }
  return false;
}

std::vector<char*> SecureEnvironment(char* const* envp) {
  std::vector<char*> kept;
  if (envp != nullptr) {
    for (char* const* p = envp; *p != nullptr; ++p) {
      if (!IsLoaderVariable(*p)) kept.push_back(*p);
    }
  }
  kept.push_back(nullptr);
  return kept;
}

}  // namespace launcher
