/*
 * Shows the document's configuration text unchanged in a read-only, unwrapped editor in a window
 * of its own. The constructor takes its geometry from the settings, and the event handlers write
 * later moves, resizes and visibility back to them. The text stays empty until Refresh is called.
 */
#include "admin/gui/policy_view.h"

#include <QHideEvent>
#include <QVBoxLayout>

#include "admin/document/policy_doc.h"

namespace ruleadm {

CPolicyViewWindow::CPolicyViewWindow(const document::CPolicyDoc& doc, AdminSettings& settings)
    : QWidget(nullptr, Qt::Window), doc_(doc), settings_(settings) {
    setObjectName(QStringLiteral("policyView"));
    setWindowTitle(tr("Policy"));
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text_);
    // Width and height fall back separately, so a stored width of 700 with no height gives 700 by
    // 400.
    const int w = settings_.policyDx != kUseDefault ? settings_.policyDx : 520;
    const int h = settings_.policyDy != kUseDefault ? settings_.policyDy : 400;
    resize(w, h);
    if (settings_.policyX != kUseDefault) move(settings_.policyX, settings_.policyY);
}

void CPolicyViewWindow::Refresh() {
    text_->setPlainText(QString::fromStdString(doc_.ConfigText()));
}

void CPolicyViewWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The move and resize done in the constructor come before the window is visible, so they do
    // not overwrite the settings.
    if (isVisible() && !isMinimized()) {
        settings_.policyX = x();
        settings_.policyY = y();
    }
}

void CPolicyViewWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (isVisible() && !isMinimized()) {
        settings_.policyDx = width();
        settings_.policyDy = height();
    }
}

void CPolicyViewWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    settings_.policyVisible = 1;
    emit VisibilityChanged(true);
}

void CPolicyViewWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Returning here keeps policyVisible at 1 while the window is minimised.
    if (event->spontaneous()) return;  // minimised, not hidden
    settings_.policyVisible = 0;
    emit VisibilityChanged(false);
}

}  // namespace ruleadm
