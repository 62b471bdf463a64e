// The recursive walk over the MIME structure of a received body.
#include "inet/mime/mime_body.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "inet/encoding/transfer_encoding.h"
#include "inet/mail/heap_owners.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// Walks a message body by recursion and sorts its parts into the letter and attachment files.
// ParseMimeBody finds the type of a part and hands it to ParseMultipart, ParseMessage or
// ParseLeaf; the first two call it again for what they contain. All levels read the same input
// stream forward and share one MimeOutput, whose attachmentCount numbers the next file. A file is
// written in full before its record is added to the lists. The boundary code that ended a part
// travels back up and tells the enclosing multipart whether another part follows.
constexpr int kMaxNesting = 12;
// ParseMultipart: no boundary line was found, the input is back at the body.
constexpr int kNoParts = -100;

// Letter texts in the mail code page.
const char kPartInfoLine[] = "MIME \x9F\xA0st:";
const char kSavedAsFilesLine[] =
    "MIME \x9F\xA0st zaps\xA0na jako p\xFDipojen\xEC(\x82) soubor(y) v adres\xA0\xFDi:";
const char kSavedAsFileLine[] = "MIME \x9F\xA0st zaps\xA0na jako p\xFDipojen\xEC soubor:";
// The literal is split after \xA2 because the following 'd' is a hex digit and would be read as
// part of the escape. The %s receives the file name.
const char kUuDecodedLine[] = "Soubor %s zak\xA2" "dovan\xEC pomoc\xA1 UUENCODE byl dek\xA2" "dov\xA0n";
const char kUuAttachedLine[] = "a p\xFDipojen k z\xA0silce";

using mailheap::HeapText;
using mailheap::ListGuard;

// Owns a file of the enciphered layer.
struct LayerFile {
    int32_t handle = -1;
    ~LayerFile() { Close(); }
    // Resetting the handle makes a second call harmless, so a function can close early, before a
    // rename or a record, and still leave the destructor to cover its other returns.
    void Close() {
        if (handle >= 0) CloseCipherFile(handle);
        handle = -1;
    }
};

std::string AttachmentPath(const MimeOutput* output, int32_t index) {
    // Room for a code of three characters and the terminator. The index callers pass is the count
    // before it is raised, so the first attachment gets the code of 0.
    char code[4] = "";
    NumberToCode(code, index, PostOfficeCfg ? UsesBase52Codes(PostOfficeCfg) : 0);
    return std::string(output->basePath) + "." + code;
}

int32_t CreateLayerFile(const std::string& path, int flags) {
    return OpenCipherFile(1, CipherWriteMode, path.c_str(), flags);
}

// Makes "<base>.sou" and "<base>.so3" before the first attachment.  0 or -1.
int OpenLists(MimeOutput* output) {
    // Called before every record, but the files are made once. Each handle is tested by itself, so
    // a list that is already open is not truncated again when only the other one is missing.
    if (output->listHandle > 0 && output->longListHandle > 0) return 0;
    std::string base = output->basePath;
    if (output->listHandle <= 0) {
        int32_t h = CreateLayerFile(base + ".sou", kCipherOpenCreateTruncWrite);
        if (h < 0) return -1;
        output->listHandle = h;
    }
    if (output->longListHandle <= 0) {
        int32_t h = CreateLayerFile(base + ".so3", kCipherOpenCreateTruncWrite);
        if (h < 0) return -1;
        output->longListHandle = h;
    }
    return 0;
}

// Appends one attachment's record and long name.
void RecordAttachment(MimeOutput* output, const char* name, uint32_t size, const char* longName) {
    // Zeroed first, so the bytes behind a short name are defined.
    AttachmentRecord record{};
    size_t n = std::strlen(name);
    if (n > static_cast<size_t>(kRecordNameMax)) n = kRecordNameMax;
    // The name is stored as a length byte followed by the characters, without a terminator; longer
    // names are cut to 79.
    record.Name[0] = static_cast<uint8_t>(n);
    std::memcpy(record.Name + 1, name, n);
    record.Time = FileDword(kAttachmentTime);
    record.Size = FileDword(size);
    WriteCipherFile(output->listHandle, &record, sizeof(record));
    uint8_t entry[1 + kLongNameMax];
    size_t m = std::strlen(longName);
    if (m > static_cast<size_t>(kLongNameMax)) m = kLongNameMax;
    // Entries here vary in length: "abc" takes four bytes, the length 3 and the characters.
    // Nothing in an entry refers to its record, so both lists must be written together and in the
    // same order to stay matched.
    entry[0] = static_cast<uint8_t>(m);
    std::memcpy(entry + 1, longName, m);
    WriteCipherFile(output->longListHandle, entry, static_cast<uint32_t>(m + 1));
}

