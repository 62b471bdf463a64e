/*
 * Passes four calls on to the store's delivery unchanged in result, fixing the few arguments that
 * the relays do not vary.
 */
#include "gateway/relay/relay_common.h"
#include "store/delivery/delivery.h"

namespace relay {

int32_t DeliverAsReceived(PostOfficeConfig* a, PostOfficeConfig* b, const char* coverPath, const char* home,
                          uint8_t* keyBase, const char* peer, CoverRecord* cover, uint32_t number) {
    // The relays have no value for the argument before the number, so it is null.
    return DejPostuKamPatriPodleZasu(a, b, coverPath, home, keyBase, peer, cover, nullptr, number);
}

int32_t DeliverToMailboxes(PostOfficeConfig* a, PostOfficeConfig* b, const char* coverPath, const char* home,
                           uint8_t* keyBase, CoverRecord* cover, const char* targetFolder) {
    return DejSchrankuKamPatriPodleZasu(a, b, coverPath, home, keyBase, cover, targetFolder);
}

uint8_t CheckIncoming(const char* root, const char* folderName, const uint8_t* keyBase, CoverRecord* cover,
                      SeznamSoub* list) {
    // One key base fills both key arguments, so a relay folder is checked under a single key.
    return TestIncomingPackages(root, folderName, keyBase, keyBase, cover, list);
}

char* NewCoverIds(char* numberText, CoverRecord* cover) { return FillNewCoverIds(numberText, cover); }

}  // namespace relay
