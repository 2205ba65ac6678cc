/*
 * Asks the helper program about a module file and turns its line-based answer into a
 * ModuleIdentity or an error code. IdentifyModule and EnumerateStubs both go through RunHelper,
 * which starts a child process, waits for it and classifies how it ended; they then parse the
 * output lines of a successful run. IdentifyEntry copies the result into a document entry, while
 * the error-text functions turn a code and the helper's detail into a message. The helper path and
 * the time limit are process-wide statics, so a change applies to later runs.
 */
#include "admin/gui/modules/module_identify.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "admin/gui/shell/strings.h"
#include "platform/registry.h"

namespace ruleadm {
namespace {

// Output past 65536 bytes is dropped before parsing, separately for each of the two streams.
constexpr int kOutputLimit = 64 * 1024;

QString& ProgramOverride() {
    static QString path;
    return path;
}

int& TimeLimit() {
    static int ms = 5000;
    return ms;
}

// Undoes the helper's escapes (\\, \n, \r, \t).
std::string Unescape(const QByteArray& text) {
    std::string out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash that is the very last byte has nothing to escape and is kept. After a
        // backslash, a character other than n, r or t stands for itself, which is how a doubled
        // backslash becomes one.
        if (c == '\\' && i + 1 < text.size()) {
            const char e = text[++i];
            c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        }
        out += c;
    }
    return out;
}

// Outcome of one run: lines is filled only when error is kIdentifyOk; detail is set only when the
// start failed or the exit code was not 0.
struct HelperRun {
    int error = kIdentifyOk;
    QString detail;
    QList<QByteArray> lines;
};

// Tests the outcomes in the order start, time-out, crash, exit code, because the exit code means
// something only after a normal exit.
HelperRun RunHelper(const QString& command, const QString& file, const QString& stub) {
    HelperRun run;
    const QString program = IdentifyProgram();
    if (program.isEmpty()) {
        run.error = kIdentifyNoHelper;
        return run;
    }
    QProcess process;
    process.setProgram(program);
    // The arguments go to the child as a list, without a shell, so paths with spaces need no
    // quoting. An empty file is sent as "-" to keep the positions of the arguments fixed.
    process.setArguments(
        {command, stub, file.isEmpty() ? QStringLiteral("-") : file, ModuleDirectory()});
    // Keeps the reason on standard error out of the descriptor lines on standard output.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    if (!process.waitForStarted(TimeLimit())) {
        run.error = kIdentifyNoHelper;
        run.detail = process.errorString();
        return run;
    }
    // A child that reads its standard input now gets end of file instead of waiting until the time
    // limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(TimeLimit())) {
        // The second wait gives the killed child up to one second to end before process is
        // destroyed.
        process.kill();
        process.waitForFinished(1000);
        run.error = kIdentifyTimedOut;
        return run;
    }
    if (process.exitStatus() == QProcess::CrashExit) {
        run.error = kIdentifyCrashed;
        return run;
    }
    const QByteArray out = process.readAllStandardOutput().left(kOutputLimit);
    const QByteArray err = process.readAllStandardError().left(kOutputLimit);
    switch (process.exitCode()) {
        case 0:
            // Output that ends in a newline yields an empty last element; both callers skip it.
            run.lines = out.split('\n');
            return run;
        // Only exit codes 2 and 3 pass through unchanged, so these enum values are part of the
        // agreement with the helper. An exit code of 5 becomes kIdentifyLoadFailed, since a
        // time-out is decided above and not by the child.
        case kIdentifyNoEntryPoint:
        case kIdentifyVersionMismatch:
            run.error = process.exitCode();
            break;
        default:
            run.error = kIdentifyLoadFailed;
    }
    // "error CODE: DETAIL"
    QByteArray first = err.split('\n').value(0);
    // "error 2: no entry" leaves "no entry"; a line without ": " is kept whole.
    const qsizetype colon = first.indexOf(": ");
    if (colon >= 0) first = first.mid(colon + 2);
    run.detail = QString::fromStdString(Unescape(first));
    return run;
}

}  // namespace

// An override is returned without a check, so a wrong path shows up later as a failed start. An
// empty result means no helper was found, which RunHelper reports as kIdentifyNoHelper.
QString IdentifyProgram() {
    if (!ProgramOverride().isEmpty()) return ProgramOverride();
    const QString beside =
        QCoreApplication::applicationDirPath() + QStringLiteral("/ruleadm-identify");
    if (QFileInfo(beside).isExecutable()) return beside;
    return QStandardPaths::findExecutable(QStringLiteral("ruleadm-identify"));
}

// An empty path removes the override and brings back the search.
void SetIdentifyProgram(const QString& path) {
    ProgramOverride() = path;
}

void SetIdentifyTimeLimit(int milliseconds) {
    TimeLimit() = milliseconds;
}

