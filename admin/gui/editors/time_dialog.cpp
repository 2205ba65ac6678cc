/*
 * Edits one time alias: a name, a choice between weekdays and exact dates, and a start and end
 * time. The constructor builds the controls, connects them and fills in defaults; SetEntry may
 * then load an existing alias over those, and Entry reads the controls back into an alias. SetDate
 * and SetTime write the controls, with Hour24 as the reverse of SetTime. Every change of month or
 * year passes through UpdateMonthLength, which keeps the day within the month, and UpdateEnabling
 * decides which controls and whether OK can be used. Validate checks the name against the
 * document, using the same converted form that Entry stores.
 */
#include "admin/gui/editors/time_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <QButtonGroup>
#include <QDate>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "admin/gui/editors/validate.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

namespace {
// The year lists start with this many entries, counted from firstYear_: 2024 gives 2024 to 2028.
// SetDate appends more when a later year is loaded.
constexpr int kYearsOffered = 5;
constexpr const char* kMonthNames[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
constexpr const char* kDayNames[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
// Parallel to kDayNames: index i gives the control id, label, days_ entry and alias.days flag of
// the same day, so the orders must stay in step.
constexpr int kDayIds[7] = {ctl::kMonday, ctl::kTuesday,  ctl::kWednesday, ctl::kThursday,
                            ctl::kFriday, ctl::kSaturday, ctl::kSunday};
}  // namespace

// Pads to a width of 2 in base 10 with zeros, so 5 shows as "05" and 12 stays "12". Only the
// display changes; value() is still the plain number.
QString CTwoDigitSpinBox::textFromValue(int value) const {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Any month not listed gives 31, including 0, which UpdateMonthLength would pass for a list
// without a selection.
int MonthLength(int month, int year) {
    switch (month) {
        case 2:
            return year % 4 == 0 ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

// Fills the month list in calendar order, so the list index plus 1 is the month number that the
// other methods rely on. firstYear_ must already be set.
CTimeDlg::DateControls CTimeDlg::MakeDate(int monthId, int dayId, int spinId, int yearId) {
    DateControls c{Tag(new QComboBox(this), monthId, "month"),
                   Tag(new QSpinBox(this), dayId, "day"), Tag(new QComboBox(this), yearId, "year")};
    c.day->setProperty("spinControlId", spinId);
    for (const char* month : kMonthNames) c.month->addItem(QString::fromLatin1(month));
    for (int i = 0; i < kYearsOffered; ++i) c.year->addItem(QString::number(firstYear_ + i));
    // The widest range; UpdateMonthLength narrows it once a month and year are chosen.
    c.day->setRange(1, 31);
    return c;
}

CTimeDlg::TimeControls CTimeDlg::MakeTime(int hourId, int hourSpinId, int minuteId,
                                          int minuteSpinId, int halfId) {
    TimeControls c{Tag(new QSpinBox(this), hourId, "hour"),
                   Tag(new CTwoDigitSpinBox(this), minuteId, "minute"),
                   Tag(new QComboBox(this), halfId, "ampm")};
    c.hour->setProperty("spinControlId", hourSpinId);
    c.minute->setProperty("spinControlId", minuteSpinId);
    c.hour->setRange(1, 12);
    // Stepping up from 12 gives 1, and stepping minutes up from 59 gives 0. Neither carries into
    // the next field, so AM/PM stays as chosen.
    c.hour->setWrapping(true);
    c.minute->setRange(0, 59);
    c.minute->setWrapping(true);
    // The order matters: SetTime and Hour24 treat index 1 as PM.
    c.half->addItems({QStringLiteral("AM"), QStringLiteral("PM")});
    return c;
}

// The initializer list sets firstYear_ before the body runs, because MakeDate and SetDate count
// years from it.
CTimeDlg::CTimeDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add)
    : CEditorDialog(parent, doc, 30), firstYear_(QDate::currentDate().year()) {
    setObjectName(QStringLiteral("dialog_184"));
    setWindowTitle(LoadStr(add ? str::kTitleAddTimeAlias : str::kTitleEditTimeAlias));
    name_ = Tag(new QLineEdit(this), ctl::kAlias, "alias");
    daysRadio_ = Tag(new QRadioButton(tr("&Days of Week"), this), ctl::kDaysKind, "daysKind");
    exactRadio_ = Tag(new QRadioButton(tr("E&xact Dates"), this), ctl::kExactKind, "exactKind");
    // The two radio buttons end up in different group boxes, where Qt's exclusivity among siblings
    // would not link them. The group makes checking one uncheck the other.
    auto* kinds = new QButtonGroup(this);
    kinds->addButton(daysRadio_);
    kinds->addButton(exactRadio_);
    for (int i = 0; i < 7; ++i)
        days_[i] = Tag(new QCheckBox(QString::fromLatin1(kDayNames[i]), this), kDayIds[i], "day");
    start_ = MakeDate(ctl::kStartMonth, ctl::kStartDay, ctl::kStartDaySpin, ctl::kStartYear);
    end_ = MakeDate(ctl::kEndMonth, ctl::kEndDay, ctl::kEndDaySpin, ctl::kEndYear);
    startTime_ = MakeTime(ctl::kStartHour, ctl::kStartHourSpin, ctl::kStartMinute,
                          ctl::kStartMinuteSpin, ctl::kStartHalf);
    endTime_ = MakeTime(ctl::kEndHour, ctl::kEndHourSpin, ctl::kEndMinute, ctl::kEndMinuteSpin,
                        ctl::kEndHalf);

    auto* nameLabel = new QLabel(tr("Time a&lias:"), this);
    nameLabel->setBuddy(name_);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(nameLabel);
    nameRow->addWidget(name_, 1);

    auto* dayBox = new QGroupBox(this);
    auto* dayGrid = new QGridLayout(dayBox);
    dayGrid->addWidget(daysRadio_, 0, 0, 1, 4);
    // Four days to a row below the radio button: Monday to Thursday in row 1, Friday (i = 4) to
    // Sunday in row 2.
    for (int i = 0; i < 7; ++i) dayGrid->addWidget(days_[i], 1 + i / 4, i % 4);

    auto* dateBox = new QGroupBox(this);
    auto* dateGrid = new QGridLayout(dateBox);
    dateGrid->addWidget(exactRadio_, 0, 0, 1, 4);
    const auto dateRow = [dateGrid](int row, const QString& label, const DateControls& c) {
        dateGrid->addWidget(new QLabel(label), row, 0);
        dateGrid->addWidget(c.month, row, 1);
        dateGrid->addWidget(c.day, row, 2);
        dateGrid->addWidget(c.year, row, 3);
    };
    dateRow(1, tr("Start date:"), start_);
    dateRow(2, tr("End date:"), end_);

    auto* timeBox = new QGroupBox(this);
    auto* timeGrid = new QGridLayout(timeBox);
    const auto timeRow = [timeGrid](int row, const QString& label, const TimeControls& c) {
        timeGrid->addWidget(new QLabel(label), row, 0);
        timeGrid->addWidget(c.hour, row, 1);
        timeGrid->addWidget(new QLabel(QStringLiteral(":")), row, 2);
        timeGrid->addWidget(c.minute, row, 3);
        timeGrid->addWidget(c.half, row, 4);
    };
    timeRow(0, tr("Start time:"), startTime_);
    timeRow(1, tr("End time:"), endTime_);
    timeGrid->setColumnStretch(5, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(nameRow);
    layout->addWidget(dayBox);
    layout->addWidget(dateBox);
    layout->addWidget(timeBox);
    layout->addWidget(Buttons());

    // The lambdas keep a pointer to the member start_ or end_, not to a local copy, so it stays
    // valid as long as the dialog.
    for (DateControls* c : {&start_, &end_}) {
        connect(c->month, &QComboBox::currentIndexChanged, this,
                [this, c] { UpdateMonthLength(*c); });
        connect(c->year, &QComboBox::currentIndexChanged, this,
                [this, c] { UpdateMonthLength(*c); });
    }
    connect(name_, &QLineEdit::textChanged, this, &CTimeDlg::UpdateEnabling);
    // One connection covers both radio buttons, since checking either one toggles this one.
    connect(daysRadio_, &QRadioButton::toggled, this, &CTimeDlg::UpdateEnabling);
    for (QCheckBox* box : days_) connect(box, &QCheckBox::toggled, this, &CTimeDlg::UpdateEnabling);

    // A new alias: days of the week, none ticked, today's date, 8:00 AM to 5:00 PM.
    const QDate today = QDate::currentDate();
    daysRadio_->setChecked(true);
    SetDate(start_, today.year(), today.month(), today.day());
    SetDate(end_, today.year(), today.month(), today.day());
    SetTime(startTime_, 8, 0);
    SetTime(endTime_, 17, 0);
    UpdateEnabling();
}

// Sets year and month first, then the day limit, then the day. With the limit still at 28 from
// February, a day of 31 for March would otherwise be cut to 28.
void CTimeDlg::SetDate(DateControls& c, int year, int month, int day) {
    int yearIndex = year - firstYear_;
    if (yearIndex < 0) yearIndex = 0;  // a past year shows as this year
    // Extends the list without gaps, so that index plus firstYear_ remains the year. With
    // firstYear_ 2024 and year 2031, index 7 adds 2029, 2030 and 2031.
    while (yearIndex >= c.year->count())
        c.year->addItem(QString::number(firstYear_ + c.year->count()));
    c.year->setCurrentIndex(yearIndex);
    c.month->setCurrentIndex(std::clamp(month, 1, 12) - 1);
    // Called directly because currentIndexChanged is not emitted when the indexes already had
    // these values.
    UpdateMonthLength(c);
    c.day->setValue(std::clamp(day, 1, c.day->maximum()));
}

void CTimeDlg::SetTime(TimeControls& c, int hour, int minute) {
    // Hours 0 and 12 both show as 12, and 17 shows as 5; the AM/PM list tells the halves apart.
    const int shown = (hour % 12 == 0) ? 12 : hour % 12;
    c.hour->setValue(shown);
    c.minute->setValue(std::clamp(minute, 0, 59));
    c.half->setCurrentIndex(hour >= 12 ? 1 : 0);
}

// Reverses SetTime: 12 AM gives 0, 12 PM gives 12, 5 PM gives 17.
int CTimeDlg::Hour24(const TimeControls& c) {
    const bool pm = c.half->currentIndex() == 1;
    const int hour = c.hour->value();
    if (hour == 12) return pm ? 12 : 0;
    return pm ? hour + 12 : hour;
}

// A lowered day is not restored later: January 31 becomes 28 on choosing February 2023 and stays
// 28 on going on to March.
void CTimeDlg::UpdateMonthLength(DateControls& c) {
    const int length = MonthLength(c.month->currentIndex() + 1, c.year->currentText().toInt());
    c.day->setMaximum(length);  // lowers a day above the month's length
}

// The day boxes and the date fields are enabled in turn, while the times apply to both kinds. OK
// needs a name that is not blank and, for days of the week, at least one ticked day.
void CTimeDlg::UpdateEnabling() {
    const bool byDays = daysRadio_->isChecked();
    for (QCheckBox* box : days_) box->setEnabled(byDays);
    for (const DateControls* c : {&start_, &end_}) {
        c->month->setEnabled(!byDays);
        c->day->setEnabled(!byDays);
        c->year->setEnabled(!byDays);
    }
    bool anyDay = false;
    for (QCheckBox* box : days_) anyDay = anyDay || box->isChecked();
    OkButton()->setEnabled(!name_->text().trimmed().isEmpty() && (!byDays || anyDay));
}

void CTimeDlg::SetEntry(const document::CTimeAlias& alias) {
    // Entry starts from this copy, and Validate uses startName_ to recognise an unchanged name.
    entry_ = alias;
    startName_ = alias.name;
    name_->setText(QString::fromStdString(alias.name));
    const bool exact = alias.kind == document::CTimeAlias::kExact;
    (exact ? exactRadio_ : daysRadio_)->setChecked(true);
    for (int i = 0; i < 7; ++i) days_[i]->setChecked(alias.days[static_cast<size_t>(i)]);
    // For a days alias the date fields keep what they already show.
    if (exact) {
        SetDate(start_, alias.startYear, alias.startMonth, alias.startDay);
        SetDate(end_, alias.endYear, alias.endMonth, alias.endDay);
    }
    SetTime(startTime_, alias.startHour, alias.startMinute);
    SetTime(endTime_, alias.endHour, alias.endMinute);
    UpdateEnabling();
}

document::CTimeAlias CTimeDlg::Entry() const {
    // Starting from the loaded alias keeps the fields of the kind not chosen: saving by days
    // leaves its dates untouched, and saving exact dates leaves its day flags.
    document::CTimeAlias alias = entry_;
    alias.name = UnderscoreBlanks(name_->text().trimmed()).toStdString();
    if (daysRadio_->isChecked()) {
        alias.kind = document::CTimeAlias::kDays;
        for (int i = 0; i < 7; ++i) alias.days[static_cast<size_t>(i)] = days_[i]->isChecked();
    } else {
        alias.kind = document::CTimeAlias::kExact;
        alias.startMonth = start_.month->currentIndex() + 1;
        alias.startDay = start_.day->value();
        alias.startYear = start_.year->currentText().toInt();
        alias.endMonth = end_.month->currentIndex() + 1;
        alias.endDay = end_.day->value();
        alias.endYear = end_.year->currentText().toInt();
    }
    alias.startHour = Hour24(startTime_);
    alias.startMinute = startTime_.minute->value();
    // The dialog has no control for seconds, so both times are stored on the whole minute.
    alias.startSecond = 0;
    alias.endHour = Hour24(endTime_);
    alias.endMinute = endTime_.minute->value();
    alias.endSecond = 0;
    return alias;
}

bool CTimeDlg::Validate() {
    const QString name = UnderscoreBlanks(name_->text().trimmed());
    if (!CheckAliasName(name_, name, {})) return false;
    // An alias may keep its own name, which the document already holds; any other name must not be
    // found there, where an index of 0 or more means it is taken.
    if (name.toStdString() != startName_ && doc_.FindTimeAlias(name.toStdString()) >= 0)
        return Refuse(name_, FormatStr(str::kTimeAliasDefined, {name}));
    return true;
}

}  // namespace ruleadm
