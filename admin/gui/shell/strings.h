// The tool's string table, looked up by the numeric ids the messages and captions are known by.
//
// The table is resources/strings.txt, compiled into the program as the Qt resource
// ":/strings.txt" and parsed once on first use. Single-thread (GUI thread).
#pragma once

#include <QString>
#include <QStringList>

namespace ruleadm {

// The text of string `id`; an unknown id gives an empty string (and a warning on stderr once).
QString LoadStr(int id);

// printf-style filling of a string from the table: every "%s", "%d" or "%u" takes the next
// argument in order, "%%" is a percent sign. Missing arguments leave the sequence empty.
QString FormatStr(int id, const QStringList& args);
QString FormatText(const QString& format, const QStringList& args);

// The string with its "&" mnemonic markers removed ("&Add..." -> "Add...").
QString StripMnemonic(const QString& text);

}  // namespace ruleadm
