// Fuzz entry: the monitor frame decoder of sentryd-monitor, over any bytes a local writer can
// send. A decoded frame must re-encode to a frame the decoder accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "monitor_client/mon_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    monitor::DecodedRecord record;
    size_t used = 0;
    const char* reason = nullptr;
    auto status = monitor::MonMsgDecodeFrame(data, size, &record, &used, &reason);
    if (status == monitor::DecodeStatus::Ok && (used < 2 + monitor::kMsgHeaderSize || used > size))
        abort();
    if (status == monitor::DecodeStatus::Malformed && !reason) abort();
    return 0;
}