// Changes ASCII letters only, whatever the locale, and gives an empty string for null. Types and
// encodings are compared in this form.
std::string Upper(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Reads lines up to a boundary line of `boundary`: its code, 0 at the end.
int SkipToBoundary(int32_t inHandle, MailStream* in, const char* boundary) {
    char line[kHeaderLineMax + 1];
    while (StreamReadLine(inHandle, line, in, kHeaderLineMax)) {
        int code = IsBoundaryLine(line, boundary);
        if (code) return code;
    }
    return 0;
}

// Copies the lines up to the enclosing boundary into out, converted; a
// uuencoded block among them becomes an attachment with its note in noteTo
// (unless extract is false).  The boundary code, 0 at the end of the file,
// -3 write error.
int CopyTextLines(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out, const char* boundary,
                  int conversion, MimeOutput* output, int32_t noteHandle, MailStream* noteTo, bool extract) {
    char line[kHeaderLineMax + 1];
    while (StreamReadLine(inHandle, line, in, kHeaderLineMax)) {
        // Tested on the raw line, before conversion could change a character of the boundary.
        int code = IsBoundaryLine(line, boundary);
        if (code) return code;
        HeapText name;
        if (extract) name.p = UuBeginName(line);
        if (name.p) {
            int lineLeft = 0;
            if (ExtractUuencodedFile(name.p, line, inHandle, in, noteHandle, noteTo, output, &lineLeft, boundary) < 0)
                return -3;
            // With nothing left over, the block was consumed whole and reading goes on. When a
            // block did not decode, `line` still holds its begin line and the input stands right
            // behind it, so the block is copied as plain text.
            if (!lineLeft) continue;
            // The line left over is ordinary text, or the boundary that ended the block.
            code = IsBoundaryLine(line, boundary);
            if (code) return code;
        }
        for (char* p = line; *p; ++p) *p = static_cast<char>(ConvertByCode(conversion, static_cast<uint8_t>(*p)));
        if (!StreamPutLine(outHandle, line, out)) return -3;
    }
    return 0;
}

// A name for a temporary file in folder, created exclusively: "T" and six
// letters.  The handle, -1 when none could be made.
int32_t CreateTemporary(const std::string& folder, std::string& path) {
    // Kept between calls, so that names differ even when two are made within the same tick.
    static uint32_t serial = 0;
    const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    uint32_t seed = static_cast<uint32_t>(getpid()) * 2654435761u ^ plat::TickMs();
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint32_t v = seed + ++serial * 40503u;
        std::string name = "T";
        // Six base 36 digits, lowest first: a v of 37 gives "BBAAAA", so the file is "TBBAAAA".
        for (int i = 0; i < 6; ++i) {
            name += letters[v % 36];
            v /= 36;
        }
        path = folder + name;
        // O_EXCL makes the open fail on a name already in use, so no existing file is overwritten
        // and the next attempt takes another name.
        int32_t h = CreateLayerFile(path, O_WRONLY | O_CREAT | O_EXCL);
        if (h >= 0) return h;
    }
    return -1;
}

// Logs the end of a part and gives the result the enclosing level sees.
int EndPart(int result, int32_t inHandle, MailStream* in, const char* boundary, const char* prefix, int depth,
            int part) {
    LogMasked(LOG_DELIVERY, "    *%s:%d/%d:Bodypart processing result:%d\n", prefix, depth, part, result);
    // Without an enclosing boundary nothing can follow, so the result is 0 whatever happened in
    // the part.
    if (!boundary || !*boundary) {
        LogMasked(LOG_DELIVERY, "    *%s:%d/%d:End of File.\n", prefix, depth, part);
        return 0;
    }
    // A part whose decoding failed keeps what was decoded; the parts after
    // it are still read.
    if (result == 0 || result == -1 || result == -2) result = SkipToBoundary(inHandle, in, boundary);
    // Any other code, such as -3 for a write error, skips nothing and becomes 0. The part loop of
    // the enclosing ParseMultipart goes on only for 1, so a write error ends the walk there.
    if (result == 1 || result == 2) return result;
    LogMasked(LOG_DELIVERY, "    *%s:%d/%d:End of File.\n", prefix, depth, part);
    return 0;
}

