// The gateway's variant names and its data-path file.
#pragma once

// Chosen by SetVariantNames from the installation type and the post-office
// name: the stem of the output queue's list file ("gzeqvan.", "gzeqdos.",
// "gzeqrm.", "gzeqrmv.") and the 8-character peer id of an answering session
// ("GV999999", "GD999999", "GR999999").  Empty until chosen, and for an
// installation type above 4.
extern char VariantStem[16];
extern char VariantPeerId[9];

// Reads PostOfficeCfg and InstallationType; without a configuration both
// names become empty.
void SetVariantNames();

// Reads the data root folder from folder + "mzeq.e3i", or "mzeq.e3y" when
// that gives no path: the record's full DOS path (DosPath2Unix) with a
// trailing backslash goes to DataRootField().  A path that would not fit its
// 127 characters leaves the data root empty.  0 when a file was read,
// otherwise the code of ReadPathFile for the fallback file.
int ReadDataPathFile(const char* folder);
