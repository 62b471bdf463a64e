// The exchange steps: the session key, the driver of the exchange, sending
// the package list (with the mailbox pass of a remote client), receiving the
// peer's files, and where a received file is put.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "gateway/line/line_io.h"
#include "gateway/line/active_line.h"
#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/status_record.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "gateway/queue/output_queue.h"
#include "gateway/service/gateway_service.h"
#include "gateway/session/session.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/outgoing/outgoing.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/timer.h"

namespace {

// Upper limit on a single wait in LineHasByte. The receive loops test their timer and the abort
// state between such waits, so a longer value would make them react later.
constexpr uint32_t kIdlePollMs = 50;

// Only text is lowered, so part has to be given in lower case. The match may lie anywhere in text,
// not just at its end.
bool Contains(const std::string& text, const char* part) { return plat::AsciiLowered(text).find(part) != std::string::npos; }

std::string Gate() { return PostOfficeCfg ? PostOfficeCfg->AdresarSGate : ""; }
// Null while no configuration is loaded; the result goes straight to the cover record calls as
// their key argument.
const uint8_t* OfficeKey() { return PostOfficeCfg ? PostOfficeKeyField(PostOfficeCfg) : nullptr; }

std::string OwnName() {
    if (!PostOfficeCfg) return "";
    char t[16];
    ShortFieldText(PostOfficeCfg->Record.PostOfficeName, 8, t, sizeof t);
    return t;
}

// Turns a fixed-length record field of at most max characters into text. The result is built in a
// 64-byte buffer, so max should stay below that.
std::string FieldText(const uint8_t* field, size_t max) {
    char t[64];
    ShortFieldText(field, max, t, sizeof t);
    return t;
}

// A participant's name or office for the log, in the log's code page.
std::string LogText(const uint8_t* field, size_t max) {
    char t[64];
    ShortFieldText(field, max, t, sizeof t);
    ConvertCodePage(4, t, 1);
    return t;
}

// Waits briefly for the line: true when a byte is there.
bool LineHasByte(LinkContext* link) {
    // Without a port this reports no byte, and the calling loops then run until their timer
    // expires or the link aborts. Otherwise it first asks for data already there, then pumps the
    // thread's messages and peeks, which leaves the byte for NextIsPacket to read.
    PortRecord* port = link->port;
    if (!port) return false;
    if (LineDataAvailable(port)) return true;
    PumpThreadMessages();
    uint8_t b;
    return PeekLineByte(port, &b, 0, kIdlePollMs) == 0;
}

// Reads a byte and, when it is DLE, the next: true for DLE 'P'.
bool NextIsPacket(LinkContext* link) {
    // The bytes read here are consumed even when they start no packet. The callers just loop
    // again, so stray bytes between packets are dropped one after another until DLE 'P' turns up.
    if (!ReadLinkByte(link) || link->lastByte != LINK_DLE) return false;
    return ReadLinkByte(link) && link->lastByte == 'P';
}

// Keeps the closing separator, so that a file name can be appended directly: "out\ab12.pot" gives
// "out\". A path without a separator gives an empty folder.
std::string FolderOf(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}
// The folder is cut off first so that a dot in a folder name cannot be taken for the extension.
// Only the last dot counts: "out\ab.c.pot" gives "ab.c".
std::string BaseNameOf(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Both c and e may be null; the values they would supply are then passed as 0xFFFFFFFF, -1 or
// null. The two strings are locals of this function because the pointers handed to
// UpdateStatusRecord must stay valid during the call.
void Status(SessionContext* s, uint8_t state, const CoverRecord* c, const PackageEntry* e, const char* file) {
    LinkContext* link = s->link;
    std::string mailbox = c ? FieldText(c->Adresat.IDUcastnika, 8) : "";
    std::string office = c ? FieldText(c->Adresat.JmenoPosty, 8) : "";
    UpdateStatusRecord(StatusRecordPtr, state, c ? c->Number : 0xFFFFFFFF, -1, -1,
                       e ? static_cast<int32_t>(e->Size) : -1, ElapsedSeconds(&link->exchangeTimer),
                       c ? mailbox.c_str() : nullptr, c ? office.c_str() : nullptr, file, -1,
                       ElapsedSeconds(&link->transferTimer), STATUS_KIND_MAIL);
}

// The mailbox pass: the mother office hands out this remote client's
// mailbox.  1 ended (done, or broken off by the mother office's 'E' or a
// link failure), 0 failed.
int MailboxPass(SessionContext* s, CoverRecord* request, const char* path) {
    LinkContext* link = s->link;
    LogMasked(LOG_LINK, "Schrankuji %s\n", path);
    UpdateStatusRecord(StatusRecordPtr, STATUS_MAILBOX_DELIVERY, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, nullptr, nullptr,
                       -1, -1, STATUS_KIND_LEAVE);
    // The 'S' packet asks the mother office to start. From here on this end only receives and
    // acknowledges until a closing packet, a failure or the timeout.
    if (!SendPacket(link, 'S', 0)) return 0;
    Timer wait;
    // This limit covers the wait for the first packet. Later the timer is restarted with 60 after
    // any good packet, 120 after a received file and 180 after 'A', so it measures silence and not
    // the length of the pass.
    StartTimer(&wait, InstallationType == 4 ? 300 : 180);
    LogAlways("%s\n", "Probíhá schránkování...");
    bool done = false;
    // Latest header time among the received ".pot" files. It is handed on only when the pass ends
    // with 'H', so a broken pass does not move the stored time forward.
    uint32_t newest = 0;
    while (!TimerExpired(&wait) && !done && !LinkAborted(link)) {
        UpdateStatusRecord(StatusRecordPtr, STATUS_MAILBOX_DELIVERY, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, nullptr,
                           nullptr, -1, ElapsedSeconds(&link->transferTimer), STATUS_KIND_LEAVE);
        if (!LineHasByte(link)) continue;
        if (!NextIsPacket(link)) continue;
        // A packet that fails to arrive whole is passed over without restarting the timer, whereas
        // ProcessExzternal gives up at this point.
        if (!ReceivePacket(link, 1)) continue;
        StartTimer(&wait, 60);
        switch (link->packetType) {
        case '1':
        case ':':
            LogMasked(LOG_LINK, "Koncovy/prerusovaci paket\n");
            WriteLinkByte(link, LINK_ACK);
            // Lets the acknowledgement leave the line before the caller ends the exchange on the
            // result 0.
            WaitLineDrained(link->port, 2000);
            return 0;
        case ';':
            WriteLinkByte(link, LINK_ACK);
            return 0;
        case '4': {
            // TransferFile gets an empty name when receiving, because the peer names the file;
            // where it was put is read from link->localPath afterwards.
            char local[kLocalPathSize] = {};
            if (TransferFile(link, local, 'R', 0) != kTransferOk) return 0;
            std::string name = link->localPath;
            if (Contains(name, ".pot") && link->fileHeader.time > newest) newest = link->fileHeader.time;
            if (Contains(name, ".zas")) {
                CoverRecord r{};
                if (DejPruvodku(&r, name.c_str(), 0, OfficeKey())) {
                    // Has to come before the addressee is chosen below, since this participant may
                    // be the one copied into the received cover.
                    request->Odesilatel.Kind = 'V';
                    LogAlways("%s %s@%s\n", "Zásilka od", LogText(r.Odesilatel.JmenoUcastnika, 30).c_str(),
                              LogText(r.Odesilatel.JmenoPosty, 8).c_str());
                    // The received consignment is readdressed to the participant who asked for the
                    // pass: the fourth one when its identifier is not empty, otherwise the sender
                    // of the request.
                    r.Adresat = request->Fourth.IDUcastnika[0] ? request->Fourth : request->Odesilatel;
                    // A receipt time already in the cover is kept; only a zero one is replaced by
                    // the current time.
                    if ((r.Flags & 0x0002) && r.ReceiptTime == 0) r.ReceiptTime = NowDosDateTime(nullptr);
                    NastavBit(&r, name.c_str(), 0x0100, 1, 0, 0, 0, OfficeKey());
                    s->receivedCount++;
                }
            }
            // Replaces the 60 set when the packet arrived, and counts from the end of the
            // transfer, so a long file does not use up the wait for the next one.
            StartTimer(&wait, 120);
            break;
        }
        case 'A':
            WriteLinkByte(link, LINK_ACK);
            StartTimer(&wait, 180);
            LogMasked(LOG_LINK, "DM accepted.\n");
            break;
        // Ends the loop with result 1 but leaves the request's package unmarked as sent, unlike
        // 'H'. ProcessMyMessages then carries on with its next file.
        case 'E':
            LogAlways("%s\n", "Schránkování přerušeno - chyba na mateřském úřadu");
            done = true;
            WriteLinkByte(link, LINK_ACK);
            break;
        case 'H':
            WriteLinkByte(link, LINK_ACK);
            LogAlways("%s\n", "Schránkování ukončeno.");
            done = true;
            // Received names are mapped by the ordinary rules again from here on.
            link->sessionFlag = 0;
            if (newest) SetTopFileTime(newest);
            // The request's package is marked here and not in ProcessMyMessages, which sets the
            // mark itself only for covers that start no mailbox pass.
            if (s->packages && s->packages->List->Current) s->packages->List->Current->Sent = 1;
            UpdateStatusRecord(StatusRecordPtr, STATUS_LEAVE, 0xFFFFFFFF, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0,
                               -1, STATUS_KIND_LEAVE);
            break;
        default:
            WriteLinkByte(link, LINK_ACK);
            break;
        }
    }
    if (!done && TimerExpired(&wait)) {
        LogAlways("%s\n", "Schránkování přerušeno - přetečení času.");
        return 0;
    }
    return 1;
}

}  // namespace

// ---- the session key ------------------------------------------------------------

int MakeSessionKey(SessionContext* s) {
    LinkContext* link = s->link;
    const bool answering = s->role == kSessionAnswering;
    // Both names are brought to upper case because the two ends may hold them in different case,
    // and a single differing byte would give different keys.
    const std::string own = plat::AsciiUppered(OwnName()), peer = plat::AsciiUppered(s->peerName);
    uint8_t k[17] = {};
    auto names = [&] {
        // The answering end's name comes first on both sides. With "PRAHA" answering and "BRNO"
        // calling, one end joins own + peer and the other peer + own, and both get "PRAHABRNO",
        // length 9. Anything past 16 characters is cut.
        std::string t = answering ? own + peer : peer + own;
        if (t.size() > 16) t.resize(16);
        k[0] = static_cast<uint8_t>(t.size());
        std::memcpy(k + 1, t.data(), t.size());
    };
    if (link->peerProtocol <= 1) {
        names();
    } else {
        // An empty sessionKey means that the password checks left no common password, so the names
        // take its place. CheckCaller and CheckAnswer must agree on this, or the two ends would
        // derive different keys.
        if (link->sessionKey[0] == 0) {
            names();
        } else {
            // At most eight password characters are used and written twice: a length of 5 gives 10
            // bytes, a length of 12 is cut to 8 and gives 16.
            uint8_t n = link->sessionKey[0] > 8 ? 8 : link->sessionKey[0];
            k[0] = static_cast<uint8_t>(2 * n);
            std::memcpy(k + 1, link->sessionKey + 1, n);
            std::memcpy(k + 1 + n, link->sessionKey + 1, n);
        }
        // Exclusive or gives the same result whichever challenge is the own one, so both ends
        // obtain the same x without looking at their role.
        uint8_t x[kChallengeSize];
        for (size_t i = 0; i < kChallengeSize; ++i)
            x[i] = s->ownIdentification.challenge[i] ^ s->peerIdentification.challenge[i];
        // The padding starts after the real length, so it must run before k[0] is raised to 16.
        // For a length of 9 the bytes k[10] to k[16] become spaces.
        for (int i = k[0] + 1; i <= 16; ++i) k[i] = ' ';
        if (k[0] < 16) k[0] = 16;
        DesClearAltKey();
        // Four rounds take eight bytes of x each, which needs a challenge of at least 32 bytes.
        // Each round works on the output of the one before, so neither their order nor the order
        // of the two halves can change.
        for (int b = 0; b < 4; ++b) {
            DesSetKey(x + 8 * b);
            CipherBlockEncrypt(k + 1, 3);
            CipherBlockEncrypt(k + 9, 2);
        }
        std::memset(x, 0, sizeof x);
    }
    // From here sessionKey holds the derived key in place of the password. A second call without
    // new password checks would start from the wrong input.
    std::memcpy(link->sessionKey, k, sizeof link->sessionKey);
    std::memset(k, 0, sizeof k);

    // Ordering the descriptions by role and not by own and peer makes both ends print the same
    // times in the same order.
    const DescriptionRecord& caller = answering ? s->peerDescription : s->ownDescription;
    const DescriptionRecord& answerer = answering ? s->ownDescription : s->peerDescription;
    char text[32];
    // Each value fills eight hexadecimal digits, 24 characters in all. The salt takes the first 12
    // of them: the whole of the caller's peerExportTime and the upper four digits of its
    // exportTime.
    std::snprintf(text, sizeof text, "%08lX%08lX%08lX", static_cast<unsigned long>(caller.peerExportTime),
                  static_cast<unsigned long>(caller.exportTime), static_cast<unsigned long>(answerer.peerExportTime));
    uint8_t salt[17] = {};
    salt[0] = 12;
    std::memcpy(salt + 1, text, 12);
    // The same boundary as in VerifyFor and MakeFor, where versions from 13 on use the newer
    // variant. The fold combines byte 1 with byte 12, 2 with 11, and so on to 6 with 7. Then the
    // first eight bytes are encrypted under a copy of themselves.
    if (link->peerVersion > 12) {
        for (int i = 1; i <= 6; ++i) salt[i] ^= salt[13 - i];
        uint8_t key[8];
        std::memcpy(key, salt + 1, 8);
        DesSetKey(key);
        DesEncryptBlock(salt + 1);
    }
    // KeystreamPos is shared state, so it is set right before the call; both ends must start from
    // the same position to get the same key.
    KeystreamPos = link->sessionKey[0];
    StreamEncrypt(link->sessionKey + 1, link->sessionKey[0], salt);
    // Must follow the encryption, which needs the real length. Names of 9 characters are encrypted
    // as 9 bytes, and the zero bytes after them then count as part of the 12; of longer names only
    // the first 12 bytes count.
    if (link->peerProtocol <= 1) link->sessionKey[0] = 12;
    return 1;
}

// ---- the exchange -------------------------------------------------------------------

int ExchangePackages(SessionContext* s) {
    LinkContext* link = s->link;
    StartTimer(&link->exchangeTimer, 0);
    s->receivedCount = 0;
    // The calling end sends first and then receives, while the answering end does the reverse, so
    // one side listens while the other sends. A failed first half ends the exchange without the
    // second.
    if (s->role != kSessionAnswering) {
        if (!ProcessMyMessages(s)) return 0;
        if (!ProcessExzternal(s)) return 0;
        return 1;
    }
    if (!ProcessExzternal(s)) return 0;
    const std::string peer = plat::AsciiUppered(s->peerName);
    // Flag 0x0002 of the peer's summary allows consignments to be handed over on a call the peer
    // made. Without it the queue is neither read into the list nor updated below.
    const bool exchange = s->summary && (s->summary->Flags & 0x0002);
    if (link->peerProtocol > 1 && exchange && s->packages) {
        LogMasked(LOG_LINK, "Vymena zasilek ?\n");
        uint32_t postponeUntil = 0;
        char listName[32];
        QueueListName(listName, sizeof listName);
        if (NactiSeznamPodleCisla(listName, s->packages, peer.c_str(), 0, 1, 0, 1, 'V', &postponeUntil) == 0)
            UpravSeznam(nullptr, s->packages, s->summary->SendLimit);
    }
    // Index of the peer's first 'V' destination in the queue, compared without regard to case; it
    // stays -1 when there is none, and the bookkeeping after the sending is then left out.
    int32_t d = -1;
    if (exchange && GatewayQueue && GatewayQueue->Destinations) {
        for (int32_t i = 0; i < GatewayQueue->Destinations->count; ++i) {
            auto* q = static_cast<QueueDestination*>(CollAt(GatewayQueue->Destinations, i));
            if (q && q->Name && strcasecmp(q->Name, peer.c_str()) == 0 && q->Type == 'V') {
                d = i;
                break;
            }
        }
    }
    // The result is kept and not returned at once because the queue has to be updated on failure
    // too.
    int r = ProcessMyMessages(s);
    if (d >= 0) {
        LogMasked(LOG_LINK, "Vymena zasilek 2\n");
        auto* q = static_cast<QueueDestination*>(CollAt(GatewayQueue->Destinations, d));
        q->Calls++;
        if (r == 1) {
            // After this q must not be used. Current is an index into the same collection, so it
            // has to follow the removal: with d = 1, a Current of 3 becomes 2, and a Current of 1
            // goes back to 0.
            RemoveDestination(GatewayQueue, d);
            if (GatewayQueue->Current > d) GatewayQueue->Current--;
            else if (GatewayQueue->Current == d) GatewayQueue->Current = 0;
        } else {
            // A failed sending keeps the destination and moves its next call by the configured
            // number of minutes, or by none when FaxGlobPtr is null.
            q->NextCall = AddMinutes(NowDosDateTime(nullptr), FaxGlobPtr ? FaxGlobPtr->Postpone : 0);
        }
    }
    return r;
}

int ProcessMyMessages(SessionContext* s) {
    LinkContext* link = s->link;
    SeznamSoub* list = s->packages;
    // Holds the cover of the package being sent and lives across the loop's passes, so that the
    // later files of a package find its number, flags and coding. Every return below has to free
    // it.
    auto* c = static_cast<CoverRecord*>(calloc(1, sizeof(CoverRecord)));
    if (!c) return 0;
    if (list) SeznamFirst(list);
    // Path of the current package's cover file, empty until a queued package has been met. The
    // failure branch and the closing booking both rely on it.
    std::string z;
    const std::string own = plat::AsciiUppered(OwnName());
    while (list && list->List && list->List->Current) {
        PackageEntry* e = list->List->Current;
        const char* file = SeznamCurrentFile(list);
        // A package with no file left is not an error; the walk goes on with the next package and
        // ends after the last.
        if (!file) {
            if (!SeznamNextPackage(list)) break;
            continue;
        }
        CopyTextCut(list->Path, sizeof list->Path, file);
        std::string p = list->Path;
        link->storeFiles = (e->Flags & PACKAGE_QUEUED) ? 1 : 0;
        // True at the first file of a new package: the name no longer matches the number in c. The
        // cover is then loaded and booked before any file of the package goes out. "out\ab12.pot"
        // leads to "out\ab12.zas".
        if (link->storeFiles && IsOtherPackageFile(c->Number, p.c_str())) {
            z = FolderOf(p) + BaseNameOf(p) + ".zas";
            bool skip = (e->Flags & PACKAGE_NO_BOOKING) != 0;
            if (!skip && !DejPruvodku(c, z.c_str(), 0, OfficeKey())) {
                // An unreadable cover must not leave an old or partial number behind, since the
                // next file would be compared with it.
                std::memset(c, 0, sizeof *c);
                skip = true;
            }
            // A cover that already carries 0x2000 is left alone, and so is one on which the bit
            // cannot be set. The bit is therefore in place before the package's first file is
            // sent.
            if (!skip && (c->Flags & 0x2000)) skip = true;
            if (!skip && !NastavBit(c, z.c_str(), 0x2000, 1, 0, 1, 0, OfficeKey())) skip = true;
            // Skips all files of the package and leaves its Sent mark as it was.
            if (skip) {
                if (!SeznamNextPackage(list)) break;
                continue;
            }
            LogAlways("%s %s@%s %s\n", "Zásilka pro", LogText(c->Adresat.JmenoUcastnika, 30).c_str(),
                      LogText(c->Adresat.JmenoPosty, 8).c_str(), "- probíhá odesílání...");
            link->coding = c->CipherMode;
            Status(s, STATUS_SENDING, c, e, p.c_str());
        }
        const bool cover = Contains(p, ".zas");
        if (cover) {
            const std::string to = plat::AsciiUppered(FieldText(c->Adresat.JmenoPosty, 8));
            const std::string from = plat::AsciiUppered(FieldText(c->Odesilatel.JmenoPosty, 8));
            // A cover of this kind, going from this office to the very office on the line, is not
            // transferred. It is marked as sent straight away and the walk goes on with the next
            // file.
            if (((c->Flags & 0x0800) || c->Adresat.Kind == 'Y') && from == own && to == plat::AsciiUppered(s->destinationName)) {
                e->Sent = 1;
                SeznamNextFile(list);
                continue;
            }
            // The cover itself travels with coding 0, whatever coding its package used. The next
            // queued package sets its own value when its cover is loaded.
            link->coding = 0;
        }
        Status(s, STATUS_SENDING, nullptr, nullptr, nullptr);
        std::vector<char> path(p.begin(), p.end());
        path.push_back(0);
        // TransferFile takes a writable buffer here, so the name is copied into one as long as
        // those used for receiving, filled up with zero bytes.
        path.resize(kLocalPathSize, 0);
        if (TransferFile(link, path.data(), 'S', (c->Flags & 0x0400) ? 1 : 0) != kTransferOk) {
            // The time spent so far is booked into the cover before giving up. The package stays
            // unsent, and no ':' goes out on this path.
            if (link->storeFiles && !z.empty() && FileExists(z.c_str())) {
                LogMasked(LOG_LINK, "Akt ZAS %s\n", z.c_str());
                RewriteCoverRecord(z.c_str(), c, static_cast<uint16_t>(ElapsedSeconds(&link->exchangeTimer)));
                StartTimer(&link->exchangeTimer, 0);
            }
            LogAlways("%s %s@%s %s\n", "Zásilka pro", LogText(c->Adresat.JmenoUcastnika, 30).c_str(),
                      LogText(c->Adresat.JmenoPosty, 8).c_str(), " nebyla odeslána.");
            free(c);
            return 0;
        }
        if (cover) {
            // A cover of kind 'S' for the office on the line is a request for the mailbox, and the
            // mother office answers it at once on the same connection.
            if (c->Adresat.Kind == 'S' && plat::AsciiUppered(FieldText(c->Adresat.JmenoPosty, 8)) == plat::AsciiUppered(s->destinationName)) {
                // Makes MapSessionReceivedName use its mailbox rules for the files of the pass. It
                // has to be cleared on both outcomes, or ordinary files would later be stored by
                // those rules.
                link->sessionFlag = 1;
                if (!MailboxPass(s, c, p.c_str())) {
                    link->sessionFlag = 0;
                    free(c);
                    return 0;
                }
                link->sessionFlag = 0;
            } else {
                link->sessionFlag = 0;
                e->Sent = 1;
            }
            if (!z.empty())
                RewriteCoverRecord(z.c_str(), c, static_cast<uint16_t>(ElapsedSeconds(&link->exchangeTimer)));
            LogAlways("%s %s@%s %s\n", "Zásilka pro", LogText(c->Adresat.JmenoUcastnika, 30).c_str(),
                      LogText(c->Adresat.JmenoPosty, 8).c_str(), "- odeslána.");
            // Restarted after the cover, so that the time booked for the next package does not
            // include this one.
            StartTimer(&link->exchangeTimer, 0);
        }
        uint32_t size = 0, time = 0;
        StatFile(p.c_str(), &size, &time);
        if (StatusRecordPtr) StatusRecordPtr->FaxBytes += size;
        Status(s, STATUS_SENDING, nullptr, nullptr, nullptr);
        SeznamNextFile(list);
    }
    free(c);
    // Tells the peer that nothing more comes; its ProcessExzternal returns 1 on this packet. It is
    // sent for an empty or missing list as well, otherwise the peer would wait until its timeout.
    if (!link->failed) SendPacket(link, ':', 0);
    LogMasked(LOG_LINK, "ProcessMyMessages Shutdown\n");
    return 1;
}

int ProcessExzternal(SessionContext* s) {
    LinkContext* link = s->link;
    // The limit applies to the time since the start or since the last complete file. Other packets
    // are acknowledged without restarting it, so they cannot keep the session open.
    const int32_t idle = s->role == kSessionAnswering ? 120 : 50;
    Timer timer;
    StartTimer(&timer, idle);
    for (;;) {
        if (LinkAborted(link) || TimerExpired(&timer)) {
            LogMasked(LOG_LINK, "Timeout/Abort.\n");
            return 0;
        }
        if (!LineHasByte(link)) continue;
        if (!NextIsPacket(link)) continue;
        if (!ReceivePacket(link, 1)) return 0;
        switch (link->packetType) {
        case '1':
            LogMasked(LOG_LINK, "Chybovy paket - konec process\n");
            WriteLinkByte(link, LINK_ACK);
            return 0;
        case '4': {
            char local[kLocalPathSize] = {};
            // The result is tested only after the cover handling below, since the name in
            // link->localPath is needed in both cases.
            int r = TransferFile(link, local, 'R', 0);
            std::string name = link->localPath;
            if (r == kTransferOk) LogMasked(LOG_LINK, "Prijaty soubor %s\n", name.c_str());
            if (Contains(name, ".zas")) {
                s->receivedCount++;
                CoverRecord rec{};
                if (DejPruvodku(&rec, name.c_str(), 0, OfficeKey())) {
                    // The cover records the coding in force on the line, together with the time
                    // since the previous cover. The timer then restarts for the next consignment.
                    rec.CipherMode = link->coding;
                    RewriteCoverRecord(name.c_str(), &rec,
                                       static_cast<uint16_t>(ElapsedSeconds(&link->exchangeTimer)));
                }
                StartTimer(&link->exchangeTimer, 0);
            }
            if (r != kTransferOk) {
                LogMasked(LOG_LINK, "Chyba v prijmu\n");
                return 0;
            }
            StartTimer(&timer, idle);
            break;
        }
        case ':':
            LogMasked(LOG_LINK, "ProcessExzternal ShutDown\n");
            WriteLinkByte(link, LINK_ACK);
            // The acknowledgement must be out before returning, because the answering end goes on
            // to send its own files.
            WaitLineDrained(link->port, 4000);
            return 1;
        case ';':
            WriteLinkByte(link, LINK_ACK);
            return 0;
        default:
            WriteLinkByte(link, LINK_ACK);
            LogMasked(LOG_LINK, "Neznamy paket      \n");
            break;
        }
    }
}

// ---- where a received file goes ------------------------------------------------------------

int MapSessionReceivedName(LinkContext* link, const char* name, char* path) {
    // Only the link is passed in, so the session comes from CurrentSession. The folder name is set
    // by ReadPeerDescription; before that no file can be placed and the result is 0.
    SessionContext* s = CurrentSession;
    if (!s || !s->peerFolderName[0]) return 0;
    const std::string n = name;
    const std::string folder = Gate() + "vstupni\\" + s->peerFolderName + "\\";
    // ProcessMyMessages sets this flag around a mailbox pass. Then list files keep the name they
    // were sent under; otherwise ".sev" and ".gou" are stored under the peer's name, so "x.sev"
    // from "brno" becomes "brno.sev".
    const bool mailbox = link->sessionFlag != 0;
    // The default for consignment files. The branches for lists and configuration files set it
    // back to 0.
    link->storeFiles = 1;
    std::string out;
    if (Contains(n, ".sev")) {
        out = folder + (mailbox ? n : std::string(s->peerFolderName) + ".sev");
        LogMasked(LOG_LINK, "Nekoduji - soubor %s\n", out.c_str());
        link->storeFiles = 0;
    } else if (Contains(n, ".gou")) {
        out = folder + (mailbox ? n : std::string(s->peerFolderName) + ".gou");
        // The tests run from top to bottom and the first match decides, so the mailbox exceptions
        // in the next branch must stay ahead of the refusal that follows it.
        link->storeFiles = 0;
    } else if (Contains(n, ".vse") || Contains(n, ".vsa") || (InstallationType == 4 && Contains(n, ".smm")) ||
               (mailbox && (Contains(n, ".gin") || Contains(n, ".sel") || Contains(n, "mzeq.") ||
                            Contains(n, ".smm")))) {
        out = folder + n;
        link->storeFiles = 0;
    } else if (Contains(n, "mzeq.") || Contains(n, ".gin")) {
        // An office's configuration and what it knows of other offices come
        // only from its mother office during a mailbox pass.
        LogAlways("%s %s\n", "Soubor odmítnut:", n.c_str());
        return 0;
    } else {
        size_t dot = n.rfind('.');
        std::string stem = dot == std::string::npos ? n : n.substr(0, dot);
        std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
        CoverRecord existing{};
        if (mailbox && plat::AsciiLowered(ext) == "zas" && DejPruvodku(&existing, (folder + n).c_str(), 0, OfficeKey())) {
            // Joins the existing consignment's split group under a new number.
            CoverRecord fresh;
            InitCoverRecord(&fresh);
            char number[16];
            std::snprintf(number, sizeof number, "%08lx", static_cast<unsigned long>(fresh.Number));
            out = folder + number + ".zas";
        } else {
            // A three-character extension may be a number written as a code. It is read and
            // written again in the digits this office uses; a negative index means it is no such
            // code, and the extension is kept as sent.
            if (ext.size() == 3) {
                int32_t index = CodeToNumber(ext.c_str(), 0);
                if (index >= 0) {
                    char code[4] = {ext[0], ext[1], ext[2], 0};
                    NumberToCode(code, index, PostOfficeCfg ? UsesBase52Codes(PostOfficeCfg) : 0);
                    ext.assign(code, 3);
                }
            }
            out = folder + stem + (dot == std::string::npos ? "" : "." + ext);
        }
    }
    // A path that does not fit with its terminator is refused and not cut, because a shortened
    // path would name another file. On 0 the caller's buffer is left untouched.
    if (out.size() >= kLocalPathSize) return 0;
    CopyTextCut(path, kLocalPathSize, out.c_str());
    return 1;
}
