// Which log lines a host shows on standard error.
//
// Threading: a plain value; any thread.
#pragma once

namespace bv::host {

// Which of the lines the log writes a host also shows on standard error.
enum class StderrLog {
  kNone,     // none: the host shows what matters itself
  kErrors,   // errors only: a command-line tool is quiet unless asked
  kEnabled,  // every line the log's level lets through
};

}  // namespace bv::host