int ParseMultipart(int32_t inHandle, MailStream* in, const char* boundary, HeaderList* headers, int depth,
                   int partNumber, MimeOutput* output, int32_t letterHandle, MailStream* letter,
                   const char* namePrefix, const std::string& subType, int32_t* partFolderCounter,
                   const char* ownBoundary) {
    // Parts without a Content-Type of their own get this default: in a digest they are messages,
    // elsewhere plain text.
    const char* partMain = subType == "DIGEST" ? "MESSAGE" : "TEXT";
    const char* partSub = subType == "DIGEST" ? "RFC822" : "PLAIN";
    (void)headers;
    LogMasked(LOG_DELIVERY, "    *%s:%d/%d:Multipart - boundary =%s\n", namePrefix, depth, partNumber, ownBoundary);
    // Remembered before the search for the first part, which reads the body away.
    uint32_t bodyStart = StreamReadPosition(inHandle, in);
    char line[kHeaderLineMax + 1];
    bool found = false;
    while (StreamReadLine(inHandle, line, in, kHeaderLineMax)) {
        // Only code 1 opens a part; a closing line met here does not count as a start.
        if (IsBoundaryLine(line, ownBoundary) == 1) {
            found = true;
            break;
        }
        LogMasked(LOG_DELIVERY, "    *%s:%d/%d:HIDDEN PREV:=%s\n", namePrefix, depth, partNumber, line);
    }
    if (!found) {
        // No part begins: the body is not thrown away as a preamble but kept
        // whole as one part.
        StreamSeek(inHandle, in, bodyStart);
        return kNoParts;
    }
    std::string prefix = namePrefix;
    // The outermost multipart adds no folder. A nested one takes the next number from its parent's
    // counter, so the second one under the top level puts its files under "CAST.2\".
    if (depth > 0) {
        ++*partFolderCounter;
        prefix += "CAST." + std::to_string(*partFolderCounter) + "\\";
    }
    int result = 0;
    // Counters for the children of this multipart, shared by all its parts so that sibling folders
    // get different numbers.
    int32_t messages = 0, folders = 0;
    for (int part = 0;; ++part) {
        // Null headers make the call read the part's own. The multipart's own boundary is passed
        // as the enclosing one, so the returned code tells how this part ended.
        result = ParseMimeBody(inHandle, in, ownBoundary, nullptr, depth + 1, part, output, letterHandle, letter,
                               prefix.c_str(), partMain, partSub, &messages, &folders);
        if (result != 1) break;
    }
    // The closing line was read. Text behind it belongs to no part and is skipped up to the
    // boundary of the level above; at the top there is no such level and the walk is over.
    if (result == 2) {
        if (!boundary || !*boundary) return 0;
        return SkipToBoundary(inHandle, in, boundary);
    }
    return result;
}

