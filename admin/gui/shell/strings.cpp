#include "admin/gui/shell/strings.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <QTextStream>
#include <cstdio>

namespace ruleadm {
namespace {

// Parses `id "text"` lines; see resources/strings.txt for the escapes.
QHash<int, QString> ParseTable(const QString& content) {
    QHash<int, QString> table;
    const QStringList lines = content.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        if (space <= 0) continue;
        bool ok = false;
        const int id = line.left(space).toInt(&ok);
        if (!ok) continue;
        const qsizetype open = line.indexOf(QLatin1Char('"'), space);
        if (open < 0) continue;
        QString text;
        for (qsizetype i = open + 1; i < line.size(); ++i) {
            const QChar c = line.at(i);
            if (c == QLatin1Char('"')) break;
            if (c == QLatin1Char('\\') && i + 1 < line.size()) {
                const QChar e = line.at(++i);
                if (e == QLatin1Char('n'))
                    text += QLatin1Char('\n');
                else if (e == QLatin1Char('t'))
                    text += QLatin1Char('\t');
                else
                    text += e;
                continue;
            }
            text += c;
        }
        table.insert(id, text);
    }
    return table;
}

const QHash<int, QString>& Table() {
    static const QHash<int, QString> table = [] {
        QFile file(QStringLiteral(":/strings.txt"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "ruleadm: string table missing from the program\n");
            return QHash<int, QString>();
        }
        return ParseTable(QString::fromUtf8(file.readAll()));
    }();
    return table;
}

}  // namespace

QString LoadStr(int id) {
    const auto& table = Table();
    const auto it = table.constFind(id);
    if (it != table.constEnd()) return *it;
    static QSet<int> warned;
    if (!warned.contains(id)) {
        warned.insert(id);
        std::fprintf(stderr, "ruleadm: no string %d in the string table\n", id);
    }
    return QString();
}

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

QString FormatStr(int id, const QStringList& args) {
    return FormatText(LoadStr(id), args);
}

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
