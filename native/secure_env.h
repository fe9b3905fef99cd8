// The environment a launcher hands to its command: the caller's, less every
// variable that the dynamic loader and the C library ignore or erase for
// set-user-ID programs. A command started with user ID 0 no longer runs in
// secure execution, so without this filter those variables would take effect
// there (preloading libraries, redirecting locale, gconv, resolver or malloc
// tracing files) on behalf of the unprivileged caller.
#ifndef ZUL_NATIVE_SECURE_ENV_H_
#define ZUL_NATIVE_SECURE_ENV_H_

#include <vector>

namespace launcher {

// Returns true iff the environment entry ("NAME=value", or a bare "NAME")
// names a variable that secure execution drops.
bool IsLoaderVariable(const char* entry);

// Returns the entries of envp (null-terminated; may itself be null) that are
// not loader variables, in their order, followed by a null entry. The result
// points into envp's strings.
std::vector<char*> SecureEnvironment(char* const* envp);

}  // namespace launcher

#endif  // ZUL_NATIVE_SECURE_ENV_H_
