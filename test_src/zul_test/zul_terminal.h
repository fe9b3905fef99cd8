#ifndef ZUL_ZUL_TERMINAL_H
#define ZUL_ZUL_TERMINAL_H

// Line editing for zul_test when standard input is a terminal: libedit's
// readline-compatible callback interface, fed one character at a time from
// the event loop so that the server socket is still served while a line is
// being typed. History is kept across runs; Tab completes command texts word
// by word; Ctrl-C drops the line being typed, or the command whose value is
// being asked for, as shells do, while the program hands SIGINT to the
// terminal (zul_signals.h). Only one editor exists per process (the library
// is global).

#include <cstdio>
#include <deque>
#include <string>

class LineEditor {
 public:
  // history_path empty: no history file. The line and prompt are drawn on
  // `out` (standard output unless that carries machine-read lines).
  LineEditor(std::string history_path, FILE* out);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows `prompt` and starts editing a new line, unless already editing.
  void startLine(const char* prompt);
  // Reads what the terminal has (call when it is readable). A finished line
  // is queued for nextLine(); the end of the input (Ctrl-D on an empty line)
  // sets atEnd().
  void readAvailable();
  // True when a finished line is queued.
  bool hasLine() const { return !lines_.empty(); }
  bool atEnd() const { return at_end_ && lines_.empty(); }
  // The oldest queued line; when none is queued, edits one (with an empty
  // prompt: the caller has printed its question) and waits for it. False at
  // the end of the input, and when Ctrl-C cancels the wait (then
  // takeCancel() is true once).
  bool nextLine(std::string& line);
  bool takeCancel();

  // After Ctrl-C: drops the line being edited, leaving the cursor on a new
  // row. The next startLine() shows a fresh prompt. Does nothing otherwise.
  void cancelIfInterrupted();

  // Around output printed while a line is being edited: takes the prompt
  // and line off the screen, every row they fill, and puts them back
  // (prompt, text and cursor) below the output.
  void hideLine();
  void showLine();

  // Stops editing and saves the history.
  void finish();

 private:
  static void onLine(char* line);
  // Rows from the first row of the prompt and line to the row of `position`
  // in the line, at the terminal's width.
  int rowOf(int position) const;
  void cancelLine();
  void readHistory();
  void saveHistory();
  // Says once why the history file is not used, and stops using it.
  void dropHistory(const std::string& why);

  std::string history_path_;
  std::deque<std::string> lines_;
  bool editing_ = false;
  bool at_end_ = false;
  bool hidden_ = false;
  bool cancelled_ = false;
  std::string prompt_;
};

// Default history file: $HOME/.zul_test_history, or empty without HOME.
std::string defaultHistoryPath();

#endif  // ZUL_ZUL_TERMINAL_H
