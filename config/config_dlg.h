// The main dialog of qor-config.
#pragma once

#include <QDialog>
#include <QIcon>

class QLabel;
class QMenu;
class QPushButton;

// The main dialog "Config Tool for QOR": OK, Cancel and a placeholder text, laid out
// in dialog units of its own font. Resizable; a window of its own, so it shows in
// the task bar. The window menu (context menu, the menu key, Shift+F10) stands in
// for the system menu, which a program cannot extend on this platform, and ends with
// the about entry; the dialog's help (F1) opens the about box as well. Owns its child
// widgets and the menu; GUI thread only.
class CConfigDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CConfigDlg(QWidget* parent = nullptr);

  QMenu* SystemMenu() const { return systemMenu; }
  // Runs a window-menu command; the low four bits are not part of the command.
  void OnSysCommand(unsigned id);
  // The help command (ID_HELP, F1): the dialog has no help of its own but the about box.
  void OnHelp();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnInitDialog();
  void AddSysCommand(const QString& text, unsigned id);
  void ShowSystemMenu(const QPoint& globalPos);
  void PlaceControls(const QSize& size);
  void RunAboutBox();

  QIcon icon;
  QMenu* systemMenu = nullptr;
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  QLabel* text = nullptr;
  // Geometry at the size the dialog units give; resizing moves the controls from it.
  QSize initialSize;
  QRect okRect;
  QRect cancelRect;
  QRect textRect;
};
