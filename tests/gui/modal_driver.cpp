/*
 * Answers modal dialogs while the code that opened them is still blocked in their event loops. Run
 * starts a repeating timer and calls the action; each tick looks for an active modal widget not
 * yet seen and gives it the next queued handler. With the queue empty, the dialog is recorded as
 * unexpected and rejected. AnswerMessage and PickFile build handlers, so they have to be queued in
 * the order the dialogs will open.
 */
#include "tests/gui/modal_driver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>

#include "admin/gui/shell/controls.h"

namespace guitest {

namespace {
// Marks a widget already dealt with, so that later ticks do not spend another handler on it while
// it stays open.
constexpr char kDriven[] = "modalDriverSeen";
}

ModalDriver::ModalDriver() {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, &ModalDriver::Poll);
}

void ModalDriver::Run(const std::function<void()>& action) {
    // The action runs on this same thread, so the timer can fire only inside event loops the
    // action itself enters, such as a dialog's exec().
    timer_.start();
    action();
    timer_.stop();
    QApplication::processEvents();
}

void ModalDriver::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal->property(kDriven).toBool()) return;
    modal->setProperty(kDriven, true);
    // Turns null if the dialog is deleted before the deferred call runs.
    QPointer<QWidget> target(modal);
    if (handlers_.empty()) {
        QString what = QString::fromLatin1(modal->metaObject()->className());
        if (auto* box = qobject_cast<QMessageBox*>(modal))
            what += QStringLiteral(": ") + box->text();
        unexpected_ << what;
        // Closing the dialog lets the blocked action go on, so the test can end and report it.
        QTimer::singleShot(0, this, [target] {
            if (auto* dialog = qobject_cast<QDialog*>(target.data())) dialog->reject();
        });
        return;
    }
    // Taken off the queue before it runs, so a dialog opened by this handler gets the next one.
    Handler handler = std::move(handlers_.front());
    handlers_.pop_front();
    // Later, so that this poll returns before the handler opens further modals.
    QTimer::singleShot(0, this, [target, handler] {
        if (target) handler(target.data());
    });
}

ModalDriver::Handler AnswerMessage(QMessageBox::StandardButton button, QString* text) {
    return [button, text](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr) {
            ADD_FAILURE() << "expected a message box, got " << widget->metaObject()->className();
            if (auto* d = qobject_cast<QDialog*>(widget)) d->reject();
            return;
        }
        // Copied before the click, which may end the box's life; the caller's string must still
        // exist then.
        if (text != nullptr) *text = box->text();
        if (QAbstractButton* b = box->button(button))
            b->click();
        else {
            ADD_FAILURE() << "message box without the button asked for: "
                          << box->text().toStdString();
            box->reject();
        }
    };
}

ModalDriver::Handler PickFile(const QString& path) {
    return [path](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog == nullptr) {
            ADD_FAILURE() << "expected a file dialog, got " << widget->metaObject()->className();
            if (auto* d = qobject_cast<QDialog*>(widget)) d->reject();
            return;
        }
        // Typed into the name field, as a user would: selectFile() does not reach the field
        // of a dialog that is already shown.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (name == nullptr) {
            ADD_FAILURE() << "file dialog without a name field";
            dialog->reject();
            return;
        }
        name->setText(path);
        // accept() is protected in QFileDialog but public in QDialog. The cast gives access, and
        // the virtual call still runs the file dialog's own version.
        static_cast<QDialog*>(dialog)->accept();
    };
}

void PressOk(QWidget* dialog) {
    if (auto* ok =
            qobject_cast<QAbstractButton*>(ruleadm::FindControl(dialog, ruleadm::ctl::kOk))) {
        // click() does nothing on a disabled button, so that case is reported as a failure.
        if (!ok->isEnabled()) {
            ADD_FAILURE() << "OK is disabled";
            return;
        }
        ok->click();
        return;
    }
    // Reached only when the dialog has no OK control of ours.
    if (auto* d = qobject_cast<QDialog*>(dialog)) d->accept();
}

}  // namespace guitest
