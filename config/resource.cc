#include "config/resource.h"

#include <QDir>
#include <QFileInfo>

namespace res {

const char kVersion[] = QOR_CONFIG_VERSION;
const char kDescription[] = QOR_CONFIG_DESCRIPTION;

QString LoadString(int id) {
  switch (id) {
    case kIdsAboutBox:
      return QStringLiteral("&About _qor-config...");
    case kIdsSocketsInitFailed:
      return QStringLiteral("Windows sockets initialization failed.");
  }
  return QString();
}

QIcon LoadIcon(int id) {
  QIcon icon;
  if (id == kIdIcon) {
    // Every drawn size, so small window icons are not blurred down from a large one.
    const QDir folder(QStringLiteral(":/qor-config"));
    for (const QFileInfo& file : folder.entryInfoList({QStringLiteral("qor-config-*.png")}))
      icon.addFile(file.filePath());
  }
  return icon;
}

}  // namespace res