int ParseMessage(int32_t inHandle, MailStream* in, const char* boundary, HeaderList* headers, int depth,
                 int partNumber, MimeOutput* output, int32_t letterHandle, MailStream* letter,
                 const char* namePrefix, const std::string& subType, int32_t* messageCounter) {
    // The content lies elsewhere, so no attachment is made: the part information and the remaining
    // lines go straight into the letter.
    if (subType == "EXTERNAL-BODY") {
        if (!WritePartInfo(headers, letterHandle, letter)) return -3;
        char line[kHeaderLineMax + 1];
        while (StreamReadLine(inHandle, line, in, kHeaderLineMax)) {
            int code = IsBoundaryLine(line, boundary);
            if (code) return code;
            if (!StreamPutLine(letterHandle, line, letter)) return -3;
        }
        return 0;
    }
    // The headers are read twice: first to look for Mime-Version, then, after seeking back here,
    // line by line as they are copied to the head of the embedded letter.
    uint32_t mark = StreamReadPosition(inHandle, in);
    ListGuard inner;
    int error = 0;
    ReadHeaders(inHandle, in, &inner.list, &error);
    HeapText version;
    MimeVersionValue(&version.p, inner.list);
    LogMasked(LOG_DELIVERY, "    *%s:%d/%d:Mime-Version:%s\n", namePrefix, depth, partNumber, version.c());

    // Sized for FolderPart, which needs up to three bytes more than the path; the string is then
    // cut at the terminator.
    std::string folder(std::strlen(output->basePath) + 3, '\0');
    FolderPart(folder.data(), output->basePath);
    folder.resize(std::strlen(folder.c_str()));
    std::string tempPath;
    LayerFile temp;
    // The embedded letter is written under a temporary name because attachments found inside it
    // take the next numbers while it is still open. Its own number is known only when its end is
    // reached.
    temp.handle = CreateTemporary(folder, tempPath);
    if (temp.handle < 0) return -3;
    MailStream out;
    StreamInit(&out, STREAM_CIPHER);
    out.crlf = 1;
    StreamSeek(inHandle, in, mark);
    char line[kHeaderLineMax + 1];
    while (StreamReadLine(inHandle, line, in, kHeaderLineMax)) {
        if (!StreamPutLine(temp.handle, line, &out)) break;
        // The empty line that ends the headers is copied too, then the body follows.
        if (!line[0]) break;
    }

    ++*messageCounter;
    std::string prefix = std::string(namePrefix) + "ZASILKA." + std::to_string(*messageCounter) + "\\";
    int result;
    if (version.p) {
        // Numbering starts anew, as the "ZASILKA.<n>\" prefix already keeps these folders apart
        // from others.
        int32_t messages = 0, folders = 0;
        // Depth and part number restart at 0, so the first text of the embedded message goes into
        // its own letter, and notes about its attachments go there too.
        result = ParseMimeBody(inHandle, in, boundary, inner.list, 0, 0, output, temp.handle, &out, prefix.c_str(),
                               "TEXT", "PLAIN", &messages, &folders);
    } else {
        // A message without Mime-Version is copied as plain lines. Uuencoded files are still taken
        // out of it, with their notes in the outer letter.
        result = CopyTextLines(inHandle, in, temp.handle, &out, boundary, CONVERT_NONE, output, letterHandle, letter,
                               true);
    }
    // Buffered data must be out before the size is taken and the file is closed and renamed.
    if (!StreamFlush(temp.handle, &out)) {
        temp.Close();
        plat::RemoveFile(tempPath);
        return -3;
    }
    uint32_t size = StreamWritePosition(&out);
    temp.Close();

    if (OpenLists(output) != 0) return -3;
    std::string target = AttachmentPath(output, output->attachmentCount);
    plat::RemoveFile(target);
    if (plat::RenameFile(tempPath, target) != 0) {
        plat::RemoveFile(tempPath);
        return -3;
    }
    // Raised only once the file bears its final name, so a failed rename does not use up a number.
    ++output->attachmentCount;
    std::string name = prefix + "DOPIS";
    RecordAttachment(output, name.c_str(), size, name.c_str());
    // Drops the trailing backslash for the note: the letter shows "ZASILKA.1", while the list
    // holds "ZASILKA.1\DOPIS".
    std::string folderName = "  " + prefix.substr(0, prefix.size() - 1);
    if (!WritePartInfo(headers, letterHandle, letter) || !StreamPutLine(letterHandle, kSavedAsFilesLine, letter) ||
        !StreamPutLine(letterHandle, folderName.c_str(), letter))
        return -3;
    // The boundary code from the body is passed on; EndPart relies on it to know that the boundary
    // line was already read.
    return result;
}