QString ModuleDirectory() {
    if (auto dir = platform::RegGetString("Software\\Quorvane\\Socks5\\Server", "Module Directory"))
        if (!dir->empty()) return QString::fromStdString(*dir);
    return QStringLiteral(SENTRYD_MODULE_INSTALL_DIR);
}

// Sets identity only when the helper succeeded and reported interface version 6; otherwise error
// tells why. Unknown keys are ignored, and a repeated key takes its last value.
IdentifyResult IdentifyModule(const QString& file, const QString& stub) {
    IdentifyResult result;
    HelperRun run = RunHelper(QStringLiteral("identify"), file, stub);
    result.error = run.error;
    result.detail = run.detail;
    if (run.error != kIdentifyOk) return result;
    ModuleIdentity id;
    bool versionSeen = false;
    for (const QByteArray& line : run.lines) {
        const qsizetype space = line.indexOf(' ');
        // Skips empty lines and lines without a key. "about " with nothing after the blank still
        // counts, with an empty value.
        if (space <= 0) continue;
        const QByteArray key = line.left(space);
        const QByteArray value = line.mid(space + 1);
        if (key == "version") {
            id.interfaceVersion = value.toInt();
            versionSeen = true;
        } else if (key == "flags") {
            // Read as unsigned so that a value with the top bit set, such as 2147483648, survives;
            // toInt would give 0 for it.
            id.kindFlags = static_cast<int>(value.toUInt());
        } else if (key == "number") {
            // 258, for example, becomes 2.
            id.methodNumber = static_cast<int>(value.toUInt() & 0xff);
        } else if (key == "method") {
            id.methodName = Unescape(value);
        } else if (key == "display") {
            id.displayName = Unescape(value);
            // Tells an empty display name from a missing one: ApplyIdentity uses the fallback only
            // for the missing one.
            id.hasDisplayName = true;
        } else if (key == "about") {
            id.aboutText = Unescape(value);
        }
    }
    // Only what the helper vouched for is used: anything else is a mismatch, never a guess.
    if (!versionSeen || id.interfaceVersion != 6) {
        result.error = kIdentifyVersionMismatch;
        return result;
    }
    result.identity = id;
    return result;
}

// Clears stubs even when the run fails, and writes failure only then. True with an empty list
// means that the helper ran but named no stubs.
bool EnumerateStubs(const QString& file, const QString& stub, QStringList* stubs,
                    IdentifyResult* failure) {
    HelperRun run = RunHelper(QStringLiteral("enumerate"), file, stub);
    stubs->clear();
    if (run.error != kIdentifyOk) {
        failure->error = run.error;
        failure->detail = run.detail;
        return false;
    }
    for (const QByteArray& line : run.lines)
        if (line.startsWith("stub ")) *stubs << QString::fromStdString(Unescape(line.mid(5)));
    return true;
}

QString IdentifyErrorText(int code) {
    switch (code) {
        case kIdentifyOk:
            return QStringLiteral("None");
        case kIdentifyNoEntryPoint:
            return QStringLiteral("Not a Socks v5 loadable module");
        case kIdentifyVersionMismatch:
            return QStringLiteral("Version mismatch");
        case kIdentifyCrashed:
            return LoadStr(str::kIdentifyCrashed);
        case kIdentifyTimedOut:
            // Rounds up to whole seconds: 5000 ms shows 5, 1500 ms shows 2.
            return FormatStr(str::kIdentifyTimedOut, {QString::number((TimeLimit() + 999) / 1000)});
        case kIdentifyNoHelper:
            return LoadStr(str::kIdentifyHelperMissing);
        default:
            return QStringLiteral("Windows DLL Error");
    }
}

QString IdentifyFailureText(const IdentifyResult& result) {
    QString text = IdentifyErrorText(result.error);
    if (!result.detail.isEmpty()) text += QLatin1Char('\n') + result.detail;
    return text;
}

void ApplyIdentity(document::CModuleEntry& entry, const ModuleIdentity& identity) {
    entry.kindFlags = identity.kindFlags;
    entry.methodNumber = identity.methodNumber;
    entry.interfaceVersion = identity.interfaceVersion;
    entry.methodName = identity.methodName;
    entry.displayName =
        identity.hasDisplayName ? identity.displayName : entry.FallbackDisplayName();
    entry.aboutText = identity.aboutText;
    entry.libraryHandle = nullptr;
}

// Drops the error code and the detail; code that has to show the reason needs the IdentifyResult
// itself.
void IdentifyEntry(document::CModuleEntry& entry) {
    const IdentifyResult r =
        IdentifyModule(QString::fromStdString(entry.file), QString::fromStdString(entry.name));
    if (r.identity) {
        ApplyIdentity(entry, *r.identity);
    } else {
        entry.SetUnidentified();
    }
}

}  // namespace ruleadm
