/*
 * Collects the parts of split messages and joins them once a message is complete. A part's id is
 * hashed into a short code naming the folder it waits in; a scan of that folder reads each command
 * file and the header of its data file and groups the parts by id, sorted by part number. Complete
 * groups are written out as one data file in the incoming folder, followed by a command file,
 * after which the parts are removed. The disk holds all the state: the lists are rebuilt on every
 * scan and freed by the caller.
 */
#include "inet/inbound/split_messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inet/inbound/command_file.h"
#include "inet/mail/heap_owners.h"
#include "inet/mail/mail_stream.h"
#include "inet/settings/gateway_settings.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

using mailheap::HeapText;
using mailheap::ListGuard;

void FreeSplitPartEntry(void* entry) { std::free(entry); }

// The code is appended straight to the incoming folder's path, which therefore has to end with a
// separator: code 24b gives "split.24b" behind it. The result has no trailing backslash, so
// callers add one before a file name.
std::string SplitFolder(const char* code) { return std::string(GetIncomingDir()) + "split." + code; }

// A decimal parameter value; quotes and blanks around it are not part of it.
uint32_t ParameterNumber(const char* text) {
    // An absent parameter counts as 0, which callers treat as not given.
    if (!text) return 0;
    while (*text == ' ' || *text == '\t' || *text == '"') ++text;
    uint32_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + static_cast<uint32_t>(*text - '0');
        // Stops at a ceiling before the multiplication can overflow 32 bits. The ceiling lies
        // above 0xFFFF, so an oversized value still fails the callers' range checks instead of
        // wrapping to a small, plausible number.
        if (n > 0xFFFFFF) return 0xFFFFFF;
    }
    return n;
}

// Skips a first "From " line of an open data file read through stream; the
// stream is back at the start when the first line is anything else.
void SkipMailboxLine(int32_t handle, MailStream* stream, char* line) {
    // On success line keeps the "From " text, which ReuniteSplitMessage copies to the joined file;
    // an empty line tells it there was none.
    if (!StreamReadLine(handle, line, stream, kHeaderLineMax) || CompareNoCaseN(line, "FROM ", 5) != 0) {
        StreamSeek(handle, stream, 0);
        line[0] = '\0';
    }
}

// Fields of part 1's outer header that are left out of the joined message. They describe the part
// as a carrier; the message's own versions stand at the start of part 1's body.
bool IsExcludedField(const char* name) {
    static const char* const kExcluded[] = {"MIME-Version", "Content-Type", "Content-ID", "Content-Description",
                                            "Content-Transfer-Encoding", "Subject"};
    for (const char* e : kExcluded)
        if (CompareNoCase(name, e) == 0) return true;
    return false;
}

}  // namespace

// --- sorted collections ------------------------------------------------------

int32_t SortedSearch(Collection* coll, void* key, int32_t* index) {
    // A binary search for the first position whose key is not below the wanted one, so when
    // nothing matches, index is still the place to insert.
    int32_t low = 0, high = coll->count - 1;
    int32_t found = 0;
    while (low <= high) {
        int32_t middle = (low + high) / 2;
        int32_t c = coll->compare(coll->keyOf(coll->items[middle]), key);
        if (c < 0) {
            low = middle + 1;
        } else {
            high = middle - 1;
            if (c == 0) {
                found = 1;
                // Without duplicates a match ends the loop, as low now exceeds high. With
                // duplicates the search goes on to the left for the first equal item: for 2 in the
                // keys 1, 2, 2, 3 it probes index 1, then 0, and ends with index 1.
                if (!coll->duplicates) low = middle;
            }
        }
    }
    *index = low;
    return found;
}

// Finds the very item, not just an equal key. With duplicates it walks the run of equal keys
// comparing pointers and gives up at the first different key.
int32_t SortedIndexOf(Collection* coll, void* item) {
    int32_t index = 0;
    if (!SortedSearch(coll, coll->keyOf(item), &index)) return -1;
    if (!coll->duplicates) return index;
    for (; index < coll->count; ++index) {
        if (coll->items[index] == item) return index;
        if (coll->compare(coll->keyOf(coll->items[index]), coll->keyOf(item)) != 0) break;
    }
    return -1;
}

