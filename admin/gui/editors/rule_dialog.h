// The rule editors: the access-control and filter rule editor (one dialog, two modes) and
// the authentication rule editor.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QTabWidget>

#include "admin/gui/editors/editor_dialog.h"

namespace ruleadm {

// A check list of names whose field keeps its text as it was until the user changes a tick;
// from then on it is rebuilt from the ticked items (so names the list does not hold drop out).
class CCheckList : public QListWidget {
    Q_OBJECT
  public:
    // `prefix` goes in front of every ticked name in the field ("@" for groups).
    CCheckList(QWidget* parent, const QStringList& names, QString prefix);
    // Ticks the items named in `field` (split at commas, the prefix ignored); names the list
    // lacks are added first when `keepUnknown`.
    void SetField(const std::string& field, bool keepUnknown);
    std::string Field() const;
    void Tick(const QString& name, bool on);

  private:
    QString prefix_;
    std::string original_;
    bool touched_ = false;
};

class CRuleDlg : public CEditorDialog {
    Q_OBJECT
  public:
    enum class Mode { Access, Filter };
    // Pages of the tab control 1130.
    enum Page { kNetworks, kAuthentication, kGroups, kTimes, kCommands };

    CRuleDlg(QWidget* parent, const document::CPolicyDoc& doc, Mode mode, bool add);

    void SetAccessRule(const document::CAccessRule& rule);
    document::CAccessRule AccessRule() const;
    void SetFilterRule(const document::CFilterRule& rule);
    document::CFilterRule FilterRule() const;

    // The tab control 1130 and one of its pages (each page has its own 1091/1092 radios).
    QTabWidget* Tabs() const { return tabs_; }
    QWidget* PageWidget(int page) const { return tabs_->widget(page); }

  protected:
    bool Validate() override;

  private:
    // The fields an access rule and a filter rule share.
    struct Fields {
        std::string methods, commands, sourcePorts, destinationPorts, times, users;
        document::CNetworkAlias* source = nullptr;
        document::CNetworkAlias* destination = nullptr;
    };
    template <typename Rule>
    static Fields FieldsOf(const Rule& r) {
        return {r.methods, r.commands, r.sourcePorts, r.destinationPorts,
                r.times,   r.users,    r.source,      r.destination};
    }
    template <typename Rule>
    static void PutFields(const Fields& f, Rule* r) {
        r->methods = f.methods;
        r->commands = f.commands;
        r->source = f.source;
        r->destination = f.destination;
        r->sourcePorts = f.sourcePorts;
        r->destinationPorts = f.destinationPorts;
        r->times = f.times;
        r->users = f.users;
    }
    void SetFields(const Fields& f);
    Fields GetFields() const;
    void UpdateEnabling();
    std::string ComposeCommands() const;

    Mode mode_;
    document::CAccessRule access_;
    document::CFilterRule filter_;
    QRadioButton* permit_ = nullptr;
    QRadioButton* deny_ = nullptr;
    QComboBox* filterCombo_ = nullptr;
    QTabWidget* tabs_;
    QComboBox* source_;
    QComboBox* destination_;
    PortChoice sourcePorts_;
    PortChoice destinationPorts_;
    // Per page "any" and "specific" radios (controls 1091 and 1092 of each page).
    QRadioButton* anyMethod_;
    QRadioButton* someMethods_;
    CCheckList* methods_;
    QRadioButton* anyGroup_;
    QRadioButton* someGroups_;
    CCheckList* groups_;
    QRadioButton* anyTime_;
    QRadioButton* someTimes_;
    CCheckList* times_;
    QRadioButton* anyCommand_;
    QRadioButton* someCommands_;
    QCheckBox* commandBoxes_[5];
    QCheckBox* other_;
    QLineEdit* otherText_;
};

// The method names a rule may list: "null", then every server-side authentication module.
QStringList AuthenticationMethodNames(const document::CPolicyDoc& doc);

class CAuthDlg : public CEditorDialog {
    Q_OBJECT
  public:
    CAuthDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add);

    void SetEntry(const document::CAuthRule& rule);
    document::CAuthRule Entry() const;

  protected:
    bool Validate() override;

  private:
    document::CAuthRule entry_;
    QComboBox* network_;
    QRadioButton* anyMethod_;
    QRadioButton* someMethods_;
    QRadioButton* ban_;
    CCheckList* methods_;
};

}  // namespace ruleadm
