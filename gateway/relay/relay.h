// Relaying consignments to other post offices without a line.
//
// The LAN relay (MeziServer): a gateway started with a mother-office folder
// ("l:") hands the consignments queued for the mother office straight into
// that office's folders, as if the mother office had received them: the
// connection-information files are exchanged between the two gateway
// folders, split consignments get new numbers in the mother office, and the
// mother office's delivery processes each consignment.
//
//     InitLpoList()            the list of sources (one: CestaKMater)
//     RunMeziServerPass(timer) one pass over the sources that are due
//     FreeLpoList()
//
// The relay folder (MeziServer of type 2): a folder tree on a shared disk,
// <root>\<office>\ holding what is addressed to <office>, where the offices
// that share the tree drop consignments for each other.  Consignment files
// there are enciphered with RelayFolderKey (the same setting in every office
// of the tree) instead of an office's own key.
//
//     SendMeziServer2(list, destination, summary, 0)
//
// Claims.  A queued consignment is taken only after its cover carries the
// on-line flag and while its cover file is locked.  A consignment taken out
// of the relay folder is delivered only while its cover file is locked and
// only when the cover is still the file of that name after the lock was
// taken; it is deleted before the lock goes, so two gateways on one relay
// tree deliver it once.  Files written into the relay folder get their
// final names only after they were written whole, the cover last, so a
// half-copied consignment is never seen under its final name.
//
// Names from the relay folder (cover file names, office names of covers)
// pass plat::IsSafeName before they become paths.
//
// The gateway thread only: the calls switch PostOfficeCfg, the home folder
// and the cipher key sets for their duration and restore them.
#pragma once

#include <cstdint>

#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/packages/package_list.h"

struct ConnectionSummary;
struct Timer;

// --- relay to the mother post office --------------------------------------

// 1 when the list holds a source, else 0.
int InitLpoList();
void FreeLpoList();
// One pass over the sources; relayTimer is set to the earliest next due time.
// The number of sources relayed to.
int RunMeziServerPass(Timer* relayTimer);

void ZpracujMeziServer(const char* otherName, const char* otherFolder, PostOfficeConfig* otherConfig,
                       const char* localName, const char* localHome, PostOfficeConfig* localConfig);
int RelayExchangeInfo(PostOfficeConfig* otherConfig, PostOfficeConfig* localConfig, ConnectionSummary* summary,
                      const char* otherFolder);
void RelaySplitList(PostOfficeConfig* localConfig, PostOfficeConfig* otherConfig, const char* splitListName,
                    CoverRecord* cover, SeznamSoub* list);

// --- relay folder ------------------------------------------------------------

// The key base of the relay folder (a short string of up to 16 characters,
// 17 bytes).  Empty until set: by SetRelayFolderKey, or from the setting
// "RelayFolderKey" of the line's section of mszeq.ini (LoadRelayFolderKey).
extern uint8_t RelayFolderKey[17];
void SetRelayFolderKey(const char* text);
// 1 when a key is set afterwards.
int LoadRelayFolderKey();

// 1, or 0 after a failed copy (or without a relay key).
int SendMeziServer2(SeznamSoub* list, const char* destination, ConnectionSummary* summary, int flag);
void RelayFolderExchangeInfo(const char* root, const char* destination, ConnectionSummary* summary);
// 1 delivered (and removed from the relay folder), 0 not taken.
int DeliverFromRelayFolder(CoverRecord* cover, const char* incomingFolder, const char* outgoingFolder,
                           const uint8_t* keyBase, const char* destination, int* counter, const char* coverFileName,
                           uint32_t packageNumber);