// With duplicates off, an item whose key is already present is not stored, yet the result is 0, so
// 0 alone does not prove the collection took it. With duplicates on, a new item goes in front of
// its equals.
int32_t SortedInsert(Collection* coll, void* item) {
    int32_t index = 0;
    if (SortedSearch(coll, coll->keyOf(item), &index) && !coll->duplicates) return 0;
    return CollInsertAt(coll, index, item);
}

// The keys are numbers carried in the pointer itself, compared unsigned by their low 32 bits;
// nothing is dereferenced.
int32_t CompareKeyValues(void* key1, void* key2) {
    uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key1));
    uint32_t b = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key2));
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The item serves as its own key, so a compare function set on such a collection receives whole
// items. CompareSplitParts relies on this.
void* ItemKey(void* item) { return item; }

// The sorted functions reach the order through the compare and keyOf slots, so a caller changes
// the order by replacing compare, and must do so before the first insert. Items already stored are
// not sorted again.
Collection* NewSortedColl(int32_t capacity, int32_t growStep) {
    Collection* coll = NewColl(capacity, growStep);
    if (!coll) return nullptr;
    coll->find = SortedIndexOf;
    coll->insert = SortedInsert;
    coll->search = SortedSearch;
    coll->compare = CompareKeyValues;
    coll->keyOf = ItemKey;
    return coll;
}

// --- entries -----------------------------------------------------------------

SplitPartEntry* NewSplitPartEntry(const char* commandName, const char* dataName, uint16_t number) {
    // A name that does not fit is refused rather than cut, because the names are later used to
    // open and remove files and a shortened one would point elsewhere.
    if (std::strlen(commandName) > kSplitNameMax || std::strlen(dataName) > kSplitNameMax) return nullptr;
    auto* e = static_cast<SplitPartEntry*>(std::calloc(1, sizeof(SplitPartEntry)));
    if (!e) return nullptr;
    std::snprintf(e->commandName, sizeof e->commandName, "%s", commandName);
    std::snprintf(e->dataName, sizeof e->dataName, "%s", dataName);
    e->number = number;
    return e;
}

// On success the entry owns parts and FreeSplitMessageEntry frees both. On a null return parts
// still belongs to the caller.
SplitMessageEntry* NewSplitMessageEntry(const char* id, uint16_t total, Collection* parts) {
    if (std::strlen(id) > kSplitIdMax) return nullptr;
    auto* e = static_cast<SplitMessageEntry*>(std::calloc(1, sizeof(SplitMessageEntry)));
    if (!e) return nullptr;
    std::snprintf(e->id, sizeof e->id, "%s", id);
    e->total = total;
    e->parts = parts;
    return e;
}

void FreeSplitMessageEntry(void* entry) {
    auto* e = static_cast<SplitMessageEntry*>(entry);
    if (!e) return;
    if (e->parts) CollFree(e->parts);
    std::free(e);
}

int32_t CompareSplitParts(void* a, void* b) {
    uint16_t x = static_cast<SplitPartEntry*>(a)->number;
    uint16_t y = static_cast<SplitPartEntry*>(b)->number;
    return x < y ? -1 : (x > y ? 1 : 0);
}

Collection* NewSplitPartList(int32_t capacity, int32_t growStep) {
    Collection* coll = NewSortedColl(capacity, growStep);
    if (!coll) return nullptr;
    coll->compare = CompareSplitParts;
    coll->freeItem = FreeSplitPartEntry;
    // A part that came twice is listed twice; the join takes one per number
    // and removes both.
    coll->duplicates = 1;
    return coll;
}

