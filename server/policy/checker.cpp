/*
 * Runs a policy file through the policy reader and rule evaluators from the command line and
 * prints what they report. RunPolicyTool turns the arguments into Options; Check or Explain then
 * calls Read, which collects messages in a sink, handles module and logging lines through
 * callbacks and adds warnings of its own. Explain goes on to evaluate one connection, rule kind by
 * rule kind. ToolNames is shared state: module lines add names to it during the read, so the
 * --command, --method and --offer values are looked up afterwards. Modules are loaded in a child
 * process, which answers in length-prefixed fields.
 */
#include "server/policy/checker.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "platform/process.h"
#include "platform/zqlog.h"
#include "resources/messages.h"
#include "resources/server_messages.h"
#include "server/policy/accounting/logging_line.h"
#include "server/policy/evaluator.h"
#include "server/policy/modules/module_loader.h"
#include "server/policy/names.h"
#include "server/policy/reader.h"
#include "server/policy/settings/settings.h"

using core::HandlerKind;
using core::kTextSize;

namespace policy {

namespace {

// Goes to the output stream for a help request and to the error stream after a bad argument. The
// defaults it states are the initializers of Options, and the option names are those ParseArgs
// compares, so a change in either place needs one here.
const char kUsage[] =
    "usage: sentryd-policy check [options] FILE\n"
    "       sentryd-policy explain [options] FILE [connection facts]\n"
    "\n"
    "check    reads FILE as the server does and prints every message of the read with its\n"
    "         line number. Exit status 0 when the file read cleanly, 1 otherwise.\n"
    "explain  prints the decision of each rule evaluation (CheckAuthentication,\n"
    "         CheckAuthorization, SelectProxy, SelectRoute, CheckFilter) for one connection\n"
    "         and the lines that led to it. Exit status 0 when the client is admitted and the\n"
    "         request permitted, 1 otherwise.\n"
    "\n"
    "options:\n"
    "  --resolve               look host names up (default: no name lookups at all)\n"
    "  --reverse-dns           with --resolve: fill the client's and destination's names by\n"
    "                          reverse lookup, as the \"Reverse DNS\" setting does\n"
    "  --module-dir DIR        where module lines find their libraries (default: the\n"
    "                          registry's \"Module Directory\", as the server)\n"
    "  --method-name NAME=N    a method a module adds (so method fields may name it);\n"
    "                          module lines add theirs: each module is identified in a\n"
    "                          child process (its init is not run)\n"
    "  --command-name NAME=N   a command a module adds\n"
    "  --verbose               explain: also the pattern checks of each line\n"
    "\n"
    "connection facts (explain):\n"
    "  --client A.B.C.D:PORT   the client's address, or [IPv6]:PORT (default 127.0.0.1:1024)\n"
    "  --client-name NAME      the client's host name (default: its dotted address)\n"
    "  --dest HOST:PORT        the destination, an address ([IPv6]:PORT for IPv6) or a name\n"
    "                          (default 0.0.0.0:0)\n"
    "  --dest-ip ADDRESS       the address a destination name resolves to (IPv4 or IPv6)\n"
    "  --command C             connect, bind, udp, ping, traceroute or a number (default connect)\n"
    "  --bind                  the BIND request's own check (with --command bind)\n"
    "  --offer M[,M...]        the methods a version-5 client offers, names or numbers, in\n"
    "                          its order (default: the --method given, else every method\n"
    "                          known); explain says which one the server would choose\n"
    "  --method M              the authentication method, a name or number (default: the\n"
    "                          one the server would choose)\n"
    "  --user NAME             the authenticated user (default: none); with --version 4, the\n"
    "                          client's user id, which no method checks\n"
    "  --version 4|5           the client's SOCKS version (default 5)\n"
    "  --time \"YYYY-MM-DD HH:MM[:SS]\"  local time of the connection (default: now)\n";

// The initializers serve as the defaults of omitted options. The std::optional members also tell
// "not given" from a given value: Explain picks the method itself when method is unset, and Read
// falls back to the registry's directory when moduleDirectory is unset. Endpoints, time, method
// and command stay as text here, because their parsing belongs to Explain.
struct Options {
    std::string command;
    std::string file;
    bool resolve = false;
    bool reverseDns = false;
    bool verbose = false;
    std::optional<std::string> moduleDirectory;
    std::vector<std::pair<int, std::string>> methods{{0, "null"}};
    std::vector<std::pair<int, std::string>> commands = BuiltinHandlerNames().Commands();
    std::string client = "127.0.0.1:1024";
    std::string clientName;
    std::string dest = "0.0.0.0:0";
    std::string destIp;
    std::string requestCommand = "connect";
    bool bind = false;
    std::optional<std::string> method;
    std::optional<std::string> offer;
    std::optional<std::string> user;
    std::string time;
    int version = 5;
};

// The names of the options, and those the module lines of the read add (in line order, as the
// server registers them, so that only later lines may name a module's method).
class ToolNames : public HandlerNames {
  public:
    // Works on copies, so what module lines add during a read stays in this object and the Options
    // are left as the user gave them.
    explicit ToolNames(const Options& o) : methods(o.methods), commands(o.commands) {}
    // Returns the list as it stands at the moment of the call, so a caller in the middle of a read
    // sees the names of the module lines handled so far.
    std::vector<std::pair<int, std::string>> Methods() const override { return methods; }
    std::vector<std::pair<int, std::string>> Commands() const override { return commands; }

