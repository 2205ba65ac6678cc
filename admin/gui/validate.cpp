/*
 * Turns typed editor text into a list form and tests it by its characters alone; the port check
 * expects the output of NormaliseList, because it strips no blanks itself and would refuse "80 ".
 */
#include "admin/gui/validate.h"

#include <QRegularExpression>

namespace ruleadm {

QString NormaliseList(const QString& text) {
    QString spaced = text;
    spaced.replace(QLatin1Char(','), QLatin1Char(' '));
    const QStringList words = spaced.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.join(QLatin1Char(','));
}

namespace {

bool IsPortNumber(const QString& text) {
    // The five-character cap comes before the conversion, so toInt sees at most 99999 and cannot
    // overflow; "65536" passes the cap and fails the limit.
    if (text.isEmpty() || text.size() > 5) return false;
    // isDigit also accepts digits of other scripts, hence the ASCII bound.
    for (const QChar c : text)
        if (!c.isDigit() || c.unicode() > 127) return false;
    return text.toInt() <= 65535;
}

}  // namespace

bool IsValidPortField(const QString& text) {
    if (text.isEmpty() || text == QLatin1String("-")) return true;
    if (IsPortNumber(text)) return true;
    static const QRegularExpression service(QStringLiteral("^[A-Za-z][A-Za-z0-9._-]*$"));
    if (service.match(text).hasMatch()) return true;
    static const QRegularExpression range(QStringLiteral("^[\\[(]([0-9]+),([0-9]+)[\\])]$"));
    const QRegularExpressionMatch m = range.match(text);
    return m.hasMatch() && IsPortNumber(m.captured(1)) && IsPortNumber(m.captured(2));
}

QChar ForbiddenAliasChar(const QString& name) {
    for (const QChar c : name)
        if (c == QLatin1Char(':') || c == QLatin1Char('%') || c == QLatin1Char(',') ||
            c == QLatin1Char('#'))
            return c;
    return QChar();
}

QString UnderscoreBlanks(QString name) {
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return name;
}

}  // namespace ruleadm
