// Compile-time proof that the public module interface (sentryd/module.h, plain C) describes
// exactly the records and calls of the server (server/core/types): same sizes, same field
// offsets, and handler signatures that differ only by the C names of the same records. A
// change on either side that breaks modules fails the build here.
#include <cstddef>
#include <type_traits>

#include "platform/zqlog.h"
#include "sentryd/module.h"
#include "server/core/types/connection_info.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/io_context.h"
#include "server/core/types/relay.h"
#include "server/policy/modules/module_loader.h"
#include "server/policy/names.h"

using core::AuthorizationHandler;
using core::CommandCloseFn;
using core::CommandOps;
using core::CommandRecvFn;
using core::CommandSendFn;
using core::CommandSetupHandler;
using core::ConnectionInfo;
using core::Credentials;
using core::CredentialsElement;
using core::CredentialsHandler;
using core::FilterFn;
using core::FilterOps;
using core::FilterReleaseFn;
using core::FilterSetupHandler;
using core::HandlerEntry;
using core::HandlerFn;
using core::HandlerKind;
using core::IoContext;
using core::IoDescriptor;
using core::IoEncapsulationHook;
using core::IoPacketSizeHook;
using core::IoReleaseHook;
using core::kCredentialsGroup;
using core::kCredentialsUser;
using core::kCredentialsUserName;
using core::kDirEither;
using core::kDirToClient;
using core::kDirToServer;
using core::kFamilyInet;
using core::kFamilyInet6;
using core::kFamilyName;
using core::kHandlerMayEncapsulate;
using core::kIoAll;
using core::kIoBudget;
using core::kIoDecode;
using core::kIoDecodeDatagram;
using core::kIoEncode;
using core::kIoEncodeDatagram;
using core::kIoRestart;
using core::kMethodAgainEither;
using core::kMethodAgainRead;
using core::kMethodAgainWrite;
using core::kMethodDone;
using core::kMethodFailed;
using core::kMethodIoError;
using core::kRelayEnd;
using core::kRelayRecvAppend;
using core::kRelayRecvFresh;
using core::kRelaySend;
using core::kRelaySendFilter;
using core::MethodHandler;
using core::NetAddress;
using core::RelayBuffer;
using core::UserContextRelease;

