// The module parameter dialogs the Plugins page opens: each reads an entry's parameter string,
// shows its values and, on OK only, composes the new string (Parameters()). The page stores
// it and marks the document modified; Cancel changes nothing.
//
// Values are written into the string as typed, without escaping, so every dialog refuses a
// value holding a quote, a line end or "#" (and a blank where the value is written without
// quotes) with str::kBadParameterCharacter and stays open. Password fields never show the stored
// password: they show placeholder characters, and the stored password is written back until the
// field is edited.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <string>

#include "admin/document/policy_entry.h"
#include "admin/gui/modules/module_params.h"

class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QSpinBox;

namespace ruleadm {

// A password edit that holds the stored secret without displaying it.
class CSecretEdit : public QLineEdit {
    Q_OBJECT
  public:
    static constexpr int kPlaceholderLength = 8;
    explicit CSecretEdit(QWidget* parent = nullptr);
    // Shows placeholders for a non-empty stored secret.
    void SetStored(const std::string& secret);
    // The stored secret until the field is edited, then what was typed.
    std::string Secret() const;
    bool IsEmpty() const { return Secret().empty(); }

  private:
    void OnEdited();
    std::string stored_;
    bool touched_ = true;
};

// What every parameter dialog shares: caption "Configure STUB", About (1113), OK (1) and
// Cancel (2), F1 help, and the check of the values written into the string.
class CModuleDialog : public QDialog {
    Q_OBJECT
  public:
    CModuleDialog(const document::CModuleEntry& entry, int helpTopic, QWidget* parent);

    // The composed parameter string; valid after the dialog was accepted.
    const std::string& Parameters() const { return result_; }
    QPushButton* OkButton() const;
    void accept() override;

  protected:
    // Checks the fields and composes result_; false keeps the dialog open.
    virtual bool Compose() = 0;
    // Adds the About/OK/Cancel row below `content`.
    void Finish(QLayout* content);
    // Refuses a value the string cannot carry (str::kBadParameterCharacter), focusing `field`.
    bool CheckValue(QWidget* field, const QString& label, const std::string& value,
                    bool quoted = true);
    QCheckBox* MakeExportBox();

    const document::CModuleEntry& entry_;
    std::string result_;

  private:
    QDialogButtonBox* buttons_ = nullptr;
};

// "client_chap_basic", "client_password_basic": user name 1116 and password 1096.
class CUserPasswordDialog : public CModuleDialog {
    Q_OBJECT
  public:
    CUserPasswordDialog(const document::CModuleEntry& entry, QWidget* parent = nullptr);

  protected:
    bool Compose() override;

  private:
    void UpdateOk();
    QLineEdit* user_;
    CSecretEdit* password_;
};

// "server_password_file" (query option), "server_chap_file": file 1115, Browse 1018, export 1213.
class CPasswordFileDialog : public CModuleDialog {
    Q_OBJECT
  public:
    CPasswordFileDialog(const document::CModuleEntry& entry, bool queryOption,
                        QWidget* parent = nullptr);

  protected:
    bool Compose() override;

  private:
    bool queryOption_;
    QLineEdit* file_;
    QCheckBox* export_;
};

// "server_password_ntlogon": radios 1157/1158, user-specified domain 1159, export 1213.
class CNtLogonDialog : public CModuleDialog {
    Q_OBJECT
  public:
    CNtLogonDialog(const document::CModuleEntry& entry, QWidget* parent = nullptr);

  protected:
    bool Compose() override;

  private:
    QRadioButton* local_;
    QRadioButton* global_;
    QCheckBox* userSpecified_;
    QCheckBox* export_;
};

// "server_password_netware", "server_chap_nds": NDS 1002 with name 1048, password 1096 and
// tree 1039; bindery 1005 with server edit 1008, Add 1043, Remove 1169, list 1011, up 1046,
// down 1047; export 1213. The NetWare client libraries do not exist here, so the tree list
// is always empty; the stored tree stays in the field.
class CNetwareDialog : public CModuleDialog {
    Q_OBJECT
  public:
    CNetwareDialog(const document::CModuleEntry& entry, QWidget* parent = nullptr);

  protected:
    bool Compose() override;

