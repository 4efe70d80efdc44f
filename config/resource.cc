#include "config/resource.h"

#include <QDir>
#include <QFileInfo>

#include "config/version.h"

namespace res {

const char kVersion[] = QOR_CONFIG_VERSION;
const char kDescription[] = QOR_CONFIG_DESCRIPTION;

QString LoadString(int id) {
  switch (id) {
    case IDS_ABOUTBOX:
      return QStringLiteral(QOR_TEXT_ABOUTBOX);
    case IDP_SOCKETS_INIT_FAILED:
      return QStringLiteral(QOR_TEXT_SOCKETS_INIT_FAILED);
  }
  return QString();
}

QIcon LoadIcon(int id) {
  QIcon icon;
  if (id == IDR_MAINFRAME) {
    // Every drawn size, so small window icons are not blurred down from a large one.
    const QDir folder(QStringLiteral(":/qor-config"));
    for (const QFileInfo& file : folder.entryInfoList({QStringLiteral("qor-config-*.png")}))
      icon.addFile(file.filePath());
  }
  return icon;
}

}  // namespace res
