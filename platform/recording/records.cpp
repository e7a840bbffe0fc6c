/*
 * Turns request records between raw bytes and text, driven by two tables that give each field's
 * place in the build's layout and in the 64-bit one. RecordToken writes a record out by walking
 * its table, and RecordFromToken walks the same table to read it back, so the two agree on names
 * and widths. Lengths and offsets that depend on the record's own size are kept as a difference
 * from that size, which lets them carry over between pointer widths. Canonical and DifferingField
 * use the tables to leave pointers and padding out of comparisons. The tables are constant, so the
 * functions share no changing state.
 */
#include "platform/recording/records.h"

#include <cstring>

#include "platform/recording/encoding.h"

namespace scn::recording {

// The kind decides how a field is written, read back and converted between layouts; pointer fields
// are skipped in all three.
enum class FieldKind {
  Number,   // an unsigned number
  Size,     // a number that counts the record itself (its own size, an offset behind it)
  Pointer,  // never written: zero in the bytes
  Bytes,    // bytes, as hex
};

// One size serves both layouts because only pointers change width, and those are never converted.
// The other fields merely move, so FromWideLayout reads size bytes at atWide and writes as many at
// at.
struct Field {
  const char *name;
  uint8_t at;      // the build's layout
  uint8_t atWide;  // the 64-bit layout
  uint8_t size;    // pointers: the build's width
  FieldKind kind;
};

// The order of fields is the order in which RecordToken writes them and in which DifferingField
// looks for a difference. The size and sizeWide members are also what "r" stands for in each
// layout.
struct RecordLayout {
  const char *name;
  uint8_t size;
  uint8_t sizeWide;
  std::vector<Field> fields;
};

namespace {

constexpr uint8_t kPointer = sizeof(void *);

// The build's offsets come from the compiler, so that column follows the pointer width by itself;
// the 64-bit column beside it has to be spelled out as numbers.
#define SCN_AT(record, field) static_cast<uint8_t>(offsetof(record, field))
#define SCN_SIZE(record, field) static_cast<uint8_t>(sizeof(record::field))

// In the 64-bit column, bytes 9 to 11, 20 to 23 and 52 to 55 belong to no field: they are
// alignment padding, and what they hold is dropped. The length and the sense offset are Size
// fields because both shift when the record grows with its pointer.
const RecordLayout kPassThrough{
    "pass-through",
    sizeof(SCSI_PASS_THROUGH_DIRECT),
    56,
    {
        {"length", SCN_AT(SCSI_PASS_THROUGH_DIRECT, Length), 0, 2, FieldKind::Size},
        {"status", SCN_AT(SCSI_PASS_THROUGH_DIRECT, ScsiStatus), 2, 1, FieldKind::Number},
        {"path", SCN_AT(SCSI_PASS_THROUGH_DIRECT, PathId), 3, 1, FieldKind::Number},
        {"target", SCN_AT(SCSI_PASS_THROUGH_DIRECT, TargetId), 4, 1, FieldKind::Number},
        {"lun", SCN_AT(SCSI_PASS_THROUGH_DIRECT, Lun), 5, 1, FieldKind::Number},
        {"cdb-length", SCN_AT(SCSI_PASS_THROUGH_DIRECT, CdbLength), 6, 1, FieldKind::Number},
        {"sense-length", SCN_AT(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength), 7, 1,
         FieldKind::Number},
        {"data-in", SCN_AT(SCSI_PASS_THROUGH_DIRECT, DataIn), 8, 1, FieldKind::Number},
        {"transfer", SCN_AT(SCSI_PASS_THROUGH_DIRECT, DataTransferLength), 12, 4,
         FieldKind::Number},
        {"timeout", SCN_AT(SCSI_PASS_THROUGH_DIRECT, TimeOutValue), 16, 4, FieldKind::Number},
        {"buffer", SCN_AT(SCSI_PASS_THROUGH_DIRECT, DataBuffer), 24, kPointer, FieldKind::Pointer},
        {"sense-offset", SCN_AT(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset), 32, 4, FieldKind::Size},
        {"cdb", SCN_AT(SCSI_PASS_THROUGH_DIRECT, Cdb), 36, 16, FieldKind::Bytes},
    }};

// The reserved fields are listed like the others, so they are recorded and compared rather than
// treated as padding. In the 64-bit layout the cdb ends at 36 and the first pointer starts at 40,
// which leaves four bytes of padding.
const RecordLayout kClassCommand{
    "class-command",
    sizeof(SCSISCAN_CMD),
    56,
    {
        {"reserved1", SCN_AT(SCSISCAN_CMD, Reserved1), 0, 4, FieldKind::Number},
        {"size", SCN_AT(SCSISCAN_CMD, Size), 4, 4, FieldKind::Size},
        {"flags", SCN_AT(SCSISCAN_CMD, SrbFlags), 8, 4, FieldKind::Number},
        {"cdb-length", SCN_AT(SCSISCAN_CMD, CdbLength), 12, 1, FieldKind::Number},
        {"sense-length", SCN_AT(SCSISCAN_CMD, SenseLength), 13, 1, FieldKind::Number},
        {"reserved2", SCN_AT(SCSISCAN_CMD, Reserved2), 14, 1, FieldKind::Number},
        {"reserved3", SCN_AT(SCSISCAN_CMD, Reserved3), 15, 1, FieldKind::Number},
        {"transfer", SCN_AT(SCSISCAN_CMD, TransferLength), 16, 4, FieldKind::Number},
        {"cdb", SCN_AT(SCSISCAN_CMD, Cdb), 20, 16, FieldKind::Bytes},
        {"srb-status", SCN_AT(SCSISCAN_CMD, pSrbStatus), 40, kPointer, FieldKind::Pointer},
        {"sense-buffer", SCN_AT(SCSISCAN_CMD, pSenseBuffer), 48, kPointer, FieldKind::Pointer},
    }};

#undef SCN_AT
#undef SCN_SIZE

// The caller makes sure that at + size lies within bytes, and size is at most 8. The bytes 38 00
// read as 56.
uint64_t Get(const std::vector<uint8_t> &bytes, size_t at, size_t size) {
  uint64_t n = 0;
  for (size_t i = 0; i < size; ++i) n |= uint64_t{bytes[at + i]} << (8 * i);  // little-endian
  return n;
}

// The counterpart of Get: writes the low size bytes of n and drops the higher ones, so a caller
// that must not lose bits checks the range first.
void Put(std::vector<uint8_t> &bytes, size_t at, size_t size, uint64_t n) {
  for (size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<uint8_t>(n >> (8 * i));
}

// Gives "r" for 0, "r+18" for 18 and "r-8" for -8, the forms that Relative reads.
std::string Signed(int64_t difference) {
  if (difference == 0) return "r";
  return difference > 0 ? "r+" + std::to_string(difference) : "r-" + std::to_string(-difference);
}

// A decimal number no larger than largest; none for another token.
std::optional<uint64_t> Decimal(std::string_view token, uint64_t largest) {
  // Twenty digits are enough for the largest 64-bit number; leading zeros count towards them.
  if (token.empty() || token.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so with the four-byte limits that the tables lead to, n is small
    // enough that the next multiplication by ten cannot wrap.
    if (n > largest) return std::nullopt;
  }
  return n;
}

// "r", "r+N", "r-N" against a record size, as the value it stands for
// (which may not fit the field at this width: none then).
std::optional<uint64_t> Relative(std::string_view token, uint64_t size, uint64_t largest) {
  if (token.empty() || token[0] != 'r') return std::nullopt;
  // Not compared with largest: record sizes are at most 255 and the Size fields are two or four
  // bytes wide, so the plain size fits.
  if (token.size() == 1) return size;
  // Three characters are the least for a sign and a digit, so "r+" alone is refused.
  if (token.size() < 3 || (token[1] != '+' && token[1] != '-')) return std::nullopt;
  const auto n = Decimal(token.substr(2), largest);
  if (!n) return std::nullopt;
  if (token[1] == '+')
    return size + *n <= largest ? std::optional<uint64_t>(size + *n) : std::nullopt;
  // Refuses to go below zero: against a size of 56, "r-8" is 48 and "r-60" is none.
  return *n <= size ? std::optional<uint64_t>(size - *n) : std::nullopt;
}

}  // namespace

// The layouts keep sizes and offsets in a uint8_t. An offset is smaller than its record's size, so
// this bound covers both.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) <= 255 && sizeof(SCSISCAN_CMD) <= 255);

// The pointer refers to a constant table that lives as long as the program; the caller does not
// free it. Null means that the input is treated as plain bytes.
const RecordLayout *InputRecord(DWORD code) {
  if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT) return &kPassThrough;
  if (code == IOCTL_SCSISCAN_CMD) return &kClassCommand;
  return nullptr;
}

// A class command has no output record: its output buffer carries data, while status and sense go
// through the pointers in its input.
const RecordLayout *OutputRecord(DWORD code) {
  return code == IOCTL_SCSI_PASS_THROUGH_DIRECT ? &kPassThrough : nullptr;
}

size_t RecordSize(const RecordLayout &layout, bool wide) {
  return wide ? layout.sizeWide : layout.size;
}

// Starts from zeros and copies in only the listed fields, so padding comes out zero without being
// named. The result has the same length as the input, and the bytes behind the record are copied
// unchanged.
std::vector<uint8_t> Canonical(const RecordLayout &layout, const std::vector<uint8_t> &bytes) {
  if (bytes.size() < layout.size) return bytes;
  std::vector<uint8_t> canonical(bytes.size(), 0);
  for (const Field &f : layout.fields)
    if (f.kind != FieldKind::Pointer) std::memcpy(&canonical[f.at], &bytes[f.at], f.size);
  std::copy(bytes.begin() + layout.size, bytes.end(), canonical.begin() + layout.size);
  return canonical;
}

// Reads each field at its fixed place without checking the length, so bytes must hold at least a
// whole record.
std::string RecordToken(const RecordLayout &layout, const std::vector<uint8_t> &bytes) {
  std::string token = std::string(layout.name) + "{";
  bool first = true;
  for (const Field &f : layout.fields) {
    if (f.kind == FieldKind::Pointer) continue;
    if (!first) token += ',';
    first = false;
    token += f.name;
    token += '=';
    if (f.kind == FieldKind::Bytes) {
      for (size_t i = 0; i < f.size; ++i) {
        token += kHexDigits[bytes[f.at + i] >> 4];
        token += kHexDigits[bytes[f.at + i] & 15];
      }
    } else if (f.kind == FieldKind::Size) {
      // The difference is signed since a value may be below the record's size. A length equal to
      // the record's size gives "r" in a build of either width.
      token += Signed(static_cast<int64_t>(Get(bytes, f.at, f.size)) - int64_t{layout.size});
    } else {
      token += std::to_string(Get(bytes, f.at, f.size));
    }
  }
  token += '}';
  if (bytes.size() > layout.size) {
    token += '+';
    for (size_t i = layout.size; i < bytes.size(); ++i) {
      token += kHexDigits[bytes[i] >> 4];
      token += kHexDigits[bytes[i] & 15];
    }
  }
  return token;
}

// Only looks for the brace; the name and fields are checked in RecordFromToken.
bool IsRecordToken(std::string_view token) { return token.find('{') != std::string_view::npos; }

// Each field that is not a pointer must be given exactly once, in any order. Each refusal sets
// why, and pointers and padding stay zero in the result.
std::optional<std::vector<uint8_t>> RecordFromToken(const RecordLayout &layout,
                                                    std::string_view token, std::string &why) {
  const std::string name = std::string(layout.name) + "{";
  if (token.substr(0, name.size()) != name) {
    why = "a " + std::string(layout.name) + " record expected";
    return std::nullopt;
  }
  const size_t close = token.find('}');
  if (close == std::string_view::npos) {
    why = "the record has no closing }";
    return std::nullopt;
  }
  std::string_view fields = token.substr(name.size(), close - name.size());
  std::string_view behind = token.substr(close + 1);
  std::vector<uint8_t> bytes(layout.size, 0);
  if (!behind.empty()) {
    // A plus sign and whole pairs make an odd length: "+0aff" has five characters and gives two
    // bytes.
    if (behind[0] != '+' || behind.size() % 2 != 1) {
      why = "the bytes behind the record: + and pairs of hex digits expected";
      return std::nullopt;
    }
    for (size_t i = 1; i < behind.size(); i += 2) {
      const int high = HexValue(behind[i]), low = HexValue(behind[i + 1]);
      if (high < 0 || low < 0) {
        why = "the bytes behind the record: not hex";
        return std::nullopt;
      }
      bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
  }
  // Runs parallel to layout.fields by index, to catch fields given twice here and missing ones
  // after the loop.
  std::vector<bool> seen(layout.fields.size(), false);
  while (!fields.empty()) {
    const size_t comma = fields.find(',');
    const std::string_view item = fields.substr(0, comma);
    fields = comma == std::string_view::npos ? std::string_view() : fields.substr(comma + 1);
    // Without an equals sign the whole item becomes the key and the value is empty, which the
    // checks below refuse for a known field.
    const size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    size_t index = 0;
    const Field *field = nullptr;
    for (const Field &f : layout.fields) {
      if (f.kind != FieldKind::Pointer && key == f.name) {
        field = &f;
        break;
      }
      ++index;
    }
    // When no field matched, index is one past the end of seen, so the null test has to come
    // first.
    if (field == nullptr || seen[index]) {
      why = "the record's field \"" + std::string(key) + "\" is " +
            (field ? "given twice" : "not known");
      return std::nullopt;
    }
    seen[index] = true;
    // Shifting a 64-bit one by 64 is undefined, hence the separate case for eight bytes. A
    // two-byte field gives 65535.
    const uint64_t largest = field->size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * field->size)) - 1;
    if (field->kind == FieldKind::Bytes) {
      if (value.size() != 2u * field->size) {
        why = "the record's " + std::string(key) + ": " + std::to_string(field->size) +
              " bytes of hex expected";
        return std::nullopt;
      }
      for (size_t i = 0; i < field->size; ++i) {
        const int high = HexValue(value[2 * i]), low = HexValue(value[2 * i + 1]);
        if (high < 0 || low < 0) {
          why = "the record's " + std::string(key) + ": not hex";
          return std::nullopt;
        }
        bytes[field->at + i] = static_cast<uint8_t>(high << 4 | low);
      }
      continue;
    }
    const std::optional<uint64_t> n = field->kind == FieldKind::Size
                                          ? Relative(value, layout.size, largest)
                                          : Decimal(value, largest);
    if (!n) {
      why = "the record's " + std::string(key) +
            ": not a number this record holds: " + std::string(value);
      return std::nullopt;
    }
    Put(bytes, field->at, field->size, *n);
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    const Field &f = layout.fields[i];
    if (f.kind != FieldKind::Pointer && !seen[i]) {
      why = "the record's field \"" + std::string(f.name) + "\" is missing";
      return std::nullopt;
    }
  }
  return bytes;
}

