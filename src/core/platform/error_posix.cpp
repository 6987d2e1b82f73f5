#include <cstring>

#include "platform/error.h"

namespace platform {

Error systemError(int code) {
  char buf[256] = {};
  // The GNU variant may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return Error(strerror_r(code, buf, sizeof buf));
#else
  if (strerror_r(code, buf, sizeof buf) != 0) return Error("error " + std::to_string(code));
  return Error(buf);
#endif
}

}  // namespace platform
