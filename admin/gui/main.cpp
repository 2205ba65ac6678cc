// ruleadm: the administration tool of sentryd.
#include <QApplication>

#include "admin/gui/shell/admin_app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ruleadm"));
    QApplication::setApplicationDisplayName(QStringLiteral("ruleadm"));
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    ruleadm::CAdminApp app;
    QStringList arguments = QApplication::arguments();
    // The first argument is the program's own path; InitInstance gets what follows it.
    arguments.removeFirst();
    // After a failed start the event loop is not entered and ExitInstance is not called.
    if (!app.InitInstance(arguments)) return 1;
    const int status = QApplication::exec();
    app.ExitInstance();
    return status;
}
