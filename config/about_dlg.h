// The about box.
#pragma once

#include <QDialog>

// The about box: the program icon, its name and version, and OK. Fixed size, laid
// out in dialog units of its own font. Owns its child widgets; GUI thread only.
class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};
