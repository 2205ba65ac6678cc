// Fuzz entry: the monitor frame decoder of sentryd-monitor, over any bytes a local writer can
// send. A decoded frame must re-encode to a frame the decoder accepts again, showing the same
// endpoints (an IPv6 one may come back through its name form or the address block) and data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor_client/mon_msg.h"

namespace {

std::string Endpoint(bool has, const std::array<uint8_t, monitor::kAddressSize>& address) {
    return has ? monitor::AddressText(address.data()) : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    monitor::DecodedRecord record;
    size_t used = 0;
    const char* reason = nullptr;
    auto status = monitor::MonMsgDecodeFrame(data, size, &record, &used, &reason);
    if (status == monitor::DecodeStatus::Ok && (used < 2 + monitor::kMsgHeaderSize || used > size))
        abort();
    if (status == monitor::DecodeStatus::Malformed && !reason) abort();
    if (status != monitor::DecodeStatus::Ok) return 0;

    static monitor::MonitorRecord again;
    again = monitor::MonitorRecord{};
    std::memcpy(again.clientAddress, record.clientAddress.data(), monitor::kAddressSize);
    std::memcpy(again.destinationAddress, record.destinationAddress.data(), monitor::kAddressSize);
    std::memcpy(again.nextProxyAddress, record.nextProxyAddress.data(), monitor::kAddressSize);
    again.dataLength = static_cast<uint16_t>(record.data.size());
    std::memcpy(again.data, record.data.data(), record.data.size());
    static uint8_t frame[monitor::kFrameMax];
    size_t length = monitor::MonMsgEncodeFrame(again, frame);
    monitor::DecodedRecord back;
    if (monitor::MonMsgDecodeFrame(frame, length, &back, &used, &reason) !=
        monitor::DecodeStatus::Ok)
        abort();
    if (Endpoint(record.hasClientAddress, record.clientAddress) !=
            Endpoint(back.hasClientAddress, back.clientAddress) ||
        Endpoint(record.hasDestinationAddress, record.destinationAddress) !=
            Endpoint(back.hasDestinationAddress, back.destinationAddress) ||
        Endpoint(record.hasNextProxyAddress, record.nextProxyAddress) !=
            Endpoint(back.hasNextProxyAddress, back.nextProxyAddress) ||
        record.data != back.data)
        abort();
    return 0;
}
