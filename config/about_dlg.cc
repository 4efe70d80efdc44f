#include "config/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "config/dialog_units.h"
#include "config/resource.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  // Caption and close box only: a modal frame, neither resizable nor minimisable.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("About _qor-config"));
  const QIcon icon = res::LoadIcon(res::kIdIcon);
  setWindowIcon(icon);

  const CDialogUnits units = CDialogUnits::FromFont(font());

  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("icon"));
  const QRect pictureRect = units.Rect(14, 14, 21, 20);
  picture->setGeometry(pictureRect);
  picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Square, in the cell the layout gives it; the device ratio keeps it sharp on dense screens.
  const int side = std::min(pictureRect.width(), pictureRect.height());
  picture->setPixmap(icon.pixmap(QSize(side, side), devicePixelRatioF()));

  auto* text = new QLabel(QStringLiteral("_qor-config, Version 1.0"), this);
  text->setObjectName(QStringLiteral("version"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setGeometry(units.Rect(42, 14, 114, 8));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  ok->setGeometry(units.Rect(113, 41, 50, 14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  setFixedSize(units.Size(170, 62));
}
