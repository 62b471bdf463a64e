// SMS as a transport, through the modem simulator's GSM phone: queued
// consignments go out as SMS-SUBMIT units that python-gammu reads back to
// the numbers and texts of their letters (GSM alphabet and UCS2, letters
// longer than one message) and are booked; a refused message is booked as a
// failed attempt and goes out on the next pass.  Stored, announced and
// delivered messages in both formats become consignments in the owner's
// mailbox, and leave the phone only once their consignment stands there; a
// listing cut off loses nothing; a phone answering garbage or nothing leaves
// the gateway running.  The phone book is read and written back byte for
// byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gateway/queue/dial_lookup.h"
#include "gateway/sms/sms_phonebook.h"
#include "gateway/sms/sms_session.h"
#include "gateway/sms/sms_transport.h"
#include "gateway/tests/queue/queue_fixture.h"
#include "gateway/tests/sms/sms_support.h"
#include "store/packages/package_list.h"
#include "tests/fixtures/sim_modem_line.h"
#include "tests/modemsim/gsm_phone.h"
#include "store/util/win_text.h"
#include "tests/officebuilder/mailbox_reader.h"

using namespace queuetest;
using namespace smstest;
using modemsim::GsmPhone;

namespace {

constexpr int kCom = 44;
const std::string kPhone = "200";
constexpr WinText kSentText("- odeslána.");
constexpr WinText kNotSentText(" nebyla odeslána.");

// The number a consignment's telephone field is dialled as.
std::string Dialled(const char* phone) { return SpravneCisloText(phone, 0x100); }

// A SMS-DELIVER unit as gammu builds it (with its service-centre field).
std::string DeliverUnit(const std::string& number, const std::string& utf8, const std::string& coding) {
    auto lines = Oracle("encode", number + "\t" + HexOf(utf8) + "\t" + coding + "\t2024 3 4 9 30 0\t0\n");
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : Split(lines[0], '\t')[0];
}

class SmsTransport : public QueueOffice {
protected:
    void SetUp() override {
        QueueOffice::SetUp();
        SetSmsListingWaits(3000, 1000);
        box_ = office_->tree().Mailbox(1);
    }
    void TearDown() override {
        SetSmsListingWaits(30000, 2000);
        lines_.reset();
        QueueOffice::TearDown();
    }
    // A GSM phone on COM44; its line opened when open.
    PortRecord* Phone(const std::string& formats = "0,1", bool open = true) {
        modemsim::ModemConfig cfg;
        cfg.number = kPhone;
        cfg.gsmPhone = true;
        lines_ = std::make_unique<zeqtest::SimModemLines>("smst");
        PortRecord* port = lines_->Add(kCom, cfg, open);
        sim().WithGsmPhone(kPhone, [&](GsmPhone& p) {
            p.formats = formats;
            p.format = formats.find('0') != std::string::npos ? 0 : 1;
        });
        EXPECT_TRUE(lines_->Start());
        return port;
    }
    modemsim::Simulator& sim() { return lines_->sim; }
    template <typename F>
    auto OnPhone(F f) {
        decltype(f(std::declval<GsmPhone&>())) r{};
        sim().WithGsmPhone(kPhone, [&](GsmPhone& p) { r = f(p); });
        return r;
    }

