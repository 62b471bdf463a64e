/*
 * Turns a stored consignment into one Internet message and, for some post offices, an accounting
 * entry. ConvertConsignmentToMime reads the options, has PrepareEnvelope fill the address fields
 * and the recipient list, and then writes the header, the letter and the attachments in that order
 * through one buffered stream. The cipher keys and modes are global state, so they are set before
 * the enciphered files are opened. Address errors end the work before the output file exists; a
 * part missing later removes the output again.
 */
#include "inet/outbound/outbound.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inet/accounting/accounting.h"
#include "inet/encoding/transfer_encoding.h"
#include "inet/settings/gateway_settings.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/codepage/codepage.h"
#include "store/config/post_office.h"
#include "store/directory/address_cache.h"
#include "store/rfc822/mail_address.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

constexpr size_t kLetterLineMax = 1024;

// Both key sets get the post office's key, and reading and writing both take the consignment's own
// mode. PostOfficeCfg must be loaded.
void UseConsignmentKeys(const CoverRecord* cover) {
    const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
    SetCipherKeySet0(key, 0);
    SetCipherKeySet1(key, 0);
    CipherReadMode = cover->CipherMode;
    CipherWriteMode = cover->CipherMode;
}

void FreeTextList(Collection* list) {
    if (list) CollFree(list);
}

Collection* NewTextList() {
    Collection* list = NewColl(8, 8);
    // CollFree then frees the texts too, so only texts from malloc may be put in.
    if (list) list->freeItem = std::free;
    return list;
}

// Adds address to the field name of list: a new field at the end, or the
// address appended to the field after a comma, a line feed and a blank.
int AddAddressTo(HeaderList* list, const char* name, const char* address) {
    // Returns 1 on success and 0 on failure, while AddHeaderField itself reports success as 0.
    // Adding a@x and then b@y gives one field "a@x,\n b@y"; the blank after the line feed marks
    // the second line as a continuation of the header field.
    int index = FindHeader(name, list);
    if (index < 0) return AddHeaderField(list, name, address) == 0 ? 1 : 0;
    if (!AppendToHeaderAt(list, index, ",\n ")) return 0;
    return AppendToHeaderAt(list, index, address);
}

// The value text of the MIME "name" parameter: as it is when it is printable
// ASCII, else one encoded word in ISO-8859-2.  Quotes and backslashes of a
// plain name become underscores (the parameter is a quoted string).
std::string ParameterName(const std::string& stored) {
    // One byte from 0x80 up is enough to have the whole name encoded.
    bool plain = true;
    for (unsigned char c : stored)
        if (c >= 0x80) plain = false;
    if (plain) {
        std::string out = stored;
        for (char& c : out)
            if (c == '"' || c == '\\') c = '_';
        return out;
    }
    std::string out = "=?ISO-8859-2?B?";
    std::string bytes;
    // The encoded word names ISO-8859-2 as its character set, so the bytes are converted from the
    // mail code page before they are encoded.
    for (unsigned char c : stored) bytes.push_back(static_cast<char>(MailToLatin2Char(c)));
    size_t i = 0;
    while (i < bytes.size()) {
        uint32_t group = 0;
        size_t n = std::min<size_t>(3, bytes.size() - i);
        // Missing bytes of the last group count as zero, and a group of n bytes gives n + 1
        // letters, filled up to four with '='. The two bytes 41 BE make the group 41BE00, thus the
        // alphabet entries 16, 27 and 56 and one '='.
        for (size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        for (size_t k = 0; k < 4; ++k)
            out.push_back(k <= n ? Base64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
        i += 3;
    }
    out += "?=";
    return out;
}

bool PutLine(int32_t handle, MailStream* out, const std::string& line) {
    return StreamPutLine(handle, line.c_str(), out) == 1;
}

}  // namespace

char* CleanHeaderValue(char* text) {
    // The bytes are compared unsigned; as signed characters, letters from 0x80 up would be
    // negative and turn into blanks. The length never changes, so the text can be cleaned in its
    // own buffer.
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F) *p = ' ';
    return text;
}