  private:
    void UpdateStates();
    void OnAdd();
    void OnRemove();
    void Move(int delta);
    bool chapNds_;
    QCheckBox* nds_;
    QLineEdit* name_;
    CSecretEdit* password_;
    QComboBox* tree_;
    QCheckBox* bindery_;
    QLineEdit* server_;
    QPushButton* add_;
    QPushButton* remove_;
    QListWidget* list_;
    QPushButton* up_;
    QPushButton* down_;
    QCheckBox* export_;
    QList<QWidget*> ndsControls_;
};

// "server_password_radius" (query option and cache), "server_chap_radius",
// "server_cram_radius": host 1051, secret 1118, identifier 1177, time-out 1006, export 1213,
// cache 1307 with file 1306, Browse 1308 and lifetime 1309 (spin 1401).
class CRadiusDialog : public CModuleDialog {
    Q_OBJECT
  public:
    CRadiusDialog(const document::CModuleEntry& entry, QWidget* parent = nullptr);

  protected:
    bool Compose() override;

  private:
    void UpdateStates();
    void OnBrowseCache();
    bool queryOption_;
    QLineEdit* host_;
    CSecretEdit* secret_;
    QLineEdit* identifier_;
    QLineEdit* retry_;
    QCheckBox* export_;
    QGroupBox* cacheGroup_;
    QCheckBox* cache_;
    QLineEdit* cacheFile_;
    QPushButton* cacheBrowse_;
    QSpinBox* lifetime_;
};

// Every unidentified module: file 1120 with Browse 1018, stub 1124, parameters 1125.
class CUnknownModuleDialog : public CModuleDialog {
    Q_OBJECT
  public:
    CUnknownModuleDialog(const document::CModuleEntry& entry, QWidget* parent = nullptr);
    std::string File() const { return file_->text().toStdString(); }
    std::string Stub() const { return stub_->text().toStdString(); }

  protected:
    bool Compose() override;

  private:
    QLineEdit* file_;
    QLineEdit* stub_;
    QLineEdit* parameters_;
};

// One page of the HTTP filter sheet: enable box 1119, configuration file 1120 and Browse 1018;
// the category pages add the check list 1121 and Select All 1086, Clear All 1122, Invert 1123.
class CHttpFilterPage : public QWidget {
    Q_OBJECT
  public:
    enum Kind { kOwn, kCyberPatrol, kWebster };
    CHttpFilterPage(Kind kind, const params::HttpFilter& stored, QWidget* parent);

    // The page's messages when it is left with missing values; false keeps it.
    bool Validate();
    // The contribution: as stored until the page has been shown, then from its controls.
    std::string Contribution() const;
    bool Enabled() const;
    void MarkOpened() { opened_ = true; }
    // First value of the page that the string cannot carry, for the sheet's check.
    QLineEdit* FileEdit() const { return file_; }

  private:
    void UpdateStates();
    Kind kind_;
    std::string storedContribution_;
    bool storedEnabled_;
    bool opened_ = false;
    QCheckBox* enable_;
    QLineEdit* file_;
    QPushButton* browse_;
    QListWidget* list_ = nullptr;
    QList<QPushButton*> listButtons_;
};

class CConfigHttpQuorvane : public CHttpFilterPage {
    Q_OBJECT
  public:
    CConfigHttpQuorvane(const params::HttpFilter& s, QWidget* p) : CHttpFilterPage(kOwn, s, p) {}
};
class CConfigHttpCyberpatrol : public CHttpFilterPage {
    Q_OBJECT
  public:
    CConfigHttpCyberpatrol(const params::HttpFilter& s, QWidget* p)
        : CHttpFilterPage(kCyberPatrol, s, p) {}
};
class CConfigHttpWebster : public CHttpFilterPage {
    Q_OBJECT
  public:
    CConfigHttpWebster(const params::HttpFilter& s, QWidget* p) : CHttpFilterPage(kWebster, s, p) {}
};

// "http_filter": the sheet of the three pages, titled str::kTitleHttpFilter, help topic 22.
class CEditHttpFilter : public CModuleDialog {
    Q_OBJECT
  public:
    CEditHttpFilter(const document::CModuleEntry& entry, QWidget* parent = nullptr);
    QTabWidget* Tabs() const { return tabs_; }
    CHttpFilterPage* PageAt(int i) const { return pages_[i]; }

  protected:
    bool Compose() override;

  private:
    QTabWidget* tabs_;
    CHttpFilterPage* pages_[3];
    int current_ = 0;
};

// The Select Module dialog (list 1172, sorted, first entry selected, double click = OK).
class CSelectModuleDialog : public QDialog {
    Q_OBJECT
  public:
    CSelectModuleDialog(const QStringList& stubs, QWidget* parent = nullptr);
    QString Selected() const;

  private:
    QListWidget* list_;
};

}  // namespace ruleadm
