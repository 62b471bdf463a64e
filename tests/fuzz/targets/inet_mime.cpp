// Fuzz targets of the Internet library's message readers: a received message
// through the RFC 822 header reader and the MIME body parser into the files
// of a consignment (mime_message), and the header texts on their own: RFC 822
// dates, RFC 1522 encoded words, header value lookups and the base64,
// quoted-printable and uuencode decoders (mail_header_text).
#include "tests/fuzz/fuzz_office.h"
#include "tests/fuzz/fuzz_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "inet/encoding/transfer_encoding.h"
#include "inet/mail/mail_stream.h"
#include "inet/mime/mime_body.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/util/log.h"

namespace zeqfuzz {
namespace {

using MimeScratch = ScratchFolder;

// Made on the first call and shared by both targets of this file. It outlives the single input, so
// MimeState empties it after each run.
const MimeScratch& Folder() {
    static MimeScratch scratch;
    return scratch;
}

// Plain files through the cipher layer, no log file; put back afterwards.
class MimeState {
public:
    // Saves the three globals before changing them. The key is set again for each input, so every
    // run starts from the same key set.
    MimeState() {
        savedWrite_ = CipherWriteMode;
        savedRead_ = CipherReadMode;
        savedSink_ = LogSink;
        CipherWriteMode = 255;
        CipherReadMode = 255;
        LogSink = NullLogSink;
        static const uint8_t key[17] = {8, 'F', 'U', 'Z', 'Z', 'M', 'I', 'M', 'E', 'K', 'L', 'I', 'C', '1', '2', '3', '4'};
        SetCipherKeySet1(key, 0);
    }
    // Both targets declare their MimeState before anything is opened, so this runs after their
    // files are closed. Clearing the folder keeps files of one input from being found by the next.
    ~MimeState() {
        CipherWriteMode = savedWrite_;
        CipherReadMode = savedRead_;
        LogSink = savedSink_;
        Folder().Clear();
    }
    // A copy would restore the globals and clear the folder a second time, possibly in the middle
    // of a run.
    MimeState(const MimeState&) = delete;
    MimeState& operator=(const MimeState&) = delete;

private:
    uint8_t savedWrite_, savedRead_;
    ZobrazFunction savedSink_;
};

// A slot still in use after the caller has closed its own handles is one that the parser opened
// and did not close.
void ExpectNoOpenCipherFiles() {
    for (const auto& slot : CipherFileTable)
        if (slot.inUse) std::abort();
}

std::string Text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// The lookups a receiver makes of a header list; heap results are freed.
void LookAtHeaders(HeaderList* headers) {
    char* value = nullptr;
    // "X-Missing" is there to take the path of a header that is normally absent. A value is freed
    // only when the lookup returns 1, and the pointer is reset so that no freed address is carried
    // into the next lookup.
    for (const char* name : {"Subject", "From", "Content-Type", "Date", "X-Missing"}) {
        if (HeaderValueClean(&value, name, headers) == 1) std::free(value);
        value = nullptr;
    }
    using Lookup = int (*)(char**, HeaderList*);
    // The explicit conversions give the braced list one element type, which the range loop needs
    // to deduce it.
    for (Lookup lookup : {Lookup(MimeVersionValue), Lookup(ContentTypeValue), Lookup(ContentMainType),
                          Lookup(ContentSubtype), Lookup(BoundaryParameter), Lookup(TransferEncodingValue)}) {
        if (lookup(&value, headers) == 1) std::free(value);
        value = nullptr;
    }
    if (GetHeaderParameter(&value, "Content-Disposition", "filename", headers) == 1) std::free(value);
    value = nullptr;
    char* shortName = nullptr;
    char* longName = nullptr;
    // No result is checked here: both pointers start null, and freeing a null pointer does
    // nothing.
    PartFileNames(&shortName, &longName, headers);
    std::free(shortName);
    std::free(longName);
    // The text from HeaderValue stays with the list and is not freed; the decoded copy is a heap
    // string and is.
    if (const char* subject = HeaderValue("Subject", headers)) std::free(DecodeHeaderWords(subject));
    if (const char* date = HeaderValue("Date", headers)) ParseRfc822Date(date);
}

// ---- a whole message ------------------------------------------------------------

int MimeMessageInput(const uint8_t* data, size_t size) {
    MimeState state;
    const MimeScratch& folder = Folder();
    folder.Write("message", data, size);
    int in = plat::OpenFile(folder.Linux("message"), O_RDONLY);
    if (in < 0) std::abort();
    MailStream is;
    StreamInit(&is, STREAM_PLAIN);
    HeaderList* headers = nullptr;
    int error = 0;
    // Any result from 0 to 2 is accepted and the run goes on with whatever headers were collected,
    // possibly none. The same handle and stream then go to ParseMimeBody, so the body is read on
    // from where the headers ended.
    int read = ReadHeaders(in, &is, &headers, &error);
    if (read < 0 || read > 2) std::abort();
    LookAtHeaders(headers);

    std::string base = folder.Dos("0000abcd");
    int32_t letter = OpenCipherFile(1, CipherWriteMode, (base + ".dop").c_str(), kCipherOpenCreateTruncWrite);
    if (letter < 0) std::abort();
    MailStream ls;
    StreamInit(&ls, STREAM_CIPHER);
    ls.crlf = 1;
    // Holds a bare pointer into base, so base must stay alive and unchanged until the parser is
    // done. The zeros mean that no list file is open yet and no attachment is counted.
    MimeOutput out{base.c_str(), 0, 0, 0};
    int32_t messages = 0, folders = 0;
    int result = ParseMimeBody(in, &is, "", headers, 0, 0, &out, letter, &ls, "", "TEXT", "PLAIN", &messages,
                               &folders);
    if (result < 0 || result > 2) std::abort();
    // The flush has to come before the close, while the handle can still take what the stream
    // holds.
    StreamFlush(letter, &ls);
    CloseCipherFile(letter);
    // The parser leaves its list files open for the caller; a handle still at 0 was never opened.
    if (out.listHandle > 0) CloseCipherFile(out.listHandle);
    if (out.longListHandle > 0) CloseCipherFile(out.longListHandle);
    if (out.attachmentCount < 0) std::abort();
    if (headers) CollFree(headers);
    plat::CloseFile(in);
    ExpectNoOpenCipherFiles();
    return 0;
}

// ---- header texts and decoders ------------------------------------------------

// Up to max characters of each line of text (an embedded NUL ends a line
// early, as it would for the reader).
std::vector<std::string> Lines(const std::string& text, size_t max) {
    std::vector<std::string> lines;
    size_t from = 0;
    // The comparison includes the end of the text, so "a\n" gives "a" and an empty line, and an
    // empty text gives one empty line.
    while (from <= text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = line.c_str();
        if (line.size() > max) line.resize(max);
        lines.push_back(line);
        from = end + 1;
    }
    return lines;
}

void DateText(const std::string& text) {
    uint32_t packed = ParseRfc822Date(text.c_str());
    // Zero means that the text is no date, so there is nothing to write back.
    if (!packed) return;
    // A date read is written back in full and reads as the same date.
    char written[kDateTextSize];
    PackedDateText(written, packed);
    if (!std::memchr(written, '\0', sizeof written)) std::abort();
    if (ParseRfc822Date(written) != packed) std::abort();
}

void EncodedWords(const std::string& text, int conversion) {
    std::free(DecodeHeaderWords(text.c_str()));
    // Tries every "=?" in turn, stepping only past the two characters, so words that overlap or
    // start inside a broken one are tried too: "=?=?" is tried at 0 and at 2.
    for (size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at + 2)) {
        const char* charset = nullptr;
        const char* encoded = nullptr;
        const char* end = nullptr;
        char letter = 0;
        if (!FindEncodedWord(text.c_str() + at, &charset, &letter, &encoded, &end)) continue;
        // The pointers must lie in order within the text, as DecodeEncodedWord reads on from
        // encoded.
        if (end < encoded || encoded < text.c_str() + at) std::abort();
        std::free(DecodeEncodedWord(encoded, letter, conversion));
    }
}

void HeaderLines(const std::string& text) {
    HeaderList* list = nullptr;
    for (const std::string& line : Lines(text, kHeaderLineMax)) {
        int r = AddHeaderLine(line.c_str(), &list);
        // A result of 1 ends the feeding; the lines after it are left out of the list.
        if (r == 1) break;
    }
    LookAtHeaders(list);
    if (list) {
        for (int i = 0; i < list->count; ++i) {
            const char* value = HeaderValue(static_cast<HeaderField*>(CollAt(list, i))->name, list);
            if (!value) continue;
            // StripQuotedStrings edits its text in place, so it gets a copy; the value itself
            // belongs to the list and is still read below.
            std::string copy = value;
            StripQuotedStrings(copy.data());
            FindUnquotedChar(value, ';');
            std::free(CleanHeaderText(value));
        }
        CollFree(list);
    }
}

void DecodeTextInto(const std::string& text, size_t room, int conversion) {
    // The filler 'x' makes a missing terminator visible, while the NUL in front covers a decoder
    // that writes nothing. The caller passes size % 97 as room, so the buffer has 1 to 97 bytes; a
    // size of 98 gives 2.
    std::vector<char> out(room + 1, 'x');
    out[0] = '\0';
    Base64DecodeText(text.c_str(), out.data(), out.size(), conversion);
    if (!std::memchr(out.data(), '\0', out.size())) std::abort();
}

// One of the stream decoders from a file into a file, boundary "b0undary".
void DecodeFile(int which, const uint8_t* data, size_t size, int conversion) {
    const MimeScratch& folder = Folder();
    folder.Write("encoded", data, size);
    int in = plat::OpenFile(folder.Linux("encoded"), O_RDONLY);
    int outHandle = plat::OpenFile(folder.Linux("decoded"), O_WRONLY | O_CREAT | O_TRUNC);
    if (in < 0 || outHandle < 0) std::abort();
    MailStream is, os;
    StreamInit(&is, STREAM_PLAIN);
    StreamInit(&os, STREAM_PLAIN);
    int r = 0;
    switch (which) {
    case 0: {
        // Starts outside the accepted range of 0 to 2, so a decoder that returns without setting
        // it is caught.
        int endCode = -1;
        r = Base64DecodePartAt(in, &is, outHandle, &os, "b0undary", conversion, &endCode);
        if (r < -3 || r > 2 || endCode < 0 || endCode > 2) std::abort();
        break;
    }
    case 1:
        r = QpDecodePart(in, &is, outHandle, &os, "b0undary", conversion);
        // Narrower than the base64 check: -3 is accepted, but -1 and -2 are not.
        if (r != -3 && (r < 0 || r > 2)) std::abort();
        break;
    default: {
        char line[kEncodedLineMax + 1];
        // Skips lines until one begins a uuencoded file, then lets UudecodePart read on from the
        // same stream. The loop then looks for another beginning, so several files in one input
        // are decoded one after another into the same output. The name only marks the beginning
        // and is freed at once.
        while (StreamReadLine(in, line, &is, kEncodedLineMax)) {
            char* name = UuBeginName(line);
            if (!name) continue;
            std::free(name);
            // Selector 2 decodes with the boundary, selector 3 without one.
            r = UudecodePart(in, &is, outHandle, &os, which == 2 ? "b0undary" : nullptr);
            if (r < -3 || r > 2) std::abort();
        }
        StreamFlush(outHandle, &os);
        break;
    }
    }
    plat::CloseFile(in);
    plat::CloseFile(outHandle);
}

// Byte 0: what to read (low 3 bits) and the conversion (next 2 bits); the
// rest is the text or the encoded file.
int MailHeaderTextInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MimeState state;
    int which = data[0] & 7;
    int conversion = (data[0] >> 3) & 3;
    // Two bits can give 3, which is mapped to no conversion. A first byte of 0x1D has 5 in its low
    // bits, which picks quoted-printable, and 3 in the next two, so it runs with CONVERT_NONE.
    if (conversion == 3) conversion = CONVERT_NONE;
    std::string text = Text(data + 1, size - 1);
    switch (which) {
    case 0:
        for (const std::string& line : Lines(text, kHeaderLineMax)) DateText(line);
        break;
    // Passing c_str() cuts the text at its first NUL. The date and header cases pass the whole
    // text, which Lines cuts line by line, and the file decoders get the raw bytes, NULs included.
    case 1: EncodedWords(text.c_str(), conversion); break;
    case 2: HeaderLines(text); break;
    case 3: DecodeTextInto(text.c_str(), size % 97, conversion); break;
    case 4: DecodeFile(0, data + 1, size - 1, conversion); break;
    case 5: DecodeFile(1, data + 1, size - 1, conversion); break;
    case 6: DecodeFile(2, data + 1, size - 1, conversion); break;
    default: DecodeFile(3, data + 1, size - 1, conversion); break;
    }
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(mime_message, MimeMessageInput);
ZEQ_FUZZ_TARGET(mail_header_text, MailHeaderTextInput);

}  // namespace zeqfuzz
