// The program's resources: identifiers and texts (config/resource_defs.h, shared
// with the Windows program), the icon.
#pragma once

#include <QIcon>
#include <QString>

#include "config/resource_defs.h"

namespace res {

extern const char kVersion[];      // "1.0.0.1"
extern const char kDescription[];  // "_qor-config"

// The string with that id; empty when there is none.
QString LoadString(int id);
// The icon with that id in every size it was drawn at; null when there is none.
QIcon LoadIcon(int id);

}  // namespace res