    std::vector<std::pair<int, std::string>> methods;
    std::vector<std::pair<int, std::string>> commands;
};

class Collect : public MessageSink {
  public:
    // Kept in the order reported. Read prints them once ReadPolicy has returned, when it decides
    // which ones to show.
    std::vector<Message> messages;
    void Report(const Message& m) override { messages.push_back(m); }
};

std::string Describe(const Message& m) {
    return std::string(zqlog::LevelWord(m.level)) + " " + std::to_string(m.id) + ": " +
           FormatMessage(m, ServerCatalogue());
}

// Enters (number, name), replacing what held the number, as a registration does.
void SetName(int number, const std::string& name, std::vector<std::pair<int, std::string>>* names) {
    // Removing first keeps a number to one entry. One name may still stand under two numbers;
    // Number() then takes the first match, which is the lower number after the sort below.
    std::erase_if(*names, [number](const auto& entry) { return entry.first == number; });
    names->emplace_back(number, name);
    std::sort(names->begin(), names->end());
}

// Takes "NAME=N" apart at the first '='. "foo=7" enters (7, "foo"); "=7", "foo=" and "foo" are
// refused, and so is "a=b=7", because the text after the first '=' does not start with a digit.
bool AddName(const std::string& entry, std::vector<std::pair<int, std::string>>* names) {
    size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == entry.size()) return false;
    char* end = nullptr;
    long n = std::strtol(entry.c_str() + eq + 1, &end, 10);
    // The whole rest must be digits strtol accepts. A number too large for long comes back as
    // LONG_MAX and fails the upper bound.
    if (*end != '\0' || n < 0 || n > 255) return false;
    SetName(static_cast<int>(n), entry.substr(0, eq), names);
    return true;
}

// Fills *o from left to right, so a repeated option keeps its last value, while --method-name and
// --command-name add up. On false, *error is set and *o may be partly filled. Values are checked
// here just for the name entries and --version; the rest are judged by Explain.
bool ParseArgs(const std::vector<std::string>& args, Options* o, std::string* error) {
    if (args.empty()) {
        *error = "missing command";
        return false;
    }
    o->command = args[0];
    if (o->command != "check" && o->command != "explain") {
        *error = "unknown command: " + o->command;
        return false;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the option's value, so the loop does not read that value as an argument of
        // its own. The value is taken as it is, even when it begins with '-'.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--resolve") {
            o->resolve = true;
        } else if (a == "--reverse-dns") {
            o->reverseDns = true;
        } else if (a == "--verbose") {
            o->verbose = true;
        } else if (a == "--bind") {
            o->bind = true;
        } else if (a == "--module-dir") {
            if (!value(&v)) return false;
            o->moduleDirectory = v;
        } else if (a == "--method-name" || a == "--command-name") {
            if (!value(&v)) return false;
            // a still refers to the option and not to its value, although value() has advanced i,
            // because the reference was bound before.
            if (!AddName(v, a == "--method-name" ? &o->methods : &o->commands)) {
                *error = a + " takes NAME=NUMBER (0-255): " + v;
                return false;
            }
        } else if (a == "--client") {
            if (!value(&o->client)) return false;
        } else if (a == "--client-name") {
            if (!value(&o->clientName)) return false;
        } else if (a == "--dest") {
            if (!value(&o->dest)) return false;
        } else if (a == "--dest-ip") {
            if (!value(&o->destIp)) return false;
        } else if (a == "--command") {
            if (!value(&o->requestCommand)) return false;
        } else if (a == "--method") {
            if (!value(&v)) return false;
            o->method = v;
        } else if (a == "--offer") {
            if (!value(&v)) return false;
            o->offer = v;
        } else if (a == "--user") {
            if (!value(&v)) return false;
            o->user = v;
        } else if (a == "--time") {
            if (!value(&o->time)) return false;
        } else if (a == "--version") {
            if (!value(&v)) return false;
            if (v != "4" && v != "5") {
                *error = "--version takes 4 or 5: " + v;
                return false;
            }
            // v is known to be "4" or "5" here, so the digit's distance from '0' is the version
            // number.
            o->version = v[0] - '0';
        } else if (a.size() > 1 && a[0] == '-') {
            *error = "unknown option: " + a;
            return false;
        } else if (o->file.empty()) {
            // A lone "-" arrives here as a file name, since the option test above asks for more
            // than one character.
            o->file = a;
        } else {
            *error = "more than one file: " + a;
            return false;
        }
    }
    if (o->file.empty()) {
        *error = "missing FILE";
        return false;
    }
    return true;
}

// "HOST:PORT" or "[IPv6]:PORT" with a decimal port; the brackets are taken off.
bool SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
    // The last colon separates the port, so the colons inside a bracketed IPv6 address stay with
    // the host: "[::1]:80" splits into "[::1]" and 80. A missing host or port is refused.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    char* end = nullptr;
    long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    // Rejects trailing characters and ports outside 16 bits, so the cast to uint16_t further down
    // loses nothing. *host has not been written at this point, but later failures do leave it
    // changed.
    if (*end != '\0' || p < 0 || p > 65535) return false;
    *host = text.substr(0, colon);
    if (host->front() == '[') {
        Inet6Bytes a;
        // The shortest bracketed text worth parsing has one character inside. The inner text must
        // be a real IPv6 address, so a name in brackets is refused; the parsed bytes are dropped,
        // as callers parse the host again.
        if (host->size() < 3 || host->back() != ']' ||
            !ParseInet6(std::string_view(*host).substr(1, host->size() - 2), &a))
            return false;
        *host = host->substr(1, host->size() - 2);
    } else if (host->find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets, or its last group reads as the port
    }
    *port = static_cast<uint16_t>(p);
    return true;
}

