// The page files of a destination's queued fax consignments, handed out one
// after the other to the fax sender, and the booking of each consignment
// whose page files have all gone out.
//
// The package list (store/packages) holds one package per consignment: its
// page files (every file that is not a part file: the letter ".dop" and the
// attachments) and, last, its cover ".zas".  NextSource walks the list:
//   - at the first file of a consignment its cover is read ("Zásilka pro
//     <name>@<office> - probíhá odesílání..." is logged, the status record
//     shows the consignment);
//   - each page file is handed out with the cipher layer's default modes
//     set to the consignment's file cipher mode and the keys of the office;
//   - at the cover, all page files of the consignment have been sent: the
//     package is marked sent, the cover rewritten (the consignment's seconds
//     added to its counter, its change time stamped) and "- odeslána."
//     logged.
// A consignment that reaches its cover without having handed out a single
// page is not booked there: nothing of it was faxed, and a job that fails
// afterwards (a busy line) must leave it queued.  It is booked with the job
// when the job ends as sent (JobEnded).
//
// Packages with flag 0x10 and consignments whose cover cannot be read are
// passed over.  The gateway thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/consign/consignment.h"
#include "store/packages/package_list.h"
#include "store/util/timer.h"

class FaxConsignmentQueue {
public:
    // Rewinds the list to its first package and file.
    explicit FaxConsignmentQueue(SeznamSoub* list);

    // The next page file's path into path (size bytes); 1, or 0 when no page
    // file is left.
    int NextSource(char* path, size_t size);
    // Whether a page file follows in the list from its current file on (the
    // list's position is kept).
    int PageFileFollows();
    // The job has ended; sent: the consignments held back without pages are
    // booked as sent now.
    void JobEnded(bool sent);

    const CoverRecord& Cover() const { return cover_; }
    // Seconds since the object was made.
    int32_t JobSeconds() const;

private:
    void BeginConsignment(PackageEntry* entry, const char* path);
    void BookConsignment(PackageEntry* entry, const char* coverPath);

    SeznamSoub* list_;
    CoverRecord cover_{};
    Timer jobTimer_{};
    bool coverLoaded_ = false;   // cover_ belongs to the consignment being walked
    int pagesHanded_ = 0;        // page files handed out for it
    struct Held {
        PackageEntry* entry;
        char coverPath[kSeznamPathSize + 8];
        CoverRecord cover;
    };
    std::vector<Held> held_;
};

// The process-wide timer of the consignment being sent.
extern Timer ConsignmentTimer;
