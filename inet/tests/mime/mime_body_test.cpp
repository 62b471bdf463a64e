// The MIME body parser over messages built by Python's email package: the
// letter, the attachment files and their two lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "inet/encoding/transfer_encoding.h"
#include "inet/mime/mime_body.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/consign/consignment.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"

namespace {

// Lines are joined without a separator because they bring their own line ends. The fixture empties
// this before each of its tests; a test without the fixture has to do so itself.
std::string g_log;   // lines logged
void CaptureLog(const char* line) { g_log += line; }
// An environment and not part of the fixture, so that the plain MimeNames test can read the log as
// well.
struct CaptureLogs : ::testing::Environment {
    void SetUp() override { LogSink = CaptureLog; }
    void TearDown() override { LogSink = nullptr; }
};
// The variable exists to make the call before the tests are run. Googletest takes ownership of the
// object, so it must not be deleted here.
const auto* const kCapture = ::testing::AddGlobalTestEnvironment(new CaptureLogs);

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kMode = 2;   // DES blocks, as the post office keeps them

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads a whole enciphered file. A file that does not open fails the test and gives no bytes, so
// the caller can go on; the loop ends at 0 or at a negative result.
Bytes ReadLayer(const std::string& path) {
    int32_t h = OpenCipherFile(0, kMode, path.c_str(), kCipherOpenRead);
    EXPECT_GE(h, 0) << path;
    Bytes out;
    if (h < 0) return out;
    uint8_t buf[4096];
    int32_t n;
    while ((n = ReadCipherFile(h, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
    CloseCipherFile(h);
    return out;
}

// One attachment put together from three places: the record in the .sou list, the long name in the
// .so3 list and the data in a file of its own.
struct Attachment {
    std::string name;      // as recorded
    std::string longName;
    uint32_t size = 0;
    uint32_t time = 0;
    Bytes data;
};

struct Parsed {
    // Outside the 0 to 2 that the tests accept, so a result that was not set cannot pass as one.
    int result = -99;
    std::string letter;
    std::vector<Attachment> attachments;
    int32_t count = 0;
};

class MimeTest : public ::testing::Test {
protected:
    // Keys and cipher modes are global, so they are set again before each test. The modes must
    // equal kMode, because ReadLayer opens the parser's files with it.
    void SetUp() override {
        uint8_t key[17] = {8, 'M', 'I', 'M', 'E', 'K', 'L', 'I', 'C', '1', '2', '3', '4', '5', '6', '7', '8'};
        SetCipherKeySet0(key, 0);
        SetCipherKeySet1(key, 0);
        CipherWriteMode = kMode;
        CipherReadMode = kMode;
        g_log.clear();
    }

    // Python builds the message from a script that leaves it in `msg`.
    std::string Build(const std::string& body) {
        // The body script has to leave its message in msg. The line added at the end turns LF into
        // CR LF, so the script should use bare LF. Each call writes the same file, so a message
        // must be parsed before the next one is built.
        std::string script =
            "import sys, email\n"
            "from email.mime.multipart import MIMEMultipart\n"
            "from email.mime.text import MIMEText\n"
            "from email.mime.base import MIMEBase\n"
            "from email.mime.application import MIMEApplication\n"
            "from email.mime.image import MIMEImage\n"
            "from email.mime.message import MIMEMessage\n"
            "from email import encoders\n" +
            body + "\nopen(sys.argv[1], 'wb').write(msg.as_bytes().replace(b'\\n', b'\\r\\n'))\n";
        std::string path = dir_.file("message");
        auto r = zeqtest::Run({zeqtest::kPython, "-c", script, path});
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    // Python's view: "<content type> <hex of the decoded payload>" per leaf, in walk order.
    std::vector<std::pair<std::string, Bytes>> PythonLeaves(const std::string& path) {
        // Containers and message parts are skipped, which leaves the parts that carry data
        // themselves. An empty payload is printed as "-": the reader splits at blanks, and a
        // missing word would shift all later pairs.
        const char* script =
            "import sys, email\n"
            "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
            "for p in m.walk():\n"
            "    if p.is_multipart() or p.get_content_maintype() == 'message': continue\n"
            "    print(p.get_content_type(), (p.get_payload(decode=True) or b'').hex() or '-')\n";
        auto r = zeqtest::Run({zeqtest::kPython, "-c", script, path});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::pair<std::string, Bytes>> out;
        std::istringstream in(r.out);
        std::string type, hex;
        while (in >> type >> hex) out.emplace_back(type, hex == "-" ? Bytes{} : zeqtest::FromHex(hex));
        return out;
    }

    // Takes a message through the whole path: the header is read first, the same stream then goes
    // on to ParseMimeBody, and the files are closed before they are read back. All output files
    // share one base name and differ in their extension.
    Parsed Parse(const std::string& messagePath) {
        Parsed p;
        std::string base = dir_.dos() + "0000abcd";
        int in = plat::OpenFile(messagePath, O_RDONLY);
        EXPECT_GE(in, 0);
        MailStream is;
        StreamInit(&is, STREAM_PLAIN);
        HeaderList* headers = nullptr;
        int error = 0;
        // The result is not checked. Changed messages may have a broken header, and the body
        // parser then gets the fields read so far or a null list.
        ReadHeaders(in, &is, &headers, &error);
        int32_t letter = OpenCipherFile(1, kMode, (base + ".dop").c_str(), kCipherOpenCreateTruncWrite);
        EXPECT_GE(letter, 0);
        MailStream ls;
        StreamInit(&ls, STREAM_CIPHER);
        // Letter lines end in CR LF, as the expected texts below have them.
        ls.crlf = 1;
        // The handles of both lists start at 0 and the parser opens the lists itself, so they are
        // closed below only when they are above 0.
        MimeOutput out{base.c_str(), 0, 0, 0};
        int32_t messages = 0, folders = 0;
        p.result = ParseMimeBody(in, &is, "", headers, 0, 0, &out, letter, &ls, "", "TEXT", "PLAIN", &messages,
                                 &folders);
        // The end of the letter may still wait in the stream's buffer, so it is flushed before the
        // layer's file is closed and read.
        EXPECT_EQ(StreamFlush(letter, &ls), 1);
        CloseCipherFile(letter);
        if (out.listHandle > 0) CloseCipherFile(out.listHandle);
        if (out.longListHandle > 0) CloseCipherFile(out.longListHandle);
        if (headers) CollFree(headers);
        plat::CloseFile(in);
        p.count = out.attachmentCount;
        p.letter = S(ReadLayer(dir_.file("0000abcd.dop")));
        // Without attachments the list files are not looked for.
        if (p.count == 0) return p;
        Bytes list = ReadLayer(dir_.file("0000abcd.sou"));
        Bytes longs = ReadLayer(dir_.file("0000abcd.so3"));
        // The short list is a row of 89-byte records, one for each attachment and with nothing
        // between them.
        EXPECT_EQ(list.size(), 89u * static_cast<size_t>(p.count));
        size_t lp = 0;
        // The check above does not stop the function, so the second condition keeps the copy
        // inside a list that came out too short.
        for (int32_t i = 0; i < p.count && (i + 1) * 89u <= list.size(); ++i) {
            AttachmentRecord r;
            std::memcpy(&r, list.data() + i * 89, 89);
            Attachment a;
            // Name starts with its length, and the text follows from index 1.
            a.name.assign(reinterpret_cast<char*>(r.Name + 1), r.Name[0]);
            EXPECT_EQ(r.Name[80], 0);
            a.time = r.Time;
            a.size = r.Size;
            // Long names are packed one after another as a length byte and the text, so "a.bin"
            // takes 6 bytes. The minimum keeps a wrong length from reading past the end; lp then
            // runs beyond the size and the check after the loop fails.
            if (lp < longs.size()) {
                size_t n = longs[lp];
                a.longName.assign(reinterpret_cast<char*>(longs.data() + lp + 1), std::min(n, longs.size() - lp - 1));
                lp += 1 + n;
            }
            char code[4] = "";
            // The place in the list gives the extension of the data file, so the order of the
            // records must match the numbers the files were made with.
            NumberToCode(code, i, 0);
            a.data = ReadLayer(dir_.file(std::string("0000abcd.") + code));
            EXPECT_EQ(a.data.size(), a.size) << a.name;
            p.attachments.push_back(a);
        }
        EXPECT_EQ(lp, longs.size());
        return p;
    }

    // Brings any line ends to CR LF by dropping each CR and putting one before each LF: "a\nb\r\n"
    // becomes "a\r\nb\r\n".
    static std::string Crlf(const Bytes& b) {
        std::string out;
        for (uint8_t c : b) {
            if (c == '\r') continue;
            if (c == '\n') out += '\r';
            out += static_cast<char>(c);
        }
        return out;
    }

    zeqtest::TempDir dir_{"inet-mime"};
};

// The escapes are the accented letters of the notes in cp852, the code page of the letter.
constexpr const char* kPartInfo = "\r\nMIME \x9F\xA0st:\r\n";
constexpr const char* kSavedAsFile = "MIME \x9F\xA0st zaps\xA0na jako p\xFDipojen\xEC soubor:\r\n";

TEST_F(MimeTest, BodyWithoutContentTypeGoesIntoTheLetter) {
    zeqtest::WriteText(dir_.file("m"), "Subject: x\r\n\r\nfirst line\r\n\r\nlast line, no line end");
    Parsed p = Parse(dir_.file("m"));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.count, 0);
    // Text is copied by lines, so the last line gets a line end that the message did not have, and
    // the empty line stays.
    EXPECT_EQ(p.letter, "first line\r\n\r\nlast line, no line end\r\n");
}

TEST_F(MimeTest, MixedTextAndAttachmentsAsPythonSeesThem) {
    // One part for each route: a text in another character set, an image without a name, a
    // document with a long name and a quoted-printable part. add_header leaves the document with
    // two Content-Type fields, so both are deleted and a single one is set.
    std::string path = Build(
        "msg = MIMEMultipart()\n"
        "msg['Subject'] = 'test'\n"
        "msg.attach(MIMEText('Příliš žluťoučký kůň\\núpěl ódy.\\n', 'plain', 'iso-8859-2'))\n"
        "img = MIMEImage(bytes(range(256)) * 5, 'gif')\n"
        "msg.attach(img)\n"
        "doc = MIMEApplication(bytes((i * 7) % 256 for i in range(3001)), 'msword')\n"
        "doc.add_header('Content-Type', 'application/msword', name='Monthly report 2.final.doc')\n"
        "del doc['Content-Type']\n"
        "doc['Content-Type'] = 'application/msword; name=\"Monthly report 2.final.doc\"'\n"
        "msg.attach(doc)\n"
        "q = MIMEBase('application', 'octet-stream')\n"
        "q.set_payload(b'line one\\nline = two\\n' + bytes([0xe9, 0xff]) + b'\\n')\n"
        "encoders.encode_quopri(q)\n"
        "msg.attach(q)\n");
    auto leaves = PythonLeaves(path);
    // The text is leaf 0 and goes into the letter, so attachment i is compared with leaf i + 1.
    ASSERT_EQ(leaves.size(), 4u);
    Parsed p = Parse(path);
    EXPECT_EQ(p.result, 0);
    ASSERT_EQ(p.count, 3);
    // A part without a name gets its number among the attachments and an extension from its type.
    // Named parts count too, which makes the last one FILE0003; its octet-stream type gives no
    // extension.
    EXPECT_EQ(p.attachments[0].name, "FILE0001.GIF");
    EXPECT_EQ(p.attachments[0].longName, "FILE0001.GIF");
    EXPECT_EQ(p.attachments[0].data, leaves[1].second);
    EXPECT_EQ(p.attachments[0].time, kAttachmentTime);
    // The short name keeps eight characters of the base, with the blank made an underscore, and
    // takes the extension after the last dot.
    EXPECT_EQ(p.attachments[1].name, "MONTHLY_.DOC");
    EXPECT_EQ(p.attachments[1].longName, "Monthly report 2.final.doc");
    EXPECT_EQ(p.attachments[1].data, leaves[2].second);
    EXPECT_EQ(p.attachments[2].name, "FILE0003");
    // Parts copied line by line keep the line before the boundary as an
    // empty line of their own.
    EXPECT_EQ(S(p.attachments[2].data), Crlf(leaves[3].second) + "\r\n");
    // The text in the mail code page, then a note for every attachment.
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import sys; sys.stdout.buffer.write('Příliš žluťoučký kůň\\r\\núpěl ódy.\\r\\n'.encode('cp852'))"});
    std::string text = r.out;
    // An empty expected text would make the prefix comparison below succeed without comparing
    // anything.
    ASSERT_FALSE(text.empty());
    ASSERT_GE(p.letter.size(), text.size());
    EXPECT_EQ(p.letter.substr(0, text.size()), text);
    EXPECT_NE(p.letter.find(std::string(kPartInfo) + "Content-type: image/gif\r\n" + kSavedAsFile +
                            "  FILE0001.GIF\r\n"),
              std::string::npos)
        << p.letter;
    EXPECT_NE(p.letter.find("  MONTHLY_.DOC\r\n"), std::string::npos);
    // In the labels the first number is the depth and the second the index of the part at that
    // depth: the whole body is 0/0 and the image 1/1. The processing result is 1 for the text put
    // into the letter, 0 for the decoded document and 2 for the quoted-printable part.
    for (const char* line : {"    *:1/1:Content Type=IMAGE (image), Content SubType=gif\n",
                             "    *:1/1:Encoding:BASE64\n",
                             "    *:1/2:Bodypart Filename (Short)='MONTHLY_.DOC'\n",
                             "    *:1/2:Bodypart Filename (Long)='Monthly report 2.final.doc'\n",
                             "    *:1/3:Encoding:QUOTED-PRINTABLE\n", "    *:1/0:Bodypart processing result:1\n",
                             "    *:1/2:Bodypart processing result:0\n",
                             "    *:1/3:Bodypart processing result:2\n",
                             "    *:0/0:Multipart - boundary ="})
        EXPECT_NE(g_log.find(line), std::string::npos) << line;
}

TEST_F(MimeTest, AlternativeAndNestedMultipartNames) {
    // An alternative inside another multipart gets a folder of its own, CAST.1, and both its
    // versions become files. The file numbers run on across the folder, so the next part is
    // FILE0003.
    std::string path = Build(
        "alt = MIMEMultipart('alternative')\n"
        "alt.attach(MIMEText('plain text\\n'))\n"
        "alt.attach(MIMEText('<p>html</p>\\n', 'html'))\n"
        "msg = MIMEMultipart()\n"
        "msg.attach(alt)\n"
        "msg.attach(MIMEApplication(b'\\x00\\x01\\x02data', 'octet-stream'))\n");
    Parsed p = Parse(path);
    EXPECT_EQ(p.result, 0);
    ASSERT_EQ(p.count, 3);
    EXPECT_EQ(p.attachments[0].name, "CAST.1\\FILE0001.TXT");
    // The first line end belongs to the text, the second is the one before the boundary. Base64
    // data, as in the third attachment, gains no such line.
    EXPECT_EQ(S(p.attachments[0].data), "plain text\r\n\r\n");
    EXPECT_EQ(p.attachments[1].name, "CAST.1\\FILE0002.HTM");
    EXPECT_EQ(S(p.attachments[1].data), "<p>html</p>\r\n\r\n");
    EXPECT_EQ(p.attachments[2].name, "FILE0003");
    EXPECT_EQ(p.attachments[2].data, (Bytes{0, 1, 2, 'd', 'a', 't', 'a'}));

    // At the top level the plain version becomes the letter and only the HTML is attached. The
    // text in the letter takes no number, so the HTML is FILE0001.
    std::string top = Build(
        "msg = MIMEMultipart('alternative')\n"
        "msg.attach(MIMEText('plain text\\n'))\n"
        "msg.attach(MIMEText('<p>html</p>\\n', 'html'))\n");
    Parsed q = Parse(top);
    ASSERT_EQ(q.count, 1);
    EXPECT_EQ(q.attachments[0].name, "FILE0001.HTM");
    EXPECT_EQ(q.letter.substr(0, 12), "plain text\r\n");
}

TEST_F(MimeTest, EmbeddedMessageBecomesAFolder) {
    std::string path = Build(
        "inner = MIMEMultipart()\n"
        "inner['Subject'] = 'inner'\n"
        "inner.attach(MIMEText('inner text\\n'))\n"
        "inner.attach(MIMEApplication(b'ATTACHED', 'octet-stream', Name='a.bin'))\n"
        "msg = MIMEMultipart()\n"
        "msg.attach(MIMEText('outer text\\n'))\n"
        "msg.attach(MIMEMessage(inner))\n");
    Parsed p = Parse(path);
    EXPECT_EQ(p.result, 0);
    ASSERT_EQ(p.count, 2);
    // The file inside the embedded message is recorded before DOPIS, the text of that message, so
    // the order of the list is not that of the parts.
    EXPECT_EQ(p.attachments[0].name, "ZASILKA.1\\A.BIN");
    EXPECT_EQ(p.attachments[0].longName, "a.bin");
    EXPECT_EQ(S(p.attachments[0].data), "ATTACHED");
    EXPECT_EQ(p.attachments[1].name, "ZASILKA.1\\DOPIS");
    std::string dopis = S(p.attachments[1].data);
    // DOPIS holds the header of the inner message, its text and a note for its attachment with the
    // full path. The outer letter names just the folder.
    EXPECT_NE(dopis.find("Subject: inner\r\n"), std::string::npos);
    EXPECT_NE(dopis.find("\r\n\r\ninner text\r\n"), std::string::npos) << dopis;
    EXPECT_NE(dopis.find("  ZASILKA.1\\A.BIN\r\n"), std::string::npos) << dopis;
    EXPECT_EQ(p.letter.substr(0, 12), "outer text\r\n");
    EXPECT_NE(p.letter.find("v adres\xA0\xFDi:\r\n  ZASILKA.1\r\n"), std::string::npos) << p.letter;
    // No temporary file is left behind: the folder holds the message and the consignment's files.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    // The order in which a directory is listed is not defined, so both lists are sorted before
    // they are compared.
    std::sort(names.begin(), names.end());
    char first[4], second[4];
    NumberToCode(first, 0, 0);
    NumberToCode(second, 1, 0);
    std::vector<std::string> expected = {std::string("0000abcd.") + first, std::string("0000abcd.") + second,
                                         "0000abcd.dop", "0000abcd.so3", "0000abcd.sou", "message"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(MimeTest, UuencodedFileInsideText) {
    // The 200 bytes make four full lines of 45 and one of 20. The backtick line, of length zero,
    // and "end" close the block.
    const char* script =
        "import binascii\n"
        "data = bytes((i * 13) % 256 for i in range(200))\n"
        "uu = b''.join(binascii.b2a_uu(data[i:i + 45], backtick=True) for i in range(0, len(data), 45))\n"
        "msg = MIMEText('')\n"
        "msg.set_payload('Before\\nbegin 644 a.zip\\n' + uu.decode() + '`\\nend\\nAfter\\n')\n";
    std::string path = Build(script);
    Parsed p = Parse(path);
    EXPECT_EQ(p.result, 0);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.attachments[0].name, "A.ZIP");
    EXPECT_EQ(p.attachments[0].longName, "a.zip");
    Bytes expected;
    // The same formula as in the script, so the file is checked byte by byte.
    for (int i = 0; i < 200; ++i) expected.push_back(static_cast<uint8_t>((i * 13) % 256));
    EXPECT_EQ(p.attachments[0].data, expected);
    // The block is replaced by a note at its place, and the text around it stays. The literals are
    // split after \xA2 because a hex escape takes in all hex digits that follow, and the next
    // letter is a "d".
    EXPECT_EQ(p.letter,
              "Before\r\nSoubor a.zip zak\xA2" "dovan\xEC pomoc\xA1 UUENCODE byl dek\xA2" "dov\xA0n\r\n"
              "a p\xFDipojen k z\xA0silce.\r\n"
              "After\r\n");

    // A name that the long and short forms change is named in the note.
    zeqtest::WriteText(dir_.file("m2"), "Subject: x\r\n\r\nbegin 600 ~/docs/my file.tar.gz\r\n#86)C\r\n`\r\nend\r\n");
    Parsed q = Parse(dir_.file("m2"));
    ASSERT_EQ(q.count, 1);
    // The "~" is dropped, the slash becomes a backslash, and blanks and inner dots become
    // underscores: "my file.tar" cut to eight characters is MY_FILE_.
    EXPECT_EQ(q.attachments[0].name, "DOCS\\MY_FILE_.GZ");
    EXPECT_EQ(q.attachments[0].longName, "docs\\my file.tar.gz");
    // In uuencoding "#" stands for a length of 3, and the four characters after it give the three
    // bytes.
    EXPECT_EQ(S(q.attachments[0].data), "abc");
    EXPECT_NE(q.letter.find("z\xA0silce jako docs\\my file.tar.gz (DOCS\\MY_FILE_.GZ).\r\n"), std::string::npos)
        << q.letter;
}

TEST_F(MimeTest, UuencodedBlockInAnAttachedTextStaysInIt) {
    // The first text is the letter, so the second one becomes a file. Taking the block out of that
    // file would give three attachments, and the image would no longer be FILE0002.
    const std::string message =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\n\r\nletter\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nbegin 644 a.zip\r\n#86)C\r\n`\r\nend\r\n"
        "--b\r\nContent-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lG\r\n--b--\r\n";
    zeqtest::WriteText(dir_.file("m"), message);
    Parsed p = Parse(dir_.file("m"));
    ASSERT_EQ(p.count, 2);
    EXPECT_EQ(p.attachments[0].name, "FILE0001.TXT");
    EXPECT_EQ(S(p.attachments[0].data), "begin 644 a.zip\r\n#86)C\r\n`\r\nend\r\n");
    EXPECT_EQ(p.attachments[1].name, "FILE0002.GIF");
    EXPECT_EQ(S(p.attachments[1].data), "GIF");
}

TEST_F(MimeTest, BrokenUuencodedBlockStaysText) {
    // The empty line breaks the block before its "end", so the lines already taken as data must
    // come back into the letter unchanged.
    zeqtest::WriteText(dir_.file("m"), "Subject: x\r\n\r\nbegin 644 b.bin\r\n#86)C\r\n\r\nmore\r\n");
    Parsed p = Parse(dir_.file("m"));
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.letter, "begin 644 b.bin\r\n#86)C\r\n\r\nmore\r\n");
    char code[4];
    NumberToCode(code, 0, 0);
    // A block that failed must leave no data file under the number of the first attachment.
    EXPECT_FALSE(zeqtest::Exists(dir_.file(std::string("0000abcd.") + code)));
}

TEST_F(MimeTest, CorruptBase64KeepsWhatDecodedAndLaterParts) {
    const std::string message =
        "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
        "preamble\r\n"
        "--XX\r\n\r\nletter\r\n"
        "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "QUJD\r\nQU!D\r\nREVG\r\n"
        "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "R0hJRA\r\n"
        "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "SktM\r\n"
        "--XX--\r\nepilogue\r\n";
    zeqtest::WriteText(dir_.file("m"), message);
    Parsed p = Parse(dir_.file("m"));
    EXPECT_EQ(p.result, 0);
    ASSERT_EQ(p.count, 3);
    // QUJD decodes to ABC. The "!" in the second line ends the decoding, so the good line REVG
    // after it is not used either.
    EXPECT_EQ(S(p.attachments[0].data), "ABC");   // a foreign character
    // R0hJ gives GHI, and the two characters RA are enough for one more byte, D.
    EXPECT_EQ(S(p.attachments[1].data), "GHID");  // no pad on an incomplete group
    // An error in one part does not carry over: the next boundary is still found and its part
    // decoded in full.
    EXPECT_EQ(S(p.attachments[2].data), "JKL");
    EXPECT_EQ(p.letter.substr(0, 8), "letter\r\n");
}

TEST_F(MimeTest, DigestPartsAreMessagesAndSiblingsStayText) {
    // Inside a digest a part without a Content-Type is a message and not text. That default must
    // end with the digest, or "sibling text" would be read as a message too.
    const std::string message =
        "Content-Type: multipart/mixed; boundary=\"out\"\r\n\r\n"
        "--out\r\n"
        "Content-Type: multipart/digest; boundary=\"dig\"\r\n\r\n"
        "--dig\r\n\r\nSubject: one\r\n\r\nfirst digest message\r\n"
        "--dig--\r\n"
        "--out\r\n\r\nsibling text\r\n"
        "--out--\r\n";
    zeqtest::WriteText(dir_.file("m"), message);
    Parsed p = Parse(dir_.file("m"));
    ASSERT_EQ(p.count, 2);
    // Folders nest in the order of the structure: CAST.1 for the digest, then ZASILKA.1 for the
    // message in it.
    EXPECT_EQ(p.attachments[0].name, "CAST.1\\ZASILKA.1\\DOPIS");
    EXPECT_NE(S(p.attachments[0].data).find("Subject: one\r\n\r\nfirst digest message\r\n"), std::string::npos);
    EXPECT_EQ(p.attachments[1].name, "FILE0002.TXT");
    EXPECT_EQ(S(p.attachments[1].data), "sibling text\r\n");
}

TEST_F(MimeTest, HostileStructuresEndCleanly) {
    // The end of the file closes a part that has no last boundary, and blanks after a boundary are
    // ignored. A part header that runs into the end of the file leaves an empty letter.
    struct Case {
        const char* name;
        std::string message;
        int count;
        std::string firstData;   // data of the first attachment, or the letter when none
    } cases[] = {
        {"unterminated boundary",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ntext\r\n--b\r\n"
         "Content-Type: image/gif\r\n\r\nGIF89a\r\n",
         1, "GIF89a\r\n"},
        // A body whose boundary never comes is kept as one part, not logged away as a preamble.
        {"no first boundary", "Content-Type: multipart/mixed; boundary=b\r\n\r\nonly preamble\r\n", 1,
         "only preamble\r\n"},
        // A part without its empty line after the boundary keeps its first line.
        {"part without header", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nfirst line\r\nsecond\r\n--b--\r\n",
         0, "first line\r\nsecond\r\n"},
        // Without a boundary parameter the body is kept as one part.
        {"no boundary parameter", "Content-Type: multipart/mixed\r\n\r\n--\r\nbody\r\n", 1, "--\r\nbody\r\n"},
        {"boundary with padding", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b  \r\n\r\ntext\r\n--b-- \r\n",
         0, "text\r\n"},
        {"header never ends", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n",
         0, ""},
    };
    for (const auto& c : cases) {
        zeqtest::WriteText(dir_.file("m"), c.message);
        Parsed p = Parse(dir_.file("m"));
        // A broken structure is not a failure of the parse: all these messages must return 0.
        EXPECT_EQ(p.result, 0) << c.name;
        EXPECT_EQ(p.count, c.count) << c.name;
        if (c.count > 0 && !p.attachments.empty())
            EXPECT_EQ(S(p.attachments[0].data), c.firstData) << c.name;
        else
            EXPECT_EQ(p.letter, c.firstData) << c.name;
    }
}

TEST_F(MimeTest, DeepNestingIsCutOffAndKept) {
    std::string message = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    const int levels = 300;
    // Each pass opens the boundary of the level above and declares the next one. With 300 levels
    // the last declared boundary is b300, and it opens the text.
    for (int i = 1; i <= levels; ++i)
        message += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                   std::to_string(i) + "\r\n\r\n";
    message += "--b" + std::to_string(levels) + "\r\n\r\ndeep text\r\n";
    std::string nested = "Subject: x\r\n\r\n";
    // Built from the inside out: each pass puts the header of another embedded message in front of
    // what is there.
    for (int i = 0; i < 100; ++i) nested = "Content-Type: message/rfc822\r\n\r\nMIME-Version: 1.0\r\n" + nested;
    for (const std::string& m : {message, nested}) {
        zeqtest::WriteText(dir_.file("m"), m);
        Parsed p = Parse(dir_.file("m"));
        EXPECT_EQ(p.result, 0);
        EXPECT_GE(p.count, 1);
        bool kept = false;
        // No depth limit is fixed here. What counts is that the innermost text survives in some
        // attachment, however the levels above it were divided.
        for (const auto& a : p.attachments) kept = kept || S(a.data).find("deep text") != std::string::npos ||
                                                   S(a.data).find("Subject: x") != std::string::npos;
        EXPECT_TRUE(kept);
    }
}

TEST_F(MimeTest, MutatedMessagesNeverBreakTheParse) {
    // The seed brings the routes of the parser together, among them quoted-printable with a soft
    // line break, a uuencoded block, a nested alternative, an embedded message and an encoded file
    // name, so that small changes reach all of them.
    const std::string seed =
        "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
        "--XX\r\nContent-Type: text/plain; charset=iso-8859-2\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "=C8esk=E1 =\r\nslova\r\nbegin 644 x.bin\r\n#86)C\r\n`\r\nend\r\n"
        "--XX\r\nContent-Type: multipart/alternative; boundary=YY\r\n\r\n--YY\r\n\r\nalt\r\n--YY--\r\n"
        "--XX\r\nContent-Type: message/rfc822\r\n\r\nMIME-Version: 1.0\r\nContent-Type: image/gif; name=\"a.gif\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlh\r\n"
        "--XX\r\nContent-Type: application/octet-stream; name==?iso-8859-2?Q?=C8?=\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "QUJDREVG\r\n--XX--\r\n";
    const std::string inserts[] = {"\r\n", "--XX\r\n", "--XX--\r\n", "--YY\r\n", "begin 644 y\r\n", "=", "\b",
                                   "\r", "Content-Type: multipart/mixed; boundary=XX\r\n", "`\r\n", "M", "\x00"};
    // The generator and its seed are fixed, so the round number printed on failure points to the
    // same message in every run.
    std::mt19937 rng(2024);
    for (int round = 0; round < 150; ++round) {
        std::string m = seed;
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            // The position may be the end of the text, which is valid for insert and erase;
            // overwriting needs an existing character and checks for it.
            size_t at = rng() % (m.size() + 1);
            switch (rng() % 3) {
                case 0: m.insert(at, inserts[rng() % std::size(inserts)]); break;
                case 1: m.erase(at, rng() % 40); break;
                default:
                    if (at < m.size()) m[at] = static_cast<char>(rng());
            }
        }
        zeqtest::WriteText(dir_.file("m"), m);
        Parsed p = Parse(dir_.file("m"));
        // A changed message has no known content, so only the range of the result and the name
        // lengths are checked here. Parse itself compares the list sizes and the recorded size of
        // each file.
        EXPECT_GE(p.result, 0) << round;
        EXPECT_LE(p.result, 2) << round;
        for (const auto& a : p.attachments) EXPECT_LE(a.name.size(), static_cast<size_t>(kRecordNameMax));
    }
}

TEST(MimeNames, ShortAndLongNames) {
    struct Case {
        const char* in;
        const char* dos;
        const char* lng;
    } cases[] = {
        {"Monthly report 2.final.doc", "MONTHLY_.DOC", "Monthly report 2.final.doc"},
        {"C:\\Users\\jan\\plan.xlsx", "USERS\\JAN\\PLAN.XLS", "Users\\jan\\plan.xlsx"},
        {"\\\\server\\share\\x.txt", "SHARE\\X.TXT", "share\\x.txt"},
        {"  a/b/c.txt  ", "A\\B\\C.TXT", "a\\b\\c.txt"},
        {"..\\..\\etc\\passwd", "ETC\\PASSWD", "etc\\passwd"},
        {"a\\..\\b", "A\\B", "a\\b"},
        {"what?*<>|\".txt", "WHAT.TXT", "what.txt"},
        {"x+y,z;[1]=.txt", "XYZ1.TXT", "x+y,z;[1]=.txt"},
        {".hidden", "HIDDEN", ".hidden"},
        {"noext", "NOEXT", "noext"},
        {"name.", "NAME", "name."},
        {"verylongname.longext", "VERYLONG.LON", "verylongname.longext"},
        {"a\\\\\\b", "A\\B", "a\\b"},
        {"", "", ""},
    };
    // Both forms drop the drive, the server name and ".." steps and use single backslashes, so a
    // name stays relative. The long form keeps case, blanks and signs such as "+", while the short
    // one removes "+,;[]=" and cuts each part to eight and three characters. Both results are
    // freed by the caller.
    for (const auto& c : cases) {
        char* d = DosFileName(c.in);
        char* l = LongFileName(c.in);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(l, nullptr);
        EXPECT_STREQ(d, c.dos) << c.in;
        EXPECT_STREQ(l, c.lng) << c.in;
        std::free(d);
        std::free(l);
    }
    // The folders alone make 890 characters, far over the 259 that a short name may have.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "folder" + std::to_string(i) + "\\";
    char* d = DosFileName((deep + "f.txt").c_str());
    EXPECT_LE(std::strlen(d), 259u);
    std::free(d);
    // An unknown subtype gives an empty text and not null, so the result can be appended without a
    // test.
    EXPECT_STREQ(TypeExtension("AUDIO", "X_PU_WAV"), ".WAV");
    EXPECT_STREQ(TypeExtension("TEXT", "CSV"), "");
    char text[16] = "tail";
    // Only the first 4 characters of "headXX" go in front of the text; 16 is the size of the
    // buffer.
    EXPECT_STREQ(InsertStrn(text, "headXX", 4, 16), "headtail");
    g_log.clear();
    // Eight characters, ten more and the closing zero need 19 bytes. As this exceeds 16, the text
    // is left as it was and the sizes and both texts are logged.
    EXPECT_STREQ(InsertStrn(text, "0123456789", 10, 16), "headtail");
    EXPECT_EQ(g_log, "InsertStrn preteka: 16\nheadtail\n0123456789\n10\n");
    char folder[32];
    // The last backslash is kept, so a file name can be added directly. A path without a folder
    // gives "./", which can be used in the same way.
    EXPECT_STREQ(FolderPart(folder, "C:\\A\\B\\0001"), "C:\\A\\B\\");
    EXPECT_STREQ(FolderPart(folder, "0001"), "./");
}

}  // namespace
