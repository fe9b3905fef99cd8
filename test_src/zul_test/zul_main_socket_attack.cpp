// zul_test front end: the socket stress command, and where the program's
// connections go. The stress connections are all closed before it returns;
// the main connection is neither used nor disturbed.

#include <unistd.h>

#include "zul_main.h"
#include "zul_test.h"

const char* const kHardwareServerHost = "localhost";
std::string hardware_server_host = kHardwareServerHost;
int hardware_server_port = kHardwareServerPort;

void socketAttack() {
  constexpr int kConnections = 35;
  ZulTest* clients[kConnections] = {};
  int fds[kConnections];
  for (int i = 0; i < kConnections; ++i) {
    clients[i] = new ZulTest(hardware_server_host, hardware_server_port, kClientIp);
    // On a failed connection the request is still attempted: the object has
    // no descriptor then, so the write fails without effect.
    fds[i] = clients[i]->openSocket();
    switch (i % 4) {
      case 0:
        clients[i]->sendLocalBpaQuery();
        break;
      case 1:
        clients[i]->sendLocalCspQuery();
        break;
      case 2:
        clients[i]->sendBadBop();
        break;
      default:
        clients[i]->sendBpaNop(0);
        break;
    }
  }
  for (int i = 0; i < kConnections; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    delete clients[i];
    clients[i] = nullptr;
  }
}
