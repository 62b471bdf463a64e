/*
 * Turns the pairs of command and data files in the incoming folder into consignments.
 * ProcessInternetIN lists the command files, ProcessCommandFile reads one and finds its data file,
 * and ProcessIncomingMessage reads the header, picks the recipients, delivers to each and sends
 * notices. The data file is disposed of at the end of a successful delivery and the command file
 * after that by the caller, so a message that could not be stored keeps both. The spare names, the
 * split-check flag and the host name set by InboundPass are state of the whole process.
 */
#include "inet/inbound/inbound.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inet/inbound/address_mapping.h"
#include "inet/inbound/command_file.h"
#include "inet/inbound/mailbox_delivery.h"
#include "inet/inbound/split_messages.h"
#include "inet/mail/heap_owners.h"
#include "inet/mail/mail_stream.h"
#include "inet/outbound/notice_message.h"
#include "inet/settings/gateway_settings.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// True until the first pass after loading, which then looks through all split folders once.
bool SplitCheckDue = true;
// An empty name means that there is no spare, and files of processed pairs are simply removed.
std::string SpareData, SpareCommand;

// A file of a processed pair goes: renamed to its spare name (a spare still
// there, never taken over, is only an old file of the run and is replaced),
// or removed.
void DisposeOfPairFile(const std::string& path, bool command) {
    const std::string& spare = command ? SpareCommand : SpareData;
    if (!spare.empty() && plat::RenameFile(path, spare) == 0) return;
    plat::RemoveFile(path);
}

// The kind given to Return-Receipt-To addresses; they live in a list of their own and are not
// delivered to.
constexpr uint16_t kReceiptCategory = 11;

using mailheap::HeapText;
using mailheap::ListGuard;

struct AddressGuard {
    MailAddressRec* a = nullptr;
    ~AddressGuard() { FreeMailAddress(a); }
};

std::string Text(const MailAddressRec* a) {
    HeapText t;
    AddressText(&t.p, a);
    return t.c();
}

// Without a configuration a fixed name is used, so that the mailer address of the notices still
// has a domain.
std::string OwnDomain() { return InetConfig ? InetConfig->Domain() : "RMZEQ"; }

// A copy of the message into the unsorted mail, for a recipient whose own
// consignment could not be stored.
int DeliverUnsorted(const MailAddressRec* original, HeaderList* headers, Collection* list,
                    const MailAddressRec* sender, int index, const char* mime, int32_t handle, MailStream* stream) {
    // A shallow copy: the texts still belong to the original and are not freed here. The original
    // keeps its mailbox and office, so logs and notices go on naming the real recipient.
    MailAddressRec copy = *original;
    std::snprintf(copy.mailboxId, sizeof copy.mailboxId, "NEZARAZE");
    // An empty office makes this a delivery in the own post office, even for a recipient of
    // another one.
    copy.office[0] = '\0';
    return DeliverToMailbox(&copy, headers, list, sender, index, mime, handle, stream);
}

void AddLine(Collection* lines, const std::string& text) {
    char* copy = DupString(text.c_str());
    // On success the list owns the copy and frees it through freeItem; on failure it is freed
    // here, and the notice goes out without that line.
    if (copy && CollAppend(lines, copy) != 0) std::free(copy);
}

// Copies of a message with a broken header into "odlozeno"; true when both
// were made.
bool SetAside(const char* commandPath, const char* dataPath) {
    // File names are put straight behind GetIncomingDir(), so that text has to end with a
    // separator.
    const std::string folder = std::string(GetIncomingDir()) + "odlozeno";
    if (!FolderExists(folder.c_str())) MakeDirs(folder.c_str());
    char commandName[kDosPathSize], dataName[kDosPathSize];
    FileNamePart(commandName, commandPath);
    FileNamePart(dataName, dataPath);
    std::string commandCopy = folder + "\\" + commandName;
    std::string dataCopy = commandCopy;
    // The copy of the data file is named after the command file, "0000012a.x" with "0000012a.d",
    // whatever the data file was called before.
    dataCopy.back() = 'd';
    if (CopyPlainFile(commandCopy.c_str(), commandPath) != 0 || CopyPlainFile(dataCopy.c_str(), dataPath) != 0) {
        // Both copies go when either fails, so no half pair stays in the folder; the originals are
        // untouched.
        plat::RemoveFile(commandCopy);
        plat::RemoveFile(dataCopy);
        return false;
    }
    LogAlways("Zásilka (soubory %s, %s) byla přemístěna\n", commandName, dataName);
    LogAlways("do adresáře %sodlozeno.\n", GetIncomingDir());
    return true;
}

