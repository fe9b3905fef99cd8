/*
 * Looks up devices and hosts in a Frame and builds the frame used when there is no configuration.
 * The lookups are linear searches that return pointers into the Frame's own storage, so callers
 * must not keep them across changes to its vectors. defaultFrame() assembles BPAs and CSPs through
 * two helpers, then derives the local vport lists from them and adds two remote hosts.
 */
#include "sim_frame.h"

#include <algorithm>

namespace rackd_sim {

// Returns the first match, or nullptr. Vports are expected to be unique, which the configuration
// parser enforces and the default frame keeps.
Bpa* Frame::findBpa(uint32_t vport) {
  for (Bpa& b : bpas)
    if (b.vport == vport) return &b;
  return nullptr;
}

Csp* Frame::findCsp(uint32_t vport) {
  for (Csp& c : csps)
    if (c.vport == vport) return &c;
  return nullptr;
}

const Host* Frame::findHost(uint32_t ip) const {
  // The local host is tested first, so it wins should a remote have the same address.
  if (ip == local.ip) return &local;
  for (const Host& h : remotes)
    if (h.ip == ip) return &h;
  return nullptr;
}

bool isScomChip(uint32_t chip) {
  // The numbers have gaps: 4, 5, 10 and 11, for example, are refused.
  static const uint32_t kChips[] = {2, 3, 6, 7, 8, 9, 12, 13};
  return std::find(std::begin(kChips), std::end(kChips), chip) != std::end(kChips);
}

// A register nobody wrote shows where it lives, so a read is easy to check by
// eye: cage, chip and address in one word.
uint32_t defaultJtagValue(uint8_t cage, int chip, uint16_t address) {
  // Cage 1, chip 2 and address 0x0010 read as 0x01020010. The mask keeps a chip number from
  // spilling into the cage byte.
  return (static_cast<uint32_t>(cage) << 24) | (static_cast<uint32_t>(chip & 0xFF) << 16) | address;
}

namespace {

// Eight 8-byte adapter records: SCN, EPID (16-bit, least significant byte
// first), NET, VAL?, UNUSED (16-bit).
std::vector<uint8_t> defaultScratchpad() {
  std::vector<uint8_t> t(64, 0);
  for (int i = 0; i < 8; ++i) {
    uint8_t* r = &t[8 * i];
    const uint16_t scn = static_cast<uint16_t>(100 + i);
    const uint16_t epid = static_cast<uint16_t>(2000 + i);
    // Both numbers are stored low byte first. In record 0, 100 becomes 64 00 and 2000 (0x07D0)
    // becomes D0 07; bytes 6 and 7 keep the zero from the fill.
    r[0] = static_cast<uint8_t>(scn);
    r[1] = static_cast<uint8_t>(scn >> 8);
    r[2] = static_cast<uint8_t>(epid);
    r[3] = static_cast<uint8_t>(epid >> 8);
    r[4] = static_cast<uint8_t>(i % 2);
    r[5] = 1;
  }
  return t;
}

Csp makeCsp(uint32_t vport, const std::string& name, const std::string& mtms, uint16_t frame,
            const std::string& location) {
  Csp c;
  c.vport = vport;
  c.name = name;
  c.mtms = mtms;
  c.frame = frame;
  c.location = location;
  c.tables[7] = defaultScratchpad();
  std::vector<uint8_t> t1(128);
  // Each byte equals its offset, so a partial read shows at once where it started.
  for (size_t i = 0; i < t1.size(); ++i) t1[i] = static_cast<uint8_t>(i);
  c.tables[1] = t1;
  c.scom[(uint64_t{2} << 32) | 0x1000] = 0x0123456789ABCDEFull;
  c.scom[(uint64_t{3} << 32) | 0x1000] = 0xFEDCBA9876543210ull;
  return c;
}

Bpa makeBpa(uint32_t vport, uint16_t frame, const std::string& mtms,
            std::initializer_list<uint8_t> cages) {
  Bpa b;
  b.vport = vport;
  b.frame = frame;
  b.mtms = mtms;
  for (uint8_t cage : cages) {
    // Only the cage is set; the DCA keeps its default of eight chips and has no written registers.
    Dca d;
    d.cage = cage;
    b.dcas.push_back(d);
  }
  return b;
}

}  // namespace

Frame defaultFrame() {
  Frame f;
  f.local.ip = 0x0A000001;  // 10.0.0.1
  f.local.vek_mtms = "5555-0A1LM09876";
  f.bpas.push_back(makeBpa(8, 1, "9458-100BP00008", {1, 2}));
  f.bpas.push_back(makeBpa(9, 1, "9458-100BP00009", {3, 4}));
  f.csps.push_back(makeCsp(16, "cec-alpha", "5555-0A1LM09876", 1, "U5555.001.LM09876-P1"));
  f.csps.push_back(makeCsp(17, "cec-beta", "5555-0A1LM09877", 1, "U5555.019.LM09877-P1"));
  f.csps.push_back(makeCsp(18, "cec-gamma", "5555-0A1LM09878", 1, "U5555.018.LM09878-P1"));
  // Taken from the device vectors rather than typed again, so the lists cannot disagree with them.
  for (const Bpa& b : f.bpas) f.local.bpas.push_back(b.vport);
  for (const Csp& c : f.csps) f.local.csps.push_back(c.vport);

  Host r1;
  r1.ip = 0x01010101;  // 1.1.1.1, the test client's default address setting
  r1.vek_mtms = "5555-0A1LM01111";
  r1.bpas = {40, 41};
  r1.csps = {48, 49};
  f.remotes.push_back(r1);
  Host r2;
  r2.ip = 0x0A000002;  // 10.0.0.2
  r2.vek_mtms = "5555-0A1LM02222";
  r2.bpas = {56};
  r2.csps = {64};
  f.remotes.push_back(r2);
  return f;
}

}  // namespace rackd_sim
