#include "zul_terminal.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <vector>

#include "zul_main.h"
#include "zul_signals.h"

namespace {

LineEditor* g_editor = nullptr;

constexpr int kHistoryEntries = 1000;

// Candidates for the word being completed: the next word of every command
// text that begins with what stands on the line before it.
std::vector<std::string> g_candidates;
size_t g_next_candidate = 0;

char* nextCandidate(const char*, int state) {
  if (state == 0) g_next_candidate = 0;
  if (g_next_candidate >= g_candidates.size()) return nullptr;
  return strdup(g_candidates[g_next_candidate++].c_str());
}

char** completeCommand(const char* text, int start, int end) {
  // Never fall back to file names: they are no command.
  rl_attempted_completion_over = 1;
  std::string before(rl_line_buffer, static_cast<size_t>(start));
  std::string word(text);
  (void)end;
  std::set<std::string> words;
  for (const std::string& entry : completionTexts()) {
    if (entry.compare(0, before.size(), before) != 0) continue;
    if (entry.compare(before.size(), word.size(), word) != 0) continue;
    size_t stop = entry.find(' ', before.size());
    words.insert(entry.substr(
        before.size(), stop == std::string::npos ? std::string::npos : stop - before.size()));
  }
  g_candidates.assign(words.begin(), words.end());
  if (g_candidates.empty()) return nullptr;
  return rl_completion_matches(text, nextCandidate);
}

enum class Wait { kReadable, kInterrupted, kNever };

// Waits until the terminal is readable or Ctrl-C is pressed.
Wait waitReadable() {
  for (;;) {
    if (zul_signals::takeInterrupt()) return Wait::kInterrupted;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(STDIN_FILENO, &set);
    int r = ::select(STDIN_FILENO + 1, &set, nullptr, nullptr, nullptr);
    if (r > 0) return Wait::kReadable;
    if (r < 0 && errno != EINTR) return Wait::kNever;
  }
}

FILE* screen() { return rl_outstream != nullptr ? rl_outstream : stdout; }

// "\033[<n><code>": the cursor n rows up (A) or down (B); nothing for 0.
std::string cursorRows(int n, char code) {
  return n > 0 ? "\033[" + std::to_string(n) + code : std::string();
}

}  // namespace

std::string defaultHistoryPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string();
  return std::string(home) + "/.zul_test_history";
}

LineEditor::LineEditor(std::string history_path, FILE* out)
    : history_path_(std::move(history_path)) {
  g_editor = this;
  rl_instream = stdin;
  rl_outstream = out;
  rl_readline_name = "zul_test";
  rl_attempted_completion_function = completeCommand;
  using_history();
  stifle_history(kHistoryEntries);
  readHistory();
}

LineEditor::~LineEditor() {
  finish();
  g_editor = nullptr;
}

void LineEditor::onLine(char* line) {
  LineEditor* self = g_editor;
  // The line is done: stop editing so that nothing redraws a prompt before
  // the command's own output.
  rl_callback_handler_remove();
  if (self == nullptr) {
    std::free(line);
    return;
  }
  self->editing_ = false;
  if (line == nullptr) {
    self->at_end_ = true;
    // Ctrl-D leaves the cursor behind the prompt.
    std::fputs("\n", rl_outstream != nullptr ? rl_outstream : stdout);
    return;
  }
  // Completion leaves a blank behind the word; history keeps the command.
  std::string entry(line);
  entry.erase(entry.find_last_not_of(" \t") + 1);
  if (!entry.empty()) {
    add_history(entry.c_str());
    // Saved at once, so that a session ended by Ctrl-C or a closed terminal
    // keeps what was typed.
    self->saveHistory();
  }
  self->lines_.emplace_back(line);
  std::free(line);
}

void LineEditor::startLine(const char* prompt) {
  if (editing_ || at_end_) return;
  prompt_ = prompt;
  std::cout << std::flush;
  editing_ = true;
  rl_callback_handler_install(prompt_.c_str(), onLine);
}

