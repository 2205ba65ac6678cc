// Messages of the policy code as values.
//
// The reader, the matchers and the evaluator never log directly: they hand Message values to
// a sink (or append them to a trace), so that tests and the sentryd-policy tool see every
// message with its id, arguments and line, and the server forwards them to zqlog. Ids below
// 3000 go through the server log handle, the others through the protocol handle.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/zqlog.h"

namespace policy {

struct MessageArg {
    bool isText = false;
    long long number = 0;
    std::string text;
};

struct Message {
    int line = 0;  // policy line the message is about; 0 when none
    int id = 0;
    int category = 2;  // 0 security, 1 system, 2 misc
    int level = 5;     // 0 fatal ... 7 ludicrous
    std::vector<MessageArg> args;
    int error = 0;  // errno for a "%m" in the text

    bool operator==(const Message& o) const;
};

inline void AddArg(Message&) {}
template <typename T, typename... Rest>
void AddArg(Message& m, T&& first, Rest&&... rest) {
    MessageArg a;
    if constexpr (std::is_convertible_v<T, std::string>) {
        a.isText = true;
        a.text = std::string(first);
    } else {
        a.number = static_cast<long long>(first);
    }
    m.args.push_back(std::move(a));
    AddArg(m, std::forward<Rest>(rest)...);
}
// Builds a message (msg::kName from resources/messages.h, which carries the category and
// level); arguments are ints/unsigned or texts, in the order of the format.
template <typename... A>
Message MakeMessage(int line, zqlog::MessageId message, A&&... args) {
    Message m;
    m.line = line;
    m.id = message.id;
    m.category = message.category;
    m.level = message.level;
    AddArg(m, std::forward<A>(args)...);
    return m;
}

class MessageSink {
  public:
    virtual ~MessageSink() = default;
    virtual void Report(const Message& message) = 0;
};

// Evaluation traces: the messages one evaluation produced, in order.
using Trace = std::vector<Message>;

// Forwards messages to zqlog through the two handles set with SetLogHandles. Thread-safe.
class ZqLogSink : public MessageSink {
  public:
    void Report(const Message& message) override;
};
ZqLogSink& ServerLog();

// The handles opened at start-up: the server handle and the protocol handle. Until they are
// set, messages go to handle 0.
void SetLogHandles(uint32_t serverHandle, uint32_t protocolHandle);
uint32_t ServerLogHandle();
uint32_t ProtocolLogHandle();

// Sends one message to zqlog on the handle its id belongs to.
void LogMessage(const Message& message);

// The message's text: the catalogue format with its arguments ("%m" reads errno now).
// Without a catalogue entry: "message <id>" and the arguments.
std::string FormatMessage(const Message& message, const zqlog::Catalogue* catalogue);

}  // namespace policy
