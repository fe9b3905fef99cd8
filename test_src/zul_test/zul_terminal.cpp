#include "zul_terminal.h"

#include <editline/readline.h>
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

// Waits until the terminal is readable; false when it will never be.
bool waitReadable() {
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(STDIN_FILENO, &set);
    int r = ::select(STDIN_FILENO + 1, &set, nullptr, nullptr, nullptr);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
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
  if (!history_path_.empty()) read_history(history_path_.c_str());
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
    if (!waitReadable()) {
      at_end_ = true;
      return false;
    }
    rl_callback_read_char();
  }
  line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

void LineEditor::hideLine() {
  if (!editing_ || hidden_) return;
  hidden_ = true;
  std::cout << std::flush;
  // Back to the start of the line and clear it; the text stays in the
  // editor's buffer.
  std::fputs("\r\033[K", rl_outstream != nullptr ? rl_outstream : stdout);
  std::fflush(rl_outstream != nullptr ? rl_outstream : stdout);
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

void LineEditor::saveHistory() {
  if (history_path_.empty()) return;
  // Typed lines are nobody else's business.
  mode_t old_mask = ::umask(077);
  write_history(history_path_.c_str());
  ::umask(old_mask);
}
