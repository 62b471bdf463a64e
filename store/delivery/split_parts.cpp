// Split groups made whole, the completeness test and fresh numbers.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/delivery/delivery.h"
#include "store/delivery/delivery_internal.h"
#include "store/notices/local_notice.h"
#include "store/notices/work_folder.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"

using namespace delivery;

namespace {

constexpr WinText kConsignmentOk("Zásilka O.K.");
constexpr WinText kTestId("Test zásilky ID :");
constexpr WinText kDeleting("Mažu");
constexpr WinText kCannotCopy("Nelze kopírovat");
constexpr WinText kNoLetter("Chybí dopis.");
constexpr WinText kMissingFile("Chybí soubor");

// LockRange and UnlockRange both get this length from offset 0, so the span released is the same
// as the span locked. It is 2,147,483,647 bytes, the largest signed 32-bit value.
constexpr uint32_t kWholeFile = 0x7FFFFFFF;
// NumberToCode gives codes for indexes 0..75,842.
constexpr uint32_t kMaxAttachmentCodes = 75843;
// Bounds the memory that ReadAll uses: reading stops once more than 8 * 65536 = 524,288 bytes are
// held. The test follows the insert, so the buffer can pass that limit by up to one 4096-byte
// read.
constexpr int kMaxPartRecords = 65536;

// Two null bases count as equal, one null and one set as different. Otherwise 17 bytes are
// compared, so both pointers must have that many readable bytes.
bool SameKeyBase(const uint8_t* a, const uint8_t* b) {
    if (!a || !b) return a == b;
    return std::memcmp(a, b, 17) == 0;
}

// Accepts either letter case. Callers rely on it before a name or a list record becomes part of a
// path or a delete mask.
bool IsHex8(const std::string& s) {
    if (s.size() != 8) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The result is lower case and has no dot, so "0000000A.ZAS" gives "zas". Comparisons against it
// must use lower-case text.
std::string Extension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : Lower(name.substr(dot + 1));
}

// Reads the whole part list through the cipher layer (handle open).
std::vector<uint8_t> ReadAll(int32_t h) {
    // A read error ends the loop just like the end of the list, and the caller gets the bytes
    // collected up to then.
    std::vector<uint8_t> data;
    uint8_t buffer[4096];
    for (;;) {
        int32_t n = ReadCipherFile(h, buffer, sizeof buffer);
        if (n <= 0) break;
        data.insert(data.end(), buffer, buffer + n);
        if (data.size() > 8u * kMaxPartRecords) break;
    }
    return data;
}

// The state of one group while its members are cloned.
struct Group {
    std::string folder;       // root + folderName + "\"
    const uint8_t* readKey;
    const uint8_t* writeKey;
    // While this is negative, CloneConsignment writes no list records. TestIncomingPackages opens
    // the list before cloning and closes it after the last member.
    int32_t newList = -1;     // the new part list in WorkFolder
    std::string newListPath;
    SeznamSoub* deliveryList;
};

// 0 done, 1 a copy failed (the run ends), 2 the member's cover could not be
// read (its copies are gone; next record).
int CloneConsignment(Group& g, CoverRecord* cover, const std::string& sourceBase, const std::string& member,
                     const std::string& newNumber) {
    // Copies each sourceBase file to newNumber with its extension kept, but takes the cover from
    // member. With sourceBase 0000000a, member 0000000b and newNumber 0000000c, 0000000a.sou
    // becomes 0000000c.sou while 0000000b.zas becomes 0000000c.zas. The cover step runs only if
    // sourceBase itself has a .zas file.
    std::vector<std::string> names;
    ListNames(g.folder, sourceBase + ".*", names);
    // The cover record goes last, so a consignment is never announced before
    // its content is there.
    std::vector<std::string> ordered;
    std::string coverName;
    for (const auto& n : names) {
        std::string lower = Lower(n);
        // Part lists are not cloned with the content. WriteSplitPart distributes the rewritten
        // list once the members have been handled.
        if (lower.find(".spl") != std::string::npos) continue;
        if (Extension(lower) == "zas") coverName = lower;
        else ordered.push_back(lower);
    }
    if (!coverName.empty()) ordered.push_back(coverName);

    for (const std::string& f : ordered) {
        std::string ext = Extension(f);
        std::string target = g.folder + newNumber + "." + ext;
        std::string source = g.folder + f;
        bool isCover = ext == "zas";
        if (isCover) {
            // The caller passes the member's own number when that member has no cover yet. The
            // content is then gathered under that number, with no cover to read and nothing to put
            // on the delivery list.
            if (newNumber == member) continue;
            std::string memberCover = g.folder + member + ".zas";
            // This fills the caller's cover with the member's data, which the addressee test below
            // and the caller's completeness test then use. On failure the content already copied
            // is removed, since without a cover it would be left under a number that nothing
            // announces.
            if (!DejPruvodku(cover, memberCover.c_str(), 0, g.readKey)) {
                DeleteByMask((g.folder + newNumber + ".*").c_str());
                return 2;
            }
            std::string ownName = PostOfficeCfg ? Lp(PostOfficeCfg->Record.PostOfficeName, 8) : "";
            // Only members whose addressee's post office differs from this one, judged by up to
            // eight characters, enter the new list. Members addressed to this office drop out of
            // it.
            if (g.newList >= 0 && Lp(cover->Adresat.JmenoPosty, 8) != ownName) {
                // A record is exactly eight characters with no separator or terminator, the step
                // in which ParsePartList and WriteSplitPart read it back. Both accept upper case.
                std::string upper = Upper(newNumber);
                WriteCipherFile(g.newList, upper.data(), 8);
            }
            source = memberCover;
        } else if (ext == "adr") {
            std::string own = g.folder + member + ".adr";
            // The member's own address file is preferred when it is as long as the one from
            // sourceBase. The a >= 0 test keeps two negative results from passing as equal sizes.
            int32_t a = FileSizeByName(own.c_str()), b = FileSizeByName(source.c_str());
            if (a >= 0 && a == b) source = own;
        }
        LogMasked(LOG_QUEUE, "%s\n", source.c_str());
        LogMasked(LOG_QUEUE, "%s\n", target.c_str());
        // Source and target can be the same file, for example when the member keeps its number and
        // its own .adr was chosen above. Such a file is already in place and must not be copied
        // onto itself.
        if (Lower(source) != Lower(target)) {
            SetCipherKeySet0(g.readKey, 0);
            SetCipherKeySet1(g.writeKey, 0);
            int r;
            // With equal key bases the copy runs with 0 as its last argument and the cipher modes
            // are left alone. With different bases it is 1, and the modes are set first: 0 for the
            // cover, the mode named in cover for other files.
            if (SameKeyBase(g.readKey, g.writeKey)) {
                r = CopyToMailbox(source.c_str(), target.c_str(), source.c_str(), target.c_str(), 0);
            } else {
                CipherReadMode = CipherWriteMode = isCover ? 0 : cover->CipherMode;
                r = CopyToMailbox(source.c_str(), target.c_str(), source.c_str(), target.c_str(), 1);
            }
            if (r != 0) {
                LogAlways("%s %s %s %s.\n", kCannotCopy.c_str(), source.c_str(), "na", target.c_str());
                // A failed copy takes the files under newNumber with it, so no half-built
                // consignment stays there. The result 1 makes the caller end the run.
                DeleteByMask((g.folder + newNumber + ".*").c_str());
                return 1;
            }
        }
        if (isCover) {
            // The cover file is already in the folder here. When memory is short the list entry is
            // left out and housekeeping is requested instead, and the clone still counts as done.
            if (CanAllocate(10000)) Addpth(g.deliveryList, target.c_str(), 1, HexToNumber(newNumber.c_str()), 1, 8, 1);
            else DeliveryServiceTable().RequestHousekeeping();
        }
    }
    return 0;
}

}  // namespace

