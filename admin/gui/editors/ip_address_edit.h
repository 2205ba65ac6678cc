// A dotted-quad entry field: four octets of up to three digits between fixed dots. A value
// above 255 becomes 255; the caret moves on after the third digit or when a dot is typed.
// Its text is the typed address without blanks; a partly filled address keeps the dot after
// each filled octet ("10.1." for two octets), and it is empty when nothing was typed.
//
// IPv6: a ":" or a hexadecimal letter typed into the first octet, while the others are empty,
// turns the octets into one line for an IPv6 address, holding what was typed; emptying that
// line turns it back. SetText with a ":" in the text shows the line.
#pragma once

#include <QLineEdit>
#include <QWidget>
#include <array>

namespace ruleadm {

class CIpAddressEdit : public QWidget {
    Q_OBJECT
  public:
    explicit CIpAddressEdit(QWidget* parent = nullptr);

    QString Text() const;
    void SetText(const QString& text);
    bool IsEmpty() const { return Text().isEmpty(); }
    QLineEdit* Octet(int i) const { return octets_.at(static_cast<size_t>(i)); }
    // The IPv6 line, shown instead of the octets while IsIpv6().
    QLineEdit* Ipv6Line() const { return v6_; }
    bool IsIpv6() const { return !v6_->isHidden(); }

  signals:
    void TextChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void OnEdited(int index);
    void ShowIpv6(bool on);
    std::array<QLineEdit*, 4> octets_{};
    std::array<QWidget*, 3> dots_{};
    QLineEdit* v6_;
};

// An address with at least three dots that does not end in a dot.
bool IsCompleteAddress(const QString& address);

}  // namespace ruleadm
