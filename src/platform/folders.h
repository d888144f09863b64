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

// Opens a folder in the system's file manager without waiting for it.
// False when no file manager could be started (the caller may say so).
bool openFolder(const QString& folder);

// The photo folder as the operator finds it: 图片 (Pictures) and Brisquel,
// joined with this system's separator.
QString photoFolderHint();

}  // namespace brisquel