// An empty out is the only sign of failure: no settings, no domain or no cache record for the
// user.
char* UserInternetAddress(char* out, const uint8_t* id) {
    out[0] = '\0';
    InetConfigRecord* config = nullptr;
    if (ReadInetConfig(&config) != 0 || !config) return out;
    // Copied, because the record it comes from is freed on the next line.
    std::string domain = config->Domain();
    FreeInetConfig(config);
    if (domain.empty()) return out;
    std::string user = LpText(id, 8);
    AddressCacheRecord* record = nullptr;
    if (LookupInternetCache(user.c_str(), &record) == CACHE_FOUND && record) {
        std::string address = LpText(record->Internet.Name, kInternetNameField);
        // A name stored without '@' is local to this gateway and gets its domain: "jan" becomes
        // "jan@" and the domain. A full address stays as it is.
        if (address.find('@') == std::string::npos) address += "@" + domain;
        std::snprintf(out, 256, "%s", address.c_str());
        CleanHeaderValue(out);
    }
    std::free(record);
    return out;
}

int PrepareEnvelope(HeaderList* headers, Collection** recipients, char** sender, const char* base,
                    const CoverRecord* cover) {
    *recipients = nullptr;
    *sender = nullptr;
    // OpenAdrFile takes no mode or key of its own, so the global ones must be right before the
    // call.
    UseConsignmentKeys(cover);
    std::string path = std::string(base) + "adr";
    int handle = -1, current = 0;
    if (OpenAdrFile(path.c_str(), &handle, &current) != ADR_OK) {
        LogMasked(LOG_QUEUE, "    *nepodařilo se otevřít ADR soubor!\n");
        return ENVELOPE_NO_FILE;
    }
    // Owns the handle from here on, so the early return below closes the file too.
    CipherFileHandle adr(handle);
    // A second list beside the message headers: it holds only those who are to get the message,
    // while headers holds those who are shown in it.
    HeaderList* envelope = NewHeaderFieldList();
    if (!envelope) return ENVELOPE_NO_FILE;
    uint16_t extra = 0;
    char text[256];
    while (ReadNextAdrAddress(adr.get(), current, &extra, text) == 0) {
        // Cleaned before it is trimmed, so that control characters at the ends go as well and an
        // entry of nothing else counts as empty.
        CleanHeaderValue(text);
        Trim(text);
        LogMasked(LOG_QUEUE, "    *ADR user=%s, Flgs=%X", text, extra);
        if (!text[0]) continue;
        if (extra & ADR_SENDER) {
            // Only the first sender counts; later ones are passed over and do not become
            // recipients.
            if (*sender) continue;
            *sender = DupString(text);
            AddHeaderField(headers, "From", text);
            AddHeaderField(headers, "Reply-To", text);
            continue;
        }
        AddAddressTo(headers, (extra & ADR_CC) ? "cc" : "To", text);
        // An entry with ADR_IGNORE is shown but gets no delivery: flags 6 (ADR_IGNORE and ADR_CC)
        // put the address in the cc field only. Delivered cc entries go into the envelope's "To",
        // as the envelope makes no such difference.
        if (!(extra & ADR_IGNORE)) AddAddressTo(envelope, "To", text);
    }
    adr.close();
    // A consignment with cc entries alone also ends here, since only the "To" field is looked for.
    if (FindHeader("To", headers) < 0) {
        LogMasked(LOG_QUEUE, "    *No 'To:' recipients !\n");
        CollFree(envelope);
        return ENVELOPE_NO_TO;
    }
    // Without a sender entry the address is taken from the directory by the user's id. This way
    // adds no Reply-To field.
    if (!*sender) {
        LogMasked(LOG_QUEUE, "    *chyba v ADR - chybí odesilatel - doplněno\n");
        char address[256];
        UserInternetAddress(address, cover->Odesilatel.IDUcastnika);
        if (!address[0]) {
            CollFree(envelope);
            return ENVELOPE_NO_SENDER;
        }
        *sender = DupString(address);
        AddHeaderField(headers, "From", address);
    }
    Collection* list = nullptr;
    // Takes the joined "To" field apart into single address records, which become the plain
    // "user@domain" texts below.
    CollectRecipients(envelope, &list, nullptr, 1, 0);
    CollFree(envelope);
    Collection* texts = NewTextList();
    if (list && texts) {
        for (int32_t i = 0; i < list->count; ++i) {
            const auto* a = static_cast<const MailAddressRec*>(list->items[i]);
            std::string t = std::string(a->user ? a->user : "") + "@" + (a->domain ? a->domain : "");
            char* copy = DupString(t.c_str());
            // The collection owns the copy only once it was appended; otherwise it is freed here.
            if (copy && CollAppend(texts, copy) != 0) std::free(copy);
        }
    }
    if (list) CollFree(list);
    // Reached with an empty list when, for example, every recipient carries ADR_IGNORE, although
    // the header does have a "To" field.
    if (!texts || texts->count == 0) {
        FreeTextList(texts);
        return ENVELOPE_NO_TO;
    }
    *recipients = texts;
    return ENVELOPE_OK;
}

