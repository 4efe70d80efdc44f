// The program's resources: identifiers, texts (English, United States), the icon.
#pragma once

#include <QIcon>
#include <QString>

namespace res {

constexpr int kIdsAboutBox = 101;           // the about entry of the window menu
constexpr int kIdsSocketsInitFailed = 103;  // start-up failure message
constexpr int kIdIcon = 128;                // the program icon

// Command of the about entry. Window-menu commands keep their low four bits zero,
// which the menu handler masks off.
constexpr unsigned kIdmAboutBox = 0x0010;

extern const char kVersion[];      // "1.0.0.1"
extern const char kDescription[];  // "_qor-config"

// The string with that id; empty when there is none.
QString LoadString(int id);
// The icon with that id in every size it was drawn at; null when there is none.
QIcon LoadIcon(int id);

}  // namespace res