namespace {

// Pairs a C field with its server counterpart and compares position and width, not type: an int
// replaced by an unsigned of the same size passes. The stringized names make a failure read like
// "ModuleNetAddress.port moved". The last assertion has no semicolon because the line using the
// macro supplies it.
#define SAME_FIELD(C, Cpp, cf, cppf)                                            \
    static_assert(offsetof(C, cf) == offsetof(Cpp, cppf), #C "." #cf " moved"); \
    static_assert(sizeof(C::cf) == sizeof(Cpp::cppf), #C "." #cf " changed size")

// The total size is compared besides the fields because a member added at the end moves none of
// the listed offsets. It shows up here unless it fits into the tail padding.
static_assert(sizeof(ModuleNetAddress) == sizeof(NetAddress));
SAME_FIELD(ModuleNetAddress, NetAddress, family, family);
SAME_FIELD(ModuleNetAddress, NetAddress, port, port);
SAME_FIELD(ModuleNetAddress, NetAddress, data, data);
// Modules compile these numbers in from the C header, so renumbering a family in the server alone
// would make the two sides read the same address differently.
static_assert(MODULE_FAMILY_INET == kFamilyInet && MODULE_FAMILY_INET6 == kFamilyInet6 &&
              MODULE_FAMILY_NAME == kFamilyName);

// Equal width says nothing about what a function pointer accepts. The signatures of
// CredentialsHandler and UserContextRelease are compared separately, through ToC near the end.
static_assert(sizeof(ModuleCredentials) == sizeof(Credentials));
SAME_FIELD(ModuleCredentials, Credentials, name, name);
SAME_FIELD(ModuleCredentials, Credentials, moduleContext, moduleContext);
SAME_FIELD(ModuleCredentials, Credentials, handler, handler);
SAME_FIELD(ModuleCredentials, Credentials, release, release);

static_assert(sizeof(ModuleUserElement) == sizeof(CredentialsElement));
SAME_FIELD(ModuleUserElement, CredentialsElement, realm, realm);
SAME_FIELD(ModuleUserElement, CredentialsElement, kind, kind);
SAME_FIELD(ModuleUserElement, CredentialsElement, name, name);
// One assertion per value, so a failure points at the constant that differs. Where two comparisons
// are joined with &&, the failing line covers both.
static_assert(MODULE_CREDENTIALS_USERNAME == kCredentialsUserName);
static_assert(MODULE_CREDENTIALS_USER == kCredentialsUser);
static_assert(MODULE_CREDENTIALS_GROUP == kCredentialsGroup);

static_assert(sizeof(ModuleIoDescriptor) == sizeof(IoDescriptor));
SAME_FIELD(ModuleIoDescriptor, IoDescriptor, data, data);
SAME_FIELD(ModuleIoDescriptor, IoDescriptor, length, length);
SAME_FIELD(ModuleIoDescriptor, IoDescriptor, size, size);

// offsetof is guaranteed only for standard-layout types, so the server records have to stay plain:
// a virtual function or members of mixed access would take that guarantee away.
static_assert(sizeof(ModuleIoContext) == sizeof(IoContext));
SAME_FIELD(ModuleIoContext, IoContext, raw, raw);
SAME_FIELD(ModuleIoContext, IoContext, rawCapacity, rawCapacity);
SAME_FIELD(ModuleIoContext, IoContext, rawLength, rawLength);
SAME_FIELD(ModuleIoContext, IoContext, decoded, decoded);
SAME_FIELD(ModuleIoContext, IoContext, decodedLength, decodedLength);
SAME_FIELD(ModuleIoContext, IoContext, decodedPosition, decodedPosition);
SAME_FIELD(ModuleIoContext, IoContext, moduleContext, moduleContext);
SAME_FIELD(ModuleIoContext, IoContext, encapsulate, encapsulate);
SAME_FIELD(ModuleIoContext, IoContext, packetSize, packetSize);
SAME_FIELD(ModuleIoContext, IoContext, release, release);
SAME_FIELD(ModuleIoContext, IoContext, socket, socket);
// These values have to agree one by one, as the compiler sees no link between a C constant and the
// server constant of similar meaning.
static_assert(MODULE_IO_ENCODE == kIoEncode && MODULE_IO_DECODE == kIoDecode);
static_assert(MODULE_IO_ENCODE_DATAGRAM == kIoEncodeDatagram);
static_assert(MODULE_IO_DECODE_DATAGRAM == kIoDecodeDatagram);
static_assert(MODULE_IO_ALL == kIoAll && MODULE_IO_BUDGET == kIoBudget);
static_assert(MODULE_IO_RESTART == kIoRestart);

// Fields are matched by name, so renaming one on a single side also stops the build. A new field
// needs its own line here: without one it is noticed only if it changes the total size or shifts a
// listed field.
static_assert(sizeof(ModuleConnectionInfo) == sizeof(ConnectionInfo));
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, clientHost, clientHost);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, destHost, destHost);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, requestedName, requestedName);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, nextProxyName, nextProxyName);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, userName, userName);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, credentials, credentials);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, destService, destService);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, clientService, clientService);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, nextProxyVersion, nextProxyVersion);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, nextProxyFlags, nextProxyFlags);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, version, version);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, command, command);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, requestFlags, requestFlags);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, authMethod, authMethod);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, useClientPort, useClientPort);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, startTime, startTime);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, clientAddress, clientAddress);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, destAddress, destAddress);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, resolvedDest, resolvedDest);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, localAddress, localAddress);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, outboundAddress, outboundAddress);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, nextProxyAddress, nextProxyAddress);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, bytesIn, bytesIn);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, bytesOut, bytesOut);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, proxyCandidates, proxyCandidates);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, proxyCandidateCount, proxyCandidateCount);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, startLocal, startLocal);
SAME_FIELD(ModuleConnectionInfo, ConnectionInfo, userIdClaimed, userIdClaimed);

