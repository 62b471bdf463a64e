// Helpers shared by the two relays.
#pragma once

#include <cstdint>
#include <string>

#include "store/config/post_office.h"
#include "store/packages/package_list.h"
#include "store/util/text.h"

namespace relay {

std::string Lp(const uint8_t* field, size_t max);
std::string Lower(std::string s);
bool SameName(const std::string& a, const std::string& b);
std::string OfficeName(const PostOfficeConfig* config);

struct FileFacts {
    bool exists = false;
    uint64_t size = 0;
    int64_t mtime = 0;
};
FileFacts Facts(const std::string& dosPath);

// Plain copy that keeps the file time, written beside the target and renamed
// into place (a reader never sees a half-written target).  true when done.
bool CopyWhole(const std::string& from, const std::string& to);

// The process-wide configuration and home folder, put back on every return.
class OfficeScope {
public:
    OfficeScope();
    ~OfficeScope();
    OfficeScope(const OfficeScope&) = delete;
    OfficeScope& operator=(const OfficeScope&) = delete;
    const std::string& home() const { return home_; }

private:
    PostOfficeConfig* config_;
    std::string home_;
};

}  // namespace relay

// The store's delivery, reached through here (its header and that of the
// connection information cannot meet in one file).
struct CoverRecord;
struct SeznamSoub;
namespace relay {
int32_t DeliverAsReceived(PostOfficeConfig* a, PostOfficeConfig* b, const char* coverPath, const char* home,
                          uint8_t* keyBase, const char* peer, CoverRecord* cover, uint32_t number);
int32_t DeliverToMailboxes(PostOfficeConfig* a, PostOfficeConfig* b, const char* coverPath, const char* home,
                           uint8_t* keyBase, CoverRecord* cover, const char* targetFolder);
uint8_t CheckIncoming(const char* root, const char* folderName, const uint8_t* keyBase, CoverRecord* cover,
                      SeznamSoub* list);
char* NewCoverIds(char* numberText, CoverRecord* cover);
}  // namespace relay

namespace relay {
// Books one package of a list as sent at once (instead of at the end of the
// pass, so that a pass broken off later does not hand it over again) and
// leaves it out of the list's own settlement.
void BookSentNow(PackageEntry* package, const char* number);
}  // namespace relay