// An address text: IPv4 (inet_addr forms) or IPv6 (a v4-mapped one is its IPv4 address).
bool ParseAddress(const std::string& text, uint16_t port, Address* out) {
    // IPv6 is tried first; ParseInet6 refuses any text without a colon, so IPv4 text falls through
    // to InetAddr.
    Inet6Bytes a6;
    if (ParseInet6(text, &a6)) {
        *out = Address::Inet6(a6, port);
        return true;
    }
    uint32_t a = InetAddr(text);
    // InetAddr returns the same value for a failure and for the all-ones address, so the text
    // itself decides: the plain dotted spelling passes and any other text with that result is
    // refused.
    if (a == kNoAddress && text != "255.255.255.255") return false;
    *out = Address::Inet(a, port);
    return true;
}

// "a.b.c.d:port", "[v6]:port" or "name:port", as the server's records write endpoints.
std::string Endpoint(const Address& a) {
    std::string text = AddressText(a);
    // The brackets keep the address's own colons apart from the one before the port, which is also
    // the form SplitHostPort reads back.
    if (a.IsInet6()) text = "[" + text + "]";
    return text + ":" + std::to_string(a.port);
}

// A method or command given by name (as a field names it) or number.
bool Number(const std::string& text, const std::vector<std::pair<int, std::string>>& names,
            int* out) {
    // A leading digit commits to the numeric reading: "5x" is refused and not tried as a name. It
    // also rules out a minus sign, which is why no lower bound is tested below.
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        char* end = nullptr;
        long n = std::strtol(text.c_str(), &end, 10);
        if (*end != '\0' || n > 255) return false;
        *out = static_cast<int>(n);
        return true;
    }
    for (const auto& [number, name] : names) {
        // Both sides are lowered, so the case of a name on the command line does not matter. The
        // first entry that matches wins.
        if (Lower(name) == Lower(text)) {
            *out = number;
            return true;
        }
    }
    return false;
}

bool ParseTime(const std::string& text, time_t* t, std::tm* local) {
    // Without --time the current moment is used, so a policy with time fields can give different
    // answers from run to run.
    if (text.empty()) {
        *t = std::time(nullptr);
        localtime_r(t, local);
        return true;
    }
    std::tm tm{};
    int consumed = 0;
    // %n stores how many characters were read so far and is not counted in n. "2024-05-01 12:30"
    // stops after the minutes with n = 5 and consumed = 16; with ":45" added, the second %n raises
    // consumed to 19.
    int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d%n:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &consumed, &tm.tm_sec, &consumed);
    // Comparing consumed with the length refuses trailing text: "12:30:" stops at the first %n,
    // one character short of the end.
    if (n < 5 || static_cast<size_t>(consumed) != text.size()) return false;
    // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // A negative value makes mktime work out for itself whether daylight saving time applies on
    // that date; the 0 from tm{} would claim that it does not.
    tm.tm_isdst = -1;
    *t = std::mktime(&tm);
    if (*t == static_cast<time_t>(-1)) return false;
    // Read back from the final time_t, so both results describe the same moment and the weekday,
    // which the text does not give, is filled in.
    localtime_r(t, local);
    return true;
}

std::string MethodText(const MethodList& list, const HandlerNames& names) {
    return list.Any() ? "any" : PrintMethods(list, names);
}

void PrintTrace(const Trace& trace, bool verbose, std::ostream& out) {
    for (const Message& m : trace) {
        // Messages numbered 3000 and up are the detail of a line's checks: they appear with
        // --verbose alone, indented two spaces deeper than the message of the line.
        if (m.id >= 3000 && !verbose) continue;
        out << "    " << (m.id >= 3000 ? "  " : "") << FormatMessage(m, ServerCatalogue()) << "\n";
    }
}

// What identifying a module file told: the loader's error text and reason on failure, else the
// descriptor's fields.
struct Identity {
    // Its callers take a non-empty errorText as failure, so Identify empties it when the module
    // was identified. The descriptor fields keep their initial values on failure.
    std::string errorText;
    std::string reason;
    uint32_t flags = 0;
    uint32_t number = 0;
    std::string methodName;
    std::string displayName;
};

// A module whose identification has not answered after this long is taken as hung.
constexpr auto kIdentifyLimit = std::chrono::seconds(10);
// Caps one field on both sides of the pipe: PutField cuts longer text, and TakeField refuses a
// length beyond it, so the two must keep using the same constant.
constexpr size_t kFieldLimit = 4096;

// Fields on the pipe: a 4-byte length, then the bytes.
void PutField(std::string* out, std::string_view field) {
    // Longer text is cut, not refused, so an overlong error text still arrives in part.
    field = field.substr(0, kFieldLimit);
    // The length goes out in the machine's own byte order, which suits a pipe between two copies
    // of one process.
    uint32_t n = static_cast<uint32_t>(field.size());
    out->append(reinterpret_cast<const char*>(&n), sizeof n);
    out->append(field);
}

// Takes one field off the front of *in. On false *field is unchanged, though the length may
// already be consumed, so the caller has to give up on the whole answer.
bool TakeField(std::string_view* in, std::string* field) {
    uint32_t n;
    if (in->size() < sizeof n) return false;
    // Copied out with memcpy because the length may sit at any offset, with no promise of
    // alignment for a uint32_t.
    std::memcpy(&n, in->data(), sizeof n);
    in->remove_prefix(sizeof n);
    if (n > kFieldLimit || in->size() < n) return false;
    field->assign(in->data(), n);
    in->remove_prefix(n);
    return true;
}