// Both sides work on the same buffer record in memory, so data, capacity and length have to be
// found at the same places by separately compiled code.
static_assert(sizeof(ModuleRelayBuffer) == sizeof(RelayBuffer));
SAME_FIELD(ModuleRelayBuffer, RelayBuffer, data, data);
SAME_FIELD(ModuleRelayBuffer, RelayBuffer, capacity, capacity);
SAME_FIELD(ModuleRelayBuffer, RelayBuffer, length, length);
static_assert(MODULE_DIR_TO_CLIENT == kDirToClient && MODULE_DIR_TO_SERVER == kDirToServer);
static_assert(MODULE_DIR_EITHER == kDirEither);
static_assert(MODULE_RELAY_RECV_FRESH == kRelayRecvFresh);
static_assert(MODULE_RELAY_RECV_APPEND == kRelayRecvAppend);
static_assert(MODULE_RELAY_SEND == kRelaySend && MODULE_RELAY_SEND_FILTER == kRelaySendFilter);
static_assert(MODULE_RELAY_END == kRelayEnd);

// Swapping send and recv in one header would leave the total size and both widths unchanged; only
// the comparison of offsets by name catches it.
static_assert(sizeof(ModuleCommandOps) == sizeof(CommandOps));
SAME_FIELD(ModuleCommandOps, CommandOps, context, context);
SAME_FIELD(ModuleCommandOps, CommandOps, send, send);
SAME_FIELD(ModuleCommandOps, CommandOps, recv, recv);
SAME_FIELD(ModuleCommandOps, CommandOps, close, close);

// As with the command record, this settles only the places of the pointers. What they may be
// called with is compared below for FilterFn and FilterReleaseFn.
static_assert(sizeof(ModuleFilterOps) == sizeof(FilterOps));
SAME_FIELD(ModuleFilterOps, FilterOps, context, context);
SAME_FIELD(ModuleFilterOps, FilterOps, filter, filter);
SAME_FIELD(ModuleFilterOps, FilterOps, release, release);

// The stride matters as well as the fields: code that steps through consecutive entries needs the
// same sizeof on both sides.
static_assert(sizeof(ModuleHandlerEntry) == sizeof(HandlerEntry));
SAME_FIELD(ModuleHandlerEntry, HandlerEntry, number, number);
SAME_FIELD(ModuleHandlerEntry, HandlerEntry, name, name);
SAME_FIELD(ModuleHandlerEntry, HandlerEntry, context, context);
SAME_FIELD(ModuleHandlerEntry, HandlerEntry, flags, flags);
SAME_FIELD(ModuleHandlerEntry, HandlerEntry, handler, handler);

// The cast gives a plain number to set against the C constant; an enum class would not convert by
// itself.
static_assert(MODULE_KIND_CLIENT_METHOD == uint32_t(HandlerKind::kClientMethod));
static_assert(MODULE_KIND_SERVER_METHOD == uint32_t(HandlerKind::kServerMethod));
static_assert(MODULE_KIND_FILTER == uint32_t(HandlerKind::kFilter));
static_assert(MODULE_KIND_UNCONSULTED == uint32_t(HandlerKind::kUnconsulted));
static_assert(MODULE_KIND_COMMAND == uint32_t(HandlerKind::kCommand));
static_assert(MODULE_KIND_AUTHORIZATION == uint32_t(HandlerKind::kAuthorization));
static_assert(MODULE_FLAG_ENCAPSULATES == kHandlerMayEncapsulate);
// The pairing is by meaning, not by spelling: the C name without a suffix stands for
// kMethodAgainEither, while the write and read variants have names of their own.
static_assert(MODULE_METHOD_DONE == kMethodDone && MODULE_METHOD_AGAIN == kMethodAgainEither);
static_assert(MODULE_METHOD_AGAIN_WRITE == kMethodAgainWrite);
static_assert(MODULE_METHOD_AGAIN_READ == kMethodAgainRead);
static_assert(MODULE_METHOD_FAILED == kMethodFailed && MODULE_METHOD_IO_ERROR == kMethodIoError);