    zeqtest::BuiltConsignment Queue(const std::string& phone, const std::string& letter) {
        zeqtest::ConsignmentSpec s;
        s.sender = zeqtest::MakeParticipant("Odesilatel", "PRAHA", 'V', "0000001a");
        s.addressee = zeqtest::MakeParticipant("Jana", "SMS", 'Q', "", phone);
        s.letter = letter;
        return office_->AddConsignment(s);
    }
    SeznamSoub* ListOf(const std::vector<zeqtest::BuiltConsignment>& cs) {
        SeznamSoub* list = nullptr;
        CreateSeznamSoub(&list);
        for (const auto& c : cs) AddPackage(list, c.base.c_str(), 1000, 1, PACKAGE_QUEUED);
        return list;
    }
    int Send(const std::vector<zeqtest::BuiltConsignment>& cs, uint8_t format, uint8_t coding) {
        SeznamSoub* list = ListOf(cs);
        int r = SendSmsConsignments(port_, list, 0, format, coding);
        DestroySeznamSoub(&list);
        return r;
    }
    bool Queued(const zeqtest::BuiltConsignment& c) { return zeqtest::Exists(zeqtest::OfficeTree::Linux(c.base + ".zas")); }
    CoverRecord CoverOf(const zeqtest::BuiltConsignment& c) {
        CoverRecord cover{};
        EXPECT_EQ(DejPruvodku(&cover, (c.base + ".zas").c_str(), 0, Key()), 1);
        return cover;
    }
    // The units the phone took, decoded by gammu: number, text (UTF-8).
    std::vector<std::pair<std::string, std::string>> Decoded(size_t from = 0) {
        auto sent = OnPhone([](GsmPhone& p) { return p.sent; });
        std::string input;
        for (size_t i = from; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].body.substr(0, 2), "00");   // the phone's own service centre
            input += sent[i].body.substr(2) + "\n";
        }
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& l : Oracle("decode", input)) {
            auto f = Split(l, '\t');
            EXPECT_GE(f.size(), 2u) << l;
            if (f.size() < 2) continue;
            std::string text;
            for (size_t i = 0; i + 1 < f[1].size(); i += 2)
                text += static_cast<char>(std::stoi(f[1].substr(i, 2), nullptr, 16));
            out.emplace_back(f[0], text);
        }
        return out;
    }
    struct Mail {
        std::string sender, office, phone, text;
        uint16_t flags = 0;
        uint32_t sent = 0;
    };
    std::vector<Mail> Mailbox() {
        std::vector<Mail> out;
        for (const auto& c : zeqtest::ReadConsignments(*office_, box_, 1)) {
            EXPECT_TRUE(c.coverRead) << c.name;
            Mail m;
            auto lp = [](const uint8_t* f) { return std::string(reinterpret_cast<const char*>(f + 1), f[0]); };
            m.sender = lp(c.cover.Odesilatel.JmenoUcastnika);
            m.office = lp(c.cover.Odesilatel.JmenoPosty);
            m.phone = lp(c.cover.Odesilatel.TelefonniCislo);
            EXPECT_EQ(c.cover.Odesilatel.Kind, 'Q');
            m.text = c.letter;
            m.flags = c.cover.Flags;
            m.sent = c.cover.FirstTime;
            out.push_back(m);
        }
        return out;
    }
    size_t CoversInMailbox() { return zeqtest::FilesIn(box_, "*.zas").size(); }

    std::unique_ptr<zeqtest::SimModemLines> lines_;
    PortRecord* port_ = nullptr;
    std::string box_;
};

// ---- sending -------------------------------------------------------------------

// Two consignments, one in the GSM alphabet (350 characters: 160, 160 and
// 30) and one in UCS2 (100 Czech characters: 70 and 30): gammu reads every
// unit the phone took to the addressee's number and the letter's text; both
// are booked sent.
TEST_F(SmsTransport, QueuedConsignmentsGoOutAsMessagesAndAreBooked) {
    port_ = Phone();
    ASSERT_NE(port_, nullptr);
    std::string gsm;
    while (gsm.size() < 350) gsm += "Ahoj @ svete_" + std::to_string(gsm.size()) + " ";
    gsm.resize(350);
    const std::string czechUtf8 =
        "Příliš žluťoučký kůň úpěl ďábelské ódy. Příliš žluťoučký kůň úpěl ďábelské ódy. Žluťoučký kůň úpěl ó";
    const std::string czech = ToLatin2(czechUtf8);
    ASSERT_EQ(czech.size(), 100u);
    auto c1 = Queue("+420602123456", gsm + "\xFF");   // a last 0xFF is no text
    auto c2 = Queue("+420777000111", czech);

    EXPECT_EQ(Send({c1}, 0, 0), 1);
    EXPECT_EQ(Send({c2}, 0, 8), 1);
    auto units = Decoded();
    ASSERT_EQ(units.size(), 5u);
    const std::string n1 = Dialled("+420602123456"), n2 = Dialled("+420777000111");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {n1, gsm.substr(0, 160)}, {n1, gsm.substr(160, 160)}, {n1, gsm.substr(320)}};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(units[i], expected[i]) << i;
    EXPECT_EQ(units[3].first, n2);
    EXPECT_EQ(units[4].first, n2);
    EXPECT_EQ(units[3].second + units[4].second, czechUtf8);
    EXPECT_EQ(ToLatin2(units[3].second).size(), 70u);
    EXPECT_FALSE(Queued(c1));
    EXPECT_FALSE(Queued(c2));
    EXPECT_NE(Log().find(kSentText.c_str()), std::string::npos);
}

