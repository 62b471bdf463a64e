#include "inet/exports/inet_exports.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "inet/inbound/inbound.h"
#include "inet/pop3/pop3.h"
#include "inet/queue/direct_queue.h"
#include "inet/settings/gateway_settings.h"
#include "inet/smtp/smtp.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/msgloop/message_loop.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/notices/work_folder.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

// One configuration step: home folder, discarding log sink, configuration
// loaded and its folders set up; the configuration is freed when the step
// ends.
class ConfigurationStep {
public:
    explicit ConfigurationStep(const char* mailFolder) {
        char home[kDosPathSize];
        if (!CopyDirPath(home, mailFolder)[0]) return;
        SetHomeDir(home);
        LogSink = NullLogSink;
        PostOfficeConfig* config = nullptr;
        if (LoadPostOfficeConfig(&config, 0, home) != 0 || !config) return;
        PostOfficeCfg = config;
        SetupPostOfficeDirs(config);
        loaded_ = true;
    }
    ~ConfigurationStep() { Free(); }
    void Free() {
        if (!loaded_) return;
        FreePostOfficeConfig(PostOfficeCfg);
        PostOfficeCfg = nullptr;
        loaded_ = false;
    }
    bool loaded() const { return loaded_; }
private:
    bool loaded_ = false;
};

// An Internet gateway session, ended on every return.
class GatewaySession {
public:
    GatewaySession() { InetGatewayStart(); }
    ~GatewaySession() { InetGatewayEnd(); }
};