// The copy's side: loads and identifies the module as the server's loader does (same
// directory, same refusals) and writes the answer; the copy then ends without running any
// clean-up of the library or of this process.
void IdentifyInCopy(int fd, const ModuleLine& line, const std::string& directory) {
    // The limit is set in the child alone, before module code runs, so a crash in a module leaves
    // no core file behind and the checker's own limit is untouched.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Identity id;
    ModuleDescriptor* d = LoadModule(line.name, line.file, directory, &id.errorText, &id.reason);
    std::string out;
    // The first field says how many follow: "0" means the two texts below and nothing more, "1"
    // means four descriptor fields after them. Identify reads in this same order, so both must
    // change together.
    PutField(&out, d == nullptr ? "0" : "1");
    PutField(&out, id.errorText);
    PutField(&out, id.reason);
    if (d != nullptr) {
        PutField(&out, std::to_string(d->flags));
        PutField(&out, std::to_string(d->number));
        // The descriptor's strings may be null, and a string_view cannot be made from a null
        // pointer; an empty field stands for "none".
        PutField(&out, d->methodName != nullptr ? std::string_view(d->methodName) : "");
        PutField(&out, d->displayName != nullptr ? std::string_view(d->displayName) : "");
    }
    std::string_view rest = out;
    // write may take part of the data, so the rest is offered again until nothing is left. A call
    // interrupted by a signal is repeated; after any other failure the answer stays cut short,
    // which Identify sees as a missing field.
    while (!rest.empty()) {
        ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// Identifies the module of `line` in a short-lived copy of this process, so that a module that
// crashes or hangs in its constructors or its identification entry point cannot take the
// checker with it. False with *trouble set when the copy gave no answer.
bool Identify(const ModuleLine& line, const std::string& directory, Identity* id,
              std::string* trouble) {
    std::string answer;
    int status = 0;
    // The limit is passed in milliseconds (10 seconds gives 10000). The size of 8 * 4096 = 32768
    // bytes covers the largest answer, which is seven fields of at most 4 + 4096 bytes, or 28700.
    int ended = platform::Process::RunCopy(
        [&](int fd) { IdentifyInCopy(fd, line, directory); },
        static_cast<int>(std::chrono::milliseconds(kIdentifyLimit).count()), 8 * kFieldLimit,
        &answer, &status);
    if (ended < 0) {
        *trouble = std::string("cannot identify: ") + std::strerror(errno);
        return false;
    }
    if (ended == 0) {
        *trouble = "its identification did not answer within " +
                   std::to_string(kIdentifyLimit.count()) + " seconds";
        return false;
    }
    // A death by signal is looked at before the answer, so a module that crashed is reported as
    // crashed even if some bytes had arrived.
    if (WIFSIGNALED(status)) {
        *trouble =
            std::string("it crashed while being identified (") + strsignal(WTERMSIG(status)) + ")";
        return false;
    }
    std::string_view in = answer;
    std::string ok, flags, number;
    // The last four fields are asked for when the first one is "1" and not otherwise. A copy that
    // exited early, without a signal, ends up here as well, because its answer is empty or cut
    // short.
    if (!TakeField(&in, &ok) || !TakeField(&in, &id->errorText) || !TakeField(&in, &id->reason) ||
        (ok == "1" && (!TakeField(&in, &flags) || !TakeField(&in, &number) ||
                       !TakeField(&in, &id->methodName) || !TakeField(&in, &id->displayName)))) {
        *trouble = "its identification gave no answer";
        return false;
    }
    if (ok == "1") {
        id->errorText.clear();
        id->flags = static_cast<uint32_t>(std::strtoul(flags.c_str(), nullptr, 10));
        id->number = static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
    }
    return true;
}

bool ReadableByOthers(const std::string& path) {
    struct stat st;
    // Looks at the read bit for others, not at the group's. A file that cannot be examined counts
    // as not readable, so no warning is given for it.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

// The checker's `module` line: the messages the server's loader gives for the line, except
// that the module's init is never run (so a module that would consider itself unusable is
// not found out); the method or command name it registers is learnt for the later lines.
int CheckModuleLine(int line, std::string_view text, const std::string& policyPath,
                    const std::string& directory, ToolNames* names, MessageSink* sink,
                    std::vector<std::string>* notes) {
    // Returns 1 when the text does not split into a module line, -1 when the module cannot be used
    // (already reported to the sink) and 0 when it was identified and its name entered.
    ModuleLine parts;
    if (!SplitModuleLine(text, &parts)) return 1;
    // Reports up to two messages for one failure, the reason before the load error. An empty
    // reason or a null errorText leaves out its message; trouble with the child process, for
    // instance, has no loader text and gives the first one alone.
    auto fail = [&](const char* errorText, const std::string& reason) {
        if (!reason.empty())
            sink->Report(MakeMessage(line, msg::kConfigModuleError, parts.name, reason));
        if (errorText != nullptr)
            sink->Report(MakeMessage(line, msg::kConfigModuleLoadFailed, parts.file, errorText));
        return -1;
    };
    ModuleParameterTable parameters = ParseModuleParameters(parts.parameters);
    // Comes before the identification, so the warning about a password in a readable file is also
    // given for a module that then fails to load.
    if (ModuleParametersHoldPassword(parameters) && ReadableByOthers(policyPath))
        sink->Report(MakeMessage(line, msg::kConfigModuleLineReadable, policyPath, line));

    Identity id;
    std::string trouble;
    if (!Identify(parts, directory, &id, &trouble)) return fail(nullptr, trouble);
    if (!id.errorText.empty()) return fail(id.errorText.c_str(), id.reason);
    HandlerKind kind;
    if (!ModuleKind(id.flags, &kind)) return fail(kModuleNoKind, {});

    const std::string* alias = parameters.Find("!module_name");
    // A "!module_name" parameter on the line takes precedence over the name the module gives
    // itself.
    std::string entryName = alias != nullptr ? *alias : id.methodName;
    // Cut to one character less than kTextSize, so that later lines have to name the module by the
    // same shortened text.
    if (entryName.size() > kTextSize - 1) entryName.resize(kTextSize - 1);
    // Keeps the low byte, so the number stays in 0-255 as the command-line entries do: 0x102 would
    // be entered as 2.
    int number = static_cast<int>(id.number & 0xff);
    static const std::map<HandlerKind, const char*> kKindWords = {
        {HandlerKind::kClientMethod, "client method"},
        {HandlerKind::kServerMethod, "method"},
        {HandlerKind::kFilter, "filter"},
        {HandlerKind::kUnconsulted, "kind 8"},
        {HandlerKind::kCommand, "command"},
        {HandlerKind::kAuthorization, "authorization"}};
    // at() throws for a kind missing from the table, so a new HandlerKind that ModuleKind can
    // return needs its words added above.
    std::string note = "module " + parts.name + " identified: " + kKindWords.at(kind);
    if (!entryName.empty()) note += " " + entryName;
    // Server methods and commands are the two kinds entered in the name lists. The others get a
    // note without a number, and a module with no name enters nothing.
    if (!entryName.empty() && kind == HandlerKind::kServerMethod) {
        SetName(number, entryName, &names->methods);
        note += " = " + std::to_string(number);
    } else if (!entryName.empty() && kind == HandlerKind::kCommand) {
        SetName(number, entryName, &names->commands);
        note += " = " + std::to_string(number);
    }
    sink->Report(MakeMessage(line, msg::kConfigModuleLoaded,
                             id.displayName.empty() ? parts.file : id.displayName));
    // Kept apart from the sink because a note is the checker's own remark and has no message
    // number; Read prints the notes after the messages, and for check alone.
    notes->push_back(std::to_string(line) + ": note: " + note + " (its init was not run)");
    return 0;
}

// Reads the file as the server does; prints what the read reports. For explain only the
// problems (warnings and worse) are shown.
// *problems is set when a message is a warning or worse, or names an unknown variable (which
// the server logs only at verbose level).
ReadResult Read(const Options& o, Resolver& resolver, ToolNames& names, bool all, std::ostream& out,
                ServerSettings* settingsOut, bool* problems = nullptr) {
    // Outlives the ReadPolicy call below, as do settings, logging and notes: the callbacks in env
    // hold references to them.
    Collect sink;
    ServerSettings& settings = *settingsOut;
    // The read starts from the defaults, not from the registry's values. IPv6 is the one setting
    // copied over below, so other registry settings do not colour the result.
    settings = DefaultSettings();
    // IPv6 as the server would have it: the registry's value, which a `set` line may turn on.
    ServerSettings registry = ReadSettings();
    settings.ipv6 = registry.ipv6;
    ReadEnvironment env;
    env.resolver = &resolver;
    env.handlers = &names;
    env.sink = &sink;
    env.interfaces = lsSetupIntfcs(0);
    env.settings = &settings;
    env.reportUnknownVariables = true;
    // Checked as the server checks them; nothing is applied.
    LoggingConfig logging;
    // The parsed logging settings end with this function; what counts is the messages the parse
    // leaves in the sink.
    env.loggingLine = [&logging, &sink](int line, std::string_view text) {
        HandleLoggingLine(text, line, &logging, sink);
    };
    std::vector<std::string> notes;
    // The module directory as the server finds it, unless the option names another.
    std::string directory = o.moduleDirectory ? *o.moduleDirectory : registry.moduleDirectory;
    // names is the same object as env.handlers, so a name entered here is visible to the reader
    // when it comes to the lines that follow.
    env.moduleLine = [&](int line, std::string_view text) {
        return CheckModuleLine(line, text, o.file, directory, &names, &sink, &notes);
    };
    ReadResult result = ReadPolicy(o.file, nullptr, env);
    for (const Message& m : sink.messages) {
        // Lower levels are more severe, with 2 as the last that counts as a problem. Message 3052
        // is added by number because its level alone would let it pass unnoticed.
        bool problem = m.level <= 2 || m.id == 3052;
        if (problem && problems != nullptr) *problems = true;
        if (!all && !problem) continue;
        out << o.file;
        if (m.line > 0) out << ":" << m.line;
        out << ": " << Describe(m) << "\n";
    }
    if (all) {
        for (const std::string& note : notes) out << o.file << ":" << note << "\n";
    }
    // Printed for explain too, but not counted in *problems: leaving a lookup out is the checker's
    // choice and says nothing against the file.
    for (const auto& [line, name] : result.skippedLookups) {
        out << o.file << ":" << line << ": note: server " << name
            << " not looked up (offline; --resolve looks it up)\n";
    }
    if (result.fatal)
        out << o.file << ": the server would stop: unknown authentication method or module\n";
    // For problems found here and not by the reader. They are printed whatever `all` says, and
    // make check end with status 1.
    auto warn = [&](int line, const std::string& text) {
        if (problems != nullptr) *problems = true;
        out << o.file << ":" << line << ": warning: " << text << "\n";
    };
    // A policy written for IPv4 says nothing about IPv6: with IPv6 on, deny and route lines
    // that name IPv4 ranges only let the IPv6 addresses of the same hosts pass or go their way.
    if (settings.ipv6) {
        const Policy& p = *result.policy;
        // True for a pattern that names addresses of the wanted family. Host names and "any"
        // patterns are left out, since neither is tied to IPv4 or IPv6.
        auto family = [](const HostPattern& h, bool six) {
            bool address = h.kind != HostPattern::Kind::Name && !h.IsAny();
            return address && (six ? h.inet6 : !h.inet6);
        };
        // deny4 keeps the line of the first deny rule with an IPv4 pattern, with 0 for none. The
        // loop still runs to the end, because a later deny line with an IPv6 pattern calls the
        // warning off.
        int deny4 = 0;
        bool deny6 = false;
        for (const AccessRule& rule : p.access) {
            if (!rule.deny) continue;
            if (deny4 == 0 && (family(rule.source, false) || family(rule.destination, false)))
                deny4 = rule.line;
            deny6 = deny6 || family(rule.source, true) || family(rule.destination, true);
        }
        if (deny4 != 0 && !deny6)
            warn(deny4,
                 "IPv6 is on, and the deny lines name IPv4 addresses but no IPv6 one: the IPv6 "
                 "addresses of the same hosts are not denied (see \"IPv6\" in docs/policy.md)");
        int route4 = 0;
        bool route6 = false;
        for (const RouteRule& rule : p.routes) {
            // Same scheme as for the deny lines, but a route has just a destination to look at.
            if (route4 == 0 && family(rule.destination, false)) route4 = rule.line;
            route6 = route6 || family(rule.destination, true);
        }
        if (route4 != 0 && !route6)
            warn(route4,
                 "IPv6 is on, and the route lines name IPv4 addresses but no IPv6 one: IPv6 "
                 "destinations of the same hosts take no route");
    }
    // A host name with a ":" is a mistyped IPv6 address: it never matches an address.
    auto suspicious = [&](int line, const HostPattern& h) {
        if (h.kind == HostPattern::Kind::Name && h.name.find(':') != std::string::npos)
            warn(line, "host field \"" + h.name +
                           "\" is no IPv6 address: it is read as a host name, which matches no "
                           "address");
    };
    // Each rule list is walked for the host fields it has: access and filter rules have two,
    // authentication rules a source, route and proxy rules a destination.
    for (const AccessRule& rule : result.policy->access) {
        suspicious(rule.line, rule.source);
        suspicious(rule.line, rule.destination);
    }
    for (const FilterRule& rule : result.policy->filters) {
        suspicious(rule.line, rule.source);
        suspicious(rule.line, rule.destination);
    }
    for (const AuthRule& rule : result.policy->auth) suspicious(rule.line, rule.source);
    for (const RouteRule& rule : result.policy->routes) suspicious(rule.line, rule.destination);
    for (const ProxyRule& rule : result.policy->proxies) suspicious(rule.line, rule.destination);
    // Trusted version-4 user ids: a user field of a permit line admits whoever writes the name.
    if (settings.trustSocks4UserId) {
        for (const AccessRule& rule : result.policy->access) {
            // Deny lines admit nobody, and a permit line without users does not depend on the user
            // id, so neither is warned about.
            if (rule.deny || rule.users.empty()) continue;
            if (problems != nullptr) *problems = true;
            out << o.file << ":" << rule.line
                << ": warning: SOCKS5_TRUST_SOCKS4_USERID is set: any version-4 client that "
                   "writes a name of this permit line's users field as its user id matches it\n";
        }
    }
    return result;
}

int Check(const Options& o, std::ostream& out) {
    OfflineResolver offline;
    ToolNames names(o);
    // The cast gives both arms of the conditional one type; the two resolver classes could not be
    // joined otherwise. Without --resolve the offline one is used, so no lookup leaves the
    // machine.
    Resolver& resolver = o.resolve ? SystemNames() : static_cast<Resolver&>(offline);
    bool problems = false;
    ServerSettings settings;
    ReadResult result = Read(o, resolver, names, true, out, &settings, &problems);
    // Three separate signs must agree: the read's status, no stop of the server, and no warning
    // from the messages or from Read's own checks.
    bool clean = result.status == 0 && !result.fatal && !problems;
    out << o.file << ": " << (clean ? "read cleanly" : "read with problems") << "\n";
    return clean ? 0 : 1;
}

// Works in a fixed order: the facts that need no policy, then the read, then the names that module
// lines may have added, then the evaluations. Returns 2 for a fact it cannot parse, which sets
// that case apart from a refused connection (1).
int Explain(const Options& o, std::ostream& out, std::ostream& err) {
    OfflineResolver offline;
    ToolNames names(o);
    Resolver& resolver = o.resolve ? SystemNames() : static_cast<Resolver&>(offline);

    Facts f;
    std::string host;
    uint16_t port;
    if (!SplitHostPort(o.client, &host, &port) || !ParseAddress(host, port, &f.client)) {
        err << "sentryd-policy: --client takes A.B.C.D:PORT or [IPv6]:PORT: " << o.client << "\n";
        return 2;
    }
    if (!SplitHostPort(o.dest, &host, &port)) {
        err << "sentryd-policy: --dest takes HOST:PORT or [IPv6]:PORT: " << o.dest << "\n";
        return 2;
    }
    // Kept by itself because a name that is resolved or stays a name gets its port after the read.
    uint16_t destPort = port;
    std::string destName;  // a name still to resolve, after the read (which may turn IPv6 on)
    std::string destNote;
    if (ParseAddress(host, port, &f.destination)) {
        // an address: judged as given
    } else if (!o.destIp.empty()) {
        // Reached when --dest is a name; with an address in --dest, --dest-ip is not looked at.
        // The name is kept in destHost, so lines can match by name as well as by address.
        if (!ParseAddress(o.destIp, port, &f.destination)) {
            err << "sentryd-policy: --dest-ip takes an IPv4 or IPv6 address: " << o.destIp << "\n";
            return 2;
        }
        f.destHost = host;
        destNote = " (" + host + ", given)";
    } else {
        destName = host;
    }
    f.clientHost = o.clientName;
    f.destService = std::to_string(destPort);
    Credentials credentials;
    if (o.user) credentials.name = *o.user;
    // Marks the user id as the client's own claim, which EstablishedUser weighs further down
    // against settings.trustSocks4UserId.
    credentials.claimed = o.version == 4;
    if (!ParseTime(o.time, &f.start, &f.local)) {
        err << "sentryd-policy: --time takes \"YYYY-MM-DD HH:MM[:SS]\": " << o.time << "\n";
        return 2;
    }

    ServerSettings settings;
    // With `all` false and no problems pointer, the read's problems are printed ahead of the
    // decisions but do not change the exit status.
    ReadResult read = Read(o, resolver, names, false, out, &settings);
    const Policy& p = *read.policy;
    if (!destName.empty()) {
        std::string canonical;
        std::vector<Address> found;
        // The first address, as the server tries them in the resolver's order.
        if (o.resolve && resolver.HostAddresses(destName, settings.ipv6, &found, &canonical) ==
                             Resolver::Result::Found) {
            f.destination = found.front();
            // The lookup knows nothing of the port, so the one from --dest is put into the address
            // it found.
            f.destination.port = destPort;
            f.destHost = HostNameOf(f.destination, o.reverseDns, resolver);
            destNote = " (" + destName + ", resolved)";
        } else {
            // As the server keeps a name that did not resolve.
            f.destination = Address::Named(destName, destPort);
            destNote = o.resolve ? " (name, did not resolve)" : " (name, not looked up)";
        }
    }
    // Has to follow Read(), which fills settings. A null result means there is no user for the
    // rules to match; the note after CheckAuthorization depends on that.
    f.credentials = EstablishedUser(credentials, settings.trustSocks4UserId);
    // After the read: module lines may have added the names.
    if (!Number(o.requestCommand, names.commands, &f.command)) {
        err << "sentryd-policy: unknown command: " << o.requestCommand << "\n";
        return 2;
    }
    if (o.method && !Number(*o.method, names.methods, &f.method)) {
        err << "sentryd-policy: unknown method: " << *o.method << "\n";
        return 2;
    }
    // What the client offers: as given, else the method it used, else every method known.
    std::vector<int> offered;
    if (o.offer) {
        std::string_view rest = *o.offer;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            // When there is no comma, find gives npos and substr takes all that is left. "5,,2"
            // produces an empty item, which is then looked up like any other, while a single
            // trailing comma ends the loop without one.
            std::string item(rest.substr(0, comma));
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            int m;
            if (!Number(item, names.methods, &m)) {
                err << "sentryd-policy: unknown method in --offer: " << item << "\n";
                return 2;
            }
            offered.push_back(m);
        }
    } else if (o.method) {
        // With --method and no --offer the client is taken to offer that method alone, so the
        // choice below tests whether the admitting line lets it through.
        offered.push_back(f.method);
    } else {
        for (const auto& [number, name] : names.methods) offered.push_back(number);
    }

    EvalEnv env;
    env.resolver = &resolver;
    // Reverse lookups need both options: --reverse-dns without --resolve has no effect.
    bool reverse = o.resolve && o.reverseDns;
    env.fillName = [reverse, &resolver](const Address& a) {
        return HostNameOf(a, reverse, resolver);
    };
    env.refreshInterface = [](InterfaceEntry& entry) { LookupInterfaceAddress(entry, 0); };

    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %a", &f.local);
    out << "connection: client " << Endpoint(f.client) << ", destination "
        << Endpoint(f.destination) << destNote << ", command " << f.command << ", method "
        << (o.method ? std::to_string(f.method) : std::string("as chosen")) << ", user "
        << (o.user ? *o.user : "(none)") << ", version " << o.version << ", time " << when << "\n";

    Trace trace;
    MethodList methods;
    // Fills methods with what the admitting line allows; the method choice below uses it if the
    // result is 0.
    Verdict auth = EvaluateAuthentication(p, f, env, &methods, &trace);
    out << "CheckAuthentication: ";
    if (auth.result == 0) {
        out << "admitted by line " << auth.line << ", methods " << MethodText(methods, names);
    } else {
        out << "refused" << (auth.line ? " by line " + std::to_string(auth.line) : ": no line");
    }
    out << "\n";
    PrintTrace(trace, o.verbose, out);
    // The method negotiation would pick: the server-side table is what the read knows.
    int chosen = 255;
    // chosen starts as 255, "no method", and keeps that value when authentication was refused,
    // which then shows in the exit status.
    if (auth.result == 0 && o.version == 4) {
        // Version 4 has method 0 alone, and no offer.
        chosen = methods.Allows(0) ? 0 : 255;
        out << "Method choice: "
            << (chosen == 0 ? "null (0), the one method of version 4\n"
                            : "none: version 4 has only null, which the line does not allow; "
                              "refused (00 5B)\n");
        // The evaluations below read f.method, so the chosen method has to be stored before them.
        // A method given with --method is left as it is.
        if (!o.method) f.method = 0;
    } else if (auth.result == 0) {
        // The last argument tells whether a method number is known, judged by the names gathered
        // from the options and the module lines.
        chosen = ChooseMethod(methods, offered, [&names](int m) {
            for (const auto& entry : names.methods)
                if (entry.first == m) return true;
            return false;
        });
        MethodList offer;
        // Stored back to front, so an offer of 2,0 becomes 0,2 in the list, and the printed text
        // runs in the order the client gave.
        offer.numbers.assign(offered.rbegin(), offered.rend());  // printed in the client's order
        out << "Method choice: ";
        if (chosen == 255) {
            out << "none (255): a client offering " << MethodText(offer, names)
                << " is refused (05 FF)\n";
        } else {
            out << PrintMethods(MethodList{{chosen}}, names) << " (" << chosen
                << ") for a client offering " << MethodText(offer, names) << "\n";
            if (!o.method) f.method = chosen;
        }
    }

    trace.clear();
    // Runs even after a refused authentication, as do the evaluations after it, so one call shows
    // the outcome of each rule kind. The third argument is 1 for the check of the BIND request
    // itself.
    Verdict perm = EvaluateAuthorization(p, f, o.bind ? 1 : 0, env, &trace);
    out << "CheckAuthorization" << (o.bind ? " (bind mode)" : "") << ": "
        << (perm.result == 0 ? "permitted" : "denied");
    out << (perm.line ? " by line " + std::to_string(perm.line) : ": no line") << "\n";
    PrintTrace(trace, o.verbose, out);
    // Explains a result that may puzzle: the user was given, yet EstablishedUser did not accept
    // the version-4 claim, so lines with a users field passed it by.
    if (o.user && o.version == 4 && f.credentials == nullptr) {
        out << "    note: a version-4 user id is what the client says, checked by no method: "
               "lines with a users field do not match \""
            << *o.user << "\" (set SOCKS5_TRUST_SOCKS4_USERID would, unsafely)\n";
    }

    trace.clear();
    std::vector<ProxyServer> servers;
    int version = 0;
    Verdict proxy = EvaluateProxy(p, f.destination, &f.destHost, env, &servers, &version, &trace);
    out << "SelectProxy: ";
    // A result other than 0 means no proxy is used. That is an ordinary outcome, which is why it
    // is worded "direct" and left out of the exit status.
    if (proxy.result == 0) {
        out << "version " << version << " by line " << proxy.line << ", servers";
        for (const ProxyServer& s : servers) out << " " << ProxyServerText(s);
    } else {
        out << "direct" << (proxy.line ? " by line " + std::to_string(proxy.line) : "");
    }
    out << "\n";
    PrintTrace(trace, o.verbose, out);

    // Run once for each side of the connection. It has a trace of its own, so the two listings do
    // not mix, and text points at the name stored in f for that side.
    auto route = [&](const char* label, const Address& a, std::string* text) {
        Trace t;
        Address local;
        Verdict v = EvaluateRoute(p, a, text, env, &local, &t);
        out << "SelectRoute (" << label << "): ";
        if (v.result == 0) {
            out << "interface " << AddressText(local) << " by line " << v.line;
        } else {
            // A line number without a result means that a line was picked but could not supply an
            // interface; without a line number, none applied.
            out << "no route" << (v.line ? " (line " + std::to_string(v.line) + " failed)" : "");
        }
        out << "\n";
        PrintTrace(t, o.verbose, out);
    };
    route("client", f.client, &f.clientHost);
    route("destination", f.destination, &f.destHost);

    trace.clear();
    std::string filter;
    Verdict fv = EvaluateFilter(p, f, env, &filter, &trace);
    out << "CheckFilter: "
        << (fv.result == 0 ? "filter \"" + filter + "\" by line " + std::to_string(fv.line)
                           : std::string("no filter"))
        << "\n";
    PrintTrace(trace, o.verbose, out);

    // Success needs an admitted client, a method both sides accept and a permitted request. Proxy,
    // route and filter are printed for information and do not count.
    return auth.result == 0 && chosen != 255 && perm.result == 0 ? 0 : 1;
}

}  // namespace

// Returns the exit status: 0 or 1 from the command itself, 2 for arguments that do not parse. Help
// is recognised in the first place only, ahead of ParseArgs, which would refuse it as an unknown
// command.
int RunPolicyTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
        out << kUsage;
        return 0;
    }
    Options o;
    std::string error;
    if (!ParseArgs(args, &o, &error)) {
        err << "sentryd-policy: " << error << "\n" << kUsage;
        return 2;
    }
    // The read reports through its sink only; nothing goes to the system log.
    for (int category = 0; category < 3; ++category) ZqLogSetDestination(category, 0);
    // ParseArgs lets through "check" and "explain" alone, so whatever is not check must be
    // explain.
    return o.command == "check" ? Check(o, out) : Explain(o, out, err);
}

}  // namespace policy
