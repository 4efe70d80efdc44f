// Renders the dialogs of qor-config to PNG files for the documentation:
//   QT_QPA_PLATFORM=offscreen config_screenshots DIR
// writes DIR/config-main.png, DIR/config-menu.png and DIR/config-about.png.
// Offscreen there is no window manager, so the title bar is drawn by the Qt style.
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <cstdio>

#include "config/about_dlg.h"
#include "config/config_dlg.h"

namespace {

// The window's client area under a title bar with its icon, title and close box.
QPixmap Framed(QWidget& window, const QPixmap& client) {
  QStyleOptionTitleBar option;
  option.initFrom(&window);
  option.text = window.windowTitle();
  option.icon = window.windowIcon();
  option.titleBarFlags = window.windowFlags();
  option.titleBarState = Qt::WindowActive;
  option.state |= QStyle::State_Active;
  option.subControls =
      QStyle::SC_TitleBarLabel | QStyle::SC_TitleBarSysMenu | QStyle::SC_TitleBarCloseButton;
  const int border = 1;
  const int title = window.style()->pixelMetric(QStyle::PM_TitleBarHeight, &option, &window);
  option.rect = QRect(border, border, client.width(), title);

  QPixmap framed(client.width() + 2 * border, client.height() + title + 2 * border);
  framed.fill(window.palette().color(QPalette::Dark));
  QPainter painter(&framed);
  window.style()->drawComplexControl(QStyle::CC_TitleBar, &option, &painter, &window);
  painter.drawPixmap(border, border + title, client);
  return framed;
}

bool Save(const QPixmap& pixmap, const QString& path) {
  if (pixmap.save(path)) return true;
  std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");

  CConfigDlg dlg;
  dlg.show();
  const QPixmap main = dlg.grab();
  bool ok = Save(Framed(dlg, main), dir + "/config-main.png");

  // The window menu as a right click in the middle of the dialog opens it.
  QMenu* menu = dlg.SystemMenu();
  const QPoint at = dlg.rect().center();
  menu->popup(dlg.mapToGlobal(at));
  QPixmap withMenu = main;
  QPainter(&withMenu).drawPixmap(at, menu->grab());
  menu->hide();
  ok = Save(Framed(dlg, withMenu), dir + "/config-menu.png") && ok;

  CAboutDlg about(&dlg);
  about.show();
  ok = Save(Framed(about, about.grab()), dir + "/config-about.png") && ok;
  return ok ? 0 : 1;
}
