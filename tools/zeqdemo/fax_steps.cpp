// Part one, fax: mail between the offices' users and fax machines outside.
//
// Each office gets a fax line (line 10: a telephone line in fax mode on
// COM10, a class-1 modem).  The modem is spandsp's T.31 emulator on a
// pseudo terminal (t31harness, the tests' fixture), wired by audio to a
// spandsp T.30 fax terminal; ZEQ_COM10 of the gateway process names the
// pseudo terminal.  The pages are coded and decoded with libtiff.
//   Out: a user of PRAHA writes a consignment to a fax number, its letter a
// fax file of two pages; PRAHA's gateway (zeqgate, line 10) reads its
// queue, dials and sends the pages; the terminal answers and receives them
// into a TIFF, which is decoded here and compared with the pages written.
// The consignment is booked as sent and leaves the output folder.
//   In: the terminal calls BRNO and sends a TIFF of two pages; BRNO's
// gateway answers, receives the fax into a fax file and files it as a
// consignment in the mailbox of received faxes (00000001), which is read
// here: the cover, the fax file's pages and the calling station.
// Each gateway is asked to end once its call is over.
#include <signal.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/fax/fax_file.h"
#include "gateway/fax/received_fax.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/consign/consignment.h"
#include "store/util/file_util.h"
#include "tests/t31/t31_client.h"
#include "tools/zeqdemo/demo_gateway.h"

namespace zeqdemo {

namespace {

// A loaded machine under the sanitizers stays well inside these; a fax call
// of two pages takes some 20 seconds at the harness's speed.
constexpr int kFaxCallMs = 180000;
constexpr int kHarnessEndMs = 30000;

constexpr int kFaxLine = 10;
// The harness runs its audio at twice real time: the fax calls take half
// as long, and the gateway still keeps up (at four times its training check
// fails).
constexpr int kSpeed = 2;
constexpr int kWidth = 1728;
constexpr int kRowBytes = kWidth / 8;

const char kFaxNumber[] = "5551234";       // the fax machine PRAHA writes to
const char kCallerId[] = "+420541000111";   // the fax machine that calls BRNO
const char kAnswerId[] = "TISK-HORAK";     // how the called machine names itself

// A page as a bitmap, one bit per pixel, 1 black, the first pixel in the
// most significant bit.
struct Bitmap {
    int rows = 0;
    std::vector<uint8_t> bits;   // rows * kRowBytes
    const uint8_t* Row(int r) const { return bits.data() + static_cast<size_t>(r) * kRowBytes; }
};

// Something like a letter: a frame, a heading and lines of words, laid out
// by seed.
Bitmap MakePage(int seed, int rows) {
    Bitmap b;
    b.rows = rows;
    b.bits.assign(static_cast<size_t>(rows) * kRowBytes, 0);
    auto black = [&](int x0, int x1, int y0, int y1) {
        for (int y = y0; y < y1 && y < rows; ++y)
            for (int x = x0; x < x1 && x < kWidth; ++x)
                b.bits[static_cast<size_t>(y) * kRowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    };
    black(40, kWidth - 40, 8, 11);
    black(40, kWidth - 40, rows - 11, rows - 8);
    black(40, 43, 8, rows - 8);
    black(kWidth - 43, kWidth - 40, 8, rows - 8);
    black(120, 120 + 300 + 40 * seed, 24, 40);   // the heading
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
    for (int line = 56; line + 10 < rows - 16; line += 18) {
        int at = 120;
        while (true) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            int word = 24 + static_cast<int>(x % 140);
            if (at + word > kWidth - 120) break;
            black(at, at + word, line, line + 10);
            at += word + 16;
        }
    }
    return b;
}

void QuietTiff(const char*, const char*, va_list) {}

// The tags of a one-strip G3 page (T.4 one-dimensional, first bit in the
// most significant bit, no RTC: TIFF class F).
void SetG3Fields(TIFF* t, int rows, bool fine) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_CLASSF);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, fine ? 196.0f : 98.0f);
}

// Writes the pages as a TIFF of G3 pages.
bool WriteG3Tiff(const std::string& path, const std::vector<Bitmap>& pages, bool fine) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    bool ok = true;
    for (size_t p = 0; p < pages.size() && ok; ++p) {
        const Bitmap& b = pages[p];
        SetG3Fields(t, b.rows, fine);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(p), static_cast<uint16_t>(pages.size()));
        std::vector<uint8_t> row(kRowBytes);
        for (int r = 0; r < b.rows && ok; ++r) {
            std::memcpy(row.data(), b.Row(r), kRowBytes);
            ok = TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(r), 0) == 1;
        }
        ok = ok && TIFFWriteDirectory(t) == 1;
    }
    TIFFClose(t);
    return ok;
}

