/*
 * Edits certificate subjects held as lists of KEY="value" attributes. The functions in subjects
 * parse, rank and check attributes without touching a widget; the dialog keeps a record per
 * subject and shows its working list as a label, in six fields and as attribute rows. An edit in
 * one view changes the working list first, and the views are then renewed from it. Renewing raises
 * the same signals as typing, so filling_ is set around it to keep the handlers from taking it for
 * an edit. Rows refer to records by index, so records_ must not shrink or be reordered.
 */
#include "admin/gui/editors/ssl_users_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/help_window.h"

namespace ruleadm {
namespace subjects {

// The place of an attribute in the dialog's order, CN 0 to C 5, with 6 for other keys. The match
// is exact, so "cn" ranks 6. SetField, NewAttributePosition and CanMove all go by it.
int Rank(const std::string& attribute) {
    static const char* const keys[] = {"CN", "OU", "O", "L", "ST", "C"};
    const std::string key = Key(attribute);
    for (int i = 0; i < 6; ++i)
        if (key == keys[i]) return i;
    return 6;
}

std::string Key(const std::string& attribute) {
    return attribute.substr(0, attribute.find('='));
}

std::string Value(const std::string& attribute) {
    const size_t eq = attribute.find('=');
    if (eq == std::string::npos) return {};
    std::string v = attribute.substr(eq + 1);
    // One enclosing pair of quotes goes: O="A, B" gives A, B. A value that is a single quote
    // character stays, which the size test sees to.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

std::string SubjectString(const std::vector<std::string>& attributes) {
    std::string out;
    // Quoted values let ParseLabel split this text again, since a comma inside quotes does not end
    // an attribute there.
    for (size_t i = 0; i < attributes.size(); ++i) out += (i > 0 ? ", " : "") + attributes[i];
    return out;
}

bool IsUser(const std::vector<std::string>& attributes) {
    return std::any_of(attributes.begin(), attributes.end(),
                       [](const std::string& a) { return a.rfind("CN", 0) == 0; });
}

// Writes one field's value into the list. selected is the current attribute row, -1 for none; it
// matters only when the key occurs more than once, as OU may. With two OUs and some other row
// selected the list stays unchanged, because nothing tells which of them is meant.
void SetField(std::vector<std::string>* attributes, const std::string& key,
              const std::string& value, int selected) {
    std::vector<int> at;
    for (size_t i = 0; i < attributes->size(); ++i)
        if (Key((*attributes)[i]) == key) at.push_back(static_cast<int>(i));
    const bool selectedHasKey = std::find(at.begin(), at.end(), selected) != at.end();
    if (value.empty()) {
        // Clearing a field removes its attribute: the only one, or the selected one of several.
        if (at.size() == 1)
            attributes->erase(attributes->begin() + at.front());
        else if (selectedHasKey)
            attributes->erase(attributes->begin() + selected);
        return;
    }
    const std::string text = key + "=\"" + value + "\"";
    if (at.empty()) {
        // A new attribute goes before the first one of higher rank, so CN, C with a new O becomes
        // CN, O, C; with none higher, inserting at end() appends it.
        const int rank = Rank(text);
        auto it = std::find_if(attributes->begin(), attributes->end(),
                               [rank](const std::string& a) { return Rank(a) > rank; });
        attributes->insert(it, text);
    } else if (at.size() == 1) {
        (*attributes)[static_cast<size_t>(at.front())] = text;
    } else if (selectedHasKey) {
        (*attributes)[static_cast<size_t>(selected)] = text;
    }
}

std::optional<std::vector<std::string>> ParseLabel(const std::string& label) {
    if (label.empty() || label.find('=') == std::string::npos) return std::nullopt;
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t comma = label.find(',', start);
        pieces.push_back(
            label.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string piece = pieces[i];
        // A piece with one quote was cut inside a value, so the following pieces are joined on
        // until the quote closes: O="A, B", C="US" is first cut into three pieces at its two
        // commas and comes back as two attributes. ++i also makes the outer loop skip the joined
        // pieces. A quote that never closes takes in the rest of the label.
        while (std::count(piece.begin(), piece.end(), '"') == 1 && i + 1 < pieces.size())
            piece += "," + pieces[++i];
        piece.erase(0, std::min(piece.find_first_not_of(" \t"), piece.size()));
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

// Directly after the last CN or OU, 0 when there is neither: CN, OU, O gives 2. OnAddAttribute
// puts its new OU there.
int NewAttributePosition(const std::vector<std::string>& attributes) {
    int position = 0;
    for (size_t i = 0; i < attributes.size(); ++i)
        if (Rank(attributes[i]) <= 1) position = static_cast<int>(i) + 1;
    return position;
}

// direction is -1 for up and 1 for down. The bounds test also covers index -1, the list's value
// for no selection, so callers need no such test of their own.
bool CanMove(const std::vector<std::string>& attributes, int index, int direction) {
    const int n = static_cast<int>(attributes.size());
    const int neighbour = index + direction;
    if (index < 0 || index >= n || neighbour < 0 || neighbour >= n) return false;
    const int rank = Rank(attributes[static_cast<size_t>(index)]);
    // Attributes with unlisted keys may pass any neighbour, while an OU passes just another OU or
    // an unlisted one. The six listed keys therefore keep their order among each other however
    // often rows are moved.
    if (rank == 6) return true;
    if (rank != 1) return false;
    const int other = Rank(attributes[static_cast<size_t>(neighbour)]);
    return other == 1 || other == 6;
}

// Judges a typed attribute that is to replace the one at index. That one is left out of the
// comparisons, so an attribute may keep its own key while its value changes.
bool AcceptAttribute(const std::vector<std::string>& attributes, int index,
                     const std::string& text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    const std::string key = Key(text);
    auto others = [&](const std::string& k) {
        for (size_t i = 0; i < attributes.size(); ++i)
            if (static_cast<int>(i) != index && Key(attributes[i]) == k) return true;
        return false;
    };
    if (key == "OU") return others("O");
    // A locality needs a state, and is then still held to the rule below that its key occurs once.
    if (key == "L" && !others("ST")) return false;
    if (key == "CN" || key == "O" || key == "L" || key == "ST" || key == "C") return !others(key);
    return true;
}

// ISO 3166 two-letter codes with the English short names of the late 1990s table, in the
// order the Country list shows them.
const std::vector<std::string>& Countries() {
    // A function-local static is built on first use and lives to the end of the program, so the
    // returned reference stays valid. The two letters must open each entry: FieldChanged stores
    // the first two characters and SelectSubject finds the entry by its start. The entry at index
    // 0 is the one SelectSubject shows when none matches.
    static const std::vector<std::string> list = {
        "US United States",
        "CA Canada",
        "AF Afghanistan",
        "AL Albania",
        "DZ Algeria",
        "AS American Samoa",
        "AD Andorra",
        "AO Angola",
        "AI Anguilla",
        "AQ Antarctica",
        "AG Antigua and Barbuda",
        "AR Argentina",
        "AM Armenia",
        "AW Aruba",
        "AU Australia",
        "AT Austria",
        "AZ Azerbaijan",
        "BS Bahamas",
        "BH Bahrain",
        "BD Bangladesh",
        "BB Barbados",
        "BY Belarus",
        "BE Belgium",
        "BZ Belize",
        "BJ Benin",
        "BM Bermuda",
        "BT Bhutan",
        "BO Bolivia",
        "BA Bosnia and Herzegovina",
        "BW Botswana",
        "BV Bouvet Island",
        "BR Brazil",
        "IO British Indian Ocean Territory",
        "BN Brunei Darussalam",
        "BG Bulgaria",
        "BF Burkina Faso",
        "BI Burundi",
        "KH Cambodia",
        "CM Cameroon",
        "CV Cape Verde",
        "KY Cayman Islands",
        "CF Central African Republic",
        "TD Chad",
        "CL Chile",
        "CN China",
        "CX Christmas Island",
        "CC Cocos (Keeling) Islands",
        "CO Colombia",
        "KM Comoros",
        "CG Congo",
        "CK Cook Islands",
        "CR Costa Rica",
        "CI Cote d'Ivoire",
        "HR Croatia",
        "CU Cuba",
        "CY Cyprus",
        "CZ Czech Republic",
        "DK Denmark",
        "DJ Djibouti",
        "DM Dominica",
        "DO Dominican Republic",
        "TP East Timor",
        "EC Ecuador",
        "EG Egypt",
        "SV El Salvador",
        "GQ Equatorial Guinea",
        "ER Eritrea",
        "EE Estonia",
        "ET Ethiopia",
        "FK Falkland Islands (Malvinas)",
        "FO Faroe Islands",
        "FJ Fiji",
        "FI Finland",
        "FR France",
        "FX France, Metropolitan",
        "GF French Guiana",
        "PF French Polynesia",
        "TF French Southern Territories",
        "GA Gabon",
        "GM Gambia",
        "GE Georgia",
        "DE Germany",
        "GH Ghana",
        "GI Gibraltar",
        "GR Greece",
        "GL Greenland",
        "GD Grenada",
        "GP Guadeloupe",
        "GU Guam",
        "GT Guatemala",
        "GN Guinea",
        "GW Guinea-Bissau",
        "GY Guyana",
        "HT Haiti",
        "HM Heard and McDonald Islands",
        "VA Holy See (Vatican City State)",
        "HN Honduras",
        "HK Hong Kong",
        "HU Hungary",
        "IS Iceland",
        "IN India",
        "ID Indonesia",
        "IR Iran, Islamic Republic of",
        "IQ Iraq",
        "IE Ireland",
        "IL Israel",
        "IT Italy",
        "JM Jamaica",
        "JP Japan",
        "JO Jordan",
        "KZ Kazakhstan",
        "KE Kenya",
        "KI Kiribati",
        "KP Korea, Democratic People's Republic of",
        "KR Korea, Republic of",
        "KW Kuwait",
        "KG Kyrgyzstan",
        "LA Lao People's Democratic Republic",
        "LV Latvia",
        "LB Lebanon",
        "LS Lesotho",
        "LR Liberia",
        "LY Libyan Arab Jamahiriya",
        "LI Liechtenstein",
        "LT Lithuania",
        "LU Luxembourg",
        "MO Macau",
        "MK Macedonia, the Former Yugoslav Republic of",
        "MG Madagascar",
        "MW Malawi",
        "MY Malaysia",
        "MV Maldives",
        "ML Mali",
        "MT Malta",
        "MH Marshall Islands",
        "MQ Martinique",
        "MR Mauritania",
        "MU Mauritius",
        "YT Mayotte",
        "MX Mexico",
        "FM Micronesia, Federated States of",
        "MD Moldova, Republic of",
        "MC Monaco",
        "MN Mongolia",
        "MS Montserrat",
        "MA Morocco",
        "MZ Mozambique",
        "MM Myanmar",
        "NA Namibia",
        "NR Nauru",
        "NP Nepal",
        "NL Netherlands",
        "AN Netherlands Antilles",
        "NC New Caledonia",
        "NZ New Zealand",
        "NI Nicaragua",
        "NE Niger",
        "NG Nigeria",
        "NU Niue",
        "NF Norfolk Island",
        "MP Northern Mariana Islands",
        "NO Norway",
        "OM Oman",
        "PK Pakistan",
        "PW Palau",
        "PA Panama",
        "PG Papua New Guinea",
        "PY Paraguay",
        "PE Peru",
        "PH Philippines",
        "PN Pitcairn",
        "PL Poland",
        "PT Portugal",
        "PR Puerto Rico",
        "QA Qatar",
        "RE Reunion",
        "RO Romania",
        "RU Russian Federation",
        "RW Rwanda",
        "KN Saint Kitts and Nevis",
        "LC Saint Lucia",
        "VC Saint Vincent and the Grenadines",
        "WS Samoa",
        "SM San Marino",
        "ST Sao Tome and Principe",
        "SA Saudi Arabia",
        "SN Senegal",
        "SC Seychelles",
        "SL Sierra Leone",
        "SG Singapore",
        "SK Slovakia",
        "SI Slovenia",
        "SB Solomon Islands",
        "SO Somalia",
        "ZA South Africa",
        "GS South Georgia and the South Sandwich Islands",
        "ES Spain",
        "LK Sri Lanka",
        "SH St. Helena",
        "PM St. Pierre and Miquelon",
        "SD Sudan",
        "SR Suriname",
        "SJ Svalbard and Jan Mayen Islands",
        "SZ Swaziland",
        "SE Sweden",
        "CH Switzerland",
        "SY Syrian Arab Republic",
        "TW Taiwan, Province of China",
        "TJ Tajikistan",
        "TZ Tanzania, United Republic of",
        "TH Thailand",
        "TG Togo",
        "TK Tokelau",
        "TO Tonga",
        "TT Trinidad and Tobago",
        "TN Tunisia",
        "TR Turkey",
        "TM Turkmenistan",
        "TC Turks and Caicos Islands",
        "TV Tuvalu",
        "UG Uganda",
        "UA Ukraine",
        "AE United Arab Emirates",
        "GB United Kingdom",
        "UM United States Minor Outlying Islands",
        "UY Uruguay",
        "UZ Uzbekistan",
        "VU Vanuatu",
        "VE Venezuela",
        "VN Viet Nam",
        "VG Virgin Islands (British)",
        "VI Virgin Islands (U.S.)",
        "WF Wallis and Futuna Islands",
        "EH Western Sahara",
        "YE Yemen",
        "YU Yugoslavia",
        "ZR Zaire",
        "ZM Zambia",
        "ZW Zimbabwe",
    };
    return list;
}

const std::vector<std::string>& States() {
    // The whole entry is the stored value, unlike the countries: SelectSubject looks an ST value
    // up by its exact text.
    static const std::vector<std::string> list = {
        "Alabama",       "Alaska",      "Arizona",        "Arkansas",      "California",
        "Colorado",      "Connecticut", "Delaware",       "Florida",       "Georgia",
        "Hawaii",        "Idaho",       "Illinois",       "Indiana",       "Iowa",
        "Kansas",        "Kentucky",    "Louisiana",      "Maine",         "Maryland",
        "Massachusetts", "Michigan",    "Minnesota",      "Mississippi",   "Missouri",
        "Montana",       "Nebraska",    "Nevada",         "New Hampshire", "New Jersey",
        "New Mexico",    "New York",    "North Carolina", "North Dakota",  "Ohio",
        "Oklahoma",      "Oregon",      "Pennsylvania",   "Rhode Island",  "South Carolina",
        "South Dakota",  "Tennessee",   "Texas",          "Utah",          "Vermont",
        "Virginia",      "Washington",  "West Virginia",  "Wisconsin",     "Wyoming",
    };
    return list;
}

}  // namespace subjects

namespace {
constexpr int kRecordRole = Qt::UserRole;
}

CSslUsersDlg::CSslUsersDlg(const std::vector<std::vector<std::string>>& stored, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("dialog_196"));
    setWindowTitle(tr("SSL Users"));
    // Both lists of a record start equal; edits go to working alone.
    for (const auto& attributes : stored) records_.push_back({attributes, attributes});

    subjects_ = Tag(new QListWidget(this), ctl::kList, "subjects");
    subjects_->setSelectionMode(QAbstractItemView::SingleSelection);
    subjects_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    auto* addSubject = Tag(new QPushButton(tr("&Add"), this), ctl::kAdd, "add");
    editSubject_ = Tag(new QPushButton(tr("&Edit"), this), ctl::kEdit, "edit");
    deleteSubject_ = Tag(new QPushButton(tr("De&lete"), this), ctl::kDelete, "delete");

    auto combo = [this](int id, const char* name, bool editable) {
        auto* c = Tag(new QComboBox(this), id, name);
        c->setEditable(editable);
        c->setInsertPolicy(QComboBox::NoInsert);
        return c;
    };
    cn_ = combo(ctl::kCommonName, "commonName", true);
    ou_ = combo(ctl::kUnit, "unit", true);
    o_ = combo(ctl::kOrganization, "organization", true);
    l_ = combo(ctl::kLocality, "locality", true);
    st_ = combo(ctl::kState, "state", false);
    c_ = combo(ctl::kCountry, "country", false);
    // Suggestions for the four typed fields are the distinct values found in all the subjects. The
    // sets drop repeats but order by byte value, so the items are sorted again without regard to
    // case.
    std::set<std::string> values[4];
    const char* const keys[4] = {"CN", "OU", "O", "L"};
    for (const SubjectRecord& r : records_)
        for (const std::string& a : r.stored)
            for (int k = 0; k < 4; ++k)
                if (subjects::Key(a) == keys[k]) values[k].insert(subjects::Value(a));
    QComboBox* const editable[4] = {cn_, ou_, o_, l_};
    for (int k = 0; k < 4; ++k) {
        QStringList items;
        for (const std::string& v : values[k]) items << QString::fromStdString(v);
        items.sort(Qt::CaseInsensitive);
        editable[k]->addItems(items);
    }
    for (const std::string& s : subjects::States()) st_->addItem(QString::fromStdString(s));
    for (const std::string& c : subjects::Countries()) c_->addItem(QString::fromStdString(c));

    attributes_ = Tag(new QListWidget(this), ctl::kAttributes, "attributes");
    attributes_->setSelectionMode(QAbstractItemView::SingleSelection);
    attributes_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    addAttribute_ = Tag(new QPushButton(tr("A&dd"), this), ctl::kAddAttribute, "addAttribute");
    editAttribute_ = Tag(new QPushButton(tr("Ed&it"), this), ctl::kEditAttribute, "editAttribute");
    deleteAttribute_ =
        Tag(new QPushButton(tr("Dele&te"), this), ctl::kDeleteAttribute, "deleteAttribute");
    up_ = Tag(new QPushButton(style()->standardIcon(QStyle::SP_ArrowUp), QString(), this),
              ctl::kAttributeUp, "up");
    down_ = Tag(new QPushButton(style()->standardIcon(QStyle::SP_ArrowDown), QString(), this),
                ctl::kAttributeDown, "down");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Tag(buttons->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");

    auto* subjectButtons = new QVBoxLayout;
    for (QPushButton* b : {addSubject, editSubject_, deleteSubject_}) subjectButtons->addWidget(b);
    subjectButtons->addStretch();
    auto* subjectRow = new QHBoxLayout;
    subjectRow->addWidget(subjects_);
    subjectRow->addLayout(subjectButtons);
    auto* form = new QFormLayout;
    form->addRow(tr("Common &name:"), cn_);
    form->addRow(tr("Organizational &unit:"), ou_);
    form->addRow(tr("&Organization:"), o_);
    form->addRow(tr("Localit&y:"), l_);
    form->addRow(tr("&State or province:"), st_);
    form->addRow(tr("&Country:"), c_);
    auto* attributeButtons = new QVBoxLayout;
    for (QPushButton* b : {addAttribute_, editAttribute_, deleteAttribute_, up_, down_})
        attributeButtons->addWidget(b);
    attributeButtons->addStretch();
    auto* attributeRow = new QHBoxLayout;
    attributeRow->addWidget(attributes_);
    attributeRow->addLayout(attributeButtons);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(subjectRow);
    layout->addLayout(form);
    layout->addLayout(attributeRow);
    layout->addWidget(buttons);

    filling_ = true;
    for (size_t i = 0; i < records_.size(); ++i) {
        auto* row = new QListWidgetItem(
            QString::fromStdString(subjects::SubjectString(records_[i].working)), subjects_);
        row->setFlags(row->flags() | Qt::ItemIsEditable);
        // The index is stored on the row because row numbers shift when a subject is deleted,
        // while records_ keeps its entries.
        row->setData(kRecordRole, static_cast<int>(i));
    }
    filling_ = false;

    connect(subjects_, &QListWidget::currentRowChanged, this, [this] { SelectSubject(); });
    // Raised by setText, setFlags and setData as well as by the user's editor, hence the test.
    connect(subjects_, &QListWidget::itemChanged, this, [this](QListWidgetItem* row) {
        if (!filling_) EditSubjectLabel(subjects_->row(row), row->text());
    });
    connect(attributes_, &QListWidget::currentRowChanged, this,
            [this] { UpdateAttributeButtons(); });
    connect(attributes_, &QListWidget::itemChanged, this, [this](QListWidgetItem* row) {
        if (filling_) return;
        // After the editor has finished with the row: the edit rebuilds the list.
        const int index = attributes_->row(row);
        // Copies are taken now, since the row may be deleted before the timer fires; with the
        // dialog as context the timer does nothing once the dialog is gone.
        const QString text = row->text();
        QTimer::singleShot(0, this, [this, index, text] { EditAttribute(index, text); });
    });
    const std::pair<QComboBox*, const char*> fields[] = {{cn_, "CN"}, {ou_, "OU"}, {o_, "O"},
                                                         {l_, "L"},   {st_, "ST"}, {c_, "C"}};
    for (const auto& [field, key] : fields) {
        const std::string k = key;
        // An editable combo reports keystrokes as well as a pick from its list through
        // editTextChanged; the state and country lists have no edit text, so their index is
        // watched.
        if (field->isEditable())
            connect(field, &QComboBox::editTextChanged, this,
                    [this, field, k] { FieldChanged(field, k); });
        else
            connect(field, &QComboBox::currentIndexChanged, this,
                    [this, field, k] { FieldChanged(field, k); });
    }
    connect(addSubject, &QPushButton::clicked, this, &CSslUsersDlg::OnAddSubject);
    connect(editSubject_, &QPushButton::clicked, this, [this] {
        if (QListWidgetItem* row = subjects_->currentItem()) subjects_->editItem(row);
    });
    connect(deleteSubject_, &QPushButton::clicked, this, &CSslUsersDlg::OnDeleteSubject);
    connect(addAttribute_, &QPushButton::clicked, this, &CSslUsersDlg::OnAddAttribute);
    connect(editAttribute_, &QPushButton::clicked, this, [this] {
        if (QListWidgetItem* row = attributes_->currentItem()) attributes_->editItem(row);
    });
    connect(deleteAttribute_, &QPushButton::clicked, this, &CSslUsersDlg::OnDeleteAttribute);
    connect(up_, &QPushButton::clicked, this, [this] { OnMove(-1); });
    connect(down_, &QPushButton::clicked, this, [this] { OnMove(1); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    InstallHelp(this, 16);

    // Setting the row raises currentRowChanged, which runs SelectSubject. With no rows there is no
    // such signal, so it is called directly to disable the fields.
    if (subjects_->count() > 0)
        subjects_->setCurrentRow(0);
    else
        SelectSubject();
}

// The index into records_ of the selected subject, -1 for none. It is not the row number: with the
// first of three subjects deleted, row 0 stands for record 1.
int CSslUsersDlg::CurrentRecord() const {
    const QListWidgetItem* row = subjects_->currentItem();
    return row == nullptr ? -1 : row->data(kRecordRole).toInt();
}

QComboBox* CSslUsersDlg::Field(const std::string& key) const {
    if (key == "CN") return cn_;
    if (key == "OU") return ou_;
    if (key == "O") return o_;
    if (key == "L") return l_;
    if (key == "ST") return st_;
    if (key == "C") return c_;
    return nullptr;
}

// Shows the selected subject in the fields and the attribute list, or disables them when there is
// none. It runs after a change of selection and after edits that may have touched several fields
// at once. It leaves attribute row 0 selected, so a caller that wants another row calls
// ShowAttributes afterwards.
void CSslUsersDlg::SelectSubject() {
    const int record = CurrentRecord();
    const bool any = record >= 0;
    for (QWidget* w : std::initializer_list<QWidget*>{cn_, ou_, o_, l_, st_, c_, attributes_,
                                                      addAttribute_, editSubject_, deleteSubject_})
        w->setEnabled(any);
    filling_ = true;
    const std::vector<std::string> none;
    const std::vector<std::string>& attributes =
        any ? records_[static_cast<size_t>(record)].working : none;
    for (const char* key : {"CN", "OU", "O", "L", "ST", "C"}) {
        QComboBox* field = Field(key);
        std::string value;
        for (const std::string& a : attributes)
            if (subjects::Key(a) == key) {
                // The first match wins: of two OUs the field shows the upper one.
                value = subjects::Value(a);
                break;
            }
        if (field == c_) {
            int index = 0;
            // An empty value would match any entry by its start, so the loop is skipped for it. US
            // finds "US United States".
            for (int i = 0; i < c_->count() && !value.empty(); ++i)
                if (c_->itemText(i).startsWith(QString::fromStdString(value))) {
                    index = i;
                    break;
                }
            c_->setCurrentIndex(index);
        } else if (field == st_) {
            st_->setCurrentIndex(st_->findText(QString::fromStdString(value)));  // -1: none
        } else {
            field->setEditText(QString::fromStdString(value));
        }
    }
    // Cleared before the calls below: ShowAttributes handles the flag itself, and
    // UpdateFieldStates needs it off so that emptying a field reaches the record.
    filling_ = false;
    ShowAttributes(0);
    UpdateFieldStates();
}

// Rebuilds the attribute rows from the working list, so that row i is attribute i, which the edit
// handlers depend on. It ends with filling_ false whatever it was before, so it should not be
// called in the middle of a filling section.
void CSslUsersDlg::ShowAttributes(int selectAttribute) {
    filling_ = true;
    attributes_->clear();
    const int record = CurrentRecord();
    if (record >= 0) {
        for (const std::string& a : records_[static_cast<size_t>(record)].working) {
            auto* row = new QListWidgetItem(QString::fromStdString(a), attributes_);
            row->setFlags(row->flags() | Qt::ItemIsEditable);
        }
        // std::clamp needs a lower bound not above the upper one, so an empty list is left out.
        // OnDeleteAttribute may pass -1, which becomes row 0.
        if (attributes_->count() > 0)
            attributes_->setCurrentRow(std::clamp(selectAttribute, 0, attributes_->count() - 1));
    }
    filling_ = false;
    UpdateAttributeButtons();
}

void CSslUsersDlg::UpdateFieldStates() {
    if (CurrentRecord() < 0) return;
    // A unit belongs to an organisation and a locality to a state: without the one the other
    // is disabled and emptied (which, outside of filling, removes its attribute).
    const bool unit = !o_->currentText().isEmpty();
    ou_->setEnabled(unit);
    // This raises editTextChanged, and FieldChanged comes back into this function; by then the
    // field is empty, so the same test fails and the recursion ends.
    if (!unit && !ou_->currentText().isEmpty()) ou_->setEditText(QString());
    const bool locality = !st_->currentText().isEmpty();
    l_->setEnabled(locality);
    if (!locality && !l_->currentText().isEmpty()) l_->setEditText(QString());
}

// Asks CanMove about the same list and row as OnMove does, so an arrow button is enabled exactly
// when its click would move something.
void CSslUsersDlg::UpdateAttributeButtons() {
    const int record = CurrentRecord();
    const int index = attributes_->currentRow();
    const bool selected = record >= 0 && index >= 0;
    editAttribute_->setEnabled(selected);
    deleteAttribute_->setEnabled(selected);
    const std::vector<std::string> none;
    const auto& attributes = record >= 0 ? records_[static_cast<size_t>(record)].working : none;
    up_->setEnabled(selected && subjects::CanMove(attributes, index, -1));
    down_->setEnabled(selected && subjects::CanMove(attributes, index, 1));
}

void CSslUsersDlg::RefreshSubjectRow() {
    QListWidgetItem* row = subjects_->currentItem();
    const int record = CurrentRecord();
    if (row == nullptr || record < 0) return;
    // Without the flag setText would reach EditSubjectLabel, which would parse the label back into
    // the record and reload the fields while the user types in one.
    filling_ = true;
    row->setText(QString::fromStdString(
        subjects::SubjectString(records_[static_cast<size_t>(record)].working)));
    filling_ = false;
}

// Carries a field's new value into the record, then renews the rows and the label from it. For a
// typed field this happens at each keystroke. SelectSubject is not used, since it would set the
// text of the very field being typed in.
void CSslUsersDlg::FieldChanged(QComboBox* field, const std::string& key) {
    const int record = CurrentRecord();
    if (filling_ || record < 0) return;
    std::string value = field->currentText().toStdString();
    if (field == c_) value = value.substr(0, 2);
    subjects::SetField(&records_[static_cast<size_t>(record)].working, key, value,
                       attributes_->currentRow());
    ShowAttributes(attributes_->currentRow());
    RefreshSubjectRow();
    UpdateFieldStates();
}

void CSslUsersDlg::OnAddSubject() {
    // A new subject starts with a country rather than with nothing, since an empty working list is
    // what OnDeleteSubject leaves for a deleted one.
    const std::vector<std::string> fresh = {"C=\"US\""};
    for (const SubjectRecord& r : records_)
        if (r.working == fresh) return;  // one such subject at a time
    records_.push_back({{}, fresh});
    filling_ = true;
    auto* row =
        new QListWidgetItem(QString::fromStdString(subjects::SubjectString(fresh)), subjects_);
    row->setFlags(row->flags() | Qt::ItemIsEditable);
    row->setData(kRecordRole, static_cast<int>(records_.size() - 1));
    filling_ = false;
    subjects_->setCurrentItem(row);
    SelectSubject();
    subjects_->editItem(row);
}

void CSslUsersDlg::OnDeleteSubject() {
    const int record = CurrentRecord();
    if (record < 0) return;
    // The record stays, with an empty working list: erasing it would shift the indices that the
    // remaining rows carry.
    records_[static_cast<size_t>(record)].working.clear();
    delete subjects_->takeItem(subjects_->currentRow());
    SelectSubject();
}

// Takes a label typed over a subject row. A text without '=' changes nothing and the old label
// comes back; otherwise the parsed attributes replace the working list as a whole. True when the
// text was taken.
bool CSslUsersDlg::EditSubjectLabel(int row, const QString& text) {
    QListWidgetItem* item = subjects_->item(row);
    if (item == nullptr) return false;
    auto& record = records_[static_cast<size_t>(item->data(kRecordRole).toInt())];
    const auto parsed = subjects::ParseLabel(text.toStdString());
    if (parsed && !parsed->empty()) record.working = *parsed;
    filling_ = true;
    // Written in both cases: it restores a refused label and brings an accepted one to the
    // standard spacing, so C=US,ST=Ohio is shown as C=US, ST=Ohio.
    item->setText(QString::fromStdString(subjects::SubjectString(record.working)));
    filling_ = false;
    // The fields show the current subject, so they need reloading just when that is the one
    // edited.
    if (subjects_->currentItem() == item) SelectSubject();
    return parsed && !parsed->empty();
}

void CSslUsersDlg::OnAddAttribute() {
    const int record = CurrentRecord();
    if (record < 0) return;
    auto& attributes = records_[static_cast<size_t>(record)].working;
    const int at = subjects::NewAttributePosition(attributes);
    attributes.insert(attributes.begin() + at, "OU=\"New Attribute\"");
    ShowAttributes(at);
    RefreshSubjectRow();
    // Looked up after ShowAttributes, which has deleted the former row items and made new ones.
    if (QListWidgetItem* row = attributes_->item(at)) attributes_->editItem(row);
}

void CSslUsersDlg::OnDeleteAttribute() {
    const int record = CurrentRecord();
    const int index = attributes_->currentRow();
    if (record < 0 || index < 0) return;
    auto& attributes = records_[static_cast<size_t>(record)].working;
    attributes.erase(attributes.begin() + index);
    RefreshSubjectRow();
    const int keep = index;
    // SelectSubject renews the fields and selects row 0, so the wanted row is set after it:
    // deleting row 2 selects row 1, and deleting row 0 gives -1, which ShowAttributes raises to 0.
    SelectSubject();
    ShowAttributes(keep - 1);
}

void CSslUsersDlg::OnMove(int direction) {
    const int record = CurrentRecord();
    const int index = attributes_->currentRow();
    if (record < 0) return;
    auto& attributes = records_[static_cast<size_t>(record)].working;
    // CanMove refuses index -1 and moves past either end, so both subscripts of the swap are in
    // range.
    if (!subjects::CanMove(attributes, index, direction)) return;
    std::swap(attributes[static_cast<size_t>(index)],
              attributes[static_cast<size_t>(index + direction)]);
    ShowAttributes(index + direction);
    RefreshSubjectRow();
}

// Takes the text typed over an attribute row; the itemChanged handler calls it through a timer.
// True when accepted.
bool CSslUsersDlg::EditAttribute(int index, const QString& text) {
    const int record = CurrentRecord();
    if (record < 0 || index < 0) return false;
    auto& attributes = records_[static_cast<size_t>(record)].working;
    // Kept as typed apart from outer blanks: O=x gets no quotes added, and Value reads it either
    // way.
    const std::string typed = text.trimmed().toStdString();
    const bool accepted = subjects::AcceptAttribute(attributes, index, typed);
    if (accepted) {
        // The list may have become shorter between the edit and the timer.
        if (static_cast<size_t>(index) < attributes.size())
            attributes[static_cast<size_t>(index)] = typed;
        RefreshSubjectRow();
        SelectSubject();
    }
    // Runs for a refused text too, which puts the stored attribute back in the row; after an
    // accepted one it returns the selection from row 0 to index.
    ShowAttributes(index);
    return accepted;
}

}  // namespace ruleadm
