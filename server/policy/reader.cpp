/*
 * Turns policy text into a new Policy snapshot plus a status, and leaves publishing it to the
 * caller. ReadPolicy loads the file and hands its text to ReadPolicyText; on either path a Reader
 * first copies over what outlives a read, then sorts the lines by keyword, then runs one handler
 * per line in file order. Handlers pass a shrinking cursor through the field parsers, so the order
 * of the calls is the order of the fields on the line. A bad field is reported and counted but its
 * rule stays in the policy, and Finish turns the count into the status. Server tables grow in a
 * private copy that joins the policy at the end of Read, so a Reader serves one Read.
 */
#include "server/policy/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "resources/messages.h"
#include "server/policy/names.h"
#include "server/policy/scan.h"

namespace policy {

namespace {

using scan::IsDigit;
using scan::IsSpace;
using scan::LeadingNumber;
using scan::TakeField;
using scan::Trim;
using scan::TrimLeft;

// The values index kKeywords, and kNone is both the number of entries and the "no match" result. A
// new keyword needs the same position in the enum and in the table.
enum Keyword {
    kPermit,
    kDeny,
    kRoute,
    kSocks4,
    kSentryd,
    kNoproxy,
    kAuth,
    kBan,
    kSet,
    kFilter,
    kModule,
    kAlias,
    kTimeout,
    kLogging,
    kNone
};

struct KeywordEntry {
    const char* word;
    char abbreviation;
};

// In matching order.
constexpr KeywordEntry kKeywords[] = {
    {"permit", 'p'},  {"deny", 'd'},  {"route", 'r'},   {"socks4", '4'},  {"sentryd", '5'},
    {"noproxy", 'n'}, {"auth", 'a'},  {"ban", 'b'},     {"set", 's'},     {"filter", 'f'},
    {"module", 'm'},  {"alias", 'l'}, {"timeout", 't'}, {"logging", 'g'},
};

// The keyword a line starts with: its first word, lower-cased, equal to a keyword or its
// abbreviation and followed by white space. Comment, indented and empty lines give kNone
// and *ignored = true.
Keyword Classify(std::string_view line, bool* ignored) {
    *ignored = line.empty() || line[0] == '#' || IsSpace(line[0]);
    if (*ignored) return kNone;
    size_t end = 0;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    if (end == line.size()) return kNone;  // a keyword alone on its line matches nothing
    std::string word = Lower(line.substr(0, end));
    // Only the full word or the one-letter form matches: "permit", "PERMIT" and "p" give kPermit,
    // "perm" gives nothing. The word was lower-cased above because the table is in lower case.
    for (int k = 0; k < kNone; ++k) {
        if (word == kKeywords[k].word || (word.size() == 1 && word[0] == kKeywords[k].abbreviation))
            return static_cast<Keyword>(k);
    }
    // Here *ignored is false, which is how Read tells a line to report from a comment or blank
    // line.
    return kNone;
}

// The state of one read.
class Reader {
  public:
    // `previous` may be null, as on a first read: the policy then keeps its defaults, such as a
    // time-out of 900 seconds. The reader keeps references to env and *result, so both must
    // outlive it.
    Reader(ReadEnvironment& env, const Policy* previous, ReadResult* result)
        : env_(env), result_(*result) {
        result_.policy = std::make_shared<Policy>();
        RealmNumber("any");  // entered at every read, so that it keeps its number
        Policy& p = *result_.policy;
        if (previous != nullptr) {
            // Copied before any line is handled, so that time fields can name aliases from earlier
            // reads. Group aliases are not carried over: p.groups starts empty at every read.
            p.timeAliases = previous->timeAliases;
            p.timeAliasesEverDefined = previous->timeAliasesEverDefined;
            p.timeoutSeconds = previous->timeoutSeconds;
            // A working copy, because the previous snapshot may be in use by evaluations and must
            // not change. The handlers add to this copy.
            servers_ = *previous->servers;
        }
    }

    void Report(Message m) {
        if (env_.sink != nullptr) env_.sink->Report(m);
    }
    template <typename... A>
    void Report(int line, zqlog::MessageId message, A&&... args) {
        Report(MakeMessage(line, message, std::forward<A>(args)...));
    }