// Moves a split part's two files into its split folder; false (both left
// where they were) when that fails.
bool FileSplitPart(const char* commandPath, const char* dataPath, const std::string& folder) {
    // A folder that already exists is the usual case from the second part on.
    if (!FolderExists(folder.c_str()) && MakeDirs(folder.c_str()) != 0) return false;
    char commandName[kDosPathSize], dataName[kDosPathSize];
    FileNamePart(commandName, commandPath);
    FileNamePart(dataName, dataPath);
    const std::string dataTarget = folder + "\\" + dataName;
    const std::string commandTarget = folder + "\\" + commandName;
    if (plat::RenameFile(dataPath, dataTarget) != 0) return false;
    if (plat::RenameFile(commandPath, commandTarget) != 0) {
        // The data file is moved back when the command file cannot follow, so that the pair stays
        // together in the incoming folder.
        plat::RenameFile(dataTarget, dataPath);
        return false;
    }
    return true;
}

}  // namespace

// Makes the next ProcessInternetIN look through every split folder again, as after a fresh load.
void ResetInboundLoadState() { SplitCheckDue = true; }

// Null for either name switches that spare off; its files are then removed instead of kept.
void SetPairSpares(const char* dataSpare, const char* commandSpare) {
    SpareData = dataSpare ? dataSpare : "";
    SpareCommand = commandSpare ? commandSpare : "";
}

// Gives the kept file a new name instead of having a new one created. It arrives with its old
// content, as a rename does not empty it.
bool TakePairSpare(bool command, const char* path) {
    const std::string& spare = command ? SpareCommand : SpareData;
    // A spare that is not there fails the rename.
    return !spare.empty() && plat::RenameFile(spare, path) == 0;
}

// For the length of the pass OwnHostName holds the gateway's UUCP name, and recipient look-ups are
// remembered. The destructor undoes both in reverse order, so an early return cannot leave the
// changed name behind.
InboundPass::InboundPass() {
    std::memcpy(savedHost_, OwnHostName, sizeof savedHost_);
    if (InetConfig) std::snprintf(OwnHostName, sizeof OwnHostName, "%s", InetConfig->UucpName());
    BeginRecipientLookups();
}

InboundPass::~InboundPass() {
    EndRecipientLookups();
    std::memcpy(OwnHostName, savedHost_, sizeof savedHost_);
}

