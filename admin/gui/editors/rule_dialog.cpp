/*
 * Runs the dialogs that edit one access, filter or authentication rule, working on a copy of the
 * caller's record. A setter stores the rule and spreads its text fields over the controls; the
 * matching getter starts from that stored rule and overwrites what the controls govern, so other
 * members pass through unchanged. Restriction pages pair an "any" radio with a "specific" one, and
 * "any" is written as an empty string. The check lists return their loaded text verbatim until a
 * tick changes, so opening a rule and accepting it does not reorder or trim those lists.
 */
#include "admin/gui/editors/rule_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "admin/gui/editors/validate.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

namespace {

// Cuts a field at its commas and trims each word. For "a, ,b ," the result is "a" and "b": the
// split drops the empty tail, and the blank piece between the commas goes once trimming has
// emptied it.
std::vector<std::string> SplitCommas(const std::string& field) {
    std::vector<std::string> out;
    for (const QString& piece :
         QString::fromStdString(field).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString word = piece.trimmed();
        if (!word.isEmpty()) out.push_back(word.toStdString());
    }
    return out;
}

// The five command keywords, in the order they are composed.
constexpr str::Id kCommandCaption[5] = {str::kCommandBind, str::kCommandConnect, str::kCommandUdp,
                                        str::kCommandPing, str::kCommandTraceroute};
// Runs parallel to kCommandCaption: index i names the same command in both arrays and in
// commandBoxes_, so a change of order or length must be made in all three and in the loops that
// count to 5.
constexpr str::Id kCommandKeyword[5] = {str::kKeywordBind, str::kKeywordConnect, str::kKeywordUdp,
                                        str::kKeywordPing, str::kKeywordTraceroute};

// Gives the bare word to compare with a piece from SplitCommas, which never contains a comma.
// ComposeCommands uses the same string with its trailing comma still on, as the separator.
QString Keyword(int i) {
    QString word = LoadStr(kCommandKeyword[i]);
    if (word.endsWith(QLatin1Char(','))) word.chop(1);
    return word;
}

// A page of "any"/"specific" radios (1091/1092) over a body of controls.
QWidget* MakeChoicePage(QWidget* parent, const QString& anyText, const QString& someText,
                        QRadioButton** any, QRadioButton** some, QWidget* body) {
    auto* page = new QWidget(parent);
    *any = Tag(new QRadioButton(anyText, page), ctl::kAny, "any");
    *some = Tag(new QRadioButton(someText, page), ctl::kSpecific, "specific");
    // The group belongs to the page, so each page's radios exclude one another independently.
    // CAuthDlg fetches this group again through the "any" radio to add a third choice.
    auto* group = new QButtonGroup(page);
    group->addButton(*any);
    group->addButton(*some);
    (*any)->setChecked(true);
    body->setParent(page);
    // Disabled by hand because "any" starts out checked and the connection below acts only on a
    // later toggle of "specific". Going back to "any" disables the body but leaves its ticks, so
    // they reappear when "specific" is chosen again.
    body->setEnabled(false);
    QObject::connect(*some, &QRadioButton::toggled, body, &QWidget::setEnabled);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(*any);
    layout->addWidget(*some);
    layout->addWidget(body, 1);
    return page;
}

// Works for any list of pointer-like entries with a name member; the order of the document's list
// becomes the order of the rows, and so the order in which ticked names are written.
QStringList Names(const auto& list) {
    QStringList names;
    for (const auto& entry : list) names << QString::fromStdString(entry->name);
    return names;
}

}  // namespace

// --- CCheckList -----------------------------------------------------------------------------

CCheckList::CCheckList(QWidget* parent, const QStringList& names, QString prefix)
    : QListWidget(parent), prefix_(std::move(prefix)) {
    for (const QString& name : names) {
        auto* item = new QListWidgetItem(name, this);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(Qt::Unchecked);
    }
    // Connected after the rows exist, so building the list does not count as a change by the user.
    connect(this, &QListWidget::itemChanged, this, [this] { touched_ = true; });
}

