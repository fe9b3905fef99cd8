// Prints zul_test's command texts, one a line, from the program's own
// command table: the completion of "zul_test -s" is built from them, so the
// two cannot drift apart.
#include <iostream>

#include "zul_main.h"

int main() {
  buildCommandList();
  for (const std::string& command : command_list) std::cout << command << '\n';
  return 0;
}
