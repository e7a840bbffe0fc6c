/*
 * Turns the JSON descriptions of faults into rules and decides, call by call, which rule strikes.
 * Load checks an array entry by entry, and the rules it appends wait in one list in the order
 * given. Strike then walks that list for each query and keeps the counters inside the rules
 * themselves, so a result depends on the calls made before it. The number readers at the top also
 * serve device kinds that parse their own entries.
 */
#include "platform/bench/faults.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace scn::bench {

uint32_t NumberFrom(const nlohmann::json &value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n < -0x80000000LL || n > 0xFFFFFFFFLL) throw std::invalid_argument("number out of range");
    // The cast wraps negatives into the upper half: -1 becomes 0xFFFFFFFF. Fractions and booleans
    // pass neither type test and end at the final throw.
    return static_cast<uint32_t>(n);
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // Decimal, or hexadecimal after 0x; nothing else may follow.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and refused at
    // the 'x'. A sign is refused too: -5 is accepted as a JSON number but not as the text "-5".
    const std::string digits = hex ? text.substr(2) : text;
    uint64_t n = 0;
    bool any = false;
    for (char c : digits) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) throw std::invalid_argument("not a number: \"" + text + "\"");
      n = n * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
      // Checking after each digit keeps n within 32 bits before the next multiplication, so the
      // 64-bit sum cannot overflow however long the text is.
      if (n > 0xFFFFFFFFULL) throw std::invalid_argument("number out of range: " + text);
      any = true;
    }
    // Only an empty text gets here without a digit; without this test it would read as 0.
    if (!any) throw std::invalid_argument("not a number: \"" + text + "\"");
    return static_cast<uint32_t>(n);
  }
  throw std::invalid_argument("number expected, got " + value.dump());
}

// A missing key is reported the same way, because at() throws inside the try.
uint32_t NumberField(const nlohmann::json &object, const char *key) {
  try {
    return NumberFrom(object.at(key));
  } catch (const std::exception &e) {
    throw std::invalid_argument(std::string("\"") + key + "\": " + e.what());
  }
}

