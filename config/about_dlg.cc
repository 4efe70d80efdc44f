#include "config/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "config/dialog_units.h"
#include "config/resource.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  // Caption and close box only: a modal frame, neither resizable nor minimisable.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral(QOR_ABOUT_CAPTION));
  const QIcon icon = res::LoadIcon(IDR_MAINFRAME);
  setWindowIcon(icon);

  const CDialogUnits units = CDialogUnits::FromFont(font());

  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("icon"));
  const QRect pictureRect = units.Rect(QOR_ABOUT_ICON_RECT);
  picture->setGeometry(pictureRect);
  picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Square, in the cell the layout gives it; the device ratio keeps it sharp on dense screens.
  const int side = std::min(pictureRect.width(), pictureRect.height());
  picture->setPixmap(icon.pixmap(QSize(side, side), devicePixelRatioF()));

  auto* text = new QLabel(QStringLiteral(QOR_ABOUT_TEXT), this);
  text->setObjectName(QStringLiteral("version"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setGeometry(units.Rect(QOR_ABOUT_TEXT_RECT));

  auto* ok = new QPushButton(QStringLiteral(QOR_TEXT_OK), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  ok->setGeometry(units.Rect(QOR_ABOUT_OK_RECT));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  setFixedSize(units.Size(QOR_ABOUT_SIZE));
}
