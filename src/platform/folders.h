#pragma once
// Folders of the system the station works with.
#include <QString>

namespace brisquel {

// The separator of displayed and stored paths: "\" on Windows, "/" elsewhere.
QChar pathSeparator();

// The photo folder, optionally with a sub-folder. On Windows the profile
// folder in USERPROFILE followed by \Pictures\Brisquel; elsewhere USERPROFILE
// when set, else the home folder, followed by /Pictures/Brisquel; with
// neither, the platform's pictures folder followed by Brisquel. Nothing here
// creates the folder.
QString photoFolder(const QString& sub = QString());

// Opens a folder in the system's file manager without waiting for it; any
// failure is ignored.
void openFolder(const QString& folder);

}  // namespace brisquel
