/*
 * Shows the product name, version and contact links in a fixed-size dialog. The links are labels
 * that open their target through the desktop and change colour once that has worked; the product
 * name depends on whether a registry key exists.
 */
#include "admin/gui/shell/about_dialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QMouseEvent>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "admin/gui/shell/control_ids.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"
#include "platform/registry.h"

namespace ruleadm {

CHotLink::CHotLink(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    UpdateLook();
}

void CHotLink::UpdateLook() {
    // A picture gets no colouring; text is underlined, blue until visited, then purple.
    if (!text().isEmpty()) {
        // Skipped for the picture, which is created with empty text; its visited state is still
        // recorded.
        QFont f = font();
        f.setUnderline(true);
        setFont(f);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, visited_ ? QColor(128, 0, 128) : QColor(0, 0, 255));
        setPalette(p);
    }
}

bool CHotLink::Follow() {
    // On failure the link beeps and keeps its unvisited colour, so visited means that the desktop
    // accepted the address.
    if (!QDesktopServices::openUrl(QUrl(Target()))) {
        QApplication::beep();
        return false;
    }
    visited_ = true;
    UpdateLook();
    update();
    return true;
}

void CHotLink::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release, not on press, so dragging off the link before letting go cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Follow();
    QLabel::mouseReleaseEvent(event);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("about_100"));
    setWindowTitle(tr("About ruleadm"));
    platform::HKEY key = nullptr;
    // Only the key's existence matters; no value is read. The handle is valid just on success,
    // hence the conditional close.
    const bool ferrowall =
        platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Ferrowall",
                               &key) == platform::ERROR_SUCCESS;
    if (ferrowall) platform::RegCloseKey(key);

    auto* picture = Tag(new CHotLink(QString(), this), ctl::kAboutPicture, "picture");
    picture->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(48, 48));
    // The picture has no text that could serve as an address, so its target is set explicitly.
    picture->SetTarget(QString::fromLatin1(kAboutWebAddress));
    auto* title =
        Tag(new QLabel(LoadStr(ferrowall ? str::kProductFerrowall : str::kProductTunnelgate), this),
            ctl::kAboutProduct, "product");
    QFont big = title->font();
    big.setBold(true);
    title->setFont(big);
    auto* version = new QLabel(QString::fromLatin1(kAboutVersion), this);
    auto* web =
        Tag(new CHotLink(QString::fromLatin1(kAboutWebAddress), this), ctl::kAboutWeb, "web");
    auto* mail =
        Tag(new CHotLink(QString::fromLatin1(kAboutMailAddress), this), ctl::kAboutMail, "mail");
    // The label shows the bare address, while the target needs the scheme for the desktop to start
    // a mail program.
    mail->SetTarget(QStringLiteral("mailto:") + mail->text());

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* grid = new QGridLayout;
    // Spans the four rows that the title, version and two links fill in the second column.
    grid->addWidget(picture, 0, 0, 4, 1, Qt::AlignTop);
    grid->addWidget(title, 0, 1);
    grid->addWidget(version, 1, 1);
    grid->addWidget(web, 2, 1);
    grid->addWidget(mail, 3, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace ruleadm