// Goes through the normal change signal, unlike SetField: a tick that really changes marks the
// list as touched, and Field then rebuilds the text. Setting a row to the state it already has
// changes nothing, and a name without a row is ignored.
void CCheckList::Tick(const QString& name, bool on) {
    for (int i = 0; i < count(); ++i)
        if (item(i)->text() == name) item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

// Clears every tick first, so the dialog can be loaded more than once. The loaded text is stored
// beside the ticks because the ticks alone cannot reproduce its spacing, its order or names
// without a row.
void CCheckList::SetField(const std::string& field, bool keepUnknown) {
    // Keeps the ticks set here from reaching itemChanged, whose handler would treat them as the
    // user's own.
    const QSignalBlocker block(this);
    for (int i = 0; i < count(); ++i) item(i)->setCheckState(Qt::Unchecked);
    for (const std::string& piece : SplitCommas(field)) {
        QString name = QString::fromStdString(piece);
        // With the prefix "@", "@staff" matches the row "staff"; a name written without the prefix
        // matches too. Field puts the prefix back on each ticked row.
        if (!prefix_.isEmpty() && name.startsWith(prefix_)) name.remove(0, prefix_.size());
        bool found = false;
        for (int i = 0; i < count(); ++i) {
            if (item(i)->text() == name) {
                item(i)->setCheckState(Qt::Checked);
                found = true;
            }
        }
        // Without keepUnknown an unlisted name gets no row, but it still survives in original_ for
        // as long as no tick changes.
        if (!found && keepUnknown) {
            // The added row stays in the list after this call; a later SetField merely unticks it.
            auto* item = new QListWidgetItem(name, this);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
            item->setCheckState(Qt::Checked);
        }
    }
    // Stored after the ticking, together with the cleared flag, so that from here on Field returns
    // exactly this text.
    original_ = field;
    touched_ = false;
}

// Example: the rows are "a", "b" and "c", and the loaded field is "c, a". Untouched, this returns
// "c, a"; once "b" is ticked it returns "a,b,c", in row order and without blanks. Unticking
// everything gives an empty string, which the dialogs' Validate refuses while "specific" is
// selected.
std::string CCheckList::Field() const {
    if (!touched_) return original_;
    QStringList ticked;
    for (int i = 0; i < count(); ++i)
        if (item(i)->checkState() == Qt::Checked) ticked << prefix_ + item(i)->text();
    return ticked.join(QLatin1Char(',')).toStdString();
}

QStringList AuthenticationMethodNames(const document::CPolicyDoc& doc) {
    // "null" is put in by hand because it does not come from the module list; being first, it also
    // leads a rebuilt field.
    QStringList names{QStringLiteral("null")};
    for (const auto& module : doc.modules)
        if (module->kindFlags & document::CModuleEntry::kServerAuthentication)
            names << QString::fromStdString(module->methodName);
    return names;
}

// --- CRuleDlg -------------------------------------------------------------------------------

CRuleDlg::CRuleDlg(QWidget* parent, const document::CPolicyDoc& doc, Mode mode, bool add)
    : CEditorDialog(parent, doc, mode == Mode::Access ? 21 : 20), mode_(mode) {
    setObjectName(QStringLiteral("dialog_156"));
    const bool access = mode_ == Mode::Access;
    setWindowTitle(LoadStr(access ? (add ? str::kTitleAddAcl : str::kTitleEditAcl)
                                  : (add ? str::kTitleAddFilter : str::kTitleEditFilter)));

    // Action or filter.
    auto* actionLabel =
        Tag(new QLabel(LoadStr(access ? str::kLabelAction : str::kLabelFilter), this),
            ctl::kActionLabel, "actionLabel");
    auto* actionRow = new QHBoxLayout;
    actionRow->addWidget(actionLabel);
    // The mode decides which controls exist: permit_ and deny_ for access rules, filterCombo_ for
    // filter rules. The other pointers stay null, and the setters, getters and Validate test for
    // that before use.
    if (access) {
        permit_ = Tag(new QRadioButton(tr("Per&mit"), this), ctl::kPermit, "permit");
        deny_ = Tag(new QRadioButton(tr("De&ny"), this), ctl::kDeny, "deny");
        auto* group = new QButtonGroup(this);
        group->addButton(permit_);
        group->addButton(deny_);
        permit_->setChecked(true);
        actionRow->addWidget(permit_);
        actionRow->addWidget(deny_);
    } else {
        filterCombo_ = Tag(new QComboBox(this), ctl::kFilter, "filter");
        for (const auto& module : doc_.modules)
            if (module->kindFlags & document::CModuleEntry::kFilter)
                filterCombo_->addItem(QString::fromStdString(module->methodName));
        // A combo box selects its first item as soon as one is added; clearing the selection makes
        // the user choose a filter deliberately.
        filterCombo_->setCurrentIndex(-1);
        actionLabel->setBuddy(filterCombo_);
        actionRow->addWidget(filterCombo_, 1);
        // Connected after the selection was cleared, so the handler has not run yet and the line
        // after it must set the starting state of OK itself.
        connect(filterCombo_, &QComboBox::currentIndexChanged, this,
                [this](int index) { OkButton()->setEnabled(index >= 0); });
        // A new filter rule has no filter yet, so OK waits for a choice. When editing,
        // SetFilterRule supplies the name, and the handler follows its selection from there.
        OkButton()->setEnabled(!add);
    }
    actionRow->addStretch();

    tabs_ = Tag(new QTabWidget(this), ctl::kTabs, "tabs");

    // Networks.
    auto* networks = new QWidget(tabs_);
    source_ = MakeNetworkCombo(networks, doc_, ctl::kSource, false);
    destination_ = MakeNetworkCombo(networks, doc_, ctl::kDestination, false);
    sourcePorts_ = MakePortChoice(networks, ctl::kAllSourcePorts, ctl::kSomeSourcePorts,
                                  ctl::kSourcePorts, tr("&All"), tr("&Some:"));
    destinationPorts_ =
        MakePortChoice(networks, ctl::kAllDestinationPorts, ctl::kSomeDestinationPorts,
                       ctl::kDestinationPorts, tr("A&ll"), tr("S&ome:"));
    // The combo and port controls were created on the page itself; this moves them into a titled
    // box. The alias combo spans all three columns, above the two radios and the port text.
    const auto networkGroup = [networks](const QString& title, QComboBox* combo,
                                         const PortChoice& ports) {
        auto* box = new QGroupBox(title, networks);
        combo->setParent(box);
        ports.all->setParent(box);
        ports.some->setParent(box);
        ports.ports->setParent(box);
        auto* grid = new QGridLayout(box);
        grid->addWidget(combo, 0, 0, 1, 3);
        grid->addWidget(ports.all, 1, 0);
        grid->addWidget(ports.some, 1, 1);
        grid->addWidget(ports.ports, 1, 2);
        return box;
    };
    auto* networksLayout = new QVBoxLayout(networks);
    networksLayout->addWidget(networkGroup(tr("Source"), source_, sourcePorts_));
    networksLayout->addWidget(networkGroup(tr("Destination"), destination_, destinationPorts_));
    networksLayout->addStretch();
    SelectAlias(source_, nullptr);
    SelectAlias(destination_, nullptr);
    // The tabs must be added in the order of the Page enum, since Validate passes those values to
    // setCurrentIndex to bring up the page with the problem.
    tabs_->addTab(networks, LoadStr(str::kRuleTabNetworks));

    // Authentication.
    methods_ = Tag(new CCheckList(nullptr, AuthenticationMethodNames(doc_), QString()),
                   ctl::kRuleMethods, "methods");
    tabs_->addTab(MakeChoicePage(tabs_, LoadStr(str::kAnyMethod), LoadStr(str::kSpecificMethods),
                                 &anyMethod_, &someMethods_, methods_),
                  LoadStr(str::kRuleTabAuthentication));

    // Groups.
    groups_ = Tag(new CCheckList(nullptr, Names(doc_.groupAliases), QStringLiteral("@")),
                  ctl::kGroups, "groups");
    tabs_->addTab(MakeChoicePage(tabs_, LoadStr(str::kAnyGroup), LoadStr(str::kSpecificGroups),
                                 &anyGroup_, &someGroups_, groups_),
                  LoadStr(str::kRuleTabGroups));

    // Times.
    times_ = Tag(new CCheckList(nullptr, Names(doc_.timeAliases), QString()), ctl::kTimes, "times");
    tabs_->addTab(MakeChoicePage(tabs_, LoadStr(str::kAnyTime), LoadStr(str::kSpecificTimes),
                                 &anyTime_, &someTimes_, times_),
                  LoadStr(str::kRuleTabTimes));

    // Commands.
    auto* commandBody = new QWidget;
    auto* commandGrid = new QGridLayout(commandBody);
    for (int i = 0; i < 5; ++i) {
        // The control ids are computed as kCommandBind + i, so the five ids must be consecutive
        // and in the order of kCommandCaption.
        commandBoxes_[i] = Tag(new QCheckBox(LoadStr(kCommandCaption[i]), commandBody),
                               ctl::kCommandBind + i, "command");
        // Fills columns downwards, three to a column: indexes 0 to 2 go to column 0, and 3 and 4
        // to the top of column 1. Row 3 stays free for "Other:".
        commandGrid->addWidget(commandBoxes_[i], i % 3, i / 3);
    }
    other_ = Tag(new QCheckBox(tr("Other:"), commandBody), ctl::kOtherCommand, "other");
    otherText_ = Tag(new QLineEdit(commandBody), ctl::kOtherCommandText, "otherText");
    otherText_->setEnabled(false);
    connect(other_, &QCheckBox::toggled, otherText_, &QLineEdit::setEnabled);
    commandGrid->addWidget(other_, 3, 0);
    commandGrid->addWidget(otherText_, 3, 1);
    tabs_->addTab(MakeChoicePage(tabs_, LoadStr(str::kAnyCommand), LoadStr(str::kSpecificCommands),
                                 &anyCommand_, &someCommands_, commandBody),
                  LoadStr(str::kRuleTabCommands));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(actionRow);
    layout->addWidget(tabs_, 1);
    layout->addWidget(Buttons());
    resize(520, 380);
}

// Shared by both kinds of rule. On each restriction page an empty string selects "any" and
// anything else "specific", so times "" shows any time, while times "work" selects "specific" and
// ticks the row "work" if there is one.
void CRuleDlg::SetFields(const Fields& f) {
    SelectAlias(source_, f.source);
    SelectAlias(destination_, f.destination);
    sourcePorts_.Set(f.sourcePorts);
    destinationPorts_.Set(f.destinationPorts);
    // Methods keep unknown names as rows, so a method no module offers stays visible and ticked.
    // Groups and times pass false: a name without an alias shows no row and is lost from the field
    // at the first changed tick.
    methods_->SetField(f.methods, true);
    (f.methods.empty() ? anyMethod_ : someMethods_)->setChecked(true);
    groups_->SetField(f.users, false);
    (f.users.empty() ? anyGroup_ : someGroups_)->setChecked(true);
    times_->SetField(f.times, false);
    (f.times.empty() ? anyTime_ : someTimes_)->setChecked(true);

    // Each keyword ticks its box; whatever else the field holds becomes the "Other:" text.
    std::vector<std::string> rest;
    for (QCheckBox* box : commandBoxes_) box->setChecked(false);
    for (const std::string& word : SplitCommas(f.commands)) {
        bool keyword = false;
        for (int i = 0; i < 5; ++i) {
            // The comparison is exact, including case; a word that differs from its keyword in any
            // way lands in the "Other:" text.
            if (QString::fromStdString(word) == Keyword(i)) {
                commandBoxes_[i]->setChecked(true);
                keyword = true;
            }
        }
        if (!keyword) rest.push_back(word);
    }
    QStringList others;
    for (const std::string& word : rest) others << QString::fromStdString(word);
    // Toggling this box also enables or disables the text beside it, so a rule made up of keywords
    // alone leaves the text empty and disabled.
    other_->setChecked(!others.isEmpty());
    otherText_->setText(others.join(QLatin1Char(',')));
    (f.commands.empty() ? anyCommand_ : someCommands_)->setChecked(true);
}

// Joins without adding separators, relying on the comma each keyword string carries; the result
// then goes through NormaliseList. Unlike the check lists, this is rebuilt on every read: keywords
// come out in table order with the "Other:" words last, even if the loaded rule had them mixed.
std::string CRuleDlg::ComposeCommands() const {
    QString composed;
    for (int i = 0; i < 5; ++i)
        if (commandBoxes_[i]->isChecked()) composed += LoadStr(kCommandKeyword[i]);
    if (other_->isChecked()) composed += otherText_->text();
    return NormaliseList(composed).toStdString();
}

// Reads the radios before the controls behind them. Ticks or port text left behind under "any" or
// "all" are ignored, and the field keeps the empty string it was constructed with.
CRuleDlg::Fields CRuleDlg::GetFields() const {
    Fields f;
    f.source = CurrentAlias<document::CNetworkAlias>(source_);
    f.destination = CurrentAlias<document::CNetworkAlias>(destination_);
    if (sourcePorts_.some->isChecked())
        f.sourcePorts = NormaliseList(sourcePorts_.ports->text()).toStdString();
    if (destinationPorts_.some->isChecked())
        f.destinationPorts = NormaliseList(destinationPorts_.ports->text()).toStdString();
    if (someMethods_->isChecked()) f.methods = methods_->Field();
    if (someGroups_->isChecked()) f.users = groups_->Field();
    if (someTimes_->isChecked()) f.times = times_->Field();
    if (someCommands_->isChecked()) f.commands = ComposeCommands();
    return f;
}

void CRuleDlg::SetAccessRule(const document::CAccessRule& rule) {
    access_ = rule;
    // Action 0 is permit and every other value is shown as deny; AccessRule writes 1 for deny.
    if (permit_ != nullptr) (rule.action == 0 ? permit_ : deny_)->setChecked(true);
    SetFields(FieldsOf(rule));
}

document::CAccessRule CRuleDlg::AccessRule() const {
    // Starts from the loaded rule, so members that have no control in this dialog are carried
    // over.
    document::CAccessRule rule = access_;
    const Fields f = GetFields();
    rule.action = (deny_ != nullptr && deny_->isChecked()) ? 1 : 0;
    PutFields(f, &rule);
    return rule;
}

void CRuleDlg::SetFilterRule(const document::CFilterRule& rule) {
    filter_ = rule;
    if (filterCombo_ != nullptr) {
        const QString name = QString::fromStdString(rule.filterName);
        // A filter the modules do not offer stays selectable, so an edit does not lose it.
        if (!name.isEmpty() && filterCombo_->findText(name) < 0) filterCombo_->addItem(name);
        // An empty name is not found, which gives index -1 and so no selection; when that is a
        // change, the handler disables OK.
        filterCombo_->setCurrentIndex(filterCombo_->findText(name));
    }
    SetFields(FieldsOf(rule));
}

document::CFilterRule CRuleDlg::FilterRule() const {
    document::CFilterRule rule = filter_;
    const Fields f = GetFields();
    if (filterCombo_ != nullptr) rule.filterName = filterCombo_->currentText().toStdString();
    PutFields(f, &rule);
    return rule;
}

bool CRuleDlg::Validate() {
    // Checks ports first, then the filter name, then the four restriction pages, stopping at the
    // first problem so that the user deals with one at a time.
    for (const PortChoice* choice : {&sourcePorts_, &destinationPorts_}) {
        if (!choice->some->isChecked()) continue;
        QString normalised;
        // The page is raised before the check, so the port field is already visible if CheckPorts
        // turns it down. The normalised text it yields is not used here; GetFields normalises for
        // itself.
        tabs_->setCurrentIndex(kNetworks);
        if (!CheckPorts(choice->ports, &normalised)) return false;
    }
    if (filterCombo_ != nullptr && filterCombo_->currentText().isEmpty())
        return Refuse(filterCombo_, LoadStr(str::kRequiredEntryMissing));
    // "Specific" with nothing chosen would store an empty field, which means "any".
    const Fields f = GetFields();
    // One row per restriction page: its "specific" radio, the field as it would be stored, the tab
    // to raise and the control to point at. The fields are references into f, which must outlive
    // this table.
    const struct {
        QRadioButton* some;
        const std::string& field;
        int page;
        QWidget* focus;
    } specifics[] = {{someMethods_, f.methods, kAuthentication, methods_},
                     {someGroups_, f.users, kGroups, groups_},
                     {someTimes_, f.times, kTimes, times_},
                     {someCommands_, f.commands, kCommands, commandBoxes_[0]}};
    for (const auto& s : specifics) {
        // Tests the composed field and not the ticks. A group list loaded as "@old", with no such
        // alias, shows no tick yet passes while untouched, because its original text is still what
        // would be stored.
        if (s.some->isChecked() && s.field.empty()) {
            tabs_->setCurrentIndex(s.page);
            return Refuse(s.focus, LoadStr(str::kRequiredEntryMissing));
        }
    }
    return true;
}

// --- CAuthDlg -------------------------------------------------------------------------------

CAuthDlg::CAuthDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add)
    : CEditorDialog(parent, doc, 19) {
    setObjectName(QStringLiteral("dialog_140"));
    setWindowTitle(add ? LoadStr(str::kTitleAddAuthentication) : tr("Edit Authentication"));
    network_ = MakeNetworkCombo(this, doc_, ctl::kNetworkKind, false);
    SelectAlias(network_, nullptr);
    // Authentication rules keep the ports they were loaded with; the field is not shown.
    auto* services = Tag(new QLabel(tr("Services:"), this), ctl::kServices, "services");
    const PortChoice ports = MakePortChoice(this, ctl::kAllPorts, ctl::kSomePorts, ctl::kPorts,
                                            tr("&All"), tr("&Some:"));
    for (QWidget* hidden : {static_cast<QWidget*>(services), static_cast<QWidget*>(ports.all),
                            static_cast<QWidget*>(ports.some), static_cast<QWidget*>(ports.ports)})
        hidden->hide();

    methods_ = Tag(new CCheckList(nullptr, AuthenticationMethodNames(doc_), QString()),
                   ctl::kMethods, "methods");
    // The list sits in a container of its own. MakeChoicePage enables and disables the container,
    // and the list inside follows.
    auto* body = new QWidget(this);
    auto* methodsPage =
        MakeChoicePage(this, tr("An&y Authentication Method"),
                       tr("S&pecific Authentication Methods"), &anyMethod_, &someMethods_, body);
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    methods_->setParent(body);
    bodyLayout->addWidget(methods_);
    // A ban line refuses the source outright; it is its own choice, not a method list.
    ban_ = Tag(new QRadioButton(LoadStr(str::kBanSource), methodsPage), ctl::kBan, "ban");
    // Joining the group makes the three radios exclusive. Choosing the ban therefore unchecks
    // "specific", which disables the list and makes Entry store no methods.
    anyMethod_->group()->addButton(ban_);
    methodsPage->layout()->addWidget(ban_);

    auto* form = new QFormLayout;
    form->addRow(tr("&Network:"), network_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(methodsPage, 1);
    layout->addWidget(Buttons());
    resize(420, 360);
}

void CAuthDlg::SetEntry(const document::CAuthRule& rule) {
    entry_ = rule;
    SelectAlias(network_, rule.source);
    // Loaded even for a ban rule, so any methods it names are already ticked if the user switches
    // to "specific".
    methods_->SetField(rule.methods, true);
    if (rule.ban)
        ban_->setChecked(true);
    else
        (rule.methods.empty() ? anyMethod_ : someMethods_)->setChecked(true);
}

// Ban and methods come out mutually exclusive: with the ban chosen, methods is empty even if the
// loaded rule had both. Ports come from the stored rule, because no visible control edits them.
document::CAuthRule CAuthDlg::Entry() const {
    document::CAuthRule rule = entry_;
    rule.source = CurrentAlias<document::CNetworkAlias>(network_);
    rule.ban = ban_->isChecked();
    rule.methods = someMethods_->isChecked() ? methods_->Field() : std::string();
    rule.ports = NormaliseList(QString::fromStdString(rule.ports)).toStdString();
    return rule;
}

bool CAuthDlg::Validate() {
    // A ban or "any" needs no methods, so only the "specific" choice can fail here.
    if (someMethods_->isChecked() && methods_->Field().empty())
        return Refuse(methods_, LoadStr(str::kRequiredEntryMissing));
    return true;
}

}  // namespace ruleadm
