/*
 * Builds the file dialogs and turns string-table filters into the form Qt reads. MakeFileDialog
 * passes the filter through ConvertFilter and returns a dialog not yet shown, whose mode the
 * caller sets. Browse does so for opening a file, runs the dialog and deletes it.
 */
#include "admin/gui/shell/browse.h"

#include <QDir>
#include <QFileInfo>

#include "admin/gui/shell/strings.h"

namespace ruleadm {

QStringList ConvertFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    // Walks the parts in pairs. "Text (*.a)|*.a|All Files (*.*)|*.*||" splits into six parts, and
    // the empty third pair ends the loop.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString text = parts.at(i).trimmed();
        QString patterns = parts.at(i + 1).trimmed();
        if (text.isEmpty() || patterns.isEmpty()) break;
        // Qt reads the patterns from the last parentheses; "*.*" would demand a dot.
        const qsizetype open = text.lastIndexOf(QLatin1Char('('));
        // The old parentheses go because new ones are added below: "All Files (*.*)" with "*.*"
        // becomes "All Files (*)".
        if (open > 0 && text.endsWith(QLatin1Char(')'))) text = text.left(open).trimmed();
        // Qt separates patterns by spaces, so "*.a;*.b" becomes "*.a *.b".
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        if (patterns == QLatin1String("*.*")) patterns = QStringLiteral("*");
        out << QStringLiteral("%1 (%2)").arg(text, patterns);
    }
    return out;
}

QFileDialog* MakeFileDialog(QWidget* parent, const QString& title, str::Id filterId,
                            const QString& defaultExtension, const QString& initial) {
    auto* dialog = new QFileDialog(parent, title);
    dialog->setObjectName(QStringLiteral("fileDialog"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    if (filterId != str::kNoString) dialog->setNameFilters(ConvertFilter(LoadStr(filterId)));
    QString ext = defaultExtension;
    if (ext.startsWith(QLatin1Char('.'))) ext.remove(0, 1);
    dialog->setDefaultSuffix(ext);
    if (!initial.isEmpty()) {
        const QFileInfo info(initial);
        // When the directory is gone the dialog keeps its default one, but the file name is still
        // offered.
        if (info.dir().exists()) dialog->setDirectory(info.absolutePath());
        dialog->selectFile(info.fileName());
    }
    return dialog;
}

bool Browse(QWidget* parent, str::Id titleId, str::Id filterId, const QString& defaultExtension,
            QString* text, bool mustExist) {
    QFileDialog* dialog =
        MakeFileDialog(parent, titleId != str::kNoString ? LoadStr(titleId) : QString(), filterId,
                       defaultExtension, *text);
    dialog->setFileMode(mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    bool chosen = false;
    // On Cancel *text stays as it was.
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
        *text = QFileInfo(dialog->selectedFiles().constFirst()).absoluteFilePath();
        chosen = true;
    }
    delete dialog;
    return chosen;
}

}  // namespace ruleadm
