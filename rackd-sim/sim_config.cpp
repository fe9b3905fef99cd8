/*
 * Builds a Frame from text, one line at a time. parseConfig resets the frame, feeds every line to
 * a single Parser, then calls finish() to fill the local host's vport lists. The parser splits a
 * line into positional words and key=value pairs, picks a handler by the first word, and the
 * handler writes into the Frame. Handlers look up devices that earlier lines declared, so a BPA
 * must come before its DCAs, a DCA before its registers and a CSP before its tables. The first
 * failure ends the parse.
 */
#include "sim_config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "sim_messages.h"

namespace rackd_sim {

namespace {

constexpr size_t kMaxListEntries = 500;  // 4 bytes each in a 2000-byte reply

// Reads decimal, or hexadecimal after 0x, and needs the entire string to be digits: no sign, no
// blanks. A leading zero does not mean octal, so "010" is 10. *out is written only on success.
bool parseNumber(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  int base = 10;
  size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return false;
    }
    // Tests v * base + d <= max without computing it, so nothing can overflow. With max 255 and v
    // 25, digit 5 gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and fails. The
    // first test keeps max - d from wrapping when max is below the digit.
    if (static_cast<uint64_t>(d) > max ||
        v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

bool parseIp(const std::string& s, uint32_t* out) {
  uint64_t v;
  // Without a dot the text is the whole address as one number, so 0x7F000001 equals 127.0.0.1.
  if (s.find('.') == std::string::npos) {
    if (!parseNumber(s, 0xFFFFFFFFu, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  std::vector<std::string> parts;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, '.')) parts.push_back(part);
  // getline yields no empty last piece, so "1.2.3.4." also splits into four parts; the check of
  // the last character refuses it.
  if (parts.size() != 4 || s.back() == '.') return false;
  uint32_t ip = 0;
  for (const std::string& p : parts) {
    // Refusing a leading zero also keeps hexadecimal parts such as "0x1" out, which parseNumber
    // would accept.
    if (p.empty() || p.size() > 3 || (p[0] == '0' && p.size() > 1)) return false;
    if (!parseNumber(p, 255, &v)) return false;
    ip = (ip << 8) | static_cast<uint32_t>(v);
  }
  *out = ip;
  return true;
}

// words_ and keys_ describe the current line only, while vports_ and the borrowed frame_ carry
// over from line to line. One Parser must therefore see the whole description.
class Parser {
 public:
  Parser(const std::string& name, Frame* frame) : name_(name), frame_(frame) {}

  // "bpa 8 frame=1" gives the words bpa and 8 and the key frame. Positional words must come before
  // the first pair. A repeated key keeps its last value, and a value may itself contain '='
  // because the split is at the first one.
  bool line(const std::string& raw, int number) {
    number_ = number;
    std::string text = raw.substr(0, raw.find('#'));
    std::istringstream in(text);
    std::string word;
    words_.clear();
    keys_.clear();
    while (in >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos && !words_.empty()) {
        keys_[word.substr(0, eq)] = word.substr(eq + 1);
      } else if (keys_.empty()) {
        words_.push_back(word);
      } else {
        return fail(kErrConfigArgs);
      }
    }
    // Blank lines and lines with only a comment succeed and change nothing.
    if (words_.empty()) return true;
    const std::string& d = words_[0];
    if (d == "host") return host();
    if (d == "bpa") return bpa();
    if (d == "dca") return dca();
    if (d == "jtag") return jtag();
    if (d == "csp") return csp();
    if (d == "table") return table();
    if (d == "data") return data();
    if (d == "scom") return scom();
    if (d == "remote") return remote();
    return fail(kErrConfigDirective);
  }

  // Run once after the last line. The local lists are rebuilt from the devices, then local and
  // remote vports are counted together against the limit. An error here carries the number of the
  // last line read.
  bool finish() {
    frame_->local.bpas.clear();
    frame_->local.csps.clear();
    for (const Bpa& b : frame_->bpas) frame_->local.bpas.push_back(b.vport);
    for (const Csp& c : frame_->csps) frame_->local.csps.push_back(c.vport);
    size_t bpas = frame_->local.bpas.size(), csps = frame_->local.csps.size();
    for (const Host& h : frame_->remotes) {
      bpas += h.bpas.size();
      csps += h.csps.size();
    }
    if (bpas > kMaxListEntries || csps > kMaxListEntries) return fail(kErrConfigTooMany);
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // Returns false so that callers can report and leave in one expression, also at the end of an ||
  // chain.
  bool fail(const char* reason) {
    error_ = name_ + ":" + std::to_string(number_) + ": " + reason;
    return false;
  }

  // min and max count the arguments after the directive word, hence the + 1. A key that is not in
  // the list is an error, not ignored.
  bool args(size_t min, size_t max, std::initializer_list<const char*> keys) {
    if (words_.size() < min + 1 || words_.size() > max + 1) return fail(kErrConfigArgs);
    for (const auto& kv : keys_) {
      const std::string& k = kv.first;
      if (std::none_of(keys.begin(), keys.end(), [&](const char* a) { return k == a; })) {
        return fail(kErrConfigKey);
      }
    }
    return true;
  }

  bool number(const std::string& s, uint64_t max, uint64_t* out) {
    return parseNumber(s, max, out) || fail(kErrConfigNumber);
  }

  // A missing key counts as success and leaves *out as it was, so the caller's default stands.
  // keyNumber() and vportList() do the same.
  bool text(const char* key, std::string* out) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return true;
    if (it->second.size() > kMaxConfigText) return fail(kErrConfigText);
    *out = it->second;
    return true;
  }

  // max must not exceed 0xFFFF, because the result is narrowed to 16 bits.
  bool keyNumber(const char* key, uint64_t max, uint16_t* out) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return true;
    uint64_t v;
    if (!number(it->second, max, &v)) return false;
    *out = static_cast<uint16_t>(v);
    return true;
  }

  // One set covers BPAs, CSPs and the vports of remote hosts, so a number can be used only once in
  // the whole description.
  bool newVport(const std::string& s, uint32_t* out) {
    uint64_t v;
    if (!number(s, 0xFFFFFFFFu, &v)) return false;
    if (v == 0 || vports_.count(static_cast<uint32_t>(v))) return fail(kErrConfigVport);
    vports_.insert(static_cast<uint32_t>(v));
    *out = static_cast<uint32_t>(v);
    return true;
  }

  bool vportList(const char* key, std::vector<uint32_t>* out) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return true;
    std::stringstream ss(it->second);
    std::string item;
    // "40,41" gives two vports. An empty item, as in "40,,41", fails as a number, while an empty
    // value gives an empty list.
    while (std::getline(ss, item, ',')) {
      uint32_t v;
      if (!newVport(item, &v)) return false;
      out->push_back(v);
    }
    return true;
  }