    // The lines are views into `text`, which must stay alive during the call; what the policy
    // keeps is copied into strings. Call it once per Reader, since the end moves servers_ away.
    void Read(std::string_view text) {
        // A NUL byte ends the text.
        size_t nul = text.find('\0');
        if (nul != std::string_view::npos) text = text.substr(0, nul);

        std::vector<std::string_view> lines;
        size_t start = 0;
        // "a\nb\n" gives "a", "b" and an empty piece after the last LF, which is dropped below;
        // "a\nb" gives the same two lines. Empty text gives one empty line, which Classify
        // ignores.
        while (start <= text.size()) {
            size_t lf = text.find('\n', start);
            std::string_view line = text.substr(
                start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
            // CR LF line ends read as LF, as the file's text mode always gave.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
            if (lf == std::string_view::npos) break;
            start = lf + 1;
        }
        if (!text.empty() && text.back() == '\n') lines.pop_back();  // no line after the last LF

        // First pass: classify; lines that start with no keyword are reported and skipped.
        // IPv6 is on for the whole read when the settings have it or any `set` line turns it
        // on, so that a host line above that `set` line resolves its names as one below it.
        std::vector<Keyword> kinds(lines.size(), kNone);
        ipv6_ = env_.settings != nullptr && env_.settings->ipv6;
        for (size_t i = 0; i < lines.size(); ++i) {
            bool ignored;
            kinds[i] = Classify(lines[i], &ignored);
            if (kinds[i] == kNone && !ignored)
                Report(static_cast<int>(i + 1), msg::kConfBadLine, i + 1);
            // Without a settings object `set` lines are not applied, so they do not turn IPv6 on
            // here either.
            if (kinds[i] == kSet && env_.settings != nullptr) {
                std::string_view rest = lines[i];
                TakeField(rest);
                // Only the variable's name is compared, in any letter case; its value is not
                // looked at.
                if (Upper(TakeField(rest)) == "SOCKS5_IPV6") ipv6_ = true;
            }
        }
        // Second pass: the handlers, in file order.
        for (size_t i = 0; i < lines.size(); ++i) {
            // File order matters for time aliases: a time field holds pointers to the aliases it
            // names, so it is resolved against those defined on lines above it or carried over.
            if (kinds[i] == kNone) continue;
            std::string_view rest = lines[i];
            TakeField(rest);
            Handle(kinds[i], static_cast<int>(i + 1), rest);
        }
        Policy& p = *result_.policy;
        // From here on the tables are const and shared through the policy; servers_ is left
        // moved-from.
        p.servers = std::make_shared<const ServerTables>(std::move(servers_));
    }

  private:
    // Made anew for each line. timeAliases points at the table being filled, so it shows the
    // aliases entered so far, while the ever-defined flag and ipv6 are copied as they stand now.
    ParseContext Context(int line) {
        ParseContext ctx;
        ctx.line = line;
        ctx.resolver = env_.resolver;
        ctx.handlers = env_.handlers;
        ctx.sink = env_.sink;
        ctx.timeAliases = &result_.policy->timeAliases;
        ctx.timeAliasesEverDefined = result_.policy->timeAliasesEverDefined;
        ctx.ipv6 = ipv6_;
        return ctx;
    }

    // For errors that must make the read fail: a single one makes Finish return status -1,
    // although the policy is still built.
    void FieldError(int line, zqlog::MessageId message) {
        Report(line, message, line);
        ++result_.policy->fieldErrors;
    }

    // Parses with `parse`; a failure reports the field's message.
    template <typename F>
    void Field(ParseContext& ctx, zqlog::MessageId message, F&& parse) {
        // An unknown method name sets ctx.fatal and is passed on through result_.fatal instead of
        // being counted. The fields of a line share one ctx, so after that later failures on the
        // same line are not counted either.
        if (parse() < 0 && !ctx.fatal) FieldError(ctx.line, message);
        if (ctx.fatal) result_.fatal = true;
    }

    // The eight fields of permit, deny and filter lines.
    void RequestLine(std::string_view& c, int line, RequestFields* r) {
        // Each parser leaves the cursor behind its field even when the field is bad, so the fields
        // after it still line up and one read can report several errors on a line.
        ParseContext ctx = Context(line);
        Field(ctx, msg::kConfBadAuthMethods, [&] { return ParseMethods(c, ctx, &r->methods); });
        Field(ctx, msg::kConfBadCommands, [&] { return ParseCommands(c, ctx, &r->commands); });
        Field(ctx, msg::kConfBadSourceHost, [&] { return ParseHost(c, ctx, &r->source); });
        Field(ctx, msg::kConfBadDestinationHost,
              [&] { return ParseHost(c, ctx, &r->destination); });
        Field(ctx, msg::kConfBadSourcePort, [&] { return ParsePort(c, ctx, &r->sourcePort); });
        Field(ctx, msg::kConfBadDestinationPort,
              [&] { return ParsePort(c, ctx, &r->destinationPort); });
        Field(ctx, msg::kConfBadUserList, [&] { return ParseUsers(c, ctx, &r->users); });
        Field(ctx, msg::kConfBadTimeList, [&] { return lsGetTimeList(c, ctx, &r->times); });
    }

    void Handle(Keyword k, int line, std::string_view c) {
        Policy& p = *result_.policy;
        switch (k) {
            case kPermit:
            case kDeny: {
                AccessRule rule;
                rule.line = line;
                rule.deny = k == kDeny;
                RequestLine(c, line, &rule);
                // Added even when a field failed, with that field in its failed state; a failed
                // host pattern, for example, matches nothing.
                p.access.push_back(std::move(rule));
                break;
            }
            case kFilter: {
                FilterRule rule;
                rule.line = line;
                // The name stands before the eight shared fields and has to be taken off the
                // cursor first. The cut to 255 characters shortens only the stored name; the
                // cursor passes the whole word.
                rule.name = std::string(TakeField(c).substr(0, 255));
                RequestLine(c, line, &rule);
                p.filters.push_back(std::move(rule));
                break;
            }
            case kAuth:
            case kBan: {
                AuthRule rule;
                rule.line = line;
                rule.ban = k == kBan;
                ParseContext ctx = Context(line);
                Field(ctx, msg::kConfBadSourceHost,
                      [&] { return ParseHost(c, ctx, &rule.source); });
                Field(ctx, msg::kConfBadSourcePort,
                      [&] { return ParsePort(c, ctx, &rule.sourcePort); });
                // A ban line ends at its port: text after it is not read, and the method list
                // stays empty.
                if (!rule.ban)
                    Field(ctx, msg::kConfBadAuthMethods,
                          [&] { return ParseMethods(c, ctx, &rule.methods); });
                p.auth.push_back(std::move(rule));
                break;
            }
            case kRoute: {
                RouteRule rule;
                rule.line = line;
                ParseContext ctx = Context(line);
                Field(ctx, msg::kConfBadSourceHost,
                      [&] { return ParseHost(c, ctx, &rule.destination); });
                Field(ctx, msg::kConfBadSourcePort,
                      [&] { return ParsePort(c, ctx, &rule.destinationPort); });
                std::string_view field = TakeField(c);
                int kind = RouteRule::NotFound;
                const InterfaceEntry* entry =
                    field.empty() ? nullptr : FindRouteInterface(env_.interfaces, field, &kind);
                // A missing interface field and an unknown interface end the same way: the error
                // is counted and the route is kept, marked NotFound.
                if (entry == nullptr) {
                    rule.interfaceKind = RouteRule::NotFound;
                    FieldError(line, msg::kConfBadInterface);
                } else {
                    rule.interfaceKind = static_cast<uint8_t>(kind);
                    // A copy, so that the reordering on the next line touches this rule only and
                    // not the shared interface table.
                    rule.interface = *entry;
                    PutWrittenAddressFirst(field, &rule.interface);
                }
                p.routes.push_back(std::move(rule));
                break;
            }
            case kSocks4:
            case kSentryd:
            case kNoproxy: {
                ProxyRule rule;
                rule.line = line;
                // 0 stands for noproxy, which takes no server list; the test further down relies
                // on it.
                rule.version = k == kSocks4 ? 4 : k == kSentryd ? 5 : 0;
                ParseContext ctx = Context(line);
                Field(ctx, msg::kConfBadSourceHost,
                      [&] { return ParseHost(c, ctx, &rule.destination); });
                Field(ctx, msg::kConfBadSourcePort,
                      [&] { return ParsePort(c, ctx, &rule.destinationPort); });
                if (rule.version != 0) ServerList(c, line, &rule);
                p.proxies.push_back(std::move(rule));
                break;
            }
            case kSet: {
                std::string_view text = TrimLeft(c).substr(0, 1023);
                // The order of the tests matters: the line is applied first, whether or not
                // unknown variables are to be reported.
                if (env_.settings != nullptr &&
                    !ApplySetLine(*env_.settings, text, env_.setLineLog) &&
                    env_.reportUnknownVariables) {
                    std::string_view name = text;
                    // Names the variable only, so its value does not get into the message.
                    Report(line, msg::kConfUnknownVariable, Upper(TakeField(name)));
                }
                break;
            }
            case kModule: {
                std::string_view text = TrimLeft(c);
                p.modules.push_back({line, std::string(text)});
                // The line is kept in any case, but the callback runs only while nothing fatal has
                // happened. A negative result sets the flag, so later module and logging callbacks
                // are skipped while the remaining lines are still parsed.
                if (env_.moduleLine && !result_.fatal && env_.moduleLine(line, text) < 0)
                    result_.fatal = true;
                break;
            }
            case kAlias:
                Alias(line, c);
                break;
            case kTimeout:
                Timeout(line, c);
                break;
            case kLogging: {
                std::string_view text = TrimLeft(c);
                p.logging.push_back({line, std::string(text)});
                if (env_.loggingLine && !result_.fatal) env_.loggingLine(line, text);
                break;
            }
            case kNone:
                break;
        }
    }

    // A route given by one of its interface's IPv6 addresses gives that address.
    static void PutWrittenAddressFirst(std::string_view field, InterfaceEntry* entry) {
        // An interface name or an IPv4 address does not parse here and leaves the list as it was.
        Inet6Bytes written;
        if (!ParseInet6(field, &written)) return;
        std::vector<in6_addr>& list = entry->addresses6;
        for (size_t i = 0; i < list.size(); ++i) {
            if (std::memcmp(list[i].s6_addr, written.data(), written.size()) == 0) {
                // Moves the match to the front and keeps the others in order: with C written, A B
                // C D becomes C A B D.
                std::rotate(list.begin(), list.begin() + static_cast<long>(i),
                            list.begin() + static_cast<long>(i) + 1);
                return;
            }
        }
    }

    static std::string Upper(std::string_view s) {
        std::string out(s);
        // The cast is needed because toupper is undefined for negative values, which a plain char
        // above 127 can have.
        for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return out;
    }

    void Alias(int line, std::string_view c) {
        Policy& p = *result_.policy;
        std::string kind = Lower(TakeField(c));
        if (kind == "group") {
            DefineGroupAlias(c, &p.groups);
        } else if (kind == "time") {
            ParseContext ctx = Context(line);
            std::shared_ptr<const TimeAlias> alias = DefineTimeAlias(c, ctx);
            // Null means the alias was malformed and already reported through ctx. That does not
            // raise fieldErrors, so it leaves the read's status alone.
            if (alias != nullptr) {
                p.timeAliases.Insert(alias->name, alias);
                // Stays true in later reads, since the constructor copies it from the previous
                // policy.
                p.timeAliasesEverDefined = true;
            }
        } else if (kind == "server") {
            DefineServerAlias(servers_, c, line, env_.sink);
        }
        // Other kinds (the administration tool also writes "network") are not the server's.
    }

    // "timeout" number [unit]. A bad number keeps the time-out in force: 0 seconds would end
    // every relay at once.
    void Timeout(int line, std::string_view c) {
        Policy& p = *result_.policy;
        size_t digits = 0;
        // `digits` tells a field with no number from a written 0; both are refused below.
        unsigned long long value =
            static_cast<unsigned long long>(LeadingNumber(TakeField(c), 0xFFFFFFFFL, &digits));
        if (digits == 0 || value == 0) {
            FieldError(line, msg::kConfBadTimeout);
            return;
        }
        std::string_view unit = TakeField(c);
        // Minutes when no unit is written. Only the unit's first letter counts, in either case: "2
        // hours" is 2 * 3600 = 7200 seconds, and "f" is 14 days.
        unsigned long long scale = 60;
        if (!unit.empty()) {
            switch (unit[0]) {
                case 'm':
                case 'M':
                    scale = 60;
                    break;
                case 's':
                case 'S':
                    scale = 1;
                    break;
                case 'h':
                case 'H':
                    scale = 3600;
                    break;
                case 'd':
                case 'D':
                    scale = 86400;
                    break;
                case 'w':
                case 'W':
                    scale = 604800;
                    break;
                case 'f':
                case 'F':
                    scale = 1209600;
                    break;
                default:
                    // The error is counted, but the line still takes effect in minutes: "5 x" sets
                    // 300 seconds.
                    FieldError(line, msg::kConfBadTimeIncrement);
                    break;
            }
        }
        unsigned long long seconds = value * scale;
        // The product cannot overflow 64 bits: the number is limited to 32 bits and the largest
        // scale is 1209600. 4000 weeks would be 2419200000 seconds and is cut to 2147483647.
        if (seconds > 0x7FFFFFFFull) seconds = 0x7FFFFFFFull;  // the relay keeps an int
        p.timeoutSeconds = static_cast<unsigned>(seconds);
        Report(line, msg::kConfigTimeout, p.timeoutSeconds);
    }

    // The default port of a server written without one: the "socks" TCP service, else 1080.
    uint16_t DefaultSocksPort() {
        // 0 means "not looked up yet". The stored result is never 0, so the service is looked up
        // at most once per read.
        if (defaultPort_ == 0) {
            uint16_t port;
            defaultPort_ =
                env_.resolver->ServiceByName("socks", "tcp", &port) && port != 0 ? port : 1080;
        }
        return defaultPort_;
    }

    // Server list of a socks4/sentryd line: entries separated by commas, each a server and
    // an optional port separated by white space (so an IPv6 server is written bare); at most
    // 16 (later ones are ignored).
    void ServerList(std::string_view c, int line, ProxyRule* rule) {
        std::string_view rest = Trim(c);
        // A socks4 or sentryd line without servers is no error here; the rule keeps an empty list.
        if (rest.empty()) return;
        size_t start = 0;
        // The limit counts stored servers, not commas: "a,,b" gives two, as empty entries are
        // skipped.
        while (start <= rest.size() && rule->servers.size() < 16) {
            size_t comma = rest.find(',', start);
            std::string_view entry = Trim(rest.substr(
                start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            // After the last entry this goes one past the size, which ends the loop. In "a 1080,
            // b" (9 characters) the comma is at 6, so start becomes 7 and then 10.
            start = comma == std::string_view::npos ? rest.size() + 1 : comma + 1;
            if (entry.empty()) continue;
            std::string_view cursor = entry;
            std::string server(TakeField(cursor));
            std::string_view portText = TakeField(cursor);

            ProxyServer s;
            // An address in numbers needs no lookup; the resolver is asked only when this gives
            // kNoAddress.
            uint32_t address = InetAddr(server);
            bool resolved = address != kNoAddress;
            if (!resolved && ipv6_) {
                // With the IPv6 setting a server may be an IPv6 address (written bare: the
                // port follows after white space) or a name of either family.
                resolved = ServerAddress6(server, line, &address, &s);
            } else if (!resolved) {
                std::string canonical;
                switch (env_.resolver->HostByName(server, &address, &canonical)) {
                    case Resolver::Result::Found:
                        resolved = true;
                        break;
                    case Resolver::Result::NotFound:
                        FieldError(line, msg::kConfBadServerAddress);
                        break;
                    // A skipped lookup is noted in the result for the caller and is not counted as
                    // an error.
                    case Resolver::Result::Skipped:
                        result_.skippedLookups.emplace_back(line, server);
                        break;
                }
            }
            // The server list is keyed by IPv4 address, so IPv6 servers stay out. The name entered
            // is the whole entry as written, including a port.
            if (resolved && !s.inet6) {
                s.address = address;
                AddServerListEntry(servers_, std::string(entry), address, line, env_.sink);
            }

            int port = -1;
            if (!portText.empty()) {
                if (IsDigit(portText[0])) {
                    long v = LeadingNumber(portText, 65536);  // 65536: out of range
                    if (v <= 65535) port = static_cast<int>(v);
                } else {
                    uint16_t found;
                    if (env_.resolver->ServiceByName(std::string(portText), "tcp", &found))
                        port = found;
                }
            }
            if (port < 0) {
                FieldError(line, msg::kConfBadServerPort);
                port = DefaultSocksPort();
            }
            s.port = static_cast<uint16_t>(port);
            // Servers that did not resolve are added too, with kNoAddress, so they keep their
            // place and count towards the 16.
            rule->servers.push_back(s);
        }
    }

    // An IPv6 address, or the first address of a name in either family: IPv4 into *address,
    // IPv6 into s->address6 with s->inet6 set. False when it names nothing; a name that does
    // not resolve reports as with the setting off.
    bool ServerAddress6(const std::string& server, int line, uint32_t* address, ProxyServer* s) {
        Inet6Bytes a6;
        if (ParseInet6(server, &a6)) {
            Address a = Address::Inet6(a6, 0);  // a v4-mapped one is its IPv4 address
            if (a.IsInet()) {
                *address = a.inet;
            } else {
                s->inet6 = true;
                s->address6 = a6;
            }
            return true;
        }
        std::vector<Address> found;
        std::string canonical;
        switch (env_.resolver->HostAddresses(server, true, &found, &canonical)) {
            case Resolver::Result::Found:
                // A successful lookup without addresses is treated as a name that was not found.
                if (found.empty()) break;
                if (found.front().IsInet6()) {
                    s->inet6 = true;
                    s->address6 = found.front().inet6;
                } else {
                    *address = found.front().inet;
                }
                return true;
            case Resolver::Result::NotFound:
                break;
            case Resolver::Result::Skipped:
                result_.skippedLookups.emplace_back(line, server);
                // Returns before the report below, since a skipped lookup is not a bad address.
                return false;
        }
        FieldError(line, msg::kConfBadServerAddress);
        return false;
    }

    ReadEnvironment& env_;
    ReadResult& result_;
    // Working copy of the server tables, filled by `alias server` lines and proxy lines until Read
    // hands it to the policy.
    ServerTables servers_;
    // Cache of DefaultSocksPort; 0 until first needed.
    uint16_t defaultPort_ = 0;
    bool ipv6_ = false;
};

// Reads a whole file; on failure reports 3048-3051 and returns false.
bool ReadFile(const std::string& path, std::string* text, zqlog::MessageId* message, int* error) {
    // O_CLOEXEC keeps the descriptor out of programs that another thread may start during the
    // read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *message = msg::kConfigOpenFailed;
        *error = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *message = msg::kConfigStatFailed;
        *error = errno;
        // errno was saved first, because close may change it. The other failure paths keep the
        // same order.
        close(fd);
        return false;
    }
    try {
        // The size only saves reallocations. The loop below reads until the end of the file, so a
        // file that reports 0 or changes its size is still read to its end.
        text->reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    } catch (const std::bad_alloc&) {
        *message = msg::kConfigNoMemory;
        *error = ENOMEM;
        close(fd);
        return false;
    }
    char buffer[65536];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *message = msg::kConfigReadFailed;
            *error = errno;
            close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Called before the Reader exists, so that these messages come ahead of those about lines. It only
// reports: each module line of the previous policy is named by its first word, and nothing is
// unloaded here.
void Begin(const std::string& path, const Policy* previous, ReadEnvironment& env) {
    if (env.sink == nullptr) return;
    env.sink->Report(MakeMessage(0, msg::kConfigReading, path));
    if (previous != nullptr) {
        for (const KeptLine& m : previous->modules) {
            std::string_view cursor = m.text;
            std::string_view name = TakeField(cursor);
            env.sink->Report(MakeMessage(0, msg::kConfigModuleCleanup,
                                         name.empty() ? "(unknown)" : std::string(name)));
        }
    }
}

// Needs fileRead to be set already. Status 0 means the file was read and no field error was
// counted; lines without a keyword and result->fatal do not affect it, so callers must check
// `fatal` separately.
void Finish(ReadResult* result, ReadEnvironment& env) {
    Policy& p = *result->policy;
    result->status = p.fileRead && p.fieldErrors == 0 ? 0 : -1;
    if (result->status == 0 && env.sink != nullptr)
        env.sink->Report(MakeMessage(0, msg::kConfigRead));
}

}  // namespace

// `path` is used for messages and stored in the policy; the file is not opened here. `previous` is
// only read from.
ReadResult ReadPolicyText(std::string_view text, const std::string& path, const Policy* previous,
                          ReadEnvironment& env) {
    Begin(path, previous, env);
    ReadResult result;
    Reader reader(env, previous, &result);
    reader.Read(text);
    result.policy->path = path;
    result.policy->fileRead = true;
    Finish(&result, env);
    return result;
}

ReadResult ReadPolicy(const std::string& path, const Policy* previous, ReadEnvironment& env) {
    std::string text;
    zqlog::MessageId message{};
    int error = 0;
    if (ReadFile(path, &text, &message, &error)) return ReadPolicyText(text, path, previous, env);

    Begin(path, previous, env);
    ReadResult result;
    // An unreadable file still gives a policy, without rules. Read has to run even on empty text,
    // because only its end puts the carried-over server tables into the policy.
    Reader reader(env, previous, &result);
    reader.Read("");  // carries over what outlives a read; no rules
    Message m = MakeMessage(0, message, path);
    m.error = error;
    reader.Report(std::move(m));
    result.policy->path = path;
    result.policy->fileRead = false;
    // True when the process or system ran out of descriptors, or memory ran short, which tells the
    // caller this apart from a file that is missing or not permitted.
    result.resourceShortage = error == EMFILE || error == ENFILE || error == ENOMEM;
    // With fileRead false the status is -1, even though no field error was counted.
    Finish(&result, env);
    return result;
}

}  // namespace policy
