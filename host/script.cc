// bv-finder script: one command per line in, one JSON object per line out.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include "host/commands.h"
#include "host/host_environment.h"
#include "host/json.h"

namespace bv::host {
namespace {

using namespace std::chrono_literals;

// Writes events, one JSON object per line, in the order they are made, from
// any thread.
class EventWriter final : public HostObserver {
 public:
  // One lock covers the text, the newline and the flush, so events from different threads cannot
  // mix within a line. The flush lets a program reading through a pipe see each event at once.
  void emit(const std::string& json) {
    MutexLock lock(mu_);
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // Takes no lock of its own, since emit locks mu_. Text put into an event goes through
  // jsonString, which escapes newlines and so keeps each object on one line.
  void error(const std::string& message) {
    emit("{\"event\":\"error\",\"message\":" + jsonString(message) + "}");
  }

  void badgeImageSet(const std::string& identifier, const std::string& label) override {
    emit("{\"event\":\"setBadgeImage\",\"identifier\":" + jsonString(identifier) +
         ",\"label\":" + jsonString(label) + "}");
  }
  void directoriesSet(const std::set<FileURL>& urls) override {
    std::string paths;
    for (const FileURL& url : urls) {
      // An empty string means that no path has been added yet, because jsonString returns at least
      // the two quotes.
      paths += (paths.empty() ? "" : ",") + jsonString(url.path());
    }
    emit("{\"event\":\"setDirectoryURLs\",\"paths\":[" + paths + "]}");
  }
  void badgeSet(const std::string& identifier, const FileURL& url) override {
    emit("{\"event\":\"setBadgeIdentifier\",\"identifier\":" + jsonString(identifier) +
         ",\"path\":" + jsonString(url.path()) + "}");
  }

 private:
  Mutex mu_;
};

// Builds a JSON array and calls itself for each submenu, so the nesting follows the menu. An item
// without a submenu gets null, while one with an empty submenu gets [].
std::string menuItemsJson(const std::vector<MenuItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    out += i == 0 ? "" : ",";
    out += "{\"title\":" + jsonString(item.title) +
           ",\"action\":" + (item.action.empty() ? std::string("null") : jsonString(item.action)) +
           ",\"enabled\":" + (item.enabled ? "true" : "false") + ",\"submenu\":" +
           (item.submenu ? menuItemsJson(item.submenu->items) : std::string("null")) + "}";
  }
  return out + "]";
}

// Reads standard input in chunks and hands out whole lines.
class LineReader {
 public:
  bool hasLine() const { return !lines_.empty(); }
  bool atEnd() const { return eof_ && lines_.empty(); }
  // Call it only when hasLine() is true; front() on an empty queue is undefined.
  std::string next() {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Does one read per call, which may complete no line, one or several. Reading "ab\ncd" queues
  // "ab" and keeps "cd" in partial_ until its newline arrives.
  void fill() {
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    // An interrupted read, or one with nothing to deliver yet, is not the end of input; the next
    // call tries again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      return;
    }
    if (n <= 0) {
      eof_ = true;
      // A last line without a newline still counts as a command.
      if (!partial_.empty()) {
        lines_.push_back(std::move(partial_));
        partial_.clear();
      }
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        lines_.push_back(std::move(partial_));
        // A string that was moved from has unspecified content, so it is emptied before the next
        // line is collected.
        partial_.clear();
      } else {
        partial_ += buffer[i];
      }
    }
  }

 private:
  std::deque<std::string> lines_;
  std::string partial_;
  bool eof_ = false;
};

// Turns script lines into calls on the environment and answers through the event writer. It
// borrows env_, which must outlive it.
class ScriptSession {
 public:
  ScriptSession(HostEnvironment& env, std::shared_ptr<EventWriter> events)
      : env_(env), events_(std::move(events)) {}