  // The result points into frame_->bpas and is valid only until another BPA is appended. On
  // nullptr the error text is already set, so callers just return false. cspAt() follows the same
  // rules for CSPs.
  Bpa* bpaAt(const std::string& s) {
    uint64_t v;
    if (!number(s, 0xFFFFFFFFu, &v)) return nullptr;
    Bpa* b = frame_->findBpa(static_cast<uint32_t>(v));
    if (b == nullptr) fail(kErrConfigNoBpa);
    return b;
  }

  Csp* cspAt(const std::string& s) {
    uint64_t v;
    if (!number(s, 0xFFFFFFFFu, &v)) return nullptr;
    Csp* c = frame_->findCsp(static_cast<uint32_t>(v));
    if (c == nullptr) fail(kErrConfigNoCsp);
    return c;
  }

  bool host() {
    if (!args(1, 1, {"mtms"})) return false;
    if (!parseIp(words_[1], &frame_->local.ip)) return fail(kErrConfigIp);
    // Remote lines may come before the host line, so the new address is compared with them here;
    // remote() covers the other order.
    if (std::any_of(frame_->remotes.begin(), frame_->remotes.end(),
                    [&](const Host& h) { return h.ip == frame_->local.ip; })) {
      return fail(kErrConfigDupHost);
    }
    return text("mtms", &frame_->local.vek_mtms);
  }

