// The time alias editor: days of the week or exact dates, each with a start and an end time
// on the 12-hour clock.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

#include "admin/gui/editors/editor_dialog.h"

namespace ruleadm {

// A spin box that shows its value with two digits ("05").
class CTwoDigitSpinBox : public QSpinBox {
    Q_OBJECT
  public:
    using QSpinBox::QSpinBox;

  protected:
    QString textFromValue(int value) const override;
};

// Days in `month` (1..12) of `year`: February has 29 days in years divisible by 4.
int MonthLength(int month, int year);

class CTimeDlg : public CEditorDialog {
    Q_OBJECT
  public:
    CTimeDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add);

    void SetEntry(const document::CTimeAlias& alias);
    document::CTimeAlias Entry() const;

  protected:
    bool Validate() override;

  private:
    struct DateControls {
        QComboBox* month;
        QSpinBox* day;
        QComboBox* year;
    };
    struct TimeControls {
        QSpinBox* hour;
        CTwoDigitSpinBox* minute;
        QComboBox* half;  // AM / PM
    };
    DateControls MakeDate(int monthId, int dayId, int spinId, int yearId);
    TimeControls MakeTime(int hourId, int hourSpinId, int minuteId, int minuteSpinId, int halfId);
    void SetDate(DateControls& c, int year, int month, int day);
    void SetTime(TimeControls& c, int hour, int minute);
    static int Hour24(const TimeControls& c);
    void UpdateMonthLength(DateControls& c);
    void UpdateEnabling();

    document::CTimeAlias entry_;
    std::string startName_;
    int firstYear_;
    QLineEdit* name_;
    QRadioButton* daysRadio_;
    QRadioButton* exactRadio_;
    QCheckBox* days_[7];  // Monday first
    DateControls start_, end_;
    TimeControls startTime_, endTime_;
};

}  // namespace ruleadm