// The phone refuses the first message: the consignment is booked as a
// failed attempt (queued, not marked as on its way) and the next pass sends
// it; in the text format as well.
TEST_F(SmsTransport, RefusedMessageIsBookedFailedAndRetried) {
    for (uint8_t format : {0, 1}) {
        SCOPED_TRACE(format);
        port_ = Phone();
        ASSERT_NE(port_, nullptr);
        auto c = Queue("+420602123456", "Zkouska odeslani");
        OnPhone([](GsmPhone& p) { return p.refuseSends = 1; });
        EXPECT_EQ(Send({c}, format, 0), 0);
        ASSERT_TRUE(Queued(c));
        CoverRecord after = CoverOf(c);
        EXPECT_EQ(after.Attempts, 1);
        EXPECT_EQ(after.Flags & COVER_ON_LINE, 0);
        EXPECT_NE(Log().find("SMS error"), std::string::npos);
        EXPECT_NE(Log().find(kNotSentText.c_str()), std::string::npos);

        EXPECT_EQ(Send({c}, format, 0), 1);
        EXPECT_FALSE(Queued(c));
        auto sent = OnPhone([](GsmPhone& p) { return p.sent; });
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_TRUE(sent[0].refused);
        EXPECT_FALSE(sent[1].refused);
        if (format == 1) {
            EXPECT_EQ(sent[1].body, "Zkouska odeslani");
            const std::string n = Dialled("+420602123456");
            EXPECT_EQ(sent[1].command, "AT+CMGS=\"" + n + "\"," + (n[0] == '+' ? "145" : "129"));
        } else {
            auto units = Decoded(1);
            ASSERT_EQ(units.size(), 1u);
            EXPECT_EQ(units[0].second, "Zkouska odeslani");
        }
    }
}

// Without a line (the gateway's line closed) nothing is claimed or booked.
TEST_F(SmsTransport, WithoutALineTheQueueStaysAsItIs) {
    auto c = Queue("+420602123456", "Zprava");
    SeznamSoub* list = ListOf({c});
    EXPECT_EQ(SendSmsConsignments(nullptr, list, 0, 0, 0), 0);
    DestroySeznamSoub(&list);
    ASSERT_TRUE(Queued(c));
    CoverRecord after = CoverOf(c);
    EXPECT_EQ(after.Attempts, 0);
    EXPECT_EQ(after.Flags & COVER_ON_LINE, 0);
}

// ---- receiving -----------------------------------------------------------------

struct ReceiveCase {
    const char* name;
    std::string formats;   // what the phone offers
};

class SmsReceive : public SmsTransport, public ::testing::WithParamInterface<ReceiveCase> {};