  bool bpa() {
    Bpa b;
    // The chain stops at the first failure, and the BPA is appended only after every check has
    // passed.
    if (!args(1, 1, {"frame", "mtms"}) || !newVport(words_[1], &b.vport) ||
        !keyNumber("frame", 0xFFFF, &b.frame) || !text("mtms", &b.mtms)) {
      return false;
    }
    frame_->bpas.push_back(b);
    return true;
  }

  bool dca() {
    if (!args(2, 2, {"chips"})) return false;
    Bpa* b = bpaAt(words_[1]);
    uint64_t cage;
    if (b == nullptr || !number(words_[2], 0xFF, &cage)) return false;
    Dca d;
    d.cage = static_cast<uint8_t>(cage);
    // Without a chips key the DCA gets all eight chips. The key may lower that to 1 but not to 0.
    uint16_t chips = kMaxChipsPerDca;
    if (!keyNumber("chips", kMaxChipsPerDca, &chips)) return false;
    if (chips == 0) return fail(kErrConfigNumber);
    d.chips = chips;
    // A cage number has to be unique within its BPA only; two BPAs may both have a cage 1.
    for (const Dca& other : b->dcas)
      if (other.cage == d.cage) return fail(kErrConfigDupDca);
    b->dcas.push_back(d);
    return true;
  }

  bool jtag() {
    if (!args(5, 5, {})) return false;
    Bpa* b = bpaAt(words_[1]);
    uint64_t cage, chip, address, value;
    if (b == nullptr || !number(words_[2], 0xFF, &cage) || !number(words_[3], 7, &chip) ||
        !number(words_[4], 0xFFFF, &address) || !number(words_[5], 0xFFFFFFFFu, &value)) {
      return false;
    }
    for (Dca& d : b->dcas) {
      if (d.cage != cage) continue;
      // The earlier limit of 7 is the general one; this is the DCA's own. With chips=2 only chips
      // 0 and 1 pass.
      if (chip >= static_cast<uint64_t>(d.chips)) return fail(kErrConfigChip);
      // Chip 3 and address 0x1000 give key 0x00031000. A later line for the same register replaces
      // the value.
      d.regs[jtagRegisterKey(static_cast<int>(chip), static_cast<uint16_t>(address))] =
          static_cast<uint32_t>(value);
      return true;
    }
    return fail(kErrConfigNoDca);
  }

  bool csp() {
    Csp c;
    if (!args(1, 1, {"name", "mtms", "frame", "location"}) || !newVport(words_[1], &c.vport) ||
        !text("name", &c.name) || !text("mtms", &c.mtms) || !text("location", &c.location) ||
        !keyNumber("frame", 0xFFFF, &c.frame)) {
      return false;
    }
    frame_->csps.push_back(c);
    return true;
  }

  bool table() {
    if (!args(3, 3, {})) return false;
    Csp* c = cspAt(words_[1]);
    uint64_t id, size;
    if (c == nullptr || !number(words_[2], 0xFFFFFFFFu, &id) ||
        !number(words_[3], kMaxTableSize, &size)) {
      return false;
    }
    // Declaring a table again replaces it with zeros, so its data lines must follow the
    // declaration. Size 0 is accepted.
    c->tables[static_cast<uint32_t>(id)].assign(size, 0);
    return true;
  }