// The ids of messages already stored (kReceivedIdsName), for one box: their
// UIDL ids, or on a server without UIDL the fingerprints of the messages as
// retrieved (see kReceivedIdsName).
class ReceivedIds {
public:
    ReceivedIds(const char* folder, const char* server, const char* user)
        : path_(std::string(folder) + kReceivedIdsName), key_(Clean(server) + "\t" + Clean(user) + "\t") {
        std::string text;
        plat::ScopedFile file(plat::OpenFile(path_, O_RDONLY | plat::kOpenBinary));
        if (file.ok()) {
            char buffer[4096];
            long n;
            while ((n = plat::ReadFile(file.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        }
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            lines_.push_back(line);
        }
        Index();
    }
    bool Has(const std::string& uid) const { return !uid.empty() && ids_.count(uid) != 0; }
    // Whether the fingerprint is one of those listed when the session began
    // and not yet matched in it: each listed fingerprint stands for one
    // stored message, so of two copies of a message stored once the second
    // is new.
    bool TakeFingerprint(const std::string& fingerprint) {
        auto at = unmatched_.find(fingerprint);
        if (fingerprint.empty() || at == unmatched_.end()) return false;
        unmatched_.erase(at);
        taken_.push_back(fingerprint);
        return true;
    }
    // Drops the ids of this box that it no longer holds.
    void Keep(const std::vector<std::string>& present) {
        std::unordered_set<std::string> there(present.begin(), present.end());
        std::vector<std::string> kept;
        for (const std::string& line : lines_)
            if (line.compare(0, key_.size(), key_) != 0 || there.count(line.substr(key_.size()))) kept.push_back(line);
        Rewrite(kept);
    }
    // After a QUIT the box took: the fingerprints this session matched or
    // added name messages the box no longer holds; with the whole box gone
    // through, so do all the others of this box.
    void DropFingerprints(bool wholeBox) {
        std::unordered_multiset<std::string> drop(taken_.begin(), taken_.end());
        std::vector<std::string> kept;
        for (const std::string& line : lines_) {
            if (line.compare(0, key_.size(), key_) == 0 && IsFingerprint(line.substr(key_.size()))) {
                if (wholeBox) continue;
                auto at = drop.find(line.substr(key_.size()));
                if (at != drop.end()) {
                    drop.erase(at);
                    continue;
                }
            }
            kept.push_back(line);
        }
        Rewrite(kept);
    }
    // Notes a stored message (its id or fingerprint) before the box is asked
    // to delete it (on disk with the session's sync before QUIT).
    // The file is opened for the first id and kept open for the others.
    void Add(const std::string& uid) {
        if (uid.empty()) return;
        const std::string line = key_ + uid;
        const std::string text = line + "\n";
        if (!append_.ok()) append_.reset(plat::OpenFile(path_, O_WRONLY | O_CREAT | O_APPEND | plat::kOpenBinary));
        if (!append_.ok()) return;
        if (plat::WriteFully(append_.get(), text.data(), text.size())) {
            lines_.push_back(line);
            if (IsFingerprint(uid))
                taken_.push_back(uid);
            else
                ids_.insert(uid);
        }
    }
    // The fingerprint of a retrieved message: a tab (which no UIDL id holds),
    // the MD5 of the file's whole text in hexadecimal, a space and its size.
    // Empty when the file cannot be read.
    static std::string Fingerprint(const char* fileName) {
        plat::ScopedFile file(plat::OpenFile(fileName, O_RDONLY | plat::kOpenBinary));
        if (!file.ok()) return std::string();
        Md5Context md5;
        uint64_t size = 0;
        char buffer[16384];
        long n;
        while ((n = plat::ReadFile(file.get(), buffer, sizeof buffer)) > 0) {
            md5.Add(buffer, static_cast<size_t>(n));
            size += static_cast<uint64_t>(n);
        }
        if (n < 0) return std::string();
        uint8_t digest[16];
        md5.Finish(digest);
        char hex[33];
        return "\t" + std::string(Md5Hex(hex, digest)) + " " + std::to_string(size);
    }
private:
    static bool IsFingerprint(const std::string& id) { return !id.empty() && id[0] == '\t'; }
    static std::string Clean(const char* text) {
        std::string s = text ? text : "";
        for (char& c : s)
            if (static_cast<unsigned char>(c) < 0x20) c = '_';
        return s;
    }
    void Index() {
        ids_.clear();
        unmatched_.clear();
        for (const std::string& line : lines_) {
            if (line.compare(0, key_.size(), key_) != 0) continue;
            std::string id = line.substr(key_.size());
            if (IsFingerprint(id))
                unmatched_.insert(id);
            else
                ids_.insert(id);
        }
    }
    // Replaces the file by these lines (unless they are the lines it holds).
    void Rewrite(const std::vector<std::string>& kept) {
        if (kept.size() == lines_.size()) return;
        append_.close();   // the file is replaced
        std::string text;
        for (const std::string& line : kept) text += line + "\n";
        const std::string temp = path_ + "~";
        int h = plat::OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
        bool ok = h >= 0 && plat::WriteFully(h, text.data(), text.size()) && plat::SyncHandle(h) == 0;
        if (h >= 0 && plat::CloseFile(h) != 0) ok = false;
        if (ok && plat::RenameFile(temp, path_) == 0) {
            lines_ = kept;
            ids_.clear();
            for (const std::string& line : lines_)
                if (line.compare(0, key_.size(), key_) == 0 && !IsFingerprint(line.substr(key_.size())))
                    ids_.insert(line.substr(key_.size()));
        } else {
            plat::RemoveFile(temp);
        }
    }
    std::string path_, key_;
    std::vector<std::string> lines_;
    std::unordered_set<std::string> ids_;
    // The fingerprints listed when the session began, less those matched;
    // those matched or added in this session.
    std::unordered_multiset<std::string> unmatched_;
    std::vector<std::string> taken_;
    plat::ScopedFile append_;
};

void BeginExport(StatusWindow window, uint32_t message) {
    EnsureLibraryStarted();
    InetStatusWindow = window;
    InetStatusMessage = message;
}

}  // namespace

__attribute__((weak)) void EnsureLibraryStarted() {}

LoopSendFunction HostLoopSend = nullptr;

void SendStatusToWindow(StatusWindow window, uint32_t message, uint16_t wParam, intptr_t lParam) {
    auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    if (id == 0) return;
    if (HostLoopSend) {
        HostLoopSend(id, message, wParam, lParam);
        return;
    }
    plat::SendLoopMessage(id, message, wParam, lParam, plat::kNoTimeout);
}

uint32_t InetSocksSetting(const char* server, uint16_t port, uint32_t unused) {
    return InitSocksUse(server, port, unused);
}

extern "C" uint32_t WSAvailable() {
    EnsureLibraryStarted();
    return WinsockReady ? 1 : 0;
}

extern "C" uint32_t WEP(uint32_t) {
    AbortFlag = true;
    WinsockCleanup();
    return 1;
}

extern "C" uint32_t MZeqInetPOP3NewMessages(uint32_t* count, uint32_t* size, const char* server, const char* user,
                                            const char* password, uint32_t apop, StatusWindow statusWindow,
                                            ModuleInstance instance, uint32_t statusMessage) {
    BeginExport(statusWindow, statusMessage);
    if (!WinsockReady) return INET_NO_WINSOCK;
    uint16_t slot = 0;
    uint16_t r = Pop3Connect(&slot, server, user, password, apop, statusWindow, instance, statusMessage);
    if (r != 0) return INET_CONNECT_BASE + r;
    uint32_t c = 0, s = 0;
    uint32_t result = INET_OK;
    if (Pop3Stat(slot, &c, &s) != 0) {
        result = INET_STAT_FAILED;
    } else {
        if (count) *count = c;
        if (size) *size = s;
    }
    Pop3Quit(slot);
    return result;
}

uint32_t Pop3ReceiveAll(const char* mailFolder, const char* incomingDir, const char* userId, const char* server,
                        const char* user, const char* password, uint32_t apop, uint32_t deleteFlag,
                        uint32_t* count, uint32_t* size, StatusWindow statusWindow, ModuleInstance instance,
                        uint32_t statusMessage) {
    ConfigurationStep step(mailFolder);
    if (!step.loaded()) return INET_NO_CONFIG;
    GatewaySession session;
    SetIncomingDir(incomingDir);
    if (!WinsockReady) return INET_NO_WINSOCK;
    uint16_t slot = 0;
    uint16_t r = Pop3Connect(&slot, server, user, password, apop, statusWindow, instance, statusMessage);
    if (r != 0) return INET_CONNECT_BASE + r;
    // With deletion, messages stored by an earlier receive whose deletion the
    // box did not take (the connection went before QUIT) are known by their
    // ids and only deleted now; on a server without UIDL they are known by
    // their fingerprints once retrieved again.
    ReceivedIds received(incomingDir, server, user);
    // The box deletes what DELE marked only at QUIT: by then everything
    // stored in this session is on disk (one sync of the file system rather
    // than one per message), so that not even a power failure after QUIT
    // loses a message.
    struct Quit {
        uint16_t slot;
        const char* folder;
        ReceivedIds& received;
        bool fingerprints = false;   // the session keeps fingerprints
        bool wholeBox = false;       // every message of the box was gone through
        bool deleted = false;
        uint32_t pendingDele = 0;   // a DELE still to go out with the next RETR
        // Sends a DELE that waits for a RETR to go with.
        void Settle() {
            if (pendingDele) Pop3Dele(slot, pendingDele);
            pendingDele = 0;
        }
        ~Quit() {
            Settle();
            if (deleted) {
                plat::ScopedFile dir(plat::OpenFile(folder, O_RDONLY | plat::kOpenBinary));
                if (dir.ok()) ::syncfs(dir.get());
            }
            if (Pop3Quit(slot) == 0 && fingerprints) received.DropFingerprints(wholeBox);
        }
    } quit{slot, incomingDir, received};
    uint32_t c = 0, s = 0;
    if (Pop3Stat(slot, &c, &s) != 0) return INET_STAT_FAILED;
    if (count) *count = c;
    if (size) *size = s;
    std::vector<std::string> uids;
    bool haveUids = deleteFlag && c > 0 && Pop3Uidl(slot, c, &uids) == 0;
    quit.fingerprints = deleteFlag && !haveUids;
    // The sizes of all messages in one listing, rather than a LIST before
    // every RETR.
    std::vector<uint32_t> sizes;
    bool haveSizes = c > 0 && Pop3ListAll(slot, c, &sizes) == 0;
    // On a server that takes pipelined commands, the DELE of a stored
    // message goes out together with the next RETR: one exchange per message.
    const bool pipelined = deleteFlag && haveSizes && c > 1 && Pop3CanPipeline(slot);
    if (haveUids) received.Keep(uids);
    // Each message is delivered as soon as its pair is written, and deleted
    // from the box only afterwards.  The files of a delivered pair are taken
    // over by the next one.
    InboundPass pass;
    struct Spares {
        std::string data, command;
        Spares(const char* folder) : data(std::string(folder) + "pairdata.spr"), command(std::string(folder) + "paircmd.spr") {
            SetPairSpares(data.c_str(), command.c_str());
        }
        ~Spares() {
            SetPairSpares(nullptr, nullptr);
            plat::RemoveFile(data);
            plat::RemoveFile(command);
        }
    } spares(incomingDir);
    // The DELE of a retrieved message, with the next RETR when pipelined.
    auto deleteRetrieved = [&](uint32_t i) {
        quit.deleted = true;
        if (pipelined && i < c)
            quit.pendingDele = i;
        else
            Pop3Dele(slot, i);
    };
    for (uint32_t i = 1; i <= c; ++i) {
        std::string uid = haveUids ? uids[i - 1] : std::string();
        if (received.Has(uid)) {
            quit.Settle();
            quit.deleted = true;
            Pop3Dele(slot, i);
            continue;
        }
        char name[kDosPathSize];
        std::snprintf(name, sizeof name, "%s%08lx.d", incomingDir,
                      static_cast<unsigned long>(NextConsignmentNumber()));
        InetStatus("Přijímám zásilku č. %u/%u...", i, c);
        TakePairSpare(false, name);
        const uint32_t deleteFirst = quit.pendingDele;
        quit.pendingDele = 0;
        int got = haveSizes ? Pop3RetrSized(slot, i, sizes[i - 1], name, 1, deleteFirst) : Pop3Retr(slot, i, name, 1);
        if (got == 0 && quit.fingerprints) {
            // A message this client stored before is deleted, not delivered
            // again.  When its file cannot be read back it is delivered
            // (at worst twice) rather than risked.
            const std::string fingerprint = ReceivedIds::Fingerprint(name);
            if (received.TakeFingerprint(fingerprint)) {
                plat::RemoveFile(name);
                deleteRetrieved(i);
                continue;
            }
            uid = fingerprint;
        }
        if (got == 0) {
            std::string command = name;
            command.back() = 'x';
            TakePairSpare(true, command.c_str());
            // Written over a spare taken over and cut to its length (see
            // Pop3Retr's output file).
            int h = plat::OpenFile(command, O_WRONLY | O_CREAT | plat::kOpenBinary);
            std::string text = std::string("XFILE\r\nP ") + (userId ? userId : "") + " " + (user ? user : "") + "\r\n";
            bool written = h >= 0 && plat::WriteFully(h, text.data(), text.size()) &&
                           plat::TruncateHandle(h, static_cast<int64_t>(text.size())) == 0;
            if (h >= 0 && plat::CloseFile(h) != 0) written = false;
            if (!written) {
                plat::RemoveFile(command);
                plat::RemoveFile(name);
                InetStatus("Chyba při zápisu do výstupního souboru.");
                return INET_WRITE_FAILED;
            }
            if (GatewayConfigured) {
                char commandName[kDosPathSize];
                FileNamePart(commandName, command.c_str());
                int restart = 0;
                ProcessCommandFile(incomingDir, commandName, &restart);
            }
            if (deleteFlag) {
                received.Add(uid);
                deleteRetrieved(i);
            }
            InetStatus("Zásilka přijata.");
            continue;
        }
        plat::RemoveFile(name);   // a spare taken over and never written
        switch (got) {
        case 1: InetStatus("Příjem přerušen."); return INET_RECEIVE_BROKEN;
        case 2: InetStatus("Požadavek na příjem souboru odmítnut."); return INET_REFUSED;
        case 3: InetStatus("Chyba při zápisu do výstupního souboru."); return INET_WRITE_FAILED;
        default: InetStatus("Chyba - se schránkou se již pracuje."); return INET_BUSY;
        }
    }
    quit.wholeBox = true;
    quit.Settle();
    uint32_t c2 = 0, s2 = 0;
    if (Pop3Stat(slot, &c2, &s2) == 0) {
        if (count) *count = c2;
        if (size) *size = s2;
    }
    return INET_OK;
}

void ProcessReceivedMail(const char* mailFolder, const char* incomingDir) {
    ConfigurationStep step(mailFolder);
    if (!step.loaded()) return;
    GatewaySession session;
    SetIncomingDir(incomingDir);
    ProcessInternetIN();
}

extern "C" uint32_t MZeqInetPOP3ReceiveMessages(const char* mailFolder, const char* userId, const char* server,
                                                const char* user, const char* password, uint32_t apop,
                                                uint32_t deleteFlag, uint32_t* count, uint32_t* size,
                                                StatusWindow statusWindow, ModuleInstance instance,
                                                uint32_t statusMessage) {
    BeginExport(statusWindow, statusMessage);
    if (!mailFolder) return INET_NO_FOLDER;
    char incoming[kDosPathSize] = {};
    // The user id names a folder of the post office.
    if (!userId || !plat::IsSafeName(userId)) return INET_NO_FOLDER;
    {
        ConfigurationStep step(mailFolder);
        if (!step.loaded()) return INET_NO_CONFIG;
        char office[kDosPathSize];
        if (!CopyDirPath(office, PostOfficeCfg->PostovniAdresar)[0]) return INET_NO_CONFIG;
        int n = std::snprintf(incoming, sizeof incoming, "%s%s\\", office, userId ? userId : "");
        if (n < 0 || static_cast<size_t>(n) >= sizeof incoming) return INET_NO_CONFIG;
    }
    if (!WinsockReady) return INET_NO_WINSOCK;
    uint32_t result = Pop3ReceiveAll(mailFolder, incoming, userId, server, user, password, apop, deleteFlag, count,
                                     size, statusWindow, instance, statusMessage);
    InetStatus("Zpracovávám došlé zásilky...");
    ProcessReceivedMail(mailFolder, incoming);
    InetStatus("%s", "");
    return result;
}

extern "C" uint32_t MZeqInetSendQueuedDirectInternetMessagesForUser(const char* mailFolder, const char* userId,
                                                                    const char* server, StatusWindow statusWindow,
                                                                    ModuleInstance instance,
                                                                    uint32_t statusMessage) {
    BeginExport(statusWindow, statusMessage);
    if (!mailFolder) return INET_NO_FOLDER;
    ConfigurationStep step(mailFolder);
    if (!step.loaded()) return INET_NO_CONFIG;
    GatewaySession session;
    SetWorkFolder(".\\");
    if (!WinsockReady) return INET_NO_WINSOCK;
    return SendDirectQueue(userId, server, statusWindow, instance, statusMessage);
}
