/*
 * Builds the daemon's fixed paths, putting the SONODUCT_ROOT directory in front of each when that
 * variable is set and not empty. path_rootf first formats its pattern into a local buffer and then
 * passes the result through path_root.
 */
#include "bridge/paths.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int path_root(const char* fixed, char* out, size_t cap)
{
    const char* root = getenv("SONODUCT_ROOT");
    int n = (root && root[0]) ? snprintf(out, cap, "%s%s", root, fixed)
                              : snprintf(out, cap, "%s", fixed);
    // snprintf returns the length it wanted to write, so a value of cap or more means the path was
    // cut short.
    return (n < 0 || (size_t)n >= cap) ? -1 : 0;
}

int path_rootf(char* out, size_t cap, const char* fixed_fmt, ...)
{
    char fixed[512];
    va_list ap;
    va_start(ap, fixed_fmt);
    int n = vsnprintf(fixed, sizeof fixed, fixed_fmt, ap);
    va_end(ap);
    // A pattern that expands past 512 bytes leaves out empty (when cap allows) rather than holding
    // a partial path.
    if (n < 0 || (size_t)n >= sizeof fixed) {
        if (cap) out[0] = '\0';
        return -1;
    }
    return path_root(fixed, out, cap);
}