// The services table: 15 words.
static_assert(sizeof(ModuleServices) == 15 * sizeof(void*));
// The core hands the table over as an array of pointers, so member n must lie at n * sizeof(void*)
// to be array element n. With 8-byte pointers logOpen is at byte 72; a member inserted before it
// would move it to 80, and modules built earlier would call the wrong service.
static_assert(offsetof(ModuleServices, recv) == 0 * sizeof(void*));
static_assert(offsetof(ModuleServices, send) == 1 * sizeof(void*));
static_assert(offsetof(ModuleServices, listHandlers) == 2 * sizeof(void*));
static_assert(offsetof(ModuleServices, getHandler) == 3 * sizeof(void*));
static_assert(offsetof(ModuleServices, logOpen) == 9 * sizeof(void*));
static_assert(offsetof(ModuleServices, logUpdate) == 10 * sizeof(void*));
static_assert(offsetof(ModuleServices, logClose) == 11 * sizeof(void*));
static_assert(offsetof(ModuleServices, getServerAlias) == 12 * sizeof(void*));
// The last slot: index 14 plus its own word makes the 15 words asserted for the whole table.
static_assert(offsetof(ModuleServices, realmNumber) == 14 * sizeof(void*));

static_assert(sizeof(ModuleCatalogue) == sizeof(zqlog::Catalogue));
SAME_FIELD(ModuleCatalogue, zqlog::Catalogue, entries, entries);
SAME_FIELD(ModuleCatalogue, zqlog::Catalogue, count, count);
// The lookup in FindText indexes entries, so the element size has to agree too. With another
// stride entries[0] would still be right, but entries[1] would be read from the wrong address.
static_assert(sizeof(ModuleMessage) == sizeof(zqlog::Catalogue::Entry));
SAME_FIELD(ModuleMessage, zqlog::Catalogue::Entry, id, id);
SAME_FIELD(ModuleMessage, zqlog::Catalogue::Entry, text, text);

// The descriptor: the documented field order in the native layout.
static_assert(offsetof(ModuleDescriptor, version) == 0);
// Plain byte numbers are used here instead of a server twin. From methodName to init the fields
// lie 8 bytes apart, the width of a pointer on a 64-bit build, which is the layout these
// assertions require.
static_assert(offsetof(ModuleDescriptor, library) == 8);
static_assert(offsetof(ModuleDescriptor, flags) == 16);
// flags and number share one 8-byte unit (16 to 23), so methodName can follow at 24 without a gap.
// Widening either of them would push everything behind it.
static_assert(offsetof(ModuleDescriptor, number) == 20);
static_assert(offsetof(ModuleDescriptor, methodName) == 24);
static_assert(offsetof(ModuleDescriptor, handler) == 32);
static_assert(offsetof(ModuleDescriptor, displayName) == 40);
static_assert(offsetof(ModuleDescriptor, aboutText) == 48);
static_assert(offsetof(ModuleDescriptor, init) == 56);
static_assert(offsetof(ModuleDescriptor, reserved1) == 64);
static_assert(offsetof(ModuleDescriptor, reserved2) == 68);
// Leaves 4 bytes for reserved2 after offset 68, which closes the record on a multiple of 8.
static_assert(sizeof(ModuleDescriptor) == 72);

// Signatures: the server's type with every record replaced by its C twin must be the C type.
template <typename T>
struct ToC {
    using type = T;
};
// Types without a specialization map to themselves. That is right for int or char pointers, and it
// makes a forgotten record visible: the server type stays in the signature and the is_same_v test
// fails.
template <typename T>
using ToCT = typename ToC<T>::type;
// The specializations match the pointer type exactly. A handler that took the record by value, or
// through a pointer to const, would keep the server type and fail its comparison until a matching
// specialization is added.
template <>
struct ToC<IoContext*> {
    using type = ModuleIoContext*;
};
template <>
struct ToC<ConnectionInfo*> {
    using type = ModuleConnectionInfo*;
};
template <>
struct ToC<Credentials*> {
    using type = ModuleCredentials*;
};
template <>
struct ToC<CommandOps*> {
    using type = ModuleCommandOps*;
};
template <>
struct ToC<FilterOps*> {
    using type = ModuleFilterOps*;
};
template <>
struct ToC<RelayBuffer*> {
    using type = ModuleRelayBuffer*;
};
template <>
struct ToC<IoDescriptor*> {
    using type = ModuleIoDescriptor*;
};
// Applies to each parameter of type void* const*, whatever its purpose, so a handler should not
// use that type for anything but the services table. Reading the array as a struct relies on the
// slot offsets asserted above.
template <>
struct ToC<void* const*> {  // the services table as the core passes it
    using type = const ModuleServices*;
};
// Here const is part of the matched type; a pointer to a mutable catalogue would pass through
// unchanged.
template <>
struct ToC<const zqlog::Catalogue*> {
    using type = const ModuleCatalogue*;
};
// Rebuilds a function pointer from its mapped return and parameter types, so int (*)(IoContext*,
// int) becomes int (*)(ModuleIoContext*, int). Since each part goes through ToCT again, function
// pointers passed as parameters are translated as well.
template <typename R, typename... A>
struct ToC<R (*)(A...)> {
    using type = ToCT<R> (*)(ToCT<A>...);
};
// A trailing C ellipsis makes a different function type that the pattern above does not match.
// ZqLogUpdate needs this form; otherwise its type would fall through to the primary template
// untranslated.
template <typename R, typename... A>
struct ToC<R (*)(A..., ...)> {
    using type = ToCT<R> (*)(ToCT<A>..., ...);
};

