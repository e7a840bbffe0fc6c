// The request records whose layout differs by pointer width (a SCSI
// pass-through, a SCSI class command), by their fields: a recording writes
// them field by field, so that a session recorded by a host of one width
// replays for a host of the other. Inside the platform they are held in the
// build's own layout, their pointers zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"

namespace scn::recording {

struct RecordLayout;

// The record that a request's input begins with; none for other requests.
const RecordLayout *InputRecord(DWORD code);
// The record that a request's output begins with (a pass-through's answer
// goes back into its own record); none for other requests.
const RecordLayout *OutputRecord(DWORD code);

// The record's size in the build's layout, or in the 64-bit one.
size_t RecordSize(const RecordLayout &layout, bool wide = false);

// The bytes with the record's fields kept and its pointers and padding zero:
// what is compared and written. Bytes shorter than the record stay as they are.
std::vector<uint8_t> Canonical(const RecordLayout &layout, const std::vector<uint8_t> &bytes);

// The record at the start of bytes (the build's layout, at least its size) as
// a token: NAME{field=value,...}, sizes as "r" (the record's own size) plus
// or minus a difference, followed by "+" and the bytes behind the record when
// there are any.
std::string RecordToken(const RecordLayout &layout, const std::vector<uint8_t> &bytes);
// Whether a token is a record token.
bool IsRecordToken(std::string_view token);
// The record token read back into the build's layout; none with why.
std::optional<std::vector<uint8_t>> RecordFromToken(const RecordLayout &layout,
                                                    std::string_view token, std::string &why);
// A record in the 64-bit layout (version 1 recordings) in the build's layout.
std::vector<uint8_t> FromWideLayout(const RecordLayout &layout, const std::vector<uint8_t> &bytes);

// A size that counts the record: "r", "r+N", "r-N"; none for another token.
std::string SizeToken(const RecordLayout &layout, DWORD size);
std::optional<DWORD> SizeFromToken(const RecordLayout &layout, std::string_view token);

// The name of the field in which two records (the build's layout) differ
// first; empty when they do not.
std::string DifferingField(const RecordLayout &layout, const std::vector<uint8_t> &a,
                           const std::vector<uint8_t> &b);

}  // namespace scn::recording
