// Placeholder until the real stand-in lands.
#include <cstdlib>
#include <cstring>
#include "krsupt.h"
extern "C" __attribute__((visibility("default"))) int32_t HXGetPathByProductIDandType(int32_t, int32_t, char* buffer, uint32_t* size) {
  const char* dir = std::getenv("KRSUPT_AGENT_DIR");
  if (!dir) dir = KRSUPT_DEFAULT_AGENT_DIRECTORY;
  if (std::strlen(dir) + 1 > *size) return 1;
  std::strcpy(buffer, dir);
  return 0;
}