// A weighted sum of the id's characters, the weights running 2, 3, 1 and repeating, of which the
// last three hex digits are kept. For "abc": 97*2 + 98*3 + 99*1 = 587 = 024b, so the code is
// "24b". Different ids can share a code, which is why every user of a folder also compares the
// full id.
char* SplitFolderCode(char* out, const char* id) {
    uint16_t sum = 0;
    for (size_t i = 0; id && id[i]; ++i) {
        int weight = static_cast<int>((i + 1) % 3) + 1;
        // The cast fixes characters above 127 as negative whatever the compiler's plain char is,
        // so an id gives the same folder in every build.
        sum = static_cast<uint16_t>(sum + static_cast<signed char>(id[i]) * weight);
    }
    char text[8];
    std::snprintf(text, sizeof text, "%04x", sum);
    // Skips the first hex digit and copies the other three with the terminating zero.
    std::memcpy(out, text + 1, 4);
    return out;
}

int ReadSplitPartInfo(int32_t handle, std::string* id, uint32_t* number, uint32_t* total) {
    id->clear();
    *number = *total = 0;
    MailStream stream;
    StreamInit(&stream, STREAM_PLAIN);
    std::vector<char> line(kHeaderLineMax + 1);
    SkipMailboxLine(handle, &stream, line.data());
    HeaderList* headers = nullptr;
    int error = 0;
    ReadHeaders(handle, &stream, &headers, &error);
    ListGuard guard{headers};
    HeapText idText, numberText, totalText;
    GetHeaderParameter(&idText.p, "Content-Type", "id", headers);
    GetHeaderParameter(&numberText.p, "Content-Type", "number", headers);
    GetHeaderParameter(&totalText.p, "Content-Type", "total", headers);
    // The id and number are required; without them the outputs stay empty and zero. A missing
    // total is accepted, since the parts of a message need not all state it.
    if (!idText.p || !numberText.p || !idText.p[0] || !numberText.p[0]) return 0;
    *id = idText.p;
    *number = ParameterNumber(numberText.p);
    *total = ParameterNumber(totalText.p);
    return 1;
}

// Always returns 1; the result is in list, which stays null when no usable part was found. The
// caller frees it with CollFree, which takes the entries and their part lists along.
int CheckSplitMessage(const char* code, Collection** list) {
    LogMasked(LOG_DELIVERY, "    *CheckSplitMessage vstup\n");
    *list = nullptr;
    const std::string folder = SplitFolder(code);
    FindRecord find;
    if (FindFirst((folder + "\\*.x").c_str(), &find) == 0) {
        do {
            // Inside this loop continue goes to the FindNext condition, so a skipped file still
            // advances the search.
            if (find.data.attrib & kDosAttrFolder) continue;
            const std::string commandName = find.name;
            char dataName[kDataNameSize];
            if (!ReadCommandFile(dataName, (folder + "\\" + commandName).c_str()) || !dataName[0]) {
                LogMasked(LOG_DELIVERY, "    *nepovedlo se z x dostat d file\n");
                continue;
            }
            plat::ScopedFile data(plat::OpenFile(folder + "\\" + dataName, O_RDONLY | plat::kOpenBinary));
            if (!data.ok()) {
                LogMasked(LOG_DELIVERY, "    *nepovedlo se otevřít\n");
                continue;
            }
            std::string id;
            uint32_t number = 0, total = 0;
            int named = ReadSplitPartInfo(data.get(), &id, &number, &total);
            data.close();
            LogMasked(LOG_DELIVERY, "    *-%s / %s id=%s  no=%u\n", commandName.c_str(), dataName, id.c_str(),
                      number);
            if (!named) continue;
            LogMasked(LOG_DELIVERY, "    *-total=%u\n", total);
            // Cleared before the narrowing to 16 bits: 65537 would otherwise turn into part 1.
            // Number 0 matches no expected part in the join, and total 0 means unknown.
            if (number > 0xFFFF) number = 0;
            if (total > 0xFFFF) total = 0;
            SplitPartEntry* part = NewSplitPartEntry(commandName.c_str(), dataName, static_cast<uint16_t>(number));
            if (!part) continue;
            if (!*list) {
                *list = NewColl(1, 1);
                if (!*list) {
                    std::free(part);
                    break;
                }
                (*list)->freeItem = FreeSplitMessageEntry;
            }
            SplitMessageEntry* entry = nullptr;
            for (int32_t i = 0; i < (*list)->count; ++i) {
                auto* e = static_cast<SplitMessageEntry*>((*list)->items[i]);
                if (id == e->id) {
                    entry = e;
                    break;
                }
            }
            if (entry) {
                // A part that states no total leaves the known one alone; among parts that do, the
                // last one scanned counts.
                if (total) entry->total = static_cast<uint16_t>(total);
                if (SortedInsert(entry->parts, part) != 0) std::free(part);
                continue;
            }
            Collection* parts = NewSplitPartList(4, 4);
            // Ownership moves step by step: part belongs to parts once inserted, and parts to
            // entry once that is made, so each failure below frees just the outermost owner.
            if (!parts || SortedInsert(parts, part) != 0) {
                std::free(part);
                if (parts) CollFree(parts);
                continue;
            }
            entry = NewSplitMessageEntry(id.c_str(), static_cast<uint16_t>(total), parts);
            if (!entry) {
                CollFree(parts);
                continue;
            }
            if (CollAppend(*list, entry) != 0) FreeSplitMessageEntry(entry);
        } while (FindNext(&find) == 0);
        FindClose(&find);
    }
    LogMasked(LOG_DELIVERY, "    *CheckSplitMessage výstup\n");
    return 1;
}