int ParseLeaf(int32_t inHandle, MailStream* in, const char* boundary, HeaderList* headers, int depth, int partNumber,
              MimeOutput* output, int32_t letterHandle, MailStream* letter, const char* namePrefix,
              const std::string& mainType, const std::string& subType) {
    // Text goes into the letter when it is the whole body (depth 0) or the first part of the
    // outermost multipart (depth 1, part 0), whatever its subtype. Text at depth 2, as in an
    // alternative nested in a mixed body, becomes an attachment.
    bool intoLetter = depth <= 1 && partNumber == 0 && mainType == "TEXT";
    LayerFile file;
    MailStream fileStream;
    int32_t outHandle = letterHandle;
    MailStream* out = letter;
    if (!intoLetter) {
        // Uses the current count without raising it; the number stays reserved for this part until
        // its file is finished.
        file.handle = CreateLayerFile(AttachmentPath(output, output->attachmentCount), kCipherOpenCreateTruncWrite);
        if (file.handle < 0) return -3;
        StreamInit(&fileStream, STREAM_CIPHER);
        fileStream.crlf = 1;
        outHandle = file.handle;
        out = &fileStream;
    }
    // Only text is converted between code pages. Other types must keep their bytes, as a
    // conversion would damage them.
    int conversion = CONVERT_NONE;
    if (mainType == "TEXT") {
        HeapText charset;
        GetHeaderParameter(&charset.p, "Content-Type", "charset", headers);
        conversion = CharsetCode(charset.p);
    }
    HeapText encodingValue;
    TransferEncodingValue(&encodingValue.p, headers);
    std::string encoding = Upper(encodingValue.c());
    LogMasked(LOG_DELIVERY, "    *%s:%d/%d:Encoding:%s\n", namePrefix, depth, partNumber, encoding.c_str());
    int result;
    if (encoding == "BASE64") {
        int endCode = 0;
        result = Base64DecodePartAt(inHandle, in, outHandle, out, boundary, conversion, &endCode);
        // Data that ended on an incomplete group at the boundary line is kept
        // as decoded; that line was read, so the next part follows directly.
        if (result == -2 && endCode) result = endCode;
    }
    else if (encoding == "QUOTED-PRINTABLE")
        result = QpDecodePart(inHandle, in, outHandle, out, boundary, conversion);
    else
        // A part that becomes an attachment holds the number of the next
        // attachment file while it is copied: an uuencoded block in it stays
        // in it, since a file of its own would take that same number.
        result = CopyTextLines(inHandle, in, outHandle, out, boundary, conversion, output, letterHandle, letter,
                               intoLetter);
    // Done before the size is read below. For a part in the letter it writes out what was added to
    // the letter.
    if (!StreamFlush(outHandle, out)) return -3;
    if (intoLetter) return result;

    uint32_t size = StreamWritePosition(out);
    file.Close();
    if (OpenLists(output) != 0) return -3;
    // Raised before the name is built, so the first attachment is called FILE0001 although its
    // file has the code of 0.
    ++output->attachmentCount;
    HeapText shortName, longName;
    PartFileNames(&shortName.p, &longName.p, headers);
    LogMasked(LOG_DELIVERY, "    *%s:%d/%d:Bodypart Filename (Short)='%s'\n", namePrefix, depth, partNumber,
              shortName.c());
    LogMasked(LOG_DELIVERY, "    *%s:%d/%d:Bodypart Filename (Long)='%s'\n", namePrefix, depth, partNumber,
              longName.c());
    char name[kNamePrefixSize];
    if (shortName.p) {
        std::snprintf(name, sizeof(name), "%s", shortName.p);
    } else {
        // Without a usable name the part is numbered and gets the extension of its type, if there
        // is one: a GIF image made as the second attachment is "FILE0002.GIF".
        std::snprintf(name, sizeof(name), "FILE%4.4ld%s", static_cast<long>(output->attachmentCount),
                      TypeExtension(mainType.c_str(), subType.c_str()));
    }
    // The folder prefix goes in front, as in "CAST.1\FILE0002.GIF".
    InsertStr(name, namePrefix, kNamePrefixSize);
    // Without a long name, the short one with its prefix serves in both lists.
    RecordAttachment(output, name, size, longName.p ? longName.p : name);
    std::string nameLine = std::string("  ") + name;
    if (!WritePartInfo(headers, letterHandle, letter) || !StreamPutLine(letterHandle, kSavedAsFileLine, letter) ||
        !StreamPutLine(letterHandle, nameLine.c_str(), letter))
        return -3;
    return result;
}