namespace {

uint8_t ByteField(const nlohmann::json &object, const char *key) {
  const uint32_t n = NumberField(object, key);
  // Negative numbers are caught here as well: -1 arrives as 4294967295.
  if (n > 0xFF) throw std::invalid_argument(std::string("\"") + key + "\": 0 to 255");
  return static_cast<uint8_t>(n);
}

// RuleFrom refuses a key that is not listed here. A key added to this list also needs a line there
// that reads it, or it would be accepted and have no effect.
const char *const kRuleKeys[] = {"op",        "code",   "opcode", "phase", "sheet",
                                 "side",      "skip",   "times",  "error", "status",
                                 "srbStatus", "length", "delay",  "sense", "unplug"};

// The feeder's operations take only what narrows them and the counts: what
// happens is the condition itself.
struct FeederOp {
  const char *op;
  std::vector<std::string> keys;
};
const FeederOp kFeederOps[] = {
    {"jam", {"op", "sheet", "side", "skip", "times"}},
    {"doubleFeed", {"op", "sheet", "skip", "times"}},
    {"coverOpen", {"op", "sheet", "side", "skip", "times"}},
    {"coverClosed", {"op", "sheet", "side", "skip", "times"}},
};

// A count or a position: a whole number from 0 (a negative one would wrap).
uint32_t CountField(const nlohmann::json &object, const char *key) {
  // Without this test a "skip" of -1 would become 4294967295, and the rule would in practice never
  // strike.
  const nlohmann::json &value = object.at(key);
  if (value.is_number_integer() && value.get<int64_t>() < 0)
    throw std::invalid_argument(std::string("\"") + key + "\": " + value.dump() +
                                " is negative; give a whole number from 0");
  return NumberField(object, key);
}

std::string Listed(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Checks run from general to specific: known keys, then the operation, then which keys that
// operation takes, and last the values. An empty ops skips only the operation check; the feeder
// restrictions still hold.
FaultRule RuleFrom(const nlohmann::json &r, const std::vector<std::string> &ops) {
  if (!r.is_object()) throw std::invalid_argument("a fault is a JSON object");
  for (const auto &[key, value] : r.items()) {
    if (std::find(std::begin(kRuleKeys), std::end(kRuleKeys), key) == std::end(kRuleKeys))
      throw std::invalid_argument("unknown key \"" + key + "\"");
  }
  FaultRule rule;
  if (!r.contains("op") || !r["op"].is_string()) throw std::invalid_argument("\"op\" is missing");
  rule.op = r["op"].get<std::string>();
  if (!ops.empty() && std::find(ops.begin(), ops.end(), rule.op) == ops.end())
    throw std::invalid_argument("unknown op \"" + rule.op + "\" (ops here: " + Listed(ops) + ")");
  const auto feederOp = std::find_if(std::begin(kFeederOps), std::end(kFeederOps),
                                     [&](const FeederOp &f) { return rule.op == f.op; });
  for (const auto &[key, value] : r.items()) {
    if (feederOp != std::end(kFeederOps)) {
      if (std::find(feederOp->keys.begin(), feederOp->keys.end(), key) == feederOp->keys.end())
        throw std::invalid_argument("\"" + key + "\" has no meaning in a \"" + rule.op +
                                    "\" rule, which takes " + Listed(feederOp->keys));
    } else if (key == "sheet" || key == "side") {
      throw std::invalid_argument("\"" + key + "\" narrows only the feeder's rules (jam, " +
                                  "doubleFeed, coverOpen, coverClosed), not \"" + rule.op + "\"");
    }
  }
  // An absent key leaves its optional unset, which differs from zero: "code": 0 matches only
  // requests with code 0, while no "code" matches any.
  if (r.contains("code")) rule.code = NumberField(r, "code");
  if (r.contains("opcode")) rule.opcode = ByteField(r, "opcode");
  if (r.contains("phase")) {
    if (!r["phase"].is_string()) throw std::invalid_argument("\"phase\" is a text");
    rule.phase = r["phase"].get<std::string>();
  }
  if (r.contains("sheet")) {
    rule.sheet = CountField(r, "sheet");
    if (*rule.sheet == 0) throw std::invalid_argument("\"sheet\": 1 is the first sheet fed");
  }
  if (r.contains("side")) {
    if (!r["side"].is_string() || (r["side"] != "front" && r["side"] != "back"))
      throw std::invalid_argument("\"side\": \"front\" or \"back\"");
    rule.side = r["side"].get<std::string>();
  }
  if (r.contains("skip")) rule.skip = CountField(r, "skip");
  if (r.contains("times")) rule.times = CountField(r, "times");
  if (r.contains("error")) rule.error = NumberField(r, "error");
  if (r.contains("status")) rule.status = ByteField(r, "status");
  if (r.contains("srbStatus")) rule.srbStatus = ByteField(r, "srbStatus");
  if (r.contains("length")) rule.length = CountField(r, "length");
  if (r.contains("delay")) rule.delay = CountField(r, "delay");
  if (r.contains("sense")) {
    const auto &sense = r["sense"];
    if (!sense.is_array() || sense.size() != 3)
      throw std::invalid_argument("\"sense\" is [key, asc, ascq]");
    std::array<uint8_t, 3> bytes{};
    for (size_t i = 0; i < 3; ++i) {
      // Elements may be numbers or texts, so [3, "0x11", 0] gives the bytes 3, 17, 0.
      const uint32_t n = NumberFrom(sense[i]);
      if (n > 0xFF) throw std::invalid_argument("\"sense\": bytes 0 to 255");
      bytes[i] = static_cast<uint8_t>(n);
    }
    rule.sense = bytes;
  }
  if (r.contains("unplug")) {
    if (!r["unplug"].is_boolean()) throw std::invalid_argument("\"unplug\": true or false");
    rule.unplug = r["unplug"].get<bool>();
  }
  return rule;
}

}  // namespace

void FaultList::Load(const nlohmann::json &rules, const std::vector<std::string> &ops) {
  if (!rules.is_array()) throw std::invalid_argument("\"faults\" must be an array");
  // Rules are collected aside first, so one malformed entry throws with the list unchanged.
  // Loading adds to the rules already there; it does not replace them.
  std::vector<FaultRule> loaded;
  for (size_t i = 0; i < rules.size(); ++i) {
    try {
      loaded.push_back(RuleFrom(rules[i], ops));
    } catch (const std::exception &e) {
      throw std::invalid_argument("fault " + std::to_string(i) + ": " + e.what());
    }
  }
  for (FaultRule &rule : loaded) rules_.push_back(std::move(rule));
}

// The result points into the list, so it must not be kept across Load, Add or Clear. The call
// changes the counters, so callers need to hold the device's mutex.
const FaultRule *FaultList::Strike(const FaultQuery &query) {
  const FaultRule *chosen = nullptr;
  for (FaultRule &rule : rules_) {
    if (rule.op != query.op) continue;
    // A rule that names a code also passes over a query that carries none, since an unset optional
    // never equals a set one. The other optional fields work alike.
    if (rule.code && rule.code != query.code) continue;
    if (rule.opcode && rule.opcode != query.opcode) continue;
    if (!rule.phase.empty() && rule.phase != query.phase) continue;
    if (rule.sheet && rule.sheet != query.sheet) continue;
    if (!rule.side.empty() && rule.side != query.side) continue;
    // Counting comes before the choice, and the loop runs on after a match, so later rules see the
    // call too. With skip 2 and times 1, calls 0 and 1 pass, call 2 is struck and call 3 passes
    // again.
    const uint32_t call = rule.seen++;
    if (chosen != nullptr || call < rule.skip) continue;
    // A rule passed over for an earlier one keeps its strikes. Of two equal rules with times 1,
    // the first takes call 0 and the second call 1. A times of 0 never strikes.
    if (rule.times && rule.struck >= *rule.times) continue;
    ++rule.struck;
    chosen = &rule;
  }
  return chosen;
}

}  // namespace scn::bench