// The T.4 data of each page of such a TIFF, as a fax file holds them: each
// page ending in the normalised RTC.
bool G3PagesOf(const std::string& path, std::vector<FaxPage>& pages) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    bool ok = true;
    do {
        tmsize_t size = TIFFRawStripSize(t, 0);
        FaxPage page;
        page.data.resize(size > 0 ? static_cast<size_t>(size) : 0);
        ok = size > 0 && TIFFReadRawStrip(t, 0, page.data.data(), size) == size;
        page.data.insert(page.data.end(), NormalRtc(), NormalRtc() + kRtcLength);
        NormalizePageEnd(page.data);
        pages.push_back(std::move(page));
    } while (ok && TIFFReadDirectory(t) == 1);
    TIFFClose(t);
    return ok;
}

// The pages of a TIFF decoded: width, rows and vertical resolution of each.
struct DecodedPage {
    uint32_t width = 0;
    float yResolution = 0;
    Bitmap bitmap;
};

bool DecodeTiff(const std::string& path, std::vector<DecodedPage>& pages) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    bool ok = true;
    do {
        DecodedPage p;
        uint32_t rows = 0;
        uint16_t photometric = PHOTOMETRIC_MINISWHITE, bits = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &rows);
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &p.yResolution);
        TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
        ok = bits == 1 && p.width == kWidth && rows > 0 && rows < 10000 && TIFFScanlineSize(t) == kRowBytes;
        p.bitmap.rows = static_cast<int>(rows);
        if (ok) p.bitmap.bits.resize(static_cast<size_t>(rows) * kRowBytes);
        for (uint32_t r = 0; ok && r < rows; ++r)
            ok = TIFFReadScanline(t, p.bitmap.bits.data() + static_cast<size_t>(r) * kRowBytes, r, 0) == 1;
        if (photometric == PHOTOMETRIC_MINISBLACK)
            for (uint8_t& byte : p.bitmap.bits) byte = static_cast<uint8_t>(~byte);
        pages.push_back(std::move(p));
    } while (ok && TIFFReadDirectory(t) == 1);
    TIFFClose(t);
    return ok;
}

std::string T31HarnessPath() {
    if (const char* p = std::getenv("ZEQ_T31HARNESS"); p && *p) return p;
    return T31HARNESS;
}

// Adds the fax line to an office: its section in "mszeq.ini" and its
// start folder.
bool AddFaxLine(const ExchangeOffice& x, const std::string& faxId) {
    const std::string section = "[gzeqpc" + std::to_string(kFaxLine) +
                                "]\r\nMainMode=gaTelefon\r\nSubMode=gaFax\r\n"
                                "ComPath=COM" +
                                std::to_string(kFaxLine) +
                                "\r\nDialMode=Tone\r\nReadQueue=1\r\n"
                                "Activation=2\r\nRings=1\r\nFaxClass=1\r\nFaxID=" +
                                faxId + "\r\n";
    return Check(AddLineSection(x, kFaxLine, section), "the fax line was not configured");
}

// The office's gateway on its fax line, its COM port the modem's pseudo
// terminal at link (ZEQ_COM<n> for the gateway alone).
bool StartFaxGateway(Gateway& g, const ExchangeOffice& x, const std::string& link, const std::string& name) {
    g.output = Linux(x.office.root) + name;
    return Check(g.StartOnLine(x, kFaxLine, kFaxLine, link), "cannot start zeqgate");
}