// Counts the levels of ParseMimeBody now running.
struct NestingGuard {
    // One count for all running levels. The depth parameter cannot limit the recursion, because
    // ParseMessage starts again at 0 for every embedded message.
    static inline int active = 0;
    int depth;
    NestingGuard() : depth(++active) {}
    // Runs on every way out of ParseMimeBody, early returns included, so the count falls back as
    // levels end.
    ~NestingGuard() { --active; }
};

}  // namespace

// Given headers are used as they are; with null the part's own are read from the input and freed
// on return. Defaults apply to the main type and the subtype separately when a value is missing.
// The input must stand at the start of the headers or, when they are given, of the body.
int ParseMimeBody(int32_t inHandle, MailStream* in, const char* boundary, HeaderList* headers, int depth,
                  int partNumber, MimeOutput* output, int32_t letterHandle, MailStream* letter,
                  const char* namePrefix, const char* defaultMain, const char* defaultSub,
                  int32_t* messageCounter, int32_t* partFolderCounter) {
    // An empty boundary stands for the outermost level, where a part can end only with the file.
    if (!boundary) boundary = "";
    NestingGuard nesting;
    ListGuard owned;
    if (!headers) {
        int error = 0;
        uint32_t start = StreamReadPosition(inHandle, in);
        // A part that begins with a line no header holds has no header: that
        // line is the first of its body.
        if (ReadHeaders(inHandle, in, &owned.list, &error) == 2 && !owned.list) StreamSeek(inHandle, in, start);
        headers = owned.list;
    }
    HeapText mainValue, subValue;
    ContentMainType(&mainValue.p, headers);
    ContentSubtype(&subValue.p, headers);
    std::string mainType = mainValue.p ? Upper(mainValue.p) : std::string(defaultMain);
    std::string subType = subValue.p ? Upper(subValue.p) : std::string(defaultSub);
    if (mainValue.p && subValue.p)
        LogMasked(LOG_DELIVERY, "    *%s:%d/%d:Content Type=%s (%s), Content SubType=%s\n", namePrefix, depth,
                  partNumber, mainType.c_str(), mainValue.p, subValue.p);

    // Deeper structures (only a hostile message has them) are kept whole as
    // one part: the walk is recursive, and every embedded message holds a
    // file of the enciphered layer open while its own parts are read.
    if (nesting.depth > kMaxNesting) mainType = "APPLICATION";

    if (mainType == "MULTIPART") {
        HeapText own;
        BoundaryParameter(&own.p, headers);
        // Without a boundary the parts cannot be told apart: the body is
        // kept whole as one part rather than read away as a preamble.
        if (own.p && *own.p) {
            int r = ParseMultipart(inHandle, in, boundary, headers, depth, partNumber, output, letterHandle, letter,
                                   namePrefix, subType, partFolderCounter, own.p);
            // Returned without EndPart, because ParseMultipart has itself read on to the enclosing
            // boundary. With kNoParts the code falls through to ParseLeaf, where a main type of
            // MULTIPART makes the body an attachment.
            if (r != kNoParts) return r;
        }
    }
    int result;
    if (mainType == "MESSAGE")
        result = ParseMessage(inHandle, in, boundary, headers, depth, partNumber, output, letterHandle, letter,
                              namePrefix, subType, messageCounter);
    else
        result = ParseLeaf(inHandle, in, boundary, headers, depth, partNumber, output, letterHandle, letter,
                           namePrefix, mainType, subType);
    return EndPart(result, inHandle, in, boundary, namePrefix, depth, partNumber);
}