// The limits on the numbers and the id are checked first, without touching the disk; then the
// folder is scanned for parts of the same id. A total of 0 passes, as it may become known from
// another part. With a known total of 3, part 4 is refused, and so is a second part 2.
bool MayFileSplitPart(const char* id, uint32_t number, uint32_t total) {
    if (number == 0 || number > kSplitPartsMax || total > kSplitPartsMax) return false;
    if (total && number > total) return false;
    if (std::strlen(id) > kSplitIdMax) return false;
    char code[4];
    SplitFolderCode(code, id);
    Collection* list = nullptr;
    CheckSplitMessage(code, &list);
    ListGuard guard{list};
    for (int32_t i = 0; list && i < list->count; ++i) {
        auto* e = static_cast<SplitMessageEntry*>(list->items[i]);
        if (std::strcmp(e->id, id) != 0) continue;
        if (e->parts->count >= kSplitPartsMax) return false;
        if (e->total && number > e->total) return false;
        for (int32_t k = 0; k < e->parts->count; ++k)
            if (static_cast<SplitPartEntry*>(e->parts->items[k])->number == number) return false;
    }
    return true;
}

// Returns 0 when joined, 1 when a part cannot be opened, 2 when the joined file cannot be created,
// 3 when writing fails or parts are lacking, and 4 when the command file cannot be copied. After a
// non-zero result the parts are still in their folder.
int ReuniteSplitMessage(SplitMessageEntry* entry) {
    LogMasked(LOG_DELIVERY, "    *Reuniting splitted message ID=%s\n", entry->id);
    char code[4];
    SplitFolderCode(code, entry->id);
    const std::string folder = SplitFolder(code) + "\\";
    const std::string incoming = GetIncomingDir();
    uint16_t expected = 1;
    int taken = 0;
    std::string joinedPath, finalName, commandName;
    int joined = -1;
    MailStream out;
    StreamInit(&out, STREAM_PLAIN);
    out.crlf = 0;
    auto dropJoined = [&]() {
        if (joined >= 0) plat::CloseFile(joined);
        joined = -1;
        if (!joinedPath.empty()) plat::RemoveFile(joinedPath);
    };
    std::vector<char> line(kHeaderLineMax + 1);
    for (int32_t i = 0; i < entry->parts->count; ++i) {
        auto* part = static_cast<SplitPartEntry*>(entry->parts->items[i]);
        LogMasked(LOG_DELIVERY, "    *part.no.=%d\n", part->number);
        // The list ascends by number, so this one test handles both repeats and gaps. For 1, 2, 2,
        // 3 the second 2 is passed over and three parts are taken; for 1, 3 the 3 never matches
        // and the count taken stays at 1.
        if (part->number != expected) {
            LogMasked(LOG_DELIVERY, "    *but expected was=%d\n", expected);
            continue;
        }
        ++expected;
        const std::string dataPath = folder + part->dataName;
        plat::ScopedFile in(plat::OpenFile(dataPath, O_RDONLY | plat::kOpenBinary));
        if (!in.ok()) {
            LogAlways("Chyba při otevření souboru '%s'.\n", dataPath.c_str());
            dropJoined();
            return 1;
        }
        MailStream is;
        StreamInit(&is, STREAM_PLAIN);
        SkipMailboxLine(in.get(), &is, line.data());
        HeaderList* headers = nullptr;
        int error = 0;
        // Every part's header is read to bring the stream to its body, but only that of part 1 is
        // written out.
        ReadHeaders(in.get(), &is, &headers, &error);
        ListGuard guard{headers};
        if (part->number == 1) {
            finalName = part->dataName;
            commandName = part->commandName;
            std::string name = finalName;
            // The joined text grows under a working name, the data name with its last character
            // changed to t, such as 1234.d to 1234.t. The name is not empty, as CheckSplitMessage
            // skips command files without a data name.
            name.back() = 't';
            joinedPath = incoming + name;
            joined = plat::OpenFile(joinedPath, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
            if (joined < 0) {
                LogAlways("Chyba při založení souboru '%s'.\n", joinedPath.c_str());
                // Nothing was created, so dropJoined must have no path to remove.
                joinedPath.clear();
                return 2;
            }
            if (line[0]) StreamPutLine(joined, line.data(), &out);
            // No blank line is written after these fields, so the header lines opening part 1's
            // body continue the same header.
            for (int32_t k = 0; headers && k < headers->count; ++k) {
                auto* field = static_cast<HeaderField*>(headers->items[k]);
                if (!IsExcludedField(field->name)) WriteHeaderField(field, joined, &out);
            }
        }
        // The guard lets go first, or the list would be freed a second time at the end of the
        // round.
        guard.list = nullptr;
        if (headers) CollFree(headers);
        if (joined < 0) continue;   // part 1 not met yet: nothing to append to
        while (StreamReadLine(in.get(), line.data(), &is, kHeaderLineMax)) StreamPutLine(joined, line.data(), &out);
        ++taken;
        if (out.error) {
            LogAlways("Chyba při zápisu do souboru '%s'.\n", joinedPath.c_str());
            dropJoined();
            return 3;
        }
    }
    if (joined < 0) return 3;
    // Buffered output can still fail here, so the flush and the close both count before the file
    // is accepted.
    bool flushed = StreamFlush(joined, &out) == 1 && out.error == 0;
    if (plat::CloseFile(joined) != 0) flushed = false;
    joined = -1;
    if (!flushed) {
        LogAlways("Chyba při zápisu do souboru '%s'.\n", joinedPath.c_str());
        dropJoined();
        return 3;
    }
    // The caller's test on the number of files is only a first sieve: parts 1, 2, 2 of 3 pass it
    // but yield two taken parts, and the joined file is dropped here.
    if (taken != entry->total) {
        dropJoined();
        return 3;
    }

    // Into place: the data file first; the command file under a name that no
    // scan takes until the parts are gone, so that a join broken off here is
    // never joined (and delivered) twice.
    const std::string finalPath = incoming + finalName;
    plat::RemoveFile(finalPath);
    if (plat::RenameFile(joinedPath, finalPath) != 0) {
        dropJoined();
        return 3;
    }
    // 1234.x waits as 1234.xj, the pattern FinishInterruptedJoins looks for.
    const std::string pending = incoming + commandName + "j";
    const std::string target = incoming + commandName;
    if (CopyPlainFile(pending.c_str(), (folder + commandName).c_str()) != 0) {
        LogAlways("Chyba při zápisu do souboru '%s'.\n", target.c_str());
        plat::RemoveFile(pending);
        return 4;
    }
    LogAlways("\n");
    LogAlways("Kompletací MIME částí byla vytvořena zásilka %s / %s.\n", finalName.c_str(), commandName.c_str());
    // The parts go, the command file of part 1 last: while it is there, an
    // interrupted join is done again rather than put into place.
    for (int32_t i = 0; i < entry->parts->count; ++i) {
        auto* part = static_cast<SplitPartEntry*>(entry->parts->items[i]);
        plat::RemoveFile(folder + part->dataName);
        // Runs over the whole list, so repeated and unnumbered parts of this id go as well.
        if (commandName != part->commandName) plat::RemoveFile(folder + part->commandName);
    }
    plat::RemoveFile(folder + commandName);
    plat::RenameFile(pending, target);
    FindRecord find;
    // Another message whose id has the same code may still wait here, so the folder is removed
    // only when nothing but the dot entries is left.
    bool empty = true;
    if (FindFirst((folder + "*.*").c_str(), &find) == 0) {
        do {
            if (std::strcmp(find.name, ".") != 0 && std::strcmp(find.name, "..") != 0) empty = false;
        } while (empty && FindNext(&find) == 0);
        FindClose(&find);
    }
    if (empty) {
        LogMasked(LOG_DELIVERY, "    *mažu adresář %s\n", folder.c_str());
        plat::RemoveFolder(SplitFolder(code));
    }
    return 0;
}

// restart is set to 1 when a message was joined, so the caller learns of the new pair in the
// incoming folder. It is never cleared here, so the caller sets it beforehand; null is accepted.
void ProcessSplitMessage(const char* code, int* restart) {
    LogMasked(LOG_DELIVERY, "    *ProcessSplitMessage vstup\n");
    LogMasked(LOG_DELIVERY, "    *check splitted messages in split.%s\n", code);
    Collection* list = nullptr;
    CheckSplitMessage(code, &list);
    ListGuard guard{list};
    for (int32_t i = 0; list && i < list->count; ++i) {
        auto* e = static_cast<SplitMessageEntry*>(list->items[i]);
        LogMasked(LOG_DELIVERY, "    * found: id=%s parts: %d of %d\n", e->id, e->parts->count, e->total);
        // A message whose total is still unknown keeps waiting, however many parts it has.
        if (e->total != 0 && e->parts->count >= e->total) {
            LogMasked(LOG_DELIVERY, "    *=>ready to process\n");
            if (ReuniteSplitMessage(e) == 0 && restart) *restart = 1;
        }
    }
    LogMasked(LOG_DELIVERY, "    *ProcessSplitMessage výstup\n");
}

// Must not run while a join is under way, as it would rename or remove that join's pending command
// file.
void FinishInterruptedJoins() {
    const std::string incoming = GetIncomingDir();
    const std::vector<std::string> pending = NamesMatching(incoming + "*.xj");
    if (pending.empty()) return;
    const std::vector<std::string> splitFolders = NamesMatching(incoming + "split.*", true);
    for (const std::string& name : pending) {
        // Dropping the final j gives back the command file's name.
        const std::string command = name.substr(0, name.size() - 1);
        bool partsLeft = false;
        for (const std::string& f : splitFolders)
            if (FileExists((incoming + f + "\\" + command).c_str())) partsLeft = true;
        // With the parts still there the join is made again; else this is
        // the joined message's command file.
        if (partsLeft || FileExists((incoming + command).c_str()))
            plat::RemoveFile(incoming + name);
        else
            plat::RenameFile(incoming + name, incoming + command);
    }
}
