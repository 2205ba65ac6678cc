// Template part of modal_driver.h.
#pragma once

#include <gtest/gtest.h>

#include <QDialog>

namespace guitest {

// Returns a handler that casts the modal widget to T, lets `edit` change it and then closes it, by
// reject() or through PressOk; a widget of another type fails the test and is rejected if it is a
// QDialog.
template <class T>
ModalDriver::Handler DriveDialog(std::function<void(T*)> edit, bool accept, bool* stayedOpen) {
    return [edit, accept, stayedOpen](QWidget* widget) {
        T* dialog = qobject_cast<T*>(widget);
        if (dialog == nullptr) {
            ADD_FAILURE() << "expected a " << T::staticMetaObject.className() << ", got "
                          << widget->metaObject()->className();
            if (auto* d = qobject_cast<QDialog*>(widget)) d->reject();
            return;
        }
        if (edit) edit(dialog);
        if (!accept) {
            dialog->reject();
            return;
        }
        PressOk(dialog);
        // A refused OK leaves the dialog open: note it and cancel.
        const bool open = dialog->isVisible();
        // Left untouched on the cancel and wrong-type paths, so the caller initialises it.
        if (stayedOpen != nullptr) *stayedOpen = open;
        if (open) dialog->reject();
    };
}

}  // namespace guitest
