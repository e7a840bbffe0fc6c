// Where a command's data phase goes: the benchmark process puts its own
// DeviceIoControl, ReadFile and WriteFile in front of the platform library's
// and notes, for the host buffer being watched, how many of its bytes the
// device I/O calls were handed in place. A transport that moves the data phase
// straight between the host's buffer and the device hands all of them; one that
// copies the data into a buffer of its own hands none, and the difference is
// what it copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scn::measure {

// Watches the host's data buffer; the count of bytes handed in place starts
// from 0.
void WatchBuffer(const void *data, size_t length);
// Bytes of the watched buffer that device I/O calls were given in place since
// WatchBuffer: ReadFile and WriteFile buffers, the output buffer of the class
// driver's command request, the data buffer of a pass-through request.
uint64_t BytesInPlace();

}  // namespace scn::measure
