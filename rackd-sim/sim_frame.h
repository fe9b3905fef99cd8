#ifndef RACKD_SIM_SIM_FRAME_H
#define RACKD_SIM_SIM_FRAME_H

// The simulated frame: the BPAs (with their DCAs and chips) and CSPs that this
// host's hardware server reaches, each on its own vport, plus the other hosts
// it knows of. Plain data; the device handlers change it as commands arrive.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace rackd_sim {

constexpr int kMaxChipsPerDca = 8;  // one bit each in a jtag chip mask
constexpr size_t kMaxTableSize = 1 << 16;
constexpr size_t kCspTraceDepth = 16;

struct Dca {
  uint8_t cage = 0;
  int chips = kMaxChipsPerDca;
  // Key: jtagRegisterKey(chip, address). Registers never written read as
  // defaultJtagValue().
  std::map<uint32_t, uint32_t> regs;
};

inline uint32_t jtagRegisterKey(int chip, uint16_t address) {
  return (static_cast<uint32_t>(chip) << 16) | address;
}

struct Bpa {
  uint32_t vport = 0;
  uint16_t frame = 0;
  std::string mtms;  // 15 characters once stored
  std::vector<Dca> dcas;
  // DCA notifications acknowledged by clients, as sequence numbers.
  uint64_t acks = 0;
  uint16_t last_ack_seq = 0;
};

// One open table of a CSP. A write session edits a staged copy that a commit
// close stores and a discard close drops.
struct OpenTable {
  bool write = false;
  std::vector<uint8_t> staged;
};

struct Csp {
  uint32_t vport = 0;
  std::string name;
  std::string mtms;
  std::string location;  // its unit number after the first '.' gives the cage
  uint16_t frame = 0;
  std::map<uint32_t, std::vector<uint8_t>> tables;  // file id -> contents
  std::map<uint32_t, OpenTable> open;               // file id -> session
  // Key: chip << 32 | SCOM address. Registers never written read as 0.
  std::map<uint64_t, uint64_t> scom;
  bool update_window_open = false;
  uint16_t update_window_seconds = 0;
  std::deque<std::string> trace;  // the latest commands, oldest first
  uint32_t trace_seq = 0;
};

struct Host {
  uint32_t ip = 0;  // a.b.c.d is (a << 24) | (b << 16) | (c << 8) | d
  std::string vek_mtms;
  std::vector<uint32_t> bpas;  // vports
  std::vector<uint32_t> csps;
};

struct Frame {
  Host local;  // its vport lists are kept in step with bpas and csps
  std::vector<Bpa> bpas;
  std::vector<Csp> csps;
  std::vector<Host> remotes;

  Bpa* findBpa(uint32_t vport);
  Csp* findCsp(uint32_t vport);
  const Host* findHost(uint32_t ip) const;  // the local host or a remote one
};

// The chip numbers a CSP answers SCOM for (the SMA numbers 0 to 7 map to them).
bool isScomChip(uint32_t chip);

uint32_t defaultJtagValue(uint8_t cage, int chip, uint16_t address);

// The frame served when no configuration file is given.
Frame defaultFrame();

}  // namespace rackd_sim

#endif  // RACKD_SIM_SIM_FRAME_H