// The steps depend on their order: a header that cannot be read and parts of split messages leave
// early, then the recipients are settled, then each gets a copy, and only when all copies are
// stored do notices go out and the data file go. The command file is not disposed of here; the
// caller does that according to the result.
int ProcessIncomingMessage(const char* commandPath, const char* dataPath, Collection* cmdRecipients,
                           const MailAddressRec* cmdSender, const char* mailbox, const char* user, int* restart) {
    if (restart) *restart = 0;
    LogMasked(LOG_DELIVERY, "    *ProcessIncomingMessage vstup\n");
    plat::ScopedFile data(plat::OpenFile(dataPath, O_RDONLY | plat::kOpenBinary));
    if (!data.ok()) return INCOMING_NOT_OPENED;
    // Its destructor logs the exit on every return from here on, so new return paths need no log
    // line.
    struct Exit {
        ~Exit() { LogMasked(LOG_DELIVERY, "    *ProcessIncomingMessage výstup\n"); }
    } exitLog;

    MailStream stream;
    StreamInit(&stream, STREAM_PLAIN);
    std::vector<char> line(kHeaderLineMax + 1);
    // A leading "From " line, as mailbox files have it, is not a header field and is skipped. The
    // blank as fifth character tells it from "From:". In any other case reading starts again at 0.
    if (!StreamReadLine(data.get(), line.data(), &stream, kHeaderLineMax) ||
        CompareNoCaseN(line.data(), "FROM ", 5) != 0)
        StreamSeek(data.get(), &stream, 0);
    HeaderList* headerList = nullptr;
    int error = 0;
    int read = ReadHeaders(data.get(), &stream, &headerList, &error);
    // The guard takes the list over before the result is tested, since the error path must free it
    // too.
    ListGuard headers{headerList};
    if (read == 2) {
        // Closed first, because the file is about to be renamed or removed.
        data.close();
        LogMasked(LOG_DELIVERY, "    *syntaktická chyba v hlavičce zásilky.\n");
        // The original goes only after both copies exist; otherwise the pair stays where it is.
        if (!SetAside(commandPath, dataPath)) return INCOMING_NOT_STORED;
        DisposeOfPairFile(dataPath, false);
        return INCOMING_SET_ASIDE;
    }

    // Parts of split messages wait for their others.
    HeapText mime;
    MimeVersionValue(&mime.p, headers.list);
    // Without a Mime-Version header the content type is not looked at, and the message is treated
    // as a whole one.
    if (mime.p) {
        LogMasked(LOG_DELIVERY, "    *Mime-Version: %s\n", mime.p);
        HeapText mainType, subType;
        ContentMainType(&mainType.p, headers.list);
        ContentSubtype(&subType.p, headers.list);
        if (mainType.p && subType.p && CompareNoCase(mainType.p, "MESSAGE") == 0 &&
            CompareNoCase(subType.p, "PARTIAL") == 0) {
            LogMasked(LOG_DELIVERY, "    *Message/Partial encountered\n");
            std::string id;
            uint32_t number = 0, total = 0;
            ReadSplitPartInfo(data.get(), &id, &number, &total);
            LogMasked(LOG_DELIVERY, "    *id=%s\n", id.c_str());
            // Only a part with an id and acceptable numbers is put aside to wait; any other goes
            // on to normal delivery below.
            if (!id.empty() && MayFileSplitPart(id.c_str(), number, total)) {
                data.close();
                char code[4];
                // The code, at most three characters, becomes the extension of the folder.
                // ProcessInternetIN reads it back from the text after the last dot.
                SplitFolderCode(code, id.c_str());
                const std::string folder = std::string(GetIncomingDir()) + "split." + code;
                if (FileSplitPart(commandPath, dataPath, folder)) {
                    LogMasked(LOG_DELIVERY, "    *removed to %s\n", folder.c_str());
                    // Each filed part may be the one that completes the message, so the join is
                    // tried at once. restart reports back that the incoming folder has to be
                    // listed again.
                    ProcessSplitMessage(code, restart);
                    return INCOMING_SPLIT_PART;
                }
                return INCOMING_NOT_STORED;
            }
            // A part that could never be joined is delivered as it came.
            LogAlways("Část rozdělené zásilky (id %s, č. %u) nelze zařadit; doručuji ji samostatně.\n",
                      id.c_str(), number);
        }
    }

    // Recipients and sender of the header; receipt recipients.
    Collection* listRaw = nullptr;
    MailAddressRec* headerSenderRaw = nullptr;
    CollectRecipients(headers.list, &listRaw, &headerSenderRaw, 1, 0);
    ListGuard list{listRaw};
    AddressGuard headerSender{headerSenderRaw};
    // An empty list is still needed: recipients of the command file, or the entry for unsorted
    // mail, are appended to it.
    if (!list.list) list.list = NewAddressList();
    if (!list.list) return INCOMING_NOT_STORED;
    LogMasked(LOG_DELIVERY, "    *searching for return-receipt-to users\n");
    Collection* receiptsRaw = nullptr;
    ParseAddressHeader("Return-Receipt-To", headers.list, &receiptsRaw, 1, kReceiptCategory, nullptr, 0, 0);
    ListGuard receipts{receiptsRaw};
    // From here on a list that is not null means that someone asked for a receipt. Left in place,
    // an empty one would take the receipt branch when the notice is sent, and the sender would
    // hear nothing of a failed delivery.
    if (receipts.list && receipts.list->count == 0) {
        CollFree(receipts.list);
        receipts.list = nullptr;
    }
    if (receipts.list) LogMasked(LOG_DELIVERY, "    *return-receipt-to keyword found\n");
    // The sender of the command file goes before the one in the header.
    const MailAddressRec* sender = cmdSender ? cmdSender : headerSender.a;
    LogMasked(LOG_DELIVERY, "    *P2: ParseUsers: %d recipients (reply-to-recipients) found\n", list.list->count);
    LogMasked(LOG_DELIVERY, "    *Sender: %s\n", Text(sender).c_str());

    uint16_t local = 0, retranslated = 0, unsorted = 0, undelivered = 0;
    // The text "PODLEADR" names no mailbox: it sends the message down the other branch, where the
    // addresses decide.
    bool mailboxGiven = mailbox && mailbox[0] && CompareNoCase(mailbox, "PODLEADR") != 0;
    if (mailboxGiven) {
        // The mailbox the command file names, alone and without notices.
        MailAddressRec target{};
        // target only points into these two strings, so they must outlive both deliveries below.
        std::string who = user && user[0] ? user : "?";
        std::string dom = "?";
        target.user = who.data();
        target.domain = dom.data();
        target.text = nullptr;
        // The text becomes part of a folder name, so anything but a proper mailbox id is replaced
        // by the unsorted mail.
        if (IsMailboxIdText(mailbox)) {
            std::snprintf(target.mailboxId, sizeof target.mailboxId, "%.8s", mailbox);
        } else {
            LogAlways("Příkazový soubor '%s' jmenuje neplatnou schránku; zásilka jde do neroztříděné pošty.\n",
                      commandPath);
            std::snprintf(target.mailboxId, sizeof target.mailboxId, "NEZARAZE");
        }
        // The index is -1 because the target is not an entry of the recipient list.
        int r = DeliverToMailbox(&target, headers.list, list.list, sender, -1, mime.p, data.get(), &stream);
        if (r != DELIVER_OK) r = DeliverUnsorted(&target, headers.list, list.list, sender, -1, mime.p, data.get(), &stream);
        if (r != DELIVER_OK) return INCOMING_NOT_STORED;
        local = 1;
    } else {
        Collection* recipients = list.list;
        if (cmdRecipients && cmdRecipients->count > 0) {
            // The command file decides who gets the message, the header only who is shown. With
            // a@x and b@y in the header and b@y and c@z in the command file, b@y is taken up
            // again, c@z is added, and a@x stays in the list as skipped.
            for (int32_t i = 0; i < recipients->count; ++i)
                static_cast<MailAddressRec*>(recipients->items[i])->flags = RECIPIENT_SKIPPED;
            for (int32_t k = 0; k < cmdRecipients->count; ++k) {
                auto* c = static_cast<MailAddressRec*>(cmdRecipients->items[k]);
                bool matched = false;
                for (int32_t i = 0; i < recipients->count && !matched; ++i) {
                    auto* h = static_cast<MailAddressRec*>(recipients->items[i]);
                    // Asking for RECIPIENT_SKIPPED lets each header entry match one recipient
                    // only; a second mention of the same address is appended as a new entry.
                    if (h->flags == RECIPIENT_SKIPPED && CompareNoCase(h->user ? h->user : "", c->user ? c->user : "") == 0 &&
                        CompareNoCase(h->domain ? h->domain : "", c->domain ? c->domain : "") == 0) {
                        h->flags = RECIPIENT_RESOLVED;
                        matched = true;
                    }
                }
                if (matched) continue;
                MailAddressRec* added = NewMailAddress(c->user, c->domain, RECIPIENT_RESOLVED, ADDRESS_TO, c->text);
                if (added && CollAppend(recipients, added) != 0) FreeMailAddress(added);
                LogMasked(LOG_DELIVERY, "    *X (P1) uživatel chybí v TO,CC: => přidán :%s\n", c->text ? c->text : "");
            }
            // Failed states are kept in this branch: these recipients were really asked for, so
            // they count as undelivered and lead to a notice.
            ResolveRecipients(recipients);
        } else {
            for (int32_t i = 0; i < recipients->count; ++i) {
                auto* r = static_cast<MailAddressRec*>(recipients->items[i]);
                // Entries such as Reply-to are in the list for display and answers, not for
                // delivery.
                if (r->kind > ADDRESS_BCC) r->flags = RECIPIENT_SKIPPED;
            }
            ResolveRecipients(recipients);
            bool any = false;
            for (int32_t i = 0; i < recipients->count; ++i) {
                auto* r = static_cast<MailAddressRec*>(recipients->items[i]);
                // Addresses taken from the header alone may well be served elsewhere, so an
                // unresolved one is skipped and causes no non-delivery notice.
                if (r->flags != RECIPIENT_RESOLVED) r->flags = RECIPIENT_SKIPPED;
                else any = true;
            }
            // With nobody to deliver to, the message goes to the unsorted mail instead of being
            // lost. The entry is added after ResolveRecipients, so "?" is not looked up as a user.
            if (!any) {
                MailAddressRec* u = NewMailAddress("?", "?", RECIPIENT_RESOLVED, ADDRESS_TO, "?@?");
                if (u) {
                    std::snprintf(u->mailboxId, sizeof u->mailboxId, "NEZARAZE");
                    if (CollAppend(recipients, u) != 0) FreeMailAddress(u);
                }
            }
        }

        LogMasked(LOG_DELIVERY, "    *CheckUsers: \n");
        for (int32_t i = 0; i < recipients->count; ++i) {
            auto* r = static_cast<MailAddressRec*>(recipients->items[i]);
            if (r->kind == ADDRESS_REPLY_TO) {
                LogMasked(LOG_DELIVERY, "    *reply-to recipient: %s\n", Text(r).c_str());
            } else {
                LogMasked(LOG_DELIVERY, "    *recipient: %s\n", Text(r).c_str());
                LogMasked(LOG_DELIVERY, "    *  from MailZeq office %s code: %d\n", r->office, r->flags);
            }
        }
        if (receipts.list) {
            LogMasked(LOG_DELIVERY, "    *%d return-receipt-to users found\n", receipts.list->count);
            for (int32_t i = 0; i < receipts.list->count; ++i)
                LogMasked(LOG_DELIVERY, "    *receipt-to recipient: %s\n",
                          Text(static_cast<MailAddressRec*>(receipts.list->items[i])).c_str());
        }

        // Delivery, recipient by recipient.
        std::vector<bool> delivered(static_cast<size_t>(recipients->count), false);
        // A failure does not stop the loop; the remaining recipients still get their copies, and
        // the result is judged afterwards.
        bool storeFailed = false;
        for (int32_t i = 0; i < recipients->count; ++i) {
            auto* r = static_cast<MailAddressRec*>(recipients->items[i]);
            if (r->flags == RECIPIENT_NOT_LOCAL || r->flags == RECIPIENT_UNKNOWN_USER) {
                ++undelivered;
                continue;
            }
            if (r->flags != RECIPIENT_RESOLVED) continue;
            int d = DeliverToMailbox(r, headers.list, recipients, sender, i, mime.p, data.get(), &stream);
            bool intoUnsorted = CompareNoCase(r->mailboxId, "NEZARAZE") == 0;
            // The unsorted mail is the last resort, so a failed delivery that was already going
            // there is not tried a second time.
            if (d != DELIVER_OK && !intoUnsorted) {
                LogAlways("Zásilku pro '%s' nelze uložit; ukládám ji do neroztříděné pošty.\n", Text(r).c_str());
                d = DeliverUnsorted(r, headers.list, recipients, sender, i, mime.p, data.get(), &stream);
                intoUnsorted = true;
            }
            if (d != DELIVER_OK) {
                storeFailed = true;
                continue;
            }
            // Set also for copies that ended in the unsorted mail; the receipt lists them as
            // delivered.
            delivered[static_cast<size_t>(i)] = true;
            if (intoUnsorted) {
                // An empty office means a mailbox of the own post office; otherwise the copy is
                // for another office and counts as passed on.
                ++unsorted;
            } else if (!r->office[0]) {
                ++local;
                if (PostOfficeCfg && PostOfficeCfg->Record.InstallType != 0) {
                    std::string note = "Prave jste obdrzel zasilku od uzivatele " + Text(sender) + ".";
                    AppendMailboxNote(HexToNumber(r->mailboxId), note.c_str());
                }
            } else {
                ++retranslated;
            }
        }
        // Returns before any notice is sent, because the pair stays for a later pass and would
        // cause the same notice again.
        if (storeFailed) {
            LogAlways("Zásilka nebyla uložena všem adresátům; zůstává k dalšímu zpracování.\n");
            return INCOMING_NOT_STORED;
        }

        // Notice.
        if (undelivered || receipts.list) {
            const bool any = local + retranslated + unsorted > 0;
            // A receipt needs both a request and at least one stored copy. With two recipients
            // stored and one unknown, the title is "Delivery Notification" and the text holds both
            // lists.
            const bool receipt = receipts.list && any;
            const char* title = receipt ? "Delivery Notification" : "Non-Delivery Notification";
            ListGuard lines{NewColl(8, 8)};
            // Without memory for the lines the notice is left out; the message still counts as
            // processed.
            if (lines.list) {
                // Must be set before the first AddLine, since the list becomes the owner of the
                // heap copies.
                lines.list->freeItem = std::free;
                // Message-id, Date and Subject are each optional; a header that is missing just
                // leaves its words out.
                const char* id = HeaderValue("Message-id", headers.list);
                AddLine(lines.list, id ? std::string("Your message with id: ") + id : std::string("Your message"));
                if (const char* date = HeaderValue("Date", headers.list)) AddLine(lines.list, std::string("sent on: ") + date);
                if (const char* subject = HeaderValue("Subject", headers.list))
                    AddLine(lines.list, std::string("with subject: ") + subject);
                if (receipt) {
                    AddLine(lines.list, "was delivered to:");
                    for (int32_t i = 0; i < recipients->count; ++i) {
                        auto* r = static_cast<MailAddressRec*>(recipients->items[i]);
                        // Blind copies stay blind.
                        if (delivered[static_cast<size_t>(i)] && r->kind != ADDRESS_BCC)
                            AddLine(lines.list, "    " + Text(r));
                    }
                }
                if (undelivered) {
                    AddLine(lines.list, "could not be delivered to:");
                    for (int32_t i = 0; i < recipients->count; ++i) {
                        auto* r = static_cast<MailAddressRec*>(recipients->items[i]);
                        if (r->flags == RECIPIENT_NOT_LOCAL)
                            AddLine(lines.list, "    " + Text(r) + ": user not local");
                        else if (r->flags == RECIPIENT_UNKNOWN_USER)
                            AddLine(lines.list, "    " + Text(r) + ": unknown user");
                    }
                }
                // Sender of every notice, and also the mark by which the mail system's own notices
                // are recognised below.
                const std::string mailer = "mailer@" + OwnDomain();
                auto send = [&](const std::string& to) {
                    // A notice about a notice would go round for ever.
                    if (CompareNoCase(to.c_str(), mailer.c_str()) == 0) return;
                    BuildNoticeMessage(mailer.c_str(), to.c_str(), title, lines.list);
                };
                // When receipts were asked for, the notice goes to those addresses, also when
                // nothing was delivered; only without them does it go to the sender.
                if (receipts.list) {
                    for (int32_t i = 0; i < receipts.list->count; ++i) {
                        std::string to = Text(static_cast<MailAddressRec*>(receipts.list->items[i]));
                        send(to);
                        LogMasked(LOG_DELIVERY, "    *receipt message (DR) sent to %s\n", to.c_str());
                    }
                } else {
                    send(Text(sender));
                }
            }
        }
    }

    if (local) LogAlways("Zásilka byla doručena %d lokálním uživatelům\n", local);
    if (retranslated) LogAlways("Zásilka byla retranslována %d uživatelům\n", retranslated);
    if (unsorted) LogAlways("Zásilka byla umístěna do neroztříděné pošty\n");
    if (undelivered) LogAlways("Zásilka NEbyla doručena %d uživatelům\n", undelivered);
    data.close();
    // The data file goes before the command file. A run that stops between the two leaves a
    // command file without data, which ProcessCommandFile renames instead of delivering the
    // message twice.
    DisposeOfPairFile(dataPath, false);
    return INCOMING_PROCESSED;
}