// Returns how many records the data holds, which may exceed max; at most max are stored, and with
// null numbers they are just counted. One non-hexadecimal character rejects the whole list with
// -1, though earlier slots may already be filled. A tail shorter than eight bytes is ignored: 20
// bytes give two records.
int ParsePartList(const uint8_t* data, uint32_t size, char (*numbers)[9], int max) {
    int count = 0;
    for (uint32_t at = 0; at + 8 <= size; at += 8) {
        char text[9];
        for (int i = 0; i < 8; ++i) {
            char c = static_cast<char>(data[at + i]);
            if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
            text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        text[8] = 0;
        if (count < max && numbers) std::memcpy(numbers[count], text, 9);
        ++count;
    }
    return count;
}

// Draws the new identity from a temporary record and moves over just the four identity fields, so
// the addressee, flags and other contents of cover survive. numberText needs nine bytes; the
// number is written in lower-case hexadecimal, so 0x1a2b becomes "00001a2b".
char* FillNewCoverIds(char* numberText, CoverRecord* cover) {
    CoverRecord fresh;
    InitCoverRecord(&fresh);
    std::snprintf(numberText, 9, "%08lx", static_cast<unsigned long>(fresh.Number));
    cover->FirstTime = fresh.FirstTime;
    cover->Number = fresh.Number;
    cover->FirstNumber = fresh.FirstNumber;
    cover->IdentityByte = fresh.IdentityByte;
    return numberText;
}

int IsConsignmentComplete(const char* folder, const CoverRecord* cover, const char* number) {
    std::string f = NoSlash(folder ? folder : "");
    if (cover->Adresat.Kind == 'G') return 1;
    std::string base = f + "\\" + number;
    if ((cover->Flags & COVER_LETTER) && !Exists(base + ".dop")) {
        LogAlways("%s\n", kNoLetter.c_str());
        return 0;
    }
    uint32_t count = cover->AttachmentCount;
    // The .sou file is required only when there are attachments, so this return has to come before
    // that test.
    if (count == 0) return 1;
    if (!Exists(base + ".sou")) {
        LogAlways("%s \".sou\".\n", kMissingFile.c_str());
        return 0;
    }
    // A count from a peer beyond the codes that exist can never be complete;
    // it is refused before billions of look-ups.
    if (count > kMaxAttachmentCodes) {
        LogAlways("%s %s.*\n", kMissingFile.c_str(), base.c_str());
        return 0;
    }
    // One listing of the folder instead of one look-up per attachment.
    std::vector<std::string> names;
    ListNames(f + "\\", std::string(number) + ".*", names);
    std::vector<std::string> have;
    for (auto& n : names) have.push_back(Extension(n));
    // binary_search needs sorted input. Extension has lowered the names, so each generated code is
    // lowered as well before it is looked up.
    std::sort(have.begin(), have.end());
    int complete = 1;
    int base52 = (cover->Flags & COVER_BASE52) ? 1 : 0;
    for (uint32_t i = 0; i < count; ++i) {
        char code[4] = "";
        NumberToCode(code, static_cast<int32_t>(i), base52);
        if (!std::binary_search(have.begin(), have.end(), Lower(code))) {
            LogAlways("%s %s.%s\n", kMissingFile.c_str(), base.c_str(), code);
            // The loop goes on after a missing attachment so that the log names each one, not just
            // the first.
            complete = 0;
        }
    }
    return complete;
}

// Copies the list name.spl from sourceFolder to targetFolder once per valid record, under that
// record's number, so each listed consignment carries the whole list. Both folders must end with a
// separator because names are appended directly. The result is -1 if the list cannot be opened,
// otherwise what closing it returned.
int WriteSplitPart(const char* name, const char* sourceFolder, const char* targetFolder, const uint8_t* keyBase) {
    CipherBasesScope guard;
    std::string source = std::string(sourceFolder) + name + ".spl";
    SetCipherKeySet0(keyBase, 0);
    SetCipherKeySet1(keyBase, 0);
    uint8_t mode = PostOfficeCfg ? static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode) : 0;
    CipherReadMode = CipherWriteMode = mode;
    int32_t h = OpenCipherFile(0, CipherReadMode, source.c_str(), kCipherOpenRead);
    if (h < 0) return -1;
    uint8_t record[8];
    // Anything short of a full eight-byte record, be it the end, an error or a cut-off tail, ends
    // the loop.
    while (ReadCipherFile(h, record, 8) == 8) {
        std::string r(reinterpret_cast<char*>(record), 8);
        if (!IsHex8(r)) continue;   // never a path from a record that is not a number
        std::string target = std::string(targetFolder) + r + ".spl";
        if (Lower(target) != Lower(source)) CopyToMailbox(source.c_str(), target.c_str(), source.c_str(), target.c_str(), 0);
    }
    return CloseCipherFile(h);
}

