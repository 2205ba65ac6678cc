/*
 * Shows the compiled-in help pages in one window that is made on demand and deletes itself when
 * closed. Shortcuts set by InstallHelp fetch the window through Instance and pass their topic to
 * ShowTopic.
 */
#include "admin/gui/shell/help_window.h"

#include <QFile>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

namespace ruleadm {
namespace {

constexpr int kOverviewTopic = 40;

// The QPointer turns null when the window is deleted, so Instance then makes a new one instead of
// returning a dangling pointer.
QPointer<CHelpWindow>& Window() {
    static QPointer<CHelpWindow> window;
    return window;
}

}  // namespace

QString HelpPageUrl(int topic) {
    return QStringLiteral("qrc:/help/topic_%1.html").arg(topic);
}

CHelpWindow::CHelpWindow() : QWidget(nullptr, Qt::Window) {
    setObjectName(QStringLiteral("help"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("ruleadm Help"));
    browser_ = new QTextBrowser(this);
    browser_->setOpenExternalLinks(true);
    browser_->setSearchPaths({QStringLiteral(":/help")});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(browser_);
    resize(640, 520);
}

CHelpWindow* CHelpWindow::Instance() {
    if (Window().isNull()) Window() = new CHelpWindow;
    return Window().data();
}

void CHelpWindow::ShowTopic(int topic) {
    // The fallback replaces the topic itself, so CurrentTopic then reports 40, not the number
    // asked for.
    if (!QFile::exists(QStringLiteral(":/help/topic_%1.html").arg(topic))) topic = kOverviewTopic;
    topic_ = topic;
    browser_->setSource(QUrl(HelpPageUrl(topic)));
    show();
    raise();
    activateWindow();
}

void CHelpWindow::Quit() {
    // Tests the pointer directly, since Instance would create a window just to close it.
    if (!Window().isNull()) Window()->close();
}

void InstallHelp(QWidget* widget, int topic) {
    widget->setProperty("helpTopic", topic);
    auto* shortcut = new QShortcut(QKeySequence::HelpContents, widget);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    // The window is looked up at each key press, as an earlier one may have been closed and
    // deleted.
    QObject::connect(shortcut, &QShortcut::activated, widget,
                     [topic] { CHelpWindow::Instance()->ShowTopic(topic); });
}

}  // namespace ruleadm