  // Runs one command line; false when the session is to end.
  bool execute(const std::string& line) {
    std::string error;
    std::optional<std::vector<std::string>> words = splitCommandLine(line, &error);
    // A bad line produces an error event and the session goes on; in execute only quit returns
    // false.
    if (!words) {
      events_->error("malformed command: " + error);
      return true;
    }
    // A blank line is ignored without an event.
    if (words->empty()) {
      return true;
    }
    const std::string command = (*words)[0];
    const std::vector<std::string> args(words->begin() + 1, words->end());
    if (command == "quit") {
      return false;
    }
    if (command == "select") {
      std::vector<FileURL> urls;
      for (const std::string& path : args) {
        urls.push_back(urlForArgument(path));
      }
      // Without arguments urls is empty, which clears the selection.
      env_.host().setSelection(urls);
    } else if (command == "request" || command == "begin" || command == "end") {
      if (!oneArgument(command, args)) {
        return true;
      }
      const FileURL url = urlForArgument(args[0]);
      // An item the script names is one it looks at: the host keeps its
      // badge from now on, for the rest of the session.
      env_.host().showItems({url});
      if (command == "request") {
        env_.extension().requestBadgeIdentifierForURL(url);
      } else if (command == "begin") {
        env_.extension().beginObservingDirectoryAtURL(url);
      } else {
        env_.extension().endObservingDirectoryAtURL(url);
      }
    } else if (command == "menu") {
      // A plain "menu" asks for kind 0.
      uint64_t kind = 0;
      if (args.size() > 1 || (args.size() == 1 && !parseNumber(args[0], &kind))) {
        events_->error("usage: menu [KIND], KIND a whole number");
        return true;
      }
      const Menu menu = env_.extension().menuForMenuKind(static_cast<MenuKind>(kind));
      events_->emit("{\"event\":\"menu\",\"kind\":" + std::to_string(kind) +
                    ",\"items\":" + menuItemsJson(menu.items) + "}");
    } else if (command == "invoke") {
      if (!oneArgument(command, args)) {
        return true;
      }
      // The script names only a selector, so a menu item without a title stands in as the sender.
      MenuItem sender("", args[0], "");
      if (!env_.extension().performMenuAction(args[0], sender)) {
        events_->error("no such action: " + args[0]);
      }
    } else if (command == "notify") {
      if (!oneArgument(command, args)) {
        return true;
      }
      env_.notifications().deliver({args[0], ""});
    } else if (command == "drain") {
      if (env_.waitIdle(60s)) {
        events_->emit("{\"event\":\"idle\"}");
      } else {
        events_->error("drain: work still running after 60 s");
      }
    } else if (command == "sleep") {
      uint64_t ms = 0;
      if (args.size() != 1 || !parseNumber(args[0], &ms)) {
        events_->error("usage: sleep MS");
        return true;
      }
      // The condition never becomes true, so the time given is what bounds the wait. runUntil is
      // used instead of a plain sleep so that events are still served.
      env_.runUntil([] { return false; }, std::chrono::milliseconds(ms));
    } else if (command == "badge") {
      if (!oneArgument(command, args)) {
        return true;
      }
      const FileURL url = urlForArgument(args[0]);
      env_.host().showItems({url});
      // This reads what the host holds now and does not ask the extension for a badge. No badge
      // gives null, which differs from an empty identifier, written as "".
      const std::optional<std::string> badge = env_.host().badgeFor(url);
      events_->emit("{\"event\":\"badge\",\"path\":" + jsonString(url.path()) +
                    ",\"identifier\":" + (badge ? jsonString(*badge) : std::string("null")) + "}");
    } else {
      events_->error("unknown command: " + command);
    }
    return true;
  }

 private:
  // Reports the usage error itself, so the caller only has to return. For "notify" without a name
  // the message is "usage: notify NAME".
  bool oneArgument(const std::string& command, const std::vector<std::string>& args) {
    if (args.size() != 1) {
      events_->error("usage: " + command + " " +
                     (command == "invoke"   ? "SELECTOR"
                      : command == "notify" ? "NAME"
                                            : "PATH"));
      return false;
    }
    return true;
  }
  static bool parseNumber(const std::string& text, uint64_t* value) {
    // Only digits pass, so signs and blanks, which stoull would accept, are refused. Twelve digits
    // reach at most 999999999999, far below the limit of uint64_t, so the conversion cannot
    // overflow. On failure *value is left as it was.
    if (text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *value = std::stoull(text);
    return true;
  }

  HostEnvironment& env_;
  std::shared_ptr<EventWriter> events_;
};

}  // namespace

int scriptCommand(const CommandLine& line) {
  HostEnvironment env(line.logConfig(), line.stderrLog());
  auto events = std::make_shared<EventWriter>();
  if (line.has("--log-events")) {
    // The tap holds its own shared_ptr, so the writer lives as long as the tap does. The level
    // name is put between quotes without escaping and must stay plain text.
    env.logSink().addTap([events](LogLevel level, std::string_view message) {
      events->emit("{\"event\":\"log\",\"level\":\"" + std::string(logLevelName(level)) +
                   "\",\"message\":" + jsonString(message) + "}");
    });
  }
  // Set before the extension starts, so that the calls it makes on the host while starting are
  // reported too.
  env.host().setObserver(events);
  if (!env.startExtension()) {
    events->error("the extension could not be started");
    return 1;
  }
  ScriptSession session(env, events);
  LineReader reader;
  bool running = true;
  // Runs one line per pass, so an interrupt is noticed between commands. Lines already read are
  // run before the end of input counts.
  while (running && !env.interrupted()) {
    if (reader.hasLine()) {
      running = session.execute(reader.next());
      continue;
    }
    if (reader.atEnd()) {
      break;
    }
    // Wait for input, serving the main queue meanwhile. Standard input is
    // watched only here, so commands that wait never read ahead.
    env.loop().watch(STDIN_FILENO, [&reader] { reader.fill(); });
    env.runUntil([&reader] { return reader.hasLine() || reader.atEnd(); });
    // The callback refers to the local reader, so the watch must not outlast this function.
    env.loop().unwatch(STDIN_FILENO);
  }
  // Detached first, so that changes on the host during teardown no longer produce events.
  env.host().setObserver(nullptr);
  // Both quit and the end of input give 0, even if commands reported errors; those appear only as
  // events.
  return env.interrupted() ? kExitInterrupted : 0;
}

}  // namespace bv::host
