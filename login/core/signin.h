// Sign-in: the choice of a profile (automatic, by the command line, by the
// hand-over of an earlier instance, or in the profile dialog), the sign-in
// to the mail system per mail type (LAN dialog, the known user, the access
// password of remote mail) and what the rest of the program reads then.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace zeqlogin {

// The command line's parameters (without the program name).
void SetCommandLine(const QStringList& parameters);

bool SignIn();
bool ChooseProfile(bool again);
bool LanSignIn();
void ReadSignedInUser();
void ReadServiceSettings();
// "---", "NET", "LAN", "RM", "EXT", "RMV" or "???".
QString MailDirTypeText(const QString& dir);
bool HasSeveralProfiles();
// The kind of a directory (JeEMI100); 0 when it does not exist.
int DirectoryKind(const QString& dir);
// Applies a kind to the shared mail type (kind 8 keeps the type).
void ApplyKind(int kind);

}  // namespace zeqlogin
