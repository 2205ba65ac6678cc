/*
 * Shows modal message boxes and returns the button chosen; ShowStr and AskSaveChanges end in
 * ShowMessage, which blocks until the box is answered.
 */
#include "admin/gui/shell/message.h"

#include <QApplication>

#include "admin/gui/shell/strings.h"

namespace ruleadm {

QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::Icon icon) {
    QMessageBox box(icon, QApplication::applicationDisplayName(), text, buttons, parent);
    box.setObjectName(QStringLiteral("message"));
    // Where offered, Yes answers Enter and Cancel answers Escape, so leaving the save question by
    // Escape discards nothing.
    if (buttons & QMessageBox::Yes) box.setDefaultButton(QMessageBox::Yes);
    if (buttons & QMessageBox::Cancel) box.setEscapeButton(QMessageBox::Cancel);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QMessageBox::StandardButton ShowStr(QWidget* parent, str::Id id, const QStringList& args,
                                    QMessageBox::StandardButtons buttons) {
    // A Yes button marks the text as a question; without one it gets the warning icon.
    const QMessageBox::Icon icon =
        (buttons & QMessageBox::Yes) ? QMessageBox::Question : QMessageBox::Warning;
    return ShowMessage(parent, FormatStr(id, args), buttons, icon);
}

QMessageBox::StandardButton AskSaveChanges(QWidget* parent) {
    return ShowStr(parent, str::kAskSaveChanges, {},
                   QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
}

}  // namespace ruleadm