// Two messages stored and one of the phone's own outgoing ones, then one
// announced during the run: three consignments with sender and text, each
// message deleted only once its consignment stands in the mailbox; the
// phone's outgoing message stays.
TEST_P(SmsReceive, StoredAndAnnouncedMessagesBecomeConsignments) {
    port_ = Phone(GetParam().formats);
    ASSERT_NE(port_, nullptr);
    const std::string a = "Ahoj, prijdu v 10 @ nadrazi";
    const std::string bUtf8 = "Žluťoučký kůň";
    const std::string c = "Treti zprava";
    std::vector<size_t> coversAtDelete;
    OnPhone([&](GsmPhone& p) {
        modemsim::GsmMessage m1{"SM", 1, 0, DeliverUnit("+420602111222", a, "Default"), "+420602111222",
                                "24/03/04,09:30:00+04", a};
        modemsim::GsmMessage m2{"SM", 2, 1, DeliverUnit("+420602333444", bUtf8, "Unicode"), "+420602333444",
                                "24/03/04,09:31:00+04", "Zlutoucky kun"};
        modemsim::GsmMessage draft{"SM", 3, 3, "0011000B912460202143F50000AA0461F45B0D", "+420602123456", "",
                                   "koncept"};
        p.messages = {m1, m2, draft};
        p.onDelete = [&](const modemsim::GsmMessage&) { coversAtDelete.push_back(CoversInMailbox()); };
        return 0;
    });
    EXPECT_EQ(CollectStoredSms(port_, "SM", 4, 1, "SM"), 3);
    EXPECT_EQ(coversAtDelete, (std::vector<size_t>{2, 2}));

    // A message arrives and is announced.
    OnPhone([&](GsmPhone& p) {
        p.messages.push_back({"SM", 4, 0, DeliverUnit("602555666", c, "Default"), "602555666",
                              "24/03/04,09:40:00+04", c});
        return 0;
    });
    sim().SendUnsolicited(kPhone, "\r\n+CMTI: \"SM\",4\r\n");
    char line[kSmsAnswerLineSize] = {};
    ASSERT_TRUE(WaitAnswerLine(port_, line, 5000));
    EXPECT_EQ(ReceiveIndicatedSms(port_, line, "SM"), 1);
    EXPECT_EQ(coversAtDelete, (std::vector<size_t>{2, 2, 3}));

    auto box = Mailbox();
    ASSERT_EQ(box.size(), 3u);
    const bool pdu = GetParam().formats.find('0') != std::string::npos;
    std::vector<Mail> want = {{"+420602111222", "SMS", "+420602111222", a, COVER_LETTER, 0},
                              {"+420602333444", "SMS", "+420602333444", pdu ? ToLatin2(bUtf8) : "Zlutoucky kun",
                               static_cast<uint16_t>(COVER_LETTER | SMS_COVER_READ), 0},
                              {"602555666", "SMS", "602555666", c, static_cast<uint16_t>(COVER_LETTER | SMS_COVER_ANNOUNCED), 0}};
    for (size_t i = 0; i < want.size(); ++i) {
        auto it = std::find_if(box.begin(), box.end(), [&](const Mail& m) { return m.sender == want[i].sender; });
        ASSERT_NE(it, box.end()) << want[i].sender;
        EXPECT_EQ(it->office, "SMS");
        EXPECT_EQ(it->phone, want[i].phone);
        EXPECT_EQ(it->text, want[i].text) << FromLatin2(it->text);
        EXPECT_EQ(it->flags & (COVER_LETTER | SMS_COVER_READ | SMS_COVER_ANNOUNCED | 0), want[i].flags) << i;
        DateTimeParts parts{};
        UnpackDosDateTime(&parts, it->sent);
        EXPECT_EQ(parts.year, 2024);
        EXPECT_EQ(parts.day, 4);
        EXPECT_EQ(parts.hour, 9);
    }
    auto left = OnPhone([](GsmPhone& p) { return p.messages; });
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].index, 3);
    EXPECT_NE(Log().find("(SMS - \"SM\" "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, SmsReceive,
                         ::testing::Values(ReceiveCase{"pdu", "0,1"}, ReceiveCase{"text", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message delivered straight to the line, in either format, becomes a
// consignment; nothing is deleted.
TEST_F(SmsTransport, DeliveredMessageBecomesAConsignment) {
    port_ = Phone();
    ASSERT_NE(port_, nullptr);
    const std::string unit = DeliverUnit("+420602111222", "Prima doruceni", "Default");
    const int length = static_cast<int>(unit.size() / 2) - 1 - std::stoi(unit.substr(0, 2), nullptr, 16);
    const std::string deliveries[] = {
        "\r\n+CMT: ," + std::to_string(length) + "\r\n" + unit + "\r\n",
        "\r\n+CMT: \"+420602999888\",,\"24/03/04,09:45:00+04\"\r\nTextova doruceni\r\n",
    };
    for (const auto& d : deliveries) {
        sim().SendUnsolicited(kPhone, d);
        char line[kSmsAnswerLineSize] = {};
        ASSERT_TRUE(WaitAnswerLine(port_, line, 5000));
        EXPECT_EQ(ReceiveIndicatedSms(port_, line, "SM"), 1) << line;
    }
    auto box = Mailbox();
    ASSERT_EQ(box.size(), 2u);
    std::vector<std::string> got = {box[0].sender + ":" + box[0].text, box[1].sender + ":" + box[1].text};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"+420602111222:Prima doruceni", "+420602999888:Textova doruceni"}));
}

// The listing stops after the first message, in the middle of the second:
// the first is stored, nothing is deleted from the silent phone, and the
// next collection takes every message; none is lost.
TEST_F(SmsTransport, ListingCutOffLosesNothing) {
    port_ = Phone();
    ASSERT_NE(port_, nullptr);
    const std::vector<std::string> texts = {"prvni", "druha zprava", "treti zprava"};
    OnPhone([&](GsmPhone& p) {
        for (int i = 0; i < 3; ++i)
            p.messages.push_back({"SM", i + 1, 0, DeliverUnit("+42060211122" + std::to_string(i), texts[i], "Default"),
                                  "", "", ""});
        p.cutListingAfter = 1;
        return 0;
    });
    CollectStoredSms(port_, "SM", 4, 1, "SM");
    EXPECT_NE(Log().find("not complete"), std::string::npos);
    auto box = Mailbox();
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].text, "prvni");
    EXPECT_EQ(OnPhone([](GsmPhone& p) { return p.messages.size(); }), 3u);

    OnPhone([](GsmPhone& p) { return p.silent = false; });
    EXPECT_EQ(CollectStoredSms(port_, "SM", 4, 1, "SM"), 3);
    std::vector<std::string> got;
    for (const auto& m : Mailbox()) got.push_back(m.text);
    for (const auto& t : texts) EXPECT_NE(std::find(got.begin(), got.end(), t), got.end()) << t;
    EXPECT_EQ(OnPhone([](GsmPhone& p) { return p.messages.size(); }), 0u);
}

