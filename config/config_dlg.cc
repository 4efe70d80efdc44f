#include "config/config_dlg.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>

#include "config/about_dlg.h"
#include "config/dialog_units.h"
#include "config/resource.h"

namespace {

// The window-menu command that closes the window, as Cancel does.
constexpr unsigned kScClose = 0xF060;
constexpr unsigned kCommandMask = 0xFFF0;
// Dialog units kept free between the controls and the window's edges, and between the
// text and the buttons.
constexpr int kMargin = 7;

}  // namespace

CConfigDlg::CConfigDlg(QWidget* parent) : QDialog(parent), icon(res::LoadIcon(IDR_MAINFRAME)) {
  // A plain window rather than a dialog window: a dialog without a parent is still
  // marked transient, and task bars leave those out. No minimise or maximise box.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral(QOR_MAIN_CAPTION));

  const CDialogUnits units = CDialogUnits::FromFont(font());
  initialSize = units.Size(QOR_MAIN_SIZE);
  okRect = units.Rect(QOR_MAIN_OK_RECT);
  cancelRect = units.Rect(QOR_MAIN_CANCEL_RECT);
  textRect = units.Rect(QOR_MAIN_TEXT_RECT);

  // Created in tab order: the first tab stop, OK, takes the focus when the dialog opens.
  ok = new QPushButton(QStringLiteral(QOR_TEXT_OK), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  cancel = new QPushButton(QStringLiteral(QOR_TEXT_CANCEL), this);
  cancel->setObjectName(QStringLiteral("cancel"));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  text = new QLabel(QStringLiteral(QOR_MAIN_TEXT), this);
  text->setObjectName(QStringLiteral("placeholder"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

  // Smallest size that keeps the buttons inside with a margin to their left and
  // above, the text whole between its side margins, and a margin between the text and
  // the buttons (the text moves by half of what the buttons do).
  const int textWidth = text->sizeHint().width();
  const int textToButtons = okRect.top() - (textRect.bottom() + 1) - units.Y(kMargin);
  setMinimumSize(std::max(initialSize.width() - okRect.left() + units.X(kMargin),
                          initialSize.width() - textRect.width() + textWidth),
                 std::max(initialSize.height() - okRect.top() + units.Y(kMargin),
                          initialSize.height() - 2 * textToButtons));
  resize(initialSize);
  PlaceControls(initialSize);

  OnInitDialog();
}

void CConfigDlg::OnInitDialog() {
  systemMenu = new QMenu(this);
  systemMenu->setObjectName(QStringLiteral("systemMenu"));
  // The separator before the about entry belongs there even if Qt's style would hide it.
  systemMenu->setSeparatorsCollapsible(false);
  AddSysCommand(QStringLiteral("&Close"), kScClose);
  const QString about = res::LoadString(IDS_ABOUTBOX);
  if (!about.isEmpty()) {
    systemMenu->addSeparator();
    AddSysCommand(about, IDM_ABOUTBOX);
  }

  // The menu key and Shift+F10 are the keyboard's ways to a context menu (not every
  // platform turns the menu key into one); Alt+Space is the system menu's own, where
  // the window manager leaves it to the program.
  auto* menuKey = new QAction(this);
  menuKey->setShortcuts({QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10),
                         QKeySequence(Qt::ALT | Qt::Key_Space)});
  connect(menuKey, &QAction::triggered, this, [this] {
    QWidget* target = focusWidget() ? focusWidget() : this;
    ShowSystemMenu(target->mapToGlobal(target->rect().center()));
  });
  addAction(menuKey);

  auto* help = new QAction(this);
  help->setShortcuts(QKeySequence::HelpContents);
  connect(help, &QAction::triggered, this, &CConfigDlg::OnHelp);
  addAction(help);

  // One icon with every drawn size serves as big and small window icon; window
  // managers also draw the minimised window and its task-bar entry from it.
  setWindowIcon(icon);
}

void CConfigDlg::AddSysCommand(const QString& label, unsigned id) {
  QAction* action = systemMenu->addAction(label);
  connect(action, &QAction::triggered, this, [this, id] { OnSysCommand(id); });
}

void CConfigDlg::OnSysCommand(unsigned id) {
  switch (id & kCommandMask) {
    case IDM_ABOUTBOX:
      RunAboutBox();
      break;
    case kScClose:
      reject();
      break;
  }
}

void CConfigDlg::OnHelp() { RunAboutBox(); }

void CConfigDlg::RunAboutBox() {
  CAboutDlg dlgAbout(this);
  dlgAbout.exec();
}

void CConfigDlg::ShowSystemMenu(const QPoint& globalPos) {
  // One key press may arrive both as a context-menu request and as the shortcut.
  if (systemMenu && !systemMenu->isVisible()) systemMenu->popup(globalPos);
}

void CConfigDlg::contextMenuEvent(QContextMenuEvent* event) {
  // Keyboard requests carry a point inside the focused control.
  ShowSystemMenu(event->globalPos());
  event->accept();
}

void CConfigDlg::resizeEvent(QResizeEvent* event) {
  PlaceControls(event->size());
  QDialog::resizeEvent(event);
}

void CConfigDlg::PlaceControls(const QSize& size) {
  // The buttons keep their distance to the lower right corner, the text stays
  // centred with its side margins.
  const int dx = size.width() - initialSize.width();
  const int dy = size.height() - initialSize.height();
  ok->setGeometry(okRect.translated(dx, dy));
  cancel->setGeometry(cancelRect.translated(dx, dy));
  text->setGeometry(textRect.adjusted(0, dy / 2, dx, dy / 2));
}
