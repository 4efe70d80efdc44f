// qor-config's dialogs, driven offscreen the way a user drives them.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest>

#include "config/about_dlg.h"
#include "config/config_app.h"
#include "config/config_dlg.h"
#include "config/dialog_units.h"
#include "tests/config/modal_watch.h"

namespace {

class CFailingSocketsApp : public CConfigApp {
 protected:
  bool InitSockets() override { return false; }
};

}  // namespace

class CConfigTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() {
    QApplication::setFont(originalFont);
    QTRY_VERIFY(!QApplication::activeModalWidget());
  }
  void initTestCase() { originalFont = QApplication::font(); }

  void dialogUnitsRoundLikeTemplates_data() {
    QTest::addColumn<int>("baseX");
    QTest::addColumn<int>("baseY");
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QRect>("pixels");
    // Halves round up: 21 * 6 / 4 = 31.5 and 20 * 13 / 8 = 32.5.
    QTest::newRow("halves") << 6 << 13 << QRect(14, 14, 21, 20) << QRect(21, 23, 32, 33);
    QTest::newRow("below half") << 6 << 13 << QRect(1, 1, 50, 14) << QRect(2, 2, 75, 23);
    QTest::newRow("exact") << 8 << 16 << QRect(209, 179, 50, 14) << QRect(418, 358, 100, 28);
    QTest::newRow("no base units") << 0 << -3 << QRect(8, 16, 320, 200) << QRect(2, 2, 80, 25);
  }
  void dialogUnitsRoundLikeTemplates() {
    QFETCH(int, baseX);
    QFETCH(int, baseY);
    QFETCH(QRect, units);
    QFETCH(QRect, pixels);
    const CDialogUnits du(baseX, baseY);
    QCOMPARE(du.Rect(units.x(), units.y(), units.width(), units.height()), pixels);
  }

  // Both dialogs place every control where the units of their own font put it, so
  // a larger font gives a proportionally larger dialog.
  void layoutFollowsTheFont_data() {
    QTest::addColumn<int>("pointSize");
    QTest::newRow("8 pt") << 8;
    QTest::newRow("20 pt") << 20;
  }
  void layoutFollowsTheFont() {
    QFETCH(int, pointSize);
    QFont font = originalFont;
    font.setPointSize(pointSize);
    QApplication::setFont(font);

    CConfigDlg dlg;
    const CDialogUnits du = CDialogUnits::FromFont(font);
    QCOMPARE(du.BaseY(), QFontMetrics(font).height());
    QCOMPARE(dlg.size(), du.Size(320, 200));
    QCOMPARE(dlg.findChild<QPushButton*>("ok")->geometry(), du.Rect(209, 179, 50, 14));
    QCOMPARE(dlg.findChild<QPushButton*>("cancel")->geometry(), du.Rect(263, 179, 50, 14));
    QCOMPARE(dlg.findChild<QLabel*>("placeholder")->geometry(), du.Rect(10, 96, 300, 8));

    CAboutDlg about;
    QCOMPARE(about.size(), du.Size(170, 62));
    QCOMPARE(about.findChild<QLabel*>("icon")->geometry(), du.Rect(14, 14, 21, 20));
    QCOMPARE(about.findChild<QLabel*>("version")->geometry(), du.Rect(42, 14, 114, 8));
    QCOMPARE(about.findChild<QPushButton*>("ok")->geometry(), du.Rect(113, 41, 50, 14));

    // The units grow with the font: a fixed cell would keep the 8 pt size.
    QFont small = originalFont;
    small.setPointSize(8);
    const CDialogUnits smallUnits = CDialogUnits::FromFont(small);
    const double scale = double(pointSize) / 8;
    QVERIFY(qAbs(du.BaseX() - smallUnits.BaseX() * scale) <= scale + 1);
    QVERIFY(qAbs(du.BaseY() - smallUnits.BaseY() * scale) <= scale + 1);
  }

  // One unit pinned to the font's own numbers, so that a fault in the conversion
  // cannot pass by being applied to the expectations too. DejaVu Sans advances the 52
  // Latin letters by 65813 of its 2048 units per em: at 13 px that is 418 px, about
  // 8 px a letter, so a horizontal unit is 2 px.
  void horizontalUnitOfAKnownFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    QCOMPARE(QFontInfo(font).family(), QStringLiteral("DejaVu Sans"));
    QCOMPARE(CDialogUnits::FromFont(font).BaseX(), 8);

    QApplication::setFont(font);
    CConfigDlg dlg;
    QCOMPARE(dlg.width(), 640);  // 320 units
    const QRect ok = dlg.findChild<QPushButton*>("ok")->geometry();
    QCOMPARE(ok.x(), 418);  // 209 units
    QCOMPARE(ok.width(), 100);
  }

  void mainDialogTextsAndButtons() {
    CConfigDlg dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Config Tool for QOR"));
    // A window of its own (task bar), with a title, window menu and close box.
    QCOMPARE(dlg.windowType(), Qt::Window);
    QVERIFY(dlg.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!dlg.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!dlg.windowIcon().isNull());

    auto* ok = dlg.findChild<QPushButton*>("ok");
    auto* cancel = dlg.findChild<QPushButton*>("cancel");
    QCOMPARE(ok->text(), QStringLiteral("OK"));
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QVERIFY(ok->isDefault());
    QVERIFY(!cancel->isDefault());
    auto* text = dlg.findChild<QLabel*>("placeholder");
    QCOMPARE(text->text(), QStringLiteral("TODO: Place dialog controls here."));
    QCOMPARE(text->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QCOMPARE(QApplication::focusWidget(), ok);
    QTest::keyClick(&dlg, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), cancel);
  }

  void aboutBoxTexts() {
    CAboutDlg about;
    QCOMPARE(about.windowTitle(), QStringLiteral("About _qor-config"));
    QCOMPARE(about.findChild<QLabel*>("version")->text(),
             QStringLiteral("_qor-config, Version 1.0"));
    QCOMPARE(about.findChild<QLabel*>("version")->textFormat(), Qt::PlainText);
    QVERIFY(!about.findChild<QLabel*>("icon")->pixmap().isNull());
    QVERIFY(!about.windowIcon().isNull());
    const QList<QPushButton*> buttons = about.findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(buttons[0]->text(), QStringLiteral("OK"));
    QVERIFY(buttons[0]->isDefault());
    // A modal frame: not resizable, and no minimise box.
    QCOMPARE(about.minimumSize(), about.maximumSize());
    QVERIFY(!about.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  }

  void resizingKeepsButtonsInTheCorner_data() {
    QTest::addColumn<int>("pointSize");
    QTest::newRow("8 pt") << 8;
    QTest::newRow("20 pt") << 20;
  }
  void resizingKeepsButtonsInTheCorner() {
    QFETCH(int, pointSize);
    QFont font = originalFont;
    font.setPointSize(pointSize);
    QApplication::setFont(font);
    CConfigDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    auto* ok = dlg.findChild<QPushButton*>("ok");
    auto* cancel = dlg.findChild<QPushButton*>("cancel");
    auto* text = dlg.findChild<QLabel*>("placeholder");
    const QSize start = dlg.size();
    const QRect okStart = ok->geometry();
    const QRect textStart = text->geometry();

    dlg.resize(start + QSize(100, 60));
    QTRY_COMPARE(dlg.size(), start + QSize(100, 60));
    QCOMPARE(ok->geometry(), okStart.translated(100, 60));
    QCOMPARE(text->geometry(), textStart.adjusted(0, 30, 100, 30));

    // Shrunk as far as it goes, nothing overlaps and nothing leaves the window.
    dlg.resize(1, 1);
    QTRY_COMPARE(dlg.size(), dlg.minimumSize());
    QVERIFY(dlg.minimumSize().width() < start.width());
    QVERIFY(dlg.minimumSize().height() < start.height());
    for (QWidget* w : QList<QWidget*>{ok, cancel, text})
      QVERIFY2(dlg.rect().contains(w->geometry()), w->objectName().toLatin1());
    QVERIFY(ok->geometry().right() < cancel->geometry().left());
    // The centred text stays whole, and a margin away from the buttons.
    const QRect needed =
        text->fontMetrics().boundingRect(text->rect(), int(text->alignment()), text->text());
    QVERIFY2(needed.left() >= 0 && needed.right() <= text->rect().right(),
             qPrintable(QStringLiteral("%1 px wide in %2 px").arg(needed.width()).arg(text->width())));
    QVERIFY(ok->geometry().top() - text->geometry().bottom() > CDialogUnits::FromFont(font).Y(7));
  }

  void everyWayOutEndsTheDialog_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("OK") << "ok" << int(QDialog::Accepted);
    QTest::newRow("Enter") << "enter" << int(QDialog::Accepted);
    QTest::newRow("Cancel") << "cancel" << int(QDialog::Rejected);
    QTest::newRow("Escape") << "escape" << int(QDialog::Rejected);
    QTest::newRow("close box") << "close" << int(QDialog::Rejected);
    QTest::newRow("menu Close") << "menu" << int(QDialog::Rejected);
  }
  void everyWayOutEndsTheDialog() {
    QFETCH(QString, how);
    QFETCH(int, result);
    CConfigDlg dlg;
    QSignalSpy finished(&dlg, &QDialog::finished);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));

    if (how == "ok") QTest::mouseClick(dlg.findChild<QPushButton*>("ok"), Qt::LeftButton);
    if (how == "cancel") QTest::mouseClick(dlg.findChild<QPushButton*>("cancel"), Qt::LeftButton);
    if (how == "enter") QTest::keyClick(dlg.windowHandle(), Qt::Key_Return);
    if (how == "escape") QTest::keyClick(dlg.windowHandle(), Qt::Key_Escape);
    if (how == "close") dlg.windowHandle()->close();
    if (how == "menu") dlg.SystemMenu()->actions().first()->trigger();

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished[0][0].toInt(), result);
    QVERIFY(!dlg.isVisible());
  }

  // The window menu opens from the mouse and from the keyboard, and ends with a
  // separator and the about entry.
  void windowMenuOpens_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("right click") << "mouse";
    QTest::newRow("menu key") << "menu";
    QTest::newRow("Shift+F10") << "shiftf10";
  }
  void windowMenuOpens() {
    QFETCH(QString, how);
    CConfigDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QMenu* menu = dlg.SystemMenu();
    QVERIFY(menu && !menu->isVisible());

    if (how == "mouse") QTest::mouseClick(dlg.windowHandle(), Qt::RightButton, {}, QPoint(20, 20));
    if (how == "menu") QTest::keyClick(dlg.windowHandle(), Qt::Key_Menu);
    if (how == "shiftf10") QTest::keyClick(dlg.windowHandle(), Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(menu->isVisible());

    const QList<QAction*> actions = menu->actions();
    QVERIFY(actions.size() >= 2);
    QVERIFY(actions[actions.size() - 2]->isSeparator());
    QCOMPARE(actions.last()->text(), QStringLiteral("&About _qor-config..."));
    menu->hide();
  }

  // The about entry and the dialog's help (F1) open the about box over the main
  // dialog, as often as asked; its OK returns to the main dialog, which goes on running.
  void aboutEntryOpensTheAboutBox_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("window menu") << "menu";
    QTest::newRow("F1") << "help";
  }
  void aboutEntryOpensTheAboutBox() {
    QFETCH(QString, how);
    CConfigDlg dlg;
    QSignalSpy finished(&dlg, &QDialog::finished);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));

    for (int round = 0; round < 2; ++round) {
      CModalWatch seen(ClickOk);
      if (how == "menu") {
        QTest::mouseClick(dlg.windowHandle(), Qt::RightButton, {}, QPoint(20, 20));
        QTRY_VERIFY(dlg.SystemMenu()->isVisible());
        QTest::keyClick(dlg.SystemMenu(), Qt::Key_A);  // the entry's mnemonic
      } else {
        // Offscreen no window manager hands the focus back when the about box closes.
        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QTest::keyClick(dlg.windowHandle(), Qt::Key_F1);
      }

      QTRY_COMPARE(seen.className, QStringLiteral("CAboutDlg"));
      QCOMPARE(seen.title, QStringLiteral("About _qor-config"));
      QCOMPARE(seen.parent, &dlg);
      QVERIFY(!seen.stuck);
      QTRY_VERIFY(!QApplication::activeModalWidget());
      QVERIFY(dlg.isVisible());
      QCOMPARE(finished.count(), 0);
    }

    // The low four bits of a menu command are not part of it.
    CModalWatch seen(ClickOk);
    dlg.OnSysCommand(0x0013);
    QCOMPARE(seen.className, QStringLiteral("CAboutDlg"));
  }

  // The program runs the main dialog modally until it ends and then exits with 0,
  // however it ended.
  void programRunsTheDialogOnce_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("OK") << "ok";
    QTest::newRow("Cancel") << "cancel";
  }
  void programRunsTheDialogOnce() {
    QFETCH(QString, button);
    CModalWatch seen([button](QWidget* dlg) {
      QTest::mouseClick(dlg->findChild<QPushButton*>(button), Qt::LeftButton);
    });
    CConfigApp app;
    QCOMPARE(app.InitInstance(), 0);
    QCOMPARE(seen.className, QStringLiteral("CConfigDlg"));
    QCOMPARE(seen.title, QStringLiteral("Config Tool for QOR"));
    QVERIFY(!seen.stuck);
    QCOMPARE(seen.laterModals, 0);
  }

  void socketsFailureShowsMessageAndEnds() {
    CModalWatch seen(ClickOk);
    CFailingSocketsApp app;
    QCOMPARE(app.InitInstance(), CConfigApp::kExitInitFailed);
    QCOMPARE(seen.className, QStringLiteral("QMessageBox"));
    QCOMPARE(seen.text, QStringLiteral("Windows sockets initialization failed."));
    QVERIFY(!seen.topLevelClasses.contains(QStringLiteral("CConfigDlg")));
    QVERIFY(!seen.stuck);
    QCOMPARE(seen.laterModals, 0);
  }

 private:
  QFont originalFont;
};

QTEST_MAIN(CConfigTest)
#include "config_test.moc"