// A phone that answers garbage, or nothing at all: every step ends with a
// log line, nothing is stored, nothing sent is booked as sent.
TEST_F(SmsTransport, GarbageOrSilenceLeavesTheGatewayRunning) {
    for (bool garbage : {true, false}) {
        SCOPED_TRACE(garbage);
        port_ = Phone();
        ASSERT_NE(port_, nullptr);
        auto c = Queue("+420602123456", "Zprava");
        OnPhone([&](GsmPhone& p) {
            p.messages.push_back({"SM", 1, 0, DeliverUnit("+420602111222", "x", "Default"), "", "", ""});
            p.garbage = garbage;
            p.silent = !garbage;
            return 0;
        });
        log_.clear();
        EXPECT_EQ(CollectStoredSms(port_, "SM", 4, 1, "SM"), 0);
        EXPECT_NE(Log().find("not complete"), std::string::npos) << Log();
        EXPECT_EQ(ReceiveIndicatedSms(port_, "+CMTI: \"SM\",1", "SM"), 0);
        EXPECT_EQ(ReceiveIndicatedSms(port_, "+CMT: ,23", "SM"), 0);
        EXPECT_EQ(Send({c}, 0, 0), 0);
        EXPECT_TRUE(Queued(c));
        EXPECT_EQ(CoverOf(c).Flags & COVER_ON_LINE, 0);
        EXPECT_EQ(CoversInMailbox(), 0u);
        EXPECT_EQ(OnPhone([](GsmPhone& p) { return p.messages.size(); }), 1u);
        DeleteByMask((c.base + ".*").c_str());
    }
}

// A message whose consignment cannot be written stays on the phone and
// leaves nothing in the mailbox.
TEST_F(SmsTransport, UnstorableMessageStaysOnThePhone) {
    port_ = Phone();
    ASSERT_NE(port_, nullptr);
    OnPhone([&](GsmPhone& p) {
        p.messages.push_back({"SM", 1, 0, DeliverUnit("+420602111222", "x", "Default"), "", "", ""});
        return 0;
    });
    // The mailbox is a file: nothing can be written into it.
    DeleteTree(box_.c_str());
    zeqtest::WriteBytes(zeqtest::OfficeTree::Linux(box_.substr(0, box_.size() - 1)), {'x'});
    EXPECT_EQ(CollectStoredSms(port_, "SM", 4, 1, "SM"), 0xFF);
    EXPECT_EQ(OnPhone([](GsmPhone& p) { return p.messages.size(); }), 1u);
}

// ---- phone book ------------------------------------------------------------------

