#include "config/config_app.h"

#include <QApplication>
#include <QMessageBox>
#include <QSessionManager>

#include "config/config_dlg.h"
#include "config/resource.h"

int CConfigApp::Run(int& argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral(QOR_APP_NAME));
  QApplication::setApplicationVersion(QString::fromLatin1(res::kVersion));
  // Ties the windows to the installed desktop entry (its name, icon and description).
  QGuiApplication::setDesktopFileName(QStringLiteral("qor-config"));
  QApplication::setWindowIcon(res::LoadIcon(IDR_MAINFRAME));
  // A session manager restarts the program only when it was running at the save,
  // never after it has ended.
  QObject::connect(&app, &QGuiApplication::saveStateRequest, [](QSessionManager& manager) {
    manager.setRestartHint(QSessionManager::RestartIfRunning);
  });
  return InitInstance();
}

int CConfigApp::InitInstance() {
  if (!InitSockets()) {
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(),
                    res::LoadString(IDP_SOCKETS_INIT_FAILED), QMessageBox::Ok);
    box.exec();
    return kExitInitFailed;
  }

  // Names where settings would be kept; the program itself keeps none.
  QApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));

  CConfigDlg dlg;
  // The dialog configures nothing yet, so how it ended does not matter.
  dlg.exec();
  return 0;
}

bool CConfigApp::InitSockets() {
  // The socket interface of this system needs no per-process start-up.
  return true;
}