// Waits for the fax call to be over (what over means for the gateway's
// output given by over, and the terminal's report of its end), then asks
// the gateway to end.  Its output is kept for the check of secrets.
template <class F>
bool EndFaxCall(DemoContext& c, Gateway& g, zeqtest::T31Harness& modem, F over, std::string& out) {
    bool ok = WaitFor(kFaxCallMs, [&] { return over(g.Text()) || g.Ended(); }) &&
              WaitFor(kHarnessEndMs, [&] { return modem.output().find("FAX-STATS") != std::string::npos; });
    if (ok && g.pid > 0) {
        kill(g.pid, SIGTERM);
        ok = g.WaitEnd(kFaxCallMs);
    }
    out = g.Text();
    c.gatewayOutputs += out;
    if (!Check(ok && over(out), "the fax call did not end")) {
        ShowTail(out);
        return false;
    }
    return true;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The harness's lines of the call's end ("FAX-DONE 0 OK", "FAX-STATS ...").
std::string HarnessLine(const std::string& output, const char* head) {
    size_t at = output.find(head);
    if (at == std::string::npos) return "";
    size_t end = output.find('\n', at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool SameRows(const Bitmap& got, const Bitmap& sent) { return got.rows == sent.rows && got.bits == sent.bits; }

// The gateway's log lines holding any of the texts, in the order they came.
void ShowGatewayLines(const std::string& output, const std::vector<std::string>& texts) {
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        for (const std::string& t : texts)
            if (line.find(t) != std::string::npos) {
                if (line.compare(0, 5, "log: ") == 0) line.erase(0, 5);
                std::printf("  | %s\n", line.c_str());
                break;
            }
        at = end + 1;
    }
}

bool FaxOut(DemoContext& c, const std::string& folder) {
    FaxDemo& f = c.fax;
    std::vector<Bitmap> sent;
    for (int i = 0; i < 2; ++i) sent.push_back(MakePage(i + 1, 200 + 40 * i));
    std::vector<FaxPage> pages;
    if (!Check(WriteG3Tiff(folder + "letter.tif", sent, false) && G3PagesOf(folder + "letter.tif", pages) &&
                   pages.size() == 2,
               "the pages were not coded"))
        return false;
    if (!Check(WriteFaxFile(folder + "letter.fax", pages, "", 0) == FAXFILE_OK, "the fax file was not written"))
        return false;
    DemoConsignment& d = f.out;
    d.letter = ReadRaw(plat::ToDosPath(folder + "letter.fax"));
    ParticipantRecord to = Participant(Stored("Tiskárna Horák"), "FAX", 'F', 0);
    SetShort(to.TelefonniCislo, 20, kFaxNumber);
    to.IDUcastnika[0] = 0;
    if (!WriteLetter(c.praha, d, Stored("Objednávka tisku"), 0x1a, Stored("Jana Nováková"), to)) return false;
    std::printf(
        "  Jana Nováková (PRAHA) writes to the fax %s: consignment %08lx, a fax file of %zu pages "
        "(%zu and %zu bytes of T.4 data)\n",
        kFaxNumber, static_cast<unsigned long>(d.cover.Number), pages.size(), pages[0].data.size(),
        pages[1].data.size());

    const std::string link = folder + "praha-modem";
    zeqtest::T31Harness modem(T31HarnessPath(), link, "answer",
                              "--speed " + std::to_string(kSpeed) + " --rx-file " + folder + "received.tif --ident " +
                                  std::string(kAnswerId));
    if (!Check(modem.ok(), "the fax modem did not start")) return false;
    std::printf("  PRAHA's fax line: a class-1 modem (spandsp T.31) at %s; the far end a fax terminal (spandsp T.30)\n",
                modem.slave().c_str());
    Gateway g;
    const auto start = std::chrono::steady_clock::now();
    if (!StartFaxGateway(g, c.praha, link, "gateway-fax-out.txt")) return false;
    std::printf("  PRAHA's gateway started (zeqgate, line %d: telephone, fax): it reads its queue and dials\n",
                kFaxLine);
    // Over: the consignments sent are counted and the call's log closed.
    std::string out;
    if (!EndFaxCall(
            c, g, modem,
            [](const std::string& o) {
                size_t at = o.find("Odesláno (zásilek)");
                return at != std::string::npos && o.find("log: ----", at) != std::string::npos;
            },
            out))
        return false;
    std::printf("  the call is over after %.0f s; the gateway ended when asked to (ExitGate): exit code %d\n",
                SecondsSince(start), g.status);
    ShowGatewayLines(out, {"Zásilka pro", "tfDial", "GotFaxID", "DataCount"});
    const std::string result = HarnessLine(modem.output(), "FAX-DONE"),
                      stats = HarnessLine(modem.output(), "FAX-STATS");
    std::printf("  the fax terminal: %s; %s\n", result.c_str(), stats.c_str());
    if (!Check(g.status == 0 && result.rfind("FAX-DONE 0 ", 0) == 0 && stats.rfind("FAX-STATS 2 ", 0) == 0 &&
                   Says(out, "Odesláno (zásilek) : 1"),
               "the fax did not go through")) {
        ShowTail(out);
        return false;
    }

    std::vector<DecodedPage> got;
    bool decoded = DecodeTiff(folder + "received.tif", got);
    for (size_t i = 0; i < got.size(); ++i)
        std::printf("  page %zu received: %u x %d pixels at %.0f lines per inch, %s\n", i + 1, got[i].width,
                    got[i].bitmap.rows, got[i].yResolution,
                    i < sent.size() && SameRows(got[i].bitmap, sent[i]) ? "the rows sent" : "NOT the rows sent");
    if (!Check(decoded && got.size() == 2 && SameRows(got[0].bitmap, sent[0]) && SameRows(got[1].bitmap, sent[1]),
               "the received pages are not the pages sent"))
        return false;
    f.pagesOut = static_cast<int>(got.size());

    // Booked as sent: it has left the output folder.
    const bool left = !FileExists((d.base + ".zas").c_str());
    std::printf("  consignment %08lx booked as sent: %s\n", static_cast<unsigned long>(d.cover.Number),
                left ? "no longer in PRAHA's output folder" : "STILL in PRAHA's output folder");
    return Check(left && Says(out, "odeslána."), "the consignment was not booked as sent");
}

// A fax file's page decoded: its T.4 data as the strip of a TIFF of rows
// rows, read back row by row.
bool DecodeFaxPage(const std::string& path, const FaxPage& page, int rows, Bitmap& out) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    SetG3Fields(t, rows, (page.flags & kFaxPageFine) != 0);
    std::vector<uint8_t> data = page.data;
    bool ok = TIFFWriteRawStrip(t, 0, data.data(), static_cast<tmsize_t>(data.size())) ==
                  static_cast<tmsize_t>(data.size()) &&
              TIFFWriteDirectory(t) == 1;
    TIFFClose(t);
    std::vector<DecodedPage> pages;
    ok = ok && DecodeTiff(path, pages) && pages.size() == 1;
    if (ok) out = pages[0].bitmap;
    return ok;
}

bool FaxIn(DemoContext& c, const std::string& folder) {
    FaxDemo& f = c.fax;
    std::vector<Bitmap> sent = {MakePage(3, 180), MakePage(4, 220)};
    if (!Check(WriteG3Tiff(folder + "send.tif", sent, true), "the pages to send were not written")) return false;
    const std::string link = folder + "brno-modem";
    zeqtest::T31Harness modem(
        T31HarnessPath(), link, "call",
        "--speed " + std::to_string(kSpeed) + " --tx-file " + folder + "send.tif --ident " + std::string(kCallerId));
    if (!Check(modem.ok(), "the fax modem did not start")) return false;
    std::printf(
        "  a fax terminal (spandsp T.30, station %s) calls BRNO with a TIFF of %zu pages "
        "(fine resolution)\n",
        kCallerId, sent.size());
    // The mailbox of received faxes may hold consignments of other transports.
    const std::string mailbox = c.brno.office.Mailbox(1);
    std::vector<plat::DirEntry> before;
    plat::SearchFolder(mailbox + "*.zas", before);
    std::vector<std::string> covers;   // the ones filed since
    Gateway g;
    const auto start = std::chrono::steady_clock::now();
    if (!StartFaxGateway(g, c.brno, link, "gateway-fax-in.txt")) return false;
    std::printf("  BRNO's gateway started (zeqgate, line %d: telephone, fax, modem at %s): it answers the ring\n",
                kFaxLine, modem.slave().c_str());
    std::string out;
    // Over: the fax is filed (its cover is the last file to appear) and
    // the reception has shut down.
    if (!EndFaxCall(
            c, g, modem,
            [&](const std::string& o) {
                std::vector<plat::DirEntry> now;
                plat::SearchFolder(mailbox + "*.zas", now);
                covers.clear();
                for (const plat::DirEntry& e : now)
                    if (std::none_of(before.begin(), before.end(),
                                     [&](const plat::DirEntry& b) { return b.name == e.name; }))
                        covers.push_back(e.name);
                return !covers.empty() && o.find("Receive Fax Shutdown") != std::string::npos;
            },
            out))
        return false;
    ShowGatewayLines(out, {"Volá Fax", "fpGotFaxID", "rfStartPage\n", "EOLs found", "writepage", "Receive Fax"});
    std::printf("  the call is over after %.0f s; the gateway ended when asked to (ExitGate): exit code %d\n",
                SecondsSince(start), g.status);
    const std::string result = HarnessLine(modem.output(), "FAX-DONE"),
                      stats = HarnessLine(modem.output(), "FAX-STATS");
    std::printf("  the fax terminal: %s; %s\n", result.c_str(), stats.c_str());
    if (!Check(g.status == 0 && result.rfind("FAX-DONE 0 ", 0) == 0 && stats.rfind("FAX-STATS 0 2 ", 0) == 0 &&
                   covers.size() == 1,
               "the fax did not come in")) {
        ShowTail(out);
        return false;
    }

    // The consignment, read as a user of the office reads it.
    OfficeInUse in(c.brno);
    CoverRecord cover{};
    const std::string base = mailbox + covers[0].substr(0, covers[0].size() - 4);
    if (!Check(DejPruvodku(&cover, (mailbox + covers[0]).c_str(), 1, PostOfficeKeyField(c.brno.config)) == 1,
               "the cover was not read"))
        return false;
    std::printf("  in mailbox %s (received faxes): %s, from %s@%s (kind %c, telephone %s), %u file(s), flags 0x%04x\n",
                kFaxMailboxId, covers[0].c_str(), Shown(ShortText(cover.Odesilatel.JmenoUcastnika)).c_str(),
                ShortText(cover.Odesilatel.JmenoPosty).c_str(), cover.Odesilatel.Kind,
                ShortText(cover.Odesilatel.TelefonniCislo).c_str(), static_cast<unsigned>(cover.AttachmentCount),
                cover.Flags);
    if (!Check(ShortText(cover.Odesilatel.JmenoUcastnika) == kCallerId &&
                   ShortText(cover.Odesilatel.JmenoPosty) == "FAX" && cover.Odesilatel.Kind == 'F' &&
                   (cover.Flags & COVER_LETTER),
               "the cover does not name the calling fax"))
        return false;
    const std::string letter = ReadDeciphered(base + ".dop", cover.CipherMode, 1);
    FaxFileHeader header{};
    std::vector<FaxPage> pages;
    const int parsed = ParseFaxFile(reinterpret_cast<const uint8_t*>(letter.data()), letter.size(), &header, &pages);
    std::printf("  letter %s.dop: a fax file (%.6s %.4s) of %zu bytes, %u pages, station id \"%s\"\n",
                covers[0].substr(0, 8).c_str(), header.signature, header.version, letter.size(),
                static_cast<unsigned>(header.pageCount), header.stationId.str().c_str());
    if (!Check(parsed == FAXFILE_OK && IsFaxZeqHeader(header) && header.pageCount == 2 && pages.size() == 2 &&
                   header.stationId.str().find(kCallerId) != std::string::npos,
               "the fax file is not the fax sent"))
        return false;
    bool same = true;
    for (size_t i = 0; i < pages.size(); ++i) {
        Bitmap got;
        bool decoded = DecodeFaxPage(folder + "page.tif", pages[i], sent[i].rows, got);
        same = same && decoded && SameRows(got, sent[i]);
        std::printf("  page %zu: %zu bytes of T.4 data, %s resolution, %s\n", i + 1, pages[i].data.size(),
                    (pages[i].flags & kFaxPageFine) ? "fine" : "standard",
                    !decoded                 ? "NOT decoded"
                    : SameRows(got, sent[i]) ? "decodes to the rows sent"
                                             : "NOT the rows sent");
    }
    if (!Check(same, "the pages filed are not the pages sent")) return false;
    f.pagesIn = static_cast<int>(pages.size());
    std::printf("  BRNO filed a fax of %d pages, each decoding to the rows sent\n", f.pagesIn);
    return true;
}

}  // namespace

bool StepFax(DemoContext& c) {
    const std::string folder = c.linuxRoot + "/fax/";
    if (!Check(MakeDirs(plat::ToDosPath(folder).c_str()) == 0, "fax folder not made")) return false;
    if (!AddFaxLine(c.praha, "+420 2 2409 1111") || !AddFaxLine(c.brno, "+420 5 4321 2222")) return false;
    TIFFSetWarningHandler(QuietTiff);
    std::printf("  out:\n");
    if (!FaxOut(c, folder)) return false;
    std::printf("  in:\n");
    return FaxIn(c, folder);
}

}  // namespace zeqdemo