void LineEditor::readAvailable() {
  if (!editing_) startLine("");
  rl_callback_read_char();
}

bool LineEditor::nextLine(std::string& line) {
  while (lines_.empty()) {
    if (at_end_) return false;
    startLine("");
    switch (waitReadable()) {
      case Wait::kReadable:
        rl_callback_read_char();
        break;
      case Wait::kInterrupted:
        cancelLine();
        cancelled_ = true;
        return false;
      case Wait::kNever:
        at_end_ = true;
        return false;
    }
  }
  line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

bool LineEditor::takeCancel() {
  const bool cancelled = cancelled_;
  cancelled_ = false;
  return cancelled;
}

void LineEditor::cancelIfInterrupted() {
  if (zul_signals::takeInterrupt()) cancelLine();
}

int LineEditor::rowOf(int position) const {
  int rows = 0;
  int columns = 0;
  rl_get_screen_size(&rows, &columns);
  if (columns <= 0) return 0;
  return (static_cast<int>(prompt_.size()) + position) / columns;
}

void LineEditor::cancelLine() {
  if (!editing_) return;
  const int rows_below = rowOf(rl_end) - rowOf(rl_point);
  // A new line starts with an empty buffer.
  rl_callback_handler_remove();
  editing_ = false;
  hidden_ = false;
  std::cout << std::flush;
  // Past the end of the text, and on to a new row, as shells do.
  const std::string below = cursorRows(rows_below, 'B') + "^C\n";
  std::fputs(below.c_str(), screen());
  std::fflush(screen());
}

void LineEditor::hideLine() {
  if (!editing_ || hidden_) return;
  hidden_ = true;
  std::cout << std::flush;
  // Up to the row the prompt starts on, and clear from there to the end of
  // the screen: a line wider than the terminal fills several rows. The text
  // stays in the editor's buffer.
  const std::string clear = "\r" + cursorRows(rowOf(rl_point), 'A') + "\033[J";
  std::fputs(clear.c_str(), screen());
  std::fflush(screen());
}

void LineEditor::showLine() {
  if (!hidden_) return;
  hidden_ = false;
  std::cout << std::flush;
  rl_forced_update_display();
}

void LineEditor::finish() {
  if (editing_) {
    rl_callback_handler_remove();
    editing_ = false;
  }
  saveHistory();
  history_path_.clear();
}

// The history file may sit in a directory another user can change (root run
// with a user's HOME): it is used only when it is a regular file of our own,
// opened without following a link or waiting on a FIFO, and it is replaced,
// never written in place. libedit reads and writes by name; the name of an
// open descriptor under /proc/self/fd is the very file that was checked.

void LineEditor::readHistory() {
  if (history_path_.empty()) return;
  const int fd = ::open(history_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is made at the first line typed.
    if (errno != ENOENT)
      dropHistory(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    dropHistory("it is not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    dropHistory("another user owns it");
  } else {
    // An empty or foreign file reads as no history, as ever.
    read_history(("/proc/self/fd/" + std::to_string(fd)).c_str());
  }
  ::close(fd);
}

void LineEditor::saveHistory() {
  if (history_path_.empty()) return;
  // A new file beside the old one (created 0600: typed lines are nobody
  // else's business), renamed over its name.
  std::string temp = history_path_ + ".XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    dropHistory(std::string("no file can be made beside it: ") + std::strerror(errno));
    return;
  }
  int error = 0;
  if (write_history(("/proc/self/fd/" + std::to_string(fd)).c_str()) != 0 || ::fsync(fd) != 0) {
    error = errno != 0 ? errno : EIO;
  }
  ::close(fd);
  if (error == 0 && ::rename(temp.c_str(), history_path_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    dropHistory(std::string("it cannot be written: ") + std::strerror(error));
  }
}

void LineEditor::dropHistory(const std::string& why) {
  std::cout << std::flush;
  std::cerr << "zul_test: not using the history file " << history_path_ << ": " << why << std::endl;
  history_path_.clear();
}