  bool data() {
    // The number of bytes is open-ended, so this checks the minimum itself instead of using
    // args(): directive, vport, table, offset and at least one byte.
    if (words_.size() < 5 || !keys_.empty()) return fail(kErrConfigArgs);
    Csp* c = cspAt(words_[1]);
    uint64_t id, offset;
    if (c == nullptr || !number(words_[2], 0xFFFFFFFFu, &id) ||
        !number(words_[3], kMaxTableSize, &offset)) {
      return false;
    }
    auto t = c->tables.find(static_cast<uint32_t>(id));
    if (t == c->tables.end()) return fail(kErrConfigNoTable);
    std::vector<uint8_t> bytes;
    for (size_t i = 4; i < words_.size(); ++i) {
      uint64_t b;
      // Bytes are written as two digits without a prefix, such as "0A"; the prefix is added so
      // that parseNumber reads them as hexadecimal.
      if (words_[i].size() != 2 || !parseNumber("0x" + words_[i], 0xFF, &b)) {
        return fail(kErrConfigHex);
      }
      bytes.push_back(static_cast<uint8_t>(b));
    }
    // Checked before the copy, so a line that does not fit leaves the table unchanged. In a
    // 16-byte table, two bytes at offset 14 fit and three do not.
    if (offset + bytes.size() > t->second.size()) return fail(kErrConfigTableFit);
    std::copy(bytes.begin(), bytes.end(), t->second.begin() + static_cast<ptrdiff_t>(offset));
    return true;
  }

  bool scom() {
    if (!args(4, 4, {})) return false;
    Csp* c = cspAt(words_[1]);
    uint64_t chip, address, value;
    if (c == nullptr || !number(words_[2], 0xFFFFFFFFu, &chip) ||
        !number(words_[3], 0xFFFFFFFFu, &address) || !number(words_[4], ~uint64_t{0}, &value)) {
      return false;
    }
    if (!isScomChip(static_cast<uint32_t>(chip))) return fail(kErrConfigChip);
    // Both parts are at most 32 bits, so they cannot overlap: chip 2, address 0x1000 becomes
    // 0x0000000200001000.
    c->scom[(chip << 32) | address] = value;
    return true;
  }

  bool remote() {
    Host h;
    if (!args(1, 1, {"mtms", "bpas", "csps"})) return false;
    if (!parseIp(words_[1], &h.ip)) return fail(kErrConfigIp);
    // findHost() also checks the local host, so a remote can repeat neither that address nor
    // another remote's.
    if (frame_->findHost(h.ip) != nullptr) return fail(kErrConfigDupHost);
    if (!text("mtms", &h.vek_mtms) || !vportList("bpas", &h.bpas) || !vportList("csps", &h.csps)) {
      return false;
    }
    frame_->remotes.push_back(h);
    return true;
  }

  std::string name_;
  Frame* frame_;
  int number_ = 0;
  std::vector<std::string> words_;
  std::map<std::string, std::string> keys_;
  // Vports taken so far by any device or remote host.
  std::set<uint32_t> vports_;
  std::string error_;
};

}  // namespace

bool parseConfig(std::istream& in, const std::string& name, Frame* frame, std::string* error) {
  *frame = Frame();
  frame->local.ip = 0x7F000001;  // 127.0.0.1 unless a host line says otherwise
  frame->local.vek_mtms = "5555-0A1LM00000";
  Parser parser(name, frame);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    if (!parser.line(line, ++number)) {
      *error = parser.error();
      return false;
    }
  }
  if (!parser.finish()) {
    *error = parser.error();
    return false;
  }
  return true;
}

bool loadConfig(const std::string& path, Frame* frame, std::string* error) {
  std::ifstream in(path);
  // No line has been read yet, so this error has the system's reason in place of a line number.
  if (!in) {
    *error = path + ": " + kErrConfigOpen + ": " + std::strerror(errno);
    return false;
  }
  return parseConfig(in, path, frame, error);
}

}  // namespace rackd_sim