// is_same_v demands identity, so unlike the field checks it also rejects a change of signedness or
// const in a parameter. Calling a handler through a pointer of a different function type is
// undefined behaviour, which is why near matches are not enough.
static_assert(std::is_same_v<ToCT<MethodHandler>, ModuleMethodHandler>);
static_assert(std::is_same_v<ToCT<CommandSetupHandler>, ModuleCommandSetup>);
static_assert(std::is_same_v<ToCT<FilterSetupHandler>, ModuleFilterSetup>);
static_assert(std::is_same_v<ToCT<AuthorizationHandler>, ModuleAuthorization>);
static_assert(std::is_same_v<ToCT<CommandRecvFn>, ModuleCommandRecv>);
static_assert(std::is_same_v<ToCT<CommandSendFn>, ModuleCommandSend>);
static_assert(std::is_same_v<ToCT<CommandCloseFn>, ModuleCommandClose>);
static_assert(std::is_same_v<ToCT<FilterFn>, ModuleFilterFn>);
static_assert(std::is_same_v<ToCT<FilterReleaseFn>, ModuleFilterRelease>);
static_assert(std::is_same_v<ToCT<CredentialsHandler>, ModuleCredentialsHandler>);
static_assert(std::is_same_v<ToCT<UserContextRelease>, ModuleUserContextRelease>);
// SAME_FIELD compared only the widths of the hook fields in the I/O context; these three lines
// compare what the hook types take and return.
static_assert(std::is_same_v<ToCT<IoEncapsulationHook>, ModuleIoEncapsulationHook>);
static_assert(std::is_same_v<ToCT<IoPacketSizeHook>, ModuleIoPacketSizeHook>);
static_assert(std::is_same_v<ToCT<IoReleaseHook>, ModuleIoReleaseHook>);
static_assert(std::is_same_v<ToCT<HandlerFn>, ModuleHandlerFn>);
// decltype reads the declared type of the table member itself, so the comparison is with the slot
// modules call through and not with a separate typedef that could drift from it.
static_assert(std::is_same_v<ToCT<policy::ModuleIoRecv>, decltype(ModuleServices::recv)>);
static_assert(std::is_same_v<ToCT<policy::ModuleIoSend>, decltype(ModuleServices::send)>);
// The type is taken from the real function, so editing its declaration is enough to trigger the
// check. The & is needed because ToC translates function pointers, not bare function types.
static_assert(std::is_same_v<ToCT<decltype(&ZqLogOpen)>, decltype(ModuleServices::logOpen)>);
static_assert(std::is_same_v<ToCT<decltype(&ZqLogUpdate)>, decltype(ModuleServices::logUpdate)>);
static_assert(std::is_same_v<ToCT<decltype(&ZqLogClose)>, decltype(ModuleServices::logClose)>);
// Taking the address this way also requires a single GetServerAlias: an overload would make the
// expression ambiguous and stop the build.
static_assert(std::is_same_v<ToCT<decltype(&policy::GetServerAlias)>,
                             decltype(ModuleServices::getServerAlias)>);

#undef SAME_FIELD

}  // namespace
