// Faults injected into bench devices, from a bench file or from code. A rule
// names the operation it strikes (a device kind's own operation names: "open",
// "ioctl", "read", "write", "command", ...), optionally what it must match (a
// request code, a SCSI opcode, a framing phase), how many matching calls pass
// first ("skip") and how many it strikes ("times", every one when absent), and
// what happens instead (a Win32 error, a SCSI or SRB status, a short transfer).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scn::bench {

struct FaultRule {
  std::string op;
  std::optional<uint32_t> code;   // request code of "ioctl"
  std::optional<uint8_t> opcode;  // SCSI opcode of "command"
  std::string phase;              // a framing phase, kind-specific
  std::optional<uint32_t> sheet;  // a feeder sheet (1 the first fed) of the feeder ops
  std::string side;               // "front" or "back" of that sheet
  uint32_t skip = 0;
  std::optional<uint32_t> times;  // none: strikes every matching call
  // What happens instead:
  std::optional<uint32_t> error;                // the request fails with this Win32 error
  std::optional<uint8_t> status;                // SCSI status (or a framing status byte)
  std::optional<uint8_t> srbStatus;             // SRB status of a class-driver request
  std::optional<uint32_t> length;               // bytes actually moved (a short transfer)
  std::optional<uint32_t> delay;                // seconds the device takes to answer
  std::optional<std::array<uint8_t, 3>> sense;  // sense key, ASC, ASCQ of a CHECK CONDITION
  bool unplug = false;                          // the device goes away
  uint32_t seen = 0;                            // matching calls so far
  uint32_t struck = 0;                          // calls struck so far
};

// What a device asks of its rules at one decision point.
struct FaultQuery {
  std::string_view op;
  std::optional<uint32_t> code = std::nullopt;
  std::optional<uint8_t> opcode = std::nullopt;
  std::string_view phase = {};
  std::optional<uint32_t> sheet = std::nullopt;
  std::string_view side = {};
};

class FaultList {
 public:
  // Reads rules from a JSON array; throws std::invalid_argument for a
  // malformed rule, an unknown key, or an operation that ops does not name
  // (empty ops: any operation).
  void Load(const nlohmann::json &rules, const std::vector<std::string> &ops = {});
  void Add(FaultRule rule) { rules_.push_back(std::move(rule)); }
  void Clear() { rules_.clear(); }
  bool Empty() const { return rules_.empty(); }
  // The first rule that matches and is due to strike, counted as struck; none
  // otherwise. Every matching rule counts the call as seen.
  const FaultRule *Strike(const FaultQuery &query);

 private:
  std::vector<FaultRule> rules_;
};

// Reads a number given as JSON number or as a string ("0x4D014", "50"): a
// 32-bit unsigned value (a negative JSON number down to -2^31 wraps, as a
// Win32 DWORD does); throws std::invalid_argument for anything else.
uint32_t NumberFrom(const nlohmann::json &value);
// The same for the field key of an object, the field named in the message.
uint32_t NumberField(const nlohmann::json &object, const char *key);

}  // namespace scn::bench
