// Start-up of the Internet mail library.
//
// The library carries its own copy of the store's process-wide state; its
// start-up chooses how that copy's log writer writes (kInetLogProfile:
// "g<ddmmyy>d.log" in the current folder, no prefix, every level but the
// allocation trace).  This object is linked whole into the library (and into
// every program built from the Internet modules), and runs InetLibraryStart
// when it is loaded, before any of its entry points can be called.
#pragma once

// Idempotent; an entry point may call it again.
void InetLibraryStart();
