/*
 * Parses one logging line into a pending configuration and later applies that configuration to
 * zqlog. HandleLoggingLine takes three words off the front, treats what remains as the file name,
 * and stores the settings only after every check has passed. ApplyLoggingConfig then passes on
 * just the categories that were set.
 */
#include "server/policy/accounting/logging_line.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "platform/zqlog.h"
#include "resources/messages.h"

namespace policy {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The length is compared first, so a mere prefix does not match and strncasecmp stays inside the
// view, which need not end in a NUL.
bool Same(std::string_view word, const char* name) {
    return word.size() == strlen(name) && strncasecmp(word.data(), name, word.size()) == 0;
}

// Next word of `rest` (blank-separated); rest is left just after the one separator that ends
// the word.
std::string_view NextWord(std::string_view& rest) {
    size_t start = 0;
    while (start < rest.size() && IsBlank(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    std::string_view word = rest.substr(start, end - start);
    // With "misc info file my log", three calls leave "my log" as the rest.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    return word;
}

void Report(MessageSink& log, int line, zqlog::MessageId message, std::string_view word) {
    log.Report(MakeMessage(line, message, std::string(word)));
}

}  // namespace

void HandleLoggingLine(std::string_view text, int line, LoggingConfig* config, MessageSink& log) {
    std::string_view rest = text;
    std::string_view categoryWord = NextWord(rest);
    std::string_view levelWord = NextWord(rest);
    std::string_view destinationWord = NextWord(rest);
    // Words run out from the end, so testing the third covers the first two as well.
    if (destinationWord.empty()) return;  // fewer than three words

    static const char* const kCategories[] = {"security", "system", "misc"};
    int category = -1;
    // The position in the table is the category number zqlog receives, so the order matters; the
    // same holds for the levels.
    for (int i = 0; i < 3; ++i)
        if (Same(categoryWord, kCategories[i])) category = i;
    if (category < 0) return Report(log, line, msg::kConfUnknownLoggingType, categoryWord);

    static const char* const kLevels[] = {"fatal",   "error", "warning",    "info",
                                          "verbose", "debug", "hyperdebug", "ludicrous"};
    int level = -1;
    for (int i = 0; i < 8; ++i)
        if (Same(levelWord, kLevels[i])) level = i;
    if (level < 0) return Report(log, line, msg::kConfUnknownLoggingLevel, levelWord);

    unsigned bits = 0;
    std::string_view list = destinationWord;
    // Words act from left to right: "file,none,zlog" goes through 2 and 0 to 4. Empty words are
    // skipped, so a lone comma gives no destinations.
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view word = list.substr(0, comma);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        if (word.empty()) continue;
        if (Same(word, "system"))
            bits |= 1;
        else if (Same(word, "file"))
            bits |= 2;
        else if (Same(word, "zlog"))
            bits |= 4;
        else if (Same(word, "none"))
            bits = 0;
        else
            return Report(log, line, msg::kConfUnknownLoggingDestination, word);
    }

    // The file name is the rest of the line; blanks around it are not part of it, blanks
    // inside it are.
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
    // A name without the file destination is accepted and stored.
    if ((bits & 2) && rest.empty())
        return Report(log, line, msg::kConfLoggingFileMissing, categoryWord);

    CategoryLogging settings;
    settings.level = level;
    settings.destinations = bits;
    if (!rest.empty()) settings.file = std::string(rest);
    // Replaces the whole entry, so a file name from an earlier line for this category does not
    // carry over.
    config->category[category] = std::move(settings);
}

void ApplyLoggingConfig(const LoggingConfig& config) {
    for (int category = 0; category < 3; ++category) {
        const auto& c = config.category[category];
        if (!c) continue;
        // The file comes first, so its name is already set when the file destination is switched
        // on.
        ZqLogSetFile(category, c->file ? c->file->c_str() : nullptr);
        ZqLogSetVerbosity(category, c->level);
        ZqLogSetDestination(category, c->destinations);
    }
}

}  // namespace policy
