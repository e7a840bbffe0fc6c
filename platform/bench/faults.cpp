#include "platform/bench/faults.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace scn::bench {

uint32_t NumberFrom(const nlohmann::json &value) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    const auto n = value.get<int64_t>();
    if (n < -0x80000000LL || n > 0xFFFFFFFFLL) throw std::invalid_argument("number out of range");
    return static_cast<uint32_t>(n);
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t used = 0;
    const unsigned long long n = std::stoull(text, &used, 0);
    if (used != text.size() || n > 0xFFFFFFFFULL)
      throw std::invalid_argument("not a number: " + text);
    return static_cast<uint32_t>(n);
  }
  throw std::invalid_argument("number expected, got " + value.dump());
}

namespace {

uint8_t ByteFrom(const nlohmann::json &value) {
  const uint32_t n = NumberFrom(value);
  if (n > 0xFF) throw std::invalid_argument("byte out of range: " + value.dump());
  return static_cast<uint8_t>(n);
}

}  // namespace

void FaultList::Load(const nlohmann::json &rules) {
  if (!rules.is_array()) throw std::invalid_argument("\"faults\" must be an array");
  for (const auto &r : rules) {
    FaultRule rule;
    rule.op = r.at("op").get<std::string>();
    if (r.contains("code")) rule.code = NumberFrom(r["code"]);
    if (r.contains("opcode")) rule.opcode = ByteFrom(r["opcode"]);
    if (r.contains("phase")) rule.phase = r["phase"].get<std::string>();
    if (r.contains("skip")) rule.skip = NumberFrom(r["skip"]);
    if (r.contains("times")) rule.times = NumberFrom(r["times"]);
    if (r.contains("error")) rule.error = NumberFrom(r["error"]);
    if (r.contains("status")) rule.status = ByteFrom(r["status"]);
    if (r.contains("srbStatus")) rule.srbStatus = ByteFrom(r["srbStatus"]);
    if (r.contains("length")) rule.length = NumberFrom(r["length"]);
    if (r.contains("delay")) rule.delay = NumberFrom(r["delay"]);
    if (r.contains("sense")) {
      const auto &sense = r["sense"];
      if (!sense.is_array() || sense.size() != 3)
        throw std::invalid_argument("\"sense\" is [key, asc, ascq]");
      rule.sense = std::array<uint8_t, 3>{ByteFrom(sense[0]), ByteFrom(sense[1]), ByteFrom(sense[2])};
    }
    if (r.contains("unplug")) rule.unplug = r["unplug"].get<bool>();
    rules_.push_back(std::move(rule));
  }
}

const FaultRule *FaultList::Strike(const FaultQuery &query) {
  const FaultRule *chosen = nullptr;
  for (FaultRule &rule : rules_) {
    if (rule.op != query.op) continue;
    if (rule.code && rule.code != query.code) continue;
    if (rule.opcode && rule.opcode != query.opcode) continue;
    if (!rule.phase.empty() && rule.phase != query.phase) continue;
    const uint32_t call = rule.seen++;
    if (chosen != nullptr || call < rule.skip) continue;
    if (rule.times && rule.struck >= *rule.times) continue;
    ++rule.struck;
    chosen = &rule;
  }
  return chosen;
}

}  // namespace scn::bench