// Decodes into the file of the next number first and raises the count only after the note is in
// the letter. Until then a failure removes the file and leaves the number free. fileName must not
// point into line, which is overwritten after a successful decode.
int ExtractUuencodedFile(const char* fileName, char* line, int32_t inHandle, MailStream* in,
                         int32_t letterHandle, MailStream* letter, MimeOutput* output, int* lineLeft,
                         const char* boundary) {
    *lineLeft = 0;
    uint32_t mark = StreamReadPosition(inHandle, in);
    LogMasked(LOG_DELIVERY, "    *uuencoded file start found: %s\n", line);
    std::string path = AttachmentPath(output, output->attachmentCount);
    // Stays at this value when the file cannot be created, so that case takes the same way back as
    // a failed decode.
    int result = -3;
    uint32_t size = 0;
    {
        // The inner block closes the file at its end, before it may be removed or is recorded.
        LayerFile file;
        file.handle = CreateLayerFile(path, kCipherOpenCreateTruncWrite);
        if (file.handle >= 0) {
            MailStream out;
            StreamInit(&out, STREAM_CIPHER);
            result = UudecodePart(inHandle, in, file.handle, &out, boundary && *boundary ? boundary : nullptr);
            LogMasked(LOG_DELIVERY, "    *UUDecode res=%d\n", result);
            // A failed flush turns success into failure, but does not hide an earlier error code.
            if (!StreamFlush(file.handle, &out) && result == 0) result = -3;
            size = StreamWritePosition(&out);
        }
    }
    if (result != 0) {
        // Back to the line after the begin line; the caller still holds that line and treats the
        // block as text.
        StreamSeek(inHandle, in, mark);
        plat::RemoveFile(path);
        *lineLeft = 1;
        return 0;
    }
    if (OpenLists(output) != 0) {
        StreamSeek(inHandle, in, mark);
        plat::RemoveFile(path);
        *lineLeft = 1;
        return 0;
    }
    HeapText shortName, longName;
    shortName.p = DosFileName(fileName);
    longName.p = LongFileName(fileName);
    if (shortName.p && !*shortName.p) {
        std::free(shortName.p);
        // An empty short name counts as none, so the record falls back to the name from the begin
        // line.
        shortName.p = nullptr;
    }
    char note[kHeaderLineMax + 64];
    // An overlong name is cut to the size of the note.
    std::snprintf(note, sizeof(note), kUuDecodedLine, fileName);
    std::string attached = kUuAttachedLine;
    // The cleaned names are mentioned only where they differ. For "/tmp/a.txt" the note adds "jako
    // tmp\a.txt (TMP\A.TXT)"; for "my file.txt" the long name is unchanged and nothing is added.
    if (longName.p && std::strcmp(longName.p, fileName) != 0) {
        attached += std::string(" jako ") + longName.p;
        if (shortName.p && std::strcmp(shortName.p, fileName) != 0) attached += std::string(" (") + shortName.p + ")";
    }
    attached += ".";
    if (!StreamPutLine(letterHandle, note, letter) || !StreamPutLine(letterHandle, attached.c_str(), letter)) {
        plat::RemoveFile(path);
        return -1;
    }
    ++output->attachmentCount;
    const char* recordName = shortName.p ? shortName.p : fileName;
    RecordAttachment(output, recordName, size, longName.p && *longName.p ? longName.p : recordName);
    LogMasked(LOG_DELIVERY, "    *UUENCODED Filename (Short)='%s'\n", shortName.c());
    LogMasked(LOG_DELIVERY, "    *UUENCODED Filename (Long)='%s'\n", longName.c());
    // Reads one line past the data. An "end" line belongs to the block and is dropped; any other
    // line may be text or a boundary, so it is handed back to the caller.
    if (!StreamReadLine(inHandle, line, in, kHeaderLineMax) || std::strncmp(line, "end", 3) == 0) return 0;
    *lineLeft = 1;
    return 0;
}

int WritePartInfo(HeaderList* headers, int32_t letterHandle, MailStream* letter) {
    // The empty line sets the note apart from the text before it.
    if (!StreamPutLine(letterHandle, "", letter) || !StreamPutLine(letterHandle, kPartInfoLine, letter)) return 0;
    static const struct {
        const char* header;
        const char* label;
    } lines[] = {{"Content-Type", "Content-type: "},
                 {"Content-ID", "Content-ID: "},
                 {"Content-Description", "Content-Description: "}};
    for (const auto& l : lines) {
        HeapText value;
        HeaderValueClean(&value.p, l.header, headers);
        // A header the part lacks leaves no line, so a part without any of the three gets only the
        // title.
        if (!value.p) continue;
        std::string text = std::string(l.label) + value.p;
        if (!StreamPutLine(letterHandle, text.c_str(), letter)) return 0;
    }
    return 1;
}
