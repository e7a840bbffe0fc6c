// What the buffers of a device request hold, by request code, for recording
// and replaying it: a request record's pointers are taken out of its bytes
// and what they point to is taken (and given back) as data.
#pragma once

#include "platform/recording/format.h"

namespace scn::recording {

// The request as an event: the input's bytes (pointers zeroed), the output
// size. A copy of the input is kept in the event (in) for TakeAnswer.
void TakeRequest(DWORD code, const void *in, DWORD inSize, DWORD outSize, Event &event);

// The answer of a request that completed (ok) or failed, into the event:
// the output's bytes and what the request's pointers point to. The request's
// own input copy (event.in) names where the data went.
void TakeAnswer(DWORD code, const void *out, DWORD outSize, DWORD returned, Event &event);

// The data a well-formed request sends (a pass-through's data-out, a class
// command's output buffer for a data-out phase); none for others.
std::optional<std::vector<uint8_t>> DataOut(DWORD code, const void *in, DWORD inSize,
                                            const void *out, DWORD outSize);

// Gives a recorded answer back into a caller's buffers, whose request matched
// the event's: the output bytes (the caller's own pointers kept in place) and
// the data, SRB status and sense through the caller's pointers.
void GiveAnswer(const Event &event, void *in, DWORD inSize, void *out, DWORD outSize);

// The input's bytes as matching compares them: pointers zeroed and, when
// time-outs are not matched, a pass-through's TimeOutValue too.
std::vector<uint8_t> Comparable(DWORD code, const std::vector<uint8_t> &in, bool ignoreTimeouts);

// True for the requests that only set a time-out.
bool IsTimeoutRequest(DWORD code);

}  // namespace scn::recording
