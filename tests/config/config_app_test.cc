// CConfigApp::Run, the whole program: it makes the GUI application itself, so this
// suite starts without one.
#include "config/config_app.h"

#include <QApplication>
#include <QIcon>
#include <QtTest>
#include <algorithm>

#include "tests/config/modal_watch.h"

namespace {

// What the program looked like to the desktop while its dialog was up.
struct Identity {
  QString name;
  QString version;
  QString desktopFileName;
  QString organization;
  QList<QSize> iconSizes;
  QString dialogClass;
};

// Runs the real start-up and, once the dialog is up, records the application's
// identity and ends the dialog with OK.
class CProbeApp : public CConfigApp {
 public:
  Identity seen;

 protected:
  int InitInstance() override {
    CModalWatch watch([this](QWidget* dialog) {
      seen.name = QApplication::applicationName();
      seen.version = QApplication::applicationVersion();
      seen.desktopFileName = QGuiApplication::desktopFileName();
      seen.organization = QApplication::organizationName();
      seen.iconSizes = QApplication::windowIcon().availableSizes();
      seen.dialogClass = QString::fromLatin1(dialog->metaObject()->className());
      QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("ok")), Qt::LeftButton);
    });
    return CConfigApp::InitInstance();
  }
};

}  // namespace

class CConfigAppTest : public QObject {
  Q_OBJECT

 private slots:
  void runGivesTheApplicationItsIdentity() {
    QVERIFY(QCoreApplication::instance() == nullptr);
    char name[] = "qor-config";
    char* argv[] = {name, nullptr};
    int argc = 1;
    CProbeApp app;
    QCOMPARE(app.Run(argc, argv), 0);
    QVERIFY(QCoreApplication::instance() == nullptr);  // gone with the run

    QCOMPARE(app.seen.dialogClass, QStringLiteral("CConfigDlg"));
    QCOMPARE(app.seen.name, QStringLiteral("qor-config"));
    QCOMPARE(app.seen.version, QStringLiteral("1.0.0.1"));
    // The installed desktop entry and icon are found by this name.
    QCOMPARE(app.seen.desktopFileName, QStringLiteral("qor-config"));
    QCOMPARE(app.seen.organization, QStringLiteral("Local AppWizard-Generated Applications"));
    // Every size the icon was drawn at, so that no window manager has to scale it.
    QList<QSize> sizes = app.seen.iconSizes;
    std::sort(sizes.begin(), sizes.end(),
              [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
    const QList<QSize> drawn{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}};
    QCOMPARE(sizes, drawn);
  }
};

QTEST_APPLESS_MAIN(CConfigAppTest)
#include "config_app_test.moc"