// Skipped leaves a file that cannot be opened or names no data file as it is. Renamed takes an
// unusable one out of the way, Processed and Filed mean that the pair has left the folder's queue,
// and Left keeps it for another pass.
PairOutcome ProcessCommandFile(const char* folder, const char* name, int* restart) {
    if (restart) *restart = 0;
    const std::string commandPath = std::string(folder) + name;
    char dataName[kDataNameSize];
    if (!ReadCommandFile(dataName, commandPath.c_str()) || !dataName[0]) return PairOutcome::Skipped;
    LogAlways("%s%s'/'%s'\n", "Zpracovávám zásilku '", name, dataName);
    Collection* recipientsRaw = nullptr;
    MailAddressRec* senderRaw = nullptr;
    char mailbox[kCommandTextSize], user[kCommandTextSize];
    int found = ReadCommandRecipients(commandPath.c_str(), &recipientsRaw, &senderRaw, mailbox, user);
    // Both guards are set up before found is tested, because a sender can come back even without
    // recipients.
    ListGuard recipients{recipientsRaw};
    AddressGuard sender{senderRaw};
    auto rename = [&]() {
        // "0000012a.x" becomes "0000012a.xxx", which "*.x" no longer matches, so the file is kept
        // but not tried again. An older file of that name is replaced.
        std::string target = commandPath + "xx";
        if (FileExists(target.c_str())) plat::RemoveFile(target);
        plat::RenameFile(commandPath, target);
        LogAlways("Soubor '%s' přejmenován na '%sxx'\n", name, name);
        return PairOutcome::Renamed;
    };
    if (!found) {
        LogAlways("Příkazový soubor '%s' neobsahuje informaci o adresátech!\n", name);
        return rename();
    }
    const std::string dataPath = std::string(folder) + dataName;
    if (!FileExists(dataPath.c_str())) {
        LogAlways("K příkaz. souboru '%s' nebyl nalezen odpov. datový soubor '%s'.\n", name, dataName);
        return rename();
    }
    int r = ProcessIncomingMessage(commandPath.c_str(), dataPath.c_str(), recipients.list, sender.a, mailbox, user,
                                   restart);
    // Results from zero up mean that the data file has been dealt with, so the command file
    // follows it. Below zero a filed split part is told from a pair that stays.
    if (r >= 0) {
        DisposeOfPairFile(commandPath, true);
        return PairOutcome::Processed;
    }
    return r == INCOMING_SPLIT_PART ? PairOutcome::Filed : PairOutcome::Left;
}

