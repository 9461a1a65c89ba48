// Script lines and JSON strings: splitting never crashes, the JSON written
// is always valid UTF-8, and text that is valid UTF-8 comes back unchanged
// from its own literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/json.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  (void)bv::host::splitCommandLine(text, &error);

  const std::string literal = bv::host::jsonString(text);
  if (!bv::isValidUtf8(literal)) {
    std::abort();
  }
  if (bv::isValidUtf8(text)) {
    const auto words = bv::host::splitCommandLine("x " + literal, &error);
    if (!words || words->size() != 2 || (*words)[1] != text) {
      std::abort();
    }
  }
  return 0;
}