// The phone book read and written back: the same entries, byte for byte;
// an entry without a number is passed over; names keep their case, commas
// and blanks.
TEST_F(SmsTransport, PhoneBookReadAndWrittenBackByteForByte) {
    Phone("0,1", false);
    const std::vector<modemsim::GsmBookEntry> book = {
        {1, "+420602123456", 145, "Jana Novakova"},
        {2, "602987654", 129, "Novak, Petr (prace)"},
        {3, "*100#", 129, "Kredit"},
        {4, "+420777000111", 145, "x"},
    };
    OnPhone([&](GsmPhone& p) {
        p.book = book;
        p.book.push_back({7, "", 129, "bez cisla"});
        return 0;
    });
    ASSERT_EQ(SMSInit(kCom - 1), 0);
    PhoneBookEntry* list = nullptr;
    EXPECT_EQ(ReadPhoneBookSMS(&list, 1, 250), 4);
    std::vector<std::string> read;
    for (auto* e = list; e; e = e->next) read.push_back(std::to_string(e->index) + ":" + e->number + ":" + e->text);
    EXPECT_EQ(read, (std::vector<std::string>{"1:+420602123456:Jana Novakova", "2:602987654:Novak, Petr (prace)",
                                              "3:*100#:Kredit", "4:+420777000111:x"}));
    OnPhone([](GsmPhone& p) { return p.book.clear(), 0; });
    EXPECT_EQ(WritePhoneBookSMS(list), 5);
    auto written = OnPhone([](GsmPhone& p) { return p.book; });
    EXPECT_EQ(written, book);
    DisposeSMSPhoneBook(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(SMSDone(), 0);
    SetPortYield(nullptr);
}

// A text cannot end the command and start another; a number that is not
// one stops the writing there.
TEST_F(SmsTransport, PhoneBookEntriesCannotCarryCommands) {
    Phone("0,1", false);
    ASSERT_EQ(SMSInit(kCom - 1), 0);
    PhoneBookEntry entries[3] = {};
    std::snprintf(entries[0].number, 60, "%s", "+420602123456");
    std::snprintf(entries[0].text, 60, "%s", "Jan \"Honza\"\rATD123\r");
    std::snprintf(entries[1].number, 60, "%s", "123\";ATD999");
    std::snprintf(entries[1].text, 60, "%s", "zly");
    std::snprintf(entries[2].number, 60, "%s", "602000000");
    entries[0].next = &entries[1];
    entries[1].next = &entries[2];
    EXPECT_EQ(WritePhoneBookSMS(entries), 2);
    auto written = OnPhone([](GsmPhone& p) { return p.book; });
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].text, "Jan 'Honza' ATD123 ");
    EXPECT_TRUE(sim().Dialled(kPhone).empty());
    EXPECT_EQ(SMSDone(), 0);
    SetPortYield(nullptr);
    // Without a session nothing is written.
    EXPECT_EQ(WritePhoneBookSMS(entries), 1);
    PhoneBookEntry* none = nullptr;
    EXPECT_EQ(ReadPhoneBookSMS(&none, 1, 10), 0);
}

TEST(SmsPhoneBookLine, Entries) {
    struct Case {
        const char* line;
        bool ok;
        int index;
        const char* number;
        const char* text;
    } cases[] = {
        {"+CPBR: 1,\"+420602123456\",145,\"Jana\"", true, 1, "+420602123456", "Jana"},
        {"+CPBR: 2,\"602\",129", true, 2, "602", "?"},
        {"+CPBR: 3,\"\",129,\"prazdne\"", false, 0, "", ""},
        {"+CPBR: 300,\"1\",129,\" ok \"", true, 255, "1", "ok"},
        {"+CPBR: x,\"1\",129,\"a\"", false, 0, "", ""},
        {"+CMTI: \"SM\",3", false, 0, "", ""},
        {"+CPBR: 4,\"123456789012345678901234567890123456789012345678901234567890123\",129,\"a\"", true, 4,
         "12345678901234567890123456789012345678901234567890123456789", "a"},
    };
    for (const auto& c : cases) {
        PhoneBookEntry e;
        EXPECT_EQ(ParsePhoneBookLine(c.line, &e), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(e.index, c.index) << c.line;
        EXPECT_STREQ(e.number, c.number) << c.line;
        EXPECT_STREQ(e.text, c.text) << c.line;
    }
}

}  // namespace
