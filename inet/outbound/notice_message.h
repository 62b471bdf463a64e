// Notices about received Internet messages (delivery receipts and
// non-delivery notices): a plain RFC 822 message "<n>.dat" (LF line ends,
// text without diacritics) and its companion "<n>.xq" ("S sender",
// "R recipient", "TS <Unix seconds>") in the Internet incoming folder, for
// the outside transport that sends such pairs on.  n is a new consignment
// number as 8 lower-case hexadecimal digits.
//
// Both files are made exclusively (an existing pair of that number is never
// overwritten: the next number is taken), and a pair with a short write is
// removed whole.  Texts from received messages are written with every
// control character made a blank, so that none adds a line of its own.
#pragma once

#include "store/util/collection.h"

// lines: a Collection of texts in the mail code page (null entries skipped).
// 1 when both files were written whole, 0 when none is left.
int BuildNoticeMessage(const char* sender, const char* recipient, const char* subject, Collection* lines);
