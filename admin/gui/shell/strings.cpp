/*
 * Looks up interface texts by id and fills in their placeholders. The table is turned into a hash
 * once, on first use, and FormatStr() joins the lookup with FormatText().
 */
#include "admin/gui/shell/strings.h"

#include <QHash>
#include <QSet>
#include <cstdio>

namespace ruleadm {
namespace {

const QHash<int, QString>& Table() {
    static const QHash<int, QString> table = [] {
        QHash<int, QString> out;
        for (int i = 0; i < kStringTableSize; ++i)
            out.insert(kStringTable[i].id, QString::fromUtf8(kStringTable[i].text));
        return out;
    }();
    return table;
}

}  // namespace

QString LoadStr(str::Id id) {
    const auto& table = Table();
    const auto it = table.constFind(id);
    if (it != table.constEnd()) return *it;
    // Each missing id is reported once; later lookups give the empty string quietly.
    static QSet<int> warned;
    if (!warned.contains(id)) {
        warned.insert(id);
        std::fprintf(stderr, "ruleadm: no string %d in the string table\n", static_cast<int>(id));
    }
    return QString();
}

// %s, %d and %u all take the next argument as ready text: "%d%% of %s" with 5 and disk gives "5%
// of disk". A placeholder without an argument vanishes, extra arguments are ignored, and any other
// % stays as it is.
QString FormatText(const QString& format, const QStringList& args) {
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('%') && i + 1 < format.size()) {
            const QChar k = format.at(i + 1);
            if (k == QLatin1Char('%')) {
                out += QLatin1Char('%');
                ++i;
                continue;
            }
            if (k == QLatin1Char('s') || k == QLatin1Char('d') || k == QLatin1Char('u')) {
                if (next < args.size()) out += args.at(next);
                ++next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString FormatStr(str::Id id, const QStringList& args) {
    return FormatText(LoadStr(id), args);
}

// "S&top" gives "Stop", "&&" gives one "&", and an & at the end is kept.
QString StripMnemonic(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&') && i + 1 < text.size()) {
            out += text.at(++i);
            continue;
        }
        out += text.at(i);
    }
    return out;
}

}  // namespace ruleadm