void ProcessInternetIN() {
    if (!GatewayConfigured) return;
    const std::string folder = GetIncomingDir();
    LogMasked(LOG_DELIVERY, "    *ProcessInternetIN vstup in %s\n", folder.c_str());
    // Must live until the end of the function, since all deliveries below use its host name and
    // its look-up memory.
    InboundPass pass;
    FinishInterruptedJoins();
    int restart = 0;
    if (SplitCheckDue) {
        // Cleared before the work, so the full check is made once even if a join in it fails.
        SplitCheckDue = false;
        LogMasked(LOG_DELIVERY, "    *kontrola všech splitted zásilek...\n");
        for (const std::string& name : NamesMatching(folder + "split.*", true)) {
            const size_t dot = name.rfind('.');
            // What this reports in restart needs no attention, because the folder is listed only
            // afterwards.
            if (dot != std::string::npos) ProcessSplitMessage(name.c_str() + dot + 1, &restart);
        }
    }
    uint16_t count = 0;
    bool again = true;
    while (again) {
        again = false;
        // The names are a snapshot of the folder. When a join reports a change through restart,
        // the loop is left and the folder listed anew, so that files the snapshot lacks are taken
        // in the same pass.
        for (const std::string& name : NamesMatching(folder + "*.x")) {
            restart = 0;
            PairOutcome outcome = ProcessCommandFile(folder.c_str(), name.c_str(), &restart);
            // Counts whole pairs over all rounds; filed parts, renamed files and pairs left behind
            // are not included.
            if (outcome == PairOutcome::Processed) ++count;
            if (restart) {
                again = true;
                break;
            }
        }
    }
    if (count) LogAlways("%s%d%s\n", "Zpracováno celkem ", count, " RFC-822 zásilek");
}