// Input shorter than the 64-bit record is returned unchanged. Otherwise fields move to the build's
// offsets, pointers become zero and the bytes behind the record follow at its new end.
std::vector<uint8_t> FromWideLayout(const RecordLayout &layout, const std::vector<uint8_t> &bytes) {
  if (bytes.size() < layout.sizeWide) return bytes;
  std::vector<uint8_t> host(layout.size, 0);
  for (const Field &f : layout.fields) {
    if (f.kind == FieldKind::Pointer) continue;
    if (f.kind == FieldKind::Bytes) {
      std::memcpy(&host[f.at], &bytes[f.atWide], f.size);
      continue;
    }
    uint64_t n = Get(bytes, f.atWide, f.size);
    // Keeps the distance from the record's end. In a 32-bit build, where the pass-through has 44
    // bytes, a sense offset of 56 becomes 56 - 56 + 44 = 44. A value below 56 wraps in between and
    // comes back with the addition.
    if (f.kind == FieldKind::Size) n = n - layout.sizeWide + layout.size;
    Put(host, f.at, f.size, n);
  }
  host.insert(host.end(), bytes.begin() + layout.sizeWide, bytes.end());
  return host;
}

// Widened to 64 bits before subtracting, so a size below the record's gives a negative difference
// instead of wrapping.
std::string SizeToken(const RecordLayout &layout, DWORD size) {
  return Signed(int64_t{size} - int64_t{layout.size});
}

std::optional<DWORD> SizeFromToken(const RecordLayout &layout, std::string_view token) {
  // The limit is the largest DWORD, so the cast below loses nothing.
  const auto n = Relative(token, layout.size, 0xFFFFFFFFu);
  return n ? std::optional<DWORD>(static_cast<DWORD>(*n)) : std::nullopt;
}

// "First" means first in the table's order. Pointers and padding are not looked at, so records
// that differ only there count as equal. When either side is too short for a record, the bytes are
// compared whole and a difference is reported as "size".
std::string DifferingField(const RecordLayout &layout, const std::vector<uint8_t> &a,
                           const std::vector<uint8_t> &b) {
  if (a.size() < layout.size || b.size() < layout.size) return a == b ? "" : "size";
  for (const Field &f : layout.fields)
    if (f.kind != FieldKind::Pointer && std::memcmp(&a[f.at], &b[f.at], f.size) != 0) return f.name;
  // Must come before std::equal, which is given no end for b and relies on both tails being
  // equally long.
  if (a.size() != b.size()) return "size";
  return std::equal(a.begin() + layout.size, a.end(), b.begin() + layout.size)
             ? ""
             : "bytes behind the record";
}

}  // namespace scn::recording