int ConvertConsignmentToMime(const char* base, CoverRecord* cover) {
    if (!GatewayConfigured || !PostOfficeCfg) {
        LogMasked(LOG_QUEUE, "* RFC822InitOK není O.K.\n");
        return CONVERT_NOT_CONFIGURED;
    }
    CipherBasesScope cipherScope;
    UseConsignmentKeys(cover);
    const uint8_t mode = cover->CipherMode;
    const std::string b = base;

    // Options.
    ConsignmentOptions options{};
    bool mime = false, uue = false;
    int codePage = 0;
    {
        // The options file decides between MIME and plain text. Only when it is absent does the
        // "uue" file count, and then by its mere existence, as its content is not read.
        CipherFileHandle mim(OpenCipherFile(0, mode, (b + "mim").c_str(), kCipherOpenRead));
        if (mim.ok()) {
            // Zeroed first, so a file shorter than the record leaves the remaining options at 0.
            uint8_t raw[sizeof options] = {};
            ReadCipherFile(mim.get(), raw, sizeof raw);
            std::memcpy(&options, raw, sizeof options);
            mime = options.MimeFlag != 0;
            codePage = options.CodePage;
            // A code page above 4 turns MIME off, and the letter goes out as plain text.
            if (codePage > 4) mime = false;
        } else {
            CipherFileHandle marker(OpenCipherFile(0, mode, (b + "uue").c_str(), kCipherOpenRead));
            uue = marker.ok();
        }
    }

    HeaderList* headers = NewHeaderFieldList();
    if (!headers) return CONVERT_NOT_CREATED;
    // Frees the three on every return below. PrepareEnvelope writes straight into its fields, so
    // what it allocated before a failure is freed too.
    struct ListsGuard {
        HeaderList* headers;
        Collection* recipients = nullptr;
        char* sender = nullptr;
        ~ListsGuard() {
            CollFree(headers);
            FreeTextList(recipients);
            std::free(sender);
        }
    } lists{headers};

    char date[kDateTextSize];
    AddHeaderField(headers, "Date", PackedDateText(date, cover->FirstTime));
    char messageId[320];
    // Built from stored fields only, so converting the same consignment again gives the same id.
    // Just the low four bits of IdentityByte are used, which keeps it to one digit: 0x13 gives 3.
    std::snprintf(messageId, sizeof messageId, "<%8.8lX%8.8lX%1.1X@%s>", static_cast<unsigned long>(cover->FirstNumber),
                  static_cast<unsigned long>(cover->FirstTime), static_cast<unsigned>(cover->IdentityByte & 0xF),
                  InetConfig ? InetConfig->Domain() : "RMZEQ");
    CleanHeaderValue(messageId);
    AddHeaderField(headers, "Message-ID", messageId);

    int env = PrepareEnvelope(headers, &lists.recipients, &lists.sender, base, cover);
    if (env != ENVELOPE_OK) {
        LogMasked(LOG_QUEUE, "* odesilatel: %s@%s\n", LpText(cover->Odesilatel.JmenoUcastnika, 30).c_str(),
                  LpText(cover->Odesilatel.JmenoPosty, 8).c_str());
        return env == ENVELOPE_NO_FILE ? CONVERT_NO_ADDRESS_FILE
             : env == ENVELOPE_NO_SENDER ? CONVERT_NO_SENDER
                                         : CONVERT_NO_TO;
    }
    // Set anew, since PrepareEnvelope has read the address file and perhaps the directory in the
    // meantime, and the files below need the consignment's values.
    UseConsignmentKeys(cover);

    char subject[64];
    LpStrToC(subject, cover->Subject);
    if (subject[0]) {
        // Applied before the text is cleaned, so that the cleaning sees the final characters.
        ConvertTable0(subject);
        CleanHeaderValue(subject);
        AddHeaderField(headers, "Subject", subject);
    }
    const char* charset = codePage == 4 ? "ISO-8859-2" : "US-ASCII";
    // The boundary keeps the consignment's number and time, without angle
    // brackets around it: receivers that take a parameter value apart as a
    // quoted or bracketed text (Python's email among them) would drop them
    // and then never find the parts.
    char boundary[64];
    // Number 0x2A and time 0x5A3C1234 give "-(0000002A%5A3C1234)-". The parentheses are why the
    // header field must quote the value.
    std::snprintf(boundary, sizeof boundary, "-(%8.8lX%c%8.8lX)-", static_cast<unsigned long>(cover->Number), '%',
                  static_cast<unsigned long>(cover->Created));
    const bool withAttachments = cover->AttachmentCount > 0;
    if (mime) {
        AddHeaderField(headers, "MIME-Version", "1.0");
        if (withAttachments) {
            std::string v = std::string("multipart/mixed; boundary=\"") + boundary + "\"";
            AddHeaderField(headers, "Content-type", v.c_str());
        } else {
            std::string v = std::string("text/plain; charset=") + charset;
            AddHeaderField(headers, "Content-type", v.c_str());
            AddHeaderField(headers, "Content-transfer-encoding", "quoted-printable");
        }
    }

    const std::string datPath = b + "dat";
    int32_t datHandle = OpenCipherFile(1, mode, datPath.c_str(), kCipherOpenCreateTruncWrite);
    if (datHandle < 0) {
        LogAlways("Chyba: nemohu otevřít pomocný soubor\n");
        LogAlways("%s\n", datPath.c_str());
        return CONVERT_NOT_CREATED;
    }
    CipherFileHandle dat(datHandle);
    MailStream out;
    StreamInit(&out, STREAM_CIPHER);
    out.crlf = 0;
    // For a part that cannot be read: the output is closed and then removed, so no incomplete
    // message stays behind.
    auto fail = [&](const std::string& missing) {
        LogAlways("Chyba při otevření souboru '%s'.\n", missing.c_str());
        dat.close();
        plat::RemoveFile(datPath);
        return CONVERT_PART_MISSING;
    };

    for (int32_t i = 0; i < headers->count; ++i)
        WriteHeaderField(static_cast<const HeaderField*>(headers->items[i]), dat.get(), &out);
    // The empty line that ends the message header.
    PutLine(dat.get(), &out, "");
    if (mime && withAttachments) {
        PutLine(dat.get(), &out, "");
        PutLine(dat.get(), &out, std::string("--") + boundary);
        PutLine(dat.get(), &out, std::string("Content-type: text/plain; charset=") + charset);
        PutLine(dat.get(), &out, "Content-transfer-encoding: quoted-printable");
        PutLine(dat.get(), &out, "");
    }

    {
        const std::string letterPath = b + "dop";
        CipherFileHandle letter(OpenCipherFile(0, mode, letterPath.c_str(), kCipherOpenRead));
        if (!letter.ok()) return fail(letterPath);
        MailStream in;
        StreamInit(&in, STREAM_CIPHER);
        // In a MIME message the encoder gets the code page and carries the letters with
        // diacritics; a plain message has them converted line by line instead.
        if (mime) {
            QpEncodeFile(letter.get(), &in, dat.get(), &out, codePage);
        } else {
            char line[kLetterLineMax + 1];
            while (StreamReadLine(letter.get(), line, &in, static_cast<int>(kLetterLineMax))) {
                ConvertTable0(line);
                StreamPutLine(dat.get(), line, &out);
            }
        }
    }

    // With neither form chosen the message consists of the letter alone.
    if ((mime || uue) && withAttachments) {
        const std::string listPath = b + "sou";
        CipherFileHandle list(OpenCipherFile(0, mode, listPath.c_str(), kCipherOpenRead));
        if (!list.ok()) return fail(listPath);
        // May be absent; the names from the attachment records then stand.
        CipherFileHandle longNames(OpenCipherFile(0, mode, (b + "so3").c_str(), kCipherOpenRead));
        const int base52 = (cover->Flags & COVER_BASE52) ? 1 : 0;
        for (uint32_t i = 0; i < cover->AttachmentCount; ++i) {
            AttachmentRecord record{};
            if (ReadCipherFile(list.get(), &record, sizeof record) != static_cast<int32_t>(sizeof record))
                return fail(listPath);
            std::string name = LpText(record.Name, 80);
            if (longNames.ok()) {
                uint8_t n = 0;
                // One length byte and that many characters for each attachment, in list order. The
                // length is read even when it is 0, or the following names would go to the wrong
                // files: 05 "a.txt" 00 names the first attachment and leaves the second its short
                // name.
                if (ReadCipherFile(longNames.get(), &n, 1) == 1) {
                    std::string longName(n, '\0');
                    if (n && ReadCipherFile(longNames.get(), longName.data(), n) == n) {
                        if (!longName.empty()) name = longName;
                    }
                }
            }
            // CleanHeaderValue needs a zero-terminated buffer it can write to. Taking the name
            // back from it also cuts it at the first zero byte.
            std::vector<char> clean(name.begin(), name.end());
            clean.push_back('\0');
            CleanHeaderValue(clean.data());
            name = clean.data();
            char code[4] = {};
            // The attachment's place in the list, counted from 0, gives its file's extension.
            // COVER_BASE52 chooses the numbering and must match the one the files were stored
            // with.
            NumberToCode(code, static_cast<int32_t>(i), base52);
            const std::string partPath = b + code;
            CipherFileHandle part(OpenCipherFile(0, mode, partPath.c_str(), kCipherOpenRead));
            if (!part.ok()) return fail(partPath);
            MailStream in;
            StreamInit(&in, STREAM_CIPHER);
            PutLine(dat.get(), &out, "");
            if (mime) {
                PutLine(dat.get(), &out, std::string("--") + boundary);
                PutLine(dat.get(), &out, "Content-Type: application/octet-stream; name=\"" + ParameterName(name) + "\"");
                PutLine(dat.get(), &out, "Content-Transfer-Encoding: base64");
                PutLine(dat.get(), &out, "");
                Base64EncodeFile(part.get(), &in, dat.get(), &out);
            } else {
                PutLine(dat.get(), &out, "begin 666 " + name);
                UuencodeFile(part.get(), &in, dat.get(), &out);
                PutLine(dat.get(), &out, "end");
                PutLine(dat.get(), &out, "");
            }
        }
    }
    // The two hyphens at the end mark the last boundary; without them a receiver would take the
    // message as cut off.
    if (mime && withAttachments) PutLine(dat.get(), &out, std::string("--") + boundary + "--");
    // The stream's buffer goes out first and the cipher file's after it. The length is read only
    // then, as it is the size that is charged.
    StreamFlush(dat.get(), &out);
    FlushCipherFile(dat.get());
    const long size = static_cast<long>(CipherFileLength(dat.get()));
    dat.close();

    char officeName[16];
    LpStrToC(officeName, PostOfficeCfg->Record.PostOfficeName);
    // Compares six characters only, so a longer name that begins with VANZEQ is charged as well.
    if (std::strncmp(officeName, "VANZEQ", 6) == 0) {
        if (AcctOpen()) {
            std::string who = LpText(cover->Odesilatel.IDUcastnika, 8) + "@" + LpText(cover->Odesilatel.JmenoPosty, 8);
            AcctWriteField(who.c_str());
            char middle[128];
            // The calls down to the line end make up one log record, so their order is the order
            // of its fields.
            std::snprintf(middle, sizeof middle, "I|0|0|%s|%ld||||", AcctDateText(), size);
            AcctWrite(middle);
            AcctWriteField(lists.sender);
            std::string all;
            for (int32_t i = 0; i < lists.recipients->count; ++i) {
                if (i) all += ", ";
                all += static_cast<const char*>(lists.recipients->items[i]);
            }
            AcctWrite(all.c_str());
            AcctWrite("\r\n");
            AcctClose();
        } else {
            // The message is already complete, so a log that cannot be opened is only reported and
            // the conversion still succeeds.
            LogMasked(0x0004, "    *Chyba pri otevreni VAN.LOG.\n");
        }
    }
    return CONVERT_OK;
}
