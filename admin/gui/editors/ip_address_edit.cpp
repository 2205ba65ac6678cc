/*
 * Edits an IPv4 or IPv6 address in one widget that swaps four octet boxes for a single line. There
 * is no separate mode flag: whether the IPv6 line is hidden is the mode, and Text() reads
 * whichever form that selects. Key presses pass through eventFilter before an octet sees them, and
 * accepted typing then reaches OnEdited, which limits the value and moves the focus. Typed and
 * programmatic changes alike end in TextChanged.
 */
#include "admin/gui/editors/ip_address_edit.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpressionValidator>

namespace ruleadm {

// Text() writes no dot for an empty octet, so counting dots detects gaps: 10, blank, 1, 5 gives
// "10.1.5" with two dots. The final-dot test catches an empty last octet, as in "10.1.2.". Octet
// values are not looked at.
bool IsCompleteAddress(const QString& address) {
    return address.count(QLatin1Char('.')) >= 3 && !address.endsWith(QLatin1Char('.'));
}

CIpAddressEdit::CIpAddressEdit(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // One validator serves all four boxes. It accepts zero digits so that a box can be emptied.
    auto* validator =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
    const int width = QFontMetrics(font()).horizontalAdvance(QStringLiteral("8888")) + 10;
    for (int i = 0; i < 4; ++i) {
        auto* octet = new QLineEdit(this);
        octet->setObjectName(QStringLiteral("octet%1").arg(i));
        octet->setValidator(validator);
        octet->setMaxLength(3);
        octet->setAlignment(Qt::AlignCenter);
        octet->setFixedWidth(width);
        octet->installEventFilter(this);
        octets_.at(static_cast<size_t>(i)) = octet;
        layout->addWidget(octet);
        if (i < 3) {
            dots_.at(static_cast<size_t>(i)) = new QLabel(QStringLiteral("."), this);
            layout->addWidget(dots_.at(static_cast<size_t>(i)));
        }
        // textEdited reports user typing only, so setText calls neither re-enter OnEdited nor move
        // the focus. textChanged reports both.
        connect(octet, &QLineEdit::textEdited, this, [this, i] { OnEdited(i); });
        connect(octet, &QLineEdit::textChanged, this, &CIpAddressEdit::TextChanged);
    }
    // The longest IPv6 text, "ffff:...:255.255.255.255", is 45 characters.
    v6_ = new QLineEdit(this);
    v6_->setObjectName(QStringLiteral("ipv6"));
    v6_->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9A-Fa-f:.]{0,45}")), v6_));
    v6_->setMaxLength(45);
    v6_->setMinimumWidth(QFontMetrics(font()).horizontalAdvance(QStringLiteral("8888:")) * 8);
    // IsIpv6() tests isHidden(), not visibility on screen, so the explicit hide makes the octets
    // the starting mode even before the window is shown.
    v6_->hide();
    layout->addWidget(v6_);
    connect(v6_, &QLineEdit::textChanged, this, &CIpAddressEdit::TextChanged);
    connect(v6_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text.isEmpty()) {
            ShowIpv6(false);
            Octet(0)->setFocus();
        }
    });
    layout->addStretch();
    setFocusProxy(octets_[0]);
}

// Neither form's text is cleared here; callers empty the form they leave. The focus proxy must
// follow the mode, or focus given to the widget would go to a hidden field.
void CIpAddressEdit::ShowIpv6(bool on) {
    if (on == IsIpv6()) return;
    for (QLineEdit* octet : octets_) octet->setVisible(!on);
    for (QWidget* dot : dots_) dot->setVisible(!on);
    v6_->setVisible(on);
    setFocusProxy(on ? v6_ : octets_[0]);
}

void CIpAddressEdit::OnEdited(int index) {
    QLineEdit* octet = Octet(index);
    // The limit comes before the length test: "300" becomes "255", still three characters, and the
    // focus moves on.
    if (octet->text().toInt() > 255) octet->setText(QStringLiteral("255"));
    if (octet->text().size() == 3 && index < 3) {
        Octet(index + 1)->setFocus();
        Octet(index + 1)->selectAll();
    }
}

bool CIpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        for (int i = 0; i < 4; ++i) {
            if (watched != Octet(i)) continue;
            const QString typed = key->text();
            const bool othersEmpty = Octet(1)->text().isEmpty() && Octet(2)->text().isEmpty() &&
                                     Octet(3)->text().isEmpty();
            // The length test matters because keys such as Shift carry no text, and contains() is
            // true for an empty string. With "64" in the first octet, typing ":" opens the line
            // holding "64:".
            if (i == 0 && othersEmpty && typed.size() == 1 &&
                QStringLiteral(":abcdefABCDEF").contains(typed)) {
                const QString start = Octet(0)->text() + typed;
                Octet(0)->clear();
                // The mode changes before the text is set, so a TextChanged listener calling
                // Text() reads the IPv6 line. The line must also be shown before it can take the
                // focus.
                ShowIpv6(true);
                v6_->setText(start);
                v6_->setFocus();
                return true;
            }
            // The dot is swallowed even in an empty octet, where it does nothing. In the last
            // octet it passes on and the validator rejects it.
            if (key->key() == Qt::Key_Period && i < 3) {
                if (!Octet(i)->text().isEmpty()) {
                    Octet(i + 1)->setFocus();
                    Octet(i + 1)->selectAll();
                }
                return true;
            }
            // At the start of an octet there is nothing to delete, so the caret goes to the end of
            // the previous one, whose digits stay.
            if (key->key() == Qt::Key_Backspace && i > 0 && Octet(i)->cursorPosition() == 0 &&
                !Octet(i)->hasSelectedText()) {
                Octet(i - 1)->setFocus();
                Octet(i - 1)->end(false);
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

QString CIpAddressEdit::Text() const {
    if (IsIpv6()) return v6_->text().trimmed();
    QString text;
    for (int i = 0; i < 4; ++i) {
        const QString octet = Octet(i)->text().trimmed();
        if (octet.isEmpty()) continue;
        text += octet;
        if (i < 3) text += QLatin1Char('.');
    }
    return text;
}

void CIpAddressEdit::SetText(const QString& text) {
    const bool ipv6 = text.contains(QLatin1Char(':'));
    // The mode is set first so that listeners read the right form during the setText calls below.
    // They may be called several times while the octets are still being filled.
    ShowIpv6(ipv6);
    v6_->setText(ipv6 ? text.trimmed() : QString());
    const QStringList parts = ipv6 ? QStringList() : text.trimmed().split(QLatin1Char('.'));
    for (int i = 0; i < 4; ++i) {
        // A short address leaves the rest blank: "10.1." splits into "10", "1" and "", and the
        // fourth box has no part at all.
        QString part = i < parts.size() ? parts.at(i).left(3) : QString();
        if (part.toInt() > 255) part = QStringLiteral("255");
        Octet(i)->setText(part);
    }
}

}  // namespace ruleadm