// Takes each part list whose carrier cover is present, clones the listed members under fresh
// numbers, hands out a new list and deletes the carrier's files. Returns 0 when the run reached
// the end, 1 when a list could not be locked, 2 when it could not be opened and 255 when a copy
// failed; the last three leave later lists for another run. Skipped groups do not change the
// result. cover is working storage and is overwritten on the way.
uint8_t TestIncomingPackages(const char* root, const char* folderName, const uint8_t* readKeyBase,
                             const uint8_t* writeKeyBase, CoverRecord* cover, SeznamSoub* deliveryList) {
    CipherBasesScope guard;
    std::string folder = std::string(root) + folderName + "\\";
    std::vector<std::string> lists;
    // The names are gathered before the loop, so lists that WriteSplitPart later stores under
    // fresh numbers are not picked up in this same run.
    ListNames(folder, "*.spl", lists);
    for (auto& l : lists) LogMasked(LOG_DELIVERY, "Found SPL : %s\n", (folder + l).c_str());
    CoverRecord work{};
    uint8_t result = 0;

    for (const std::string& listName : lists) {
        std::string path = folder + listName;
        std::string name = Lower(listName.substr(0, listName.size() - 4));
        LogMasked(LOG_DELIVERY, "SPL name/name : %s/%s\n", path.c_str(), name.c_str());
        // name later goes into paths and into a delete mask, so nothing but eight hexadecimal
        // digits may pass, which also rules out wildcards.
        if (!plat::IsSafeName(name) || !IsHex8(name)) continue;
        std::string carrierCover = folder + name + ".zas";
        // A carrier already on the delivery list, or one whose cover has not arrived or cannot be
        // read, is skipped with its files left in the folder.
        if (deliveryList && JeJmenoVSeznamu(deliveryList, carrierCover.c_str())) continue;
        if (!Exists(carrierCover)) continue;
        if (!DejPruvodku(cover, carrierCover.c_str(), 0, readKeyBase)) continue;
        LogAlways("%s\n", kConsignmentOk.c_str());
        LogMasked(LOG_DELIVERY, "%s%s%c%s.zas\n", root, folderName, '\\', name.c_str());
        // Kept aside because the loop below reads member covers into cover and the copies may
        // change the global modes. The new list has to be opened with the group's own mode.
        uint8_t groupMode = cover->CipherMode;
        CipherReadMode = CipherWriteMode = groupMode;
        SetCipherKeySet0(readKeyBase, 0);
        SetCipherKeySet1(writeKeyBase, 0);

        int32_t p = OpenCipherFile(0, CipherReadMode, path.c_str(), O_RDWR);
        if (p < 0) {
            result = 2;
            break;
        }
        // The handle and the lock are held until the group is finished, so exits after this point
        // must go through release().
        if (!LockRange(path.c_str(), p, 0, kWholeFile)) {
            CloseCipherFile(p);
            result = 1;
            break;
        }
        // The whole list is checked before any member is touched, so a bad
        // record leaves the group as it came.
        std::vector<uint8_t> data = ReadAll(p);
        // The extra slot keeps the array non-empty even for an empty list. A 24-byte list gets
        // four slots and uses three, so the count always fits and the loop can index by it.
        std::vector<std::array<char, 9>> records(data.size() / 8 + 1);
        int count = ParsePartList(data.data(), static_cast<uint32_t>(data.size()), reinterpret_cast<char(*)[9]>(records.data()),
                                  static_cast<int>(records.size()));
        auto release = [&]() {
            UnlockRange(path.c_str(), p, 0, kWholeFile);
            CloseCipherFile(p);
        };
        if (count < 0) {
            release();
            continue;
        }
        char listNumber[9];
        // The list number is drawn into work, so the carrier's data in cover stay untouched.
        FillNewCoverIds(listNumber, &work);
        Group g{folder, readKeyBase, writeKeyBase, -1, std::string(WorkFolder) + listNumber + ".spl", deliveryList};
        SetCipherKeySet1(writeKeyBase, 0);
        CipherWriteMode = groupMode;
        g.newList = OpenCipherFile(1, CipherWriteMode, g.newListPath.c_str(), kCipherOpenCreateTruncWrite);
        if (g.newList < 0) {
            release();
            continue;
        }
        bool stop = false;
        for (int i = 0; i < count && !stop; ++i) {
            std::string r = records[i].data();
            char fresh[9];
            std::string n;
            // The carrier's clone shares its number with the new list. Other members each get a
            // number of their own.
            if (r == name) n = listNumber;
            else n = Lower(FillNewCoverIds(fresh, cover));
            // Without a cover the member cannot be renumbered yet. Keeping its number collects the
            // carrier's content beside whatever it already has.
            if (!Exists(folder + r + ".zas")) n = r;
            LogMasked(LOG_DELIVERY, "zJmeno %s  %s\n", r.c_str(), n.c_str());
            int c = CloneConsignment(g, cover, name, r, n);
            if (c == 1) {
                stop = true;
                break;
            }
            if (c == 2) continue;
            // The carrier is left out because its files are deleted after the loop, and a member
            // that kept its number has no second set of files to remove.
            if (r != name && r != n) {
                LogAlways("%s %s\n", kTestId.c_str(), n.c_str());
                bool complete = IsConsignmentComplete(NoSlash(folder).c_str(), cover, n.c_str()) != 0;
                if (!complete) {
                    LogMasked(LOG_DELIVERY, "Zasilka nekompletni - pokus o kompleteci.\n");
                    // The first pass brought the carrier's files; this one adds those stored under
                    // the member's own number. With carrier 0000000a, member 0000000b and new
                    // number 0000000c, 0000000a.* was copied to 0000000c.* and now 0000000b.*
                    // follows.
                    CloneConsignment(g, cover, r, r, n);
                    complete = IsConsignmentComplete(NoSlash(folder).c_str(), cover, n.c_str()) != 0;
                }
                // The member's own files go only when the new consignment has
                // everything; otherwise they stay for the parts still to come.
                if (complete) {
                    LogAlways("%s\n", kConsignmentOk.c_str());
                    std::string mask = folder + r + ".*";
                    DeleteByMask(mask.c_str());
                    LogMasked(LOG_DELIVERY, "%s : %s\n", kDeleting.c_str(), mask.c_str());
                }
            }
        }
        // The list must be closed before WriteSplitPart opens it by name and copies it.
        CloseCipherFile(g.newList);
        // After a failed copy the new list is dropped and the carrier's files and old list stay,
        // so the group can be found again.
        if (stop) {
            plat::RemoveFile(g.newListPath);
            release();
            result = 255;
            break;
        }
        WriteSplitPart(listNumber, WorkFolder, folder.c_str(), writeKeyBase);
        plat::RemoveFile(g.newListPath);
        // The old list is itself among the files deleted next, so its lock and handle are given up
        // first.
        release();
        DeleteByMask((folder + name + ".*").c_str());
    }
    return result;
}
