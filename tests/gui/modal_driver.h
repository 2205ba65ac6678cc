// Answers the modal dialogs and message boxes a GUI action opens, in order.
//
//   ModalDriver driver;
//   driver.Expect(AnswerMessage(QMessageBox::Yes, &text));
//   driver.Run([&] { sheet->OnFileNew(); });
//
// Each modal widget that becomes active is handed to the next handler (after the event that
// showed it has returned, so handlers may open further modals). A modal that appears with no
// handler left is rejected and recorded in Unexpected(), so a test never hangs on one.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>

namespace guitest {

class ModalDriver : public QObject {
    Q_OBJECT
  public:
    using Handler = std::function<void(QWidget*)>;

    ModalDriver();
    void Expect(Handler handler) { handlers_.push_back(std::move(handler)); }
    // Runs `action`; returns once it has returned.
    void Run(const std::function<void()>& action);

    int Pending() const { return static_cast<int>(handlers_.size()); }
    const QStringList& Unexpected() const { return unexpected_; }

  private:
    void Poll();
    std::deque<Handler> handlers_;
    QStringList unexpected_;
    QTimer timer_;
};

// A handler that records the message box's text and presses `button`.
ModalDriver::Handler AnswerMessage(QMessageBox::StandardButton button, QString* text = nullptr);

// A handler for a dialog of type T: `edit` changes it, then OK is pressed (`accept`) or
// Cancel. When OK is refused (the dialog stays open) the dialog is cancelled and
// `*stayedOpen` set.
template <class T>
ModalDriver::Handler DriveDialog(std::function<void(T*)> edit, bool accept = true,
                                 bool* stayedOpen = nullptr);

// A handler that chooses `path` in a file dialog and accepts it.
ModalDriver::Handler PickFile(const QString& path);

// Presses OK (control 1) of an editor, or calls accept() when it has none. A disabled OK is
// a test failure.
void PressOk(QWidget* dialog);

}  // namespace guitest

#include "tests/gui/modal_driver_inl.h"
