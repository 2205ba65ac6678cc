// Load balancer headers: "need more" only for a proper beginning of a header (so the reader
// may consume every byte it peeked), a decoded header ends inside the input and within the
// limit, and the same bytes split anywhere before its end still ask for more.
#include <cstdlib>
#include <cstring>

#include "server/core/proxy_header.h"
#include "server/core/types/net_address.h"
#include "tests/fuzz/fuzz_entries.h"

int FuzzProxyHeader(const uint8_t* data, size_t size) {
    using proxyheader::Decode;
    proxyheader::Header h;
    Decode d = proxyheader::DecodeProxyHeader(data, size, &h);
    if (d == Decode::kNeedMore && size >= proxyheader::kMaxProxyHeader) abort();
    if (d != Decode::kOk) return 0;
    if (h.length == 0 || h.length > size || h.length > proxyheader::kMaxProxyHeader) abort();
    if (h.version == 1) {
        if (h.length > proxyheader::kMaxV1Line || data[h.length - 2] != '\r' ||
            data[h.length - 1] != '\n' || std::memchr(data, '\r', h.length - 2) != nullptr)
            abort();
    } else if (h.version != 2 ||
               h.length != proxyheader::kV2FixedSize + (size_t(data[14]) << 8 | data[15])) {
        abort();
    }
    // What the pipeline makes of an IPv6 client: an IPv6 address, or (v4-mapped) the IPv4 one.
    if (h.source == proxyheader::Source::kInet6) {
        core::NetAddress client{};
        client.SetInet6(h.address, h.port);
        bool mapped = IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(h.address));
        if (mapped ? !client.IsInet() : !client.IsInet6()) abort();
    }
    proxyheader::Header again;
    for (size_t cut = 0; cut < h.length; ++cut) {
        if (proxyheader::DecodeProxyHeader(data, cut, &again) != Decode::kNeedMore) abort();
    }
    if (proxyheader::DecodeProxyHeader(data, h.length, &again) != Decode::kOk ||
        again.length != h.length || again.source != h.source || again.port != h.port ||
        std::memcmp(again.address, h.address, sizeof h.address) != 0)
        abort();
    return 0;
}

#ifdef SENTRYD_FUZZER_MAIN
SENTRYD_FUZZ_ENTRY(FuzzProxyHeader)
#endif
