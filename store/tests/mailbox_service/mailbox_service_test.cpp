// The remote mailbox service: request letters of every kind written by the
// independent writer, carried out into the hand-out list and answered; the
// answers read back by the same script.
#include "store/delivery/delivery.h"
#include "store/tests/mailbox_service/mailbox_fixture.h"

namespace mbtest {
namespace {

constexpr uint32_t kT1 = 0x5B920101, kT2 = 0x5B920202, kT3 = 0x5B920303, kT4 = 0x5B920404;

class ServiceTest : public MailboxTest {
protected:
    // Three consignments of the mailbox and one addressed to another id.
    void FourConsignments() {
        own_ = {AddMailboxConsignment(kUser, kT1, "Jan Novak"), AddMailboxConsignment(kUser, kT2, "Petr Svoboda"),
                AddMailboxConsignment(kUser, kT3, "Eva Mala", "0000001a", COVER_LETTER | COVER_CONFIRMED)};
        foreign_ = AddMailboxConsignment(kUser, kT4, "Cizi", "0000009f");
    }
    static std::string Name(const std::string& base) { return base.substr(base.find_last_of('\\') + 1) + ".zas"; }
    std::vector<std::string> own_;
    std::string foreign_;
};

uint16_t FlagsOf(const std::vector<Entry>& e, const std::string& file) {
    const Entry* x = ServiceTest::FindEntry(e, file);
    return x ? x->flags : 0xFFFF;
}

TEST_F(ServiceTest, WholeMailboxKinds) {
    FourConsignments();
    struct Case {
        uint16_t command;
        uint16_t flags;
        const char* text;   // the answer's letter ("" no answer consignment)
    } cases[] = {
        {0x0002, 0x0009, ""},
        {0x0102, 0x000B, ""},
        {0x0100, 0x001A, ""},
        {0x0003, 0x0009, "Byly poslány zásilky.\\nByl poslán seznam zásilek."},
        {0x0101, 0x001A, "Zásilky byly smazány.\\nByl poslán seznam zásilek."},
    };
    uint32_t number = 0x100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        RequestSpec r;
        r.command = k.command;
        r.number = number++;   // a new request each time: no pick-up record applies
        std::vector<Entry> e = Process(r);
        for (const std::string& b : own_) EXPECT_EQ(FlagsOf(e, Name(b)), k.flags) << b;
        EXPECT_EQ(FindEntry(e, Name(foreign_)), nullptr);
        Fields a = Answer(e);
        if (*k.text) {
            EXPECT_EQ(a["letter"], k.text);
            EXPECT_EQ(a["subject"], "Schránka : 0000001A - seznam");
            EXPECT_EQ(a["entry_flags"], std::to_string(0x000F));
        } else {
            EXPECT_TRUE(a.empty());
        }
    }
}

TEST_F(ServiceTest, ContentsListAnswer) {
    RequestSpec r;
    r.command = 0x0001;
    std::vector<Entry> e = Process(r);
    ASSERT_EQ(e.size(), 1u);
    Fields a = Answer(e);
    EXPECT_EQ(a["entry_flags"], std::to_string(0x000F));
    EXPECT_EQ(a["subject"], "Schránka : 0000001A - seznam");
    EXPECT_EQ(a["letter"], "Byl poslán seznam zásilek.");
    EXPECT_EQ(a["sender_name"], "GZEQ");
    EXPECT_EQ(a["sender_office"], "PRAHA");
    EXPECT_EQ(a["sender_kind"], "G");
    EXPECT_EQ(a["sender_id"], "");
    EXPECT_EQ(a["to_name"], "Jan Novak");
    EXPECT_EQ(a["to_id"], "0000002b");
    EXPECT_EQ(a["to_kind"], "V");
    EXPECT_EQ(a["flags"], "0");
    EXPECT_EQ(a["end"], "ef9fbf7d");
    EXPECT_EQ(a["not_before_set"], "1");
    EXPECT_EQ(a["fourth_zero"], "1");
    EXPECT_EQ(a["mode"], std::to_string(OfficeMode()));
    // A remote client's own request is answered to its fourth participant.
    r.fourthId = "0000004d";
    r.number = 0x78;
    a = Answer(Process(r));
    EXPECT_EQ(a["to_name"], "Klient");
    EXPECT_EQ(a["to_id"], "0000004d");
}

TEST_F(ServiceTest, Refusals) {
    struct Case {
        const char* what;
        std::function<void(RequestSpec&)> set;
        const char* letter;
    } cases[] = {
        {"no letter", [](RequestSpec& r) { r.writeLetter = false; }, "špatný povelový soubor"},
        {"header", [](RequestSpec& r) { r.letterJson = ", \"header\": \"(c) Quorbitanex Tovrenqalx\""; },
         "špatný povelový soubor"},
        {"no mailbox", [](RequestSpec& r) { r.addresseeId = "0000005e"; }, "Lituji, ale schránka neexistuje."},
        {"short after password", [](RequestSpec& r) { r.command = 0x0004; r.letterJson = ", \"list1_count\": 0, \"cut\": 2"; },
         "Chyba čtení povelového souboru."},
        {"short password", [](RequestSpec& r) { r.command = 0x0002; r.letterJson = ", \"cut\": 10"; },
         "Chyba čtení povelového souboru."},
        {"owner password change", [](RequestSpec& r) {
             r.addresseeId = "00000001";
             r.command = 0x0010;
             r.letterJson = ", \"new_password\": \"NOVE\"";
         }, "Změna hesla ve schránce je zakázána.\\n"},
        {"delete not allowed", [](RequestSpec& r) {
             r.addresseeId = "0000002b";
             r.command = 0x0008;
             r.letterJson = ", \"list1\": [[1, \"x\"]]";
         }, "Ve této schránce není mazání povoleno.\\n"},
    };
    SetMailboxFlags(1, 0x0001);
    SetMailboxFlags(kOther, 0x0001);
    uint32_t number = 0x200;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RequestSpec r;
        r.number = number++;
        k.set(r);
        zeqtest::LogCapture log;
        std::vector<Entry> e = Process(r);
        Fields a = Answer(e, HexToNumber(r.addresseeId.c_str()));
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a["letter"], k.letter);
        EXPECT_EQ(a["flags"], "1");
        EXPECT_EQ(a["entry_flags"], std::to_string(0x000B));
        EXPECT_EQ(e.size(), 1u);
    }
}

TEST_F(ServiceTest, MailboxFlagsRefuse) {
    RemoveMailboxFlags(kUser);   // the defaults lack the serve flag
    RequestSpec r;
    r.command = 0x0002;
    AddMailboxConsignment(kUser, kT1);
    std::vector<Entry> e = Process(r);
    Fields a = Answer(e);
    EXPECT_EQ(a["letter"], "Ze schránky je zakázán výběr.");
    EXPECT_EQ(e.size(), 1u);

    SetMailboxFlags(kUser, 0x0021);
    r.fourthId = "0000004d";
    r.number = 0x79;
    e = Process(r);
    EXPECT_EQ(Answer(e)["letter"], "Do schránky je zakázán přístup vzdáleným klientem MailZeq.");
    EXPECT_EQ(e.size(), 1u);
}

TEST_F(ServiceTest, Password) {
    AddMailboxConsignment(kUser, kT1);
    SetMailboxFlags(kUser, 0x0005);
    uint8_t pw[49] = {5, 'T', 'A', 'J', 'N', 'E'};
    ASSERT_EQ(WriteHesPassword(pw, MailboxDos(kUser).c_str(), "0000001A"), 1);
    RequestSpec r;
    r.command = 0x0002;
    r.password = "spatne";
    zeqtest::LogCapture log;
    std::vector<Entry> e = Process(r);
    EXPECT_EQ(Answer(e)["letter"], "chybné heslo");
    EXPECT_EQ(e.size(), 1u);
    EXPECT_TRUE(log.contains("ChybneHeslo."));
    r.password = "tajne";   // passwords compare without regard to case
    r.number = 0x78;
    e = Process(r);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].flags, 0x0009);
}

TEST_F(ServiceTest, PasswordChange) {
    SetMailboxFlags(kUser, 0x000D);
    uint8_t pw[49] = {3, 'O', 'L', 'D'};
    ASSERT_EQ(WriteHesPassword(pw, MailboxDos(kUser).c_str(), "0000001A"), 1);
    RequestSpec r;
    r.command = 0x0011;
    r.password = "OLD";
    r.letterJson = ", \"new_password\": \"NEW\"";
    std::vector<Entry> e = Process(r);
    EXPECT_EQ(Answer(e)["letter"], "Heslo změněno\\nByl poslán seznam zásilek.");
    uint8_t check[49] = {3, 'N', 'E', 'W'};
    uint8_t key[9] = {8, '0', '0', '0', '0', '0', '0', '1', 'A'};
    EXPECT_EQ(CheckHesPassword(check, MailboxDos(kUser).c_str(), key), 0);
}

TEST_F(ServiceTest, PickedUpOnce) {
    FourConsignments();
    RequestSpec r;
    r.command = 0x0002;
    const std::string path = WriteRequest(r);
    std::vector<Entry> first = ProcessAgain(r, path);
    ASSERT_EQ(first.size(), 3u);
    // The caller logs each hand-out of a cover record.
    const CoverRecord request = MakeRequestCover(r);
    for (const std::string& b : own_)
        ASSERT_EQ(RecordPickup(&request, (b + ".zas").c_str(), kUser, r.number, OfficeMode()), 1);
    EXPECT_TRUE(ProcessAgain(r, path).empty());
    // Deletion only is listed all the same.
    r.command = 0x0100;
    const std::string again = WriteRequest(r);
    std::vector<Entry> e = ProcessAgain(r, again);
    EXPECT_EQ(e.size(), 3u);
}

TEST_F(ServiceTest, SelectionFile) {
    const std::string other = AddMailboxConsignment(kUser, kT1, "Jan Novak", "0000009f");
    const std::string own = AddMailboxConsignment(kUser, kT2);
    const uint32_t n1 = HexToNumber(Name(other).substr(0, 8).c_str());
    const uint32_t n2 = HexToNumber(Name(own).substr(0, 8).c_str());
    RequestSpec r;
    r.command = 0x0004;   // the letter's list is not used once the selection file held items
    r.letterJson = ", \"list1\": [[1, \"nikdo\"]]";
    r.selectionJson = ", \"items\": [[" + std::to_string(n1) + ", 4], [" + std::to_string(n2) + ", 8], [4660, 4]]";
    std::vector<Entry> e = Process(r);
    EXPECT_EQ(FlagsOf(e, Name(other)), 0x0009);   // addressed elsewhere, listed all the same
    EXPECT_EQ(FlagsOf(e, Name(own)), 0x001A);
    EXPECT_EQ(e.size(), 2u);
}

TEST_F(ServiceTest, NamedConsignments) {
    FourConsignments();
    struct Case {
        uint16_t command;
        std::string json;
        std::vector<uint16_t> flags;   // per own consignment; 0xFFFF not listed
    } cases[] = {
        // By sender text (name@office) and by name alone; a wrong time does not match.
        {0x0004, ", \"list1\": [[" + std::to_string(kT1) + ", \"Jan Novak@PRAHA\"], [" + std::to_string(kT2) +
                     ", \"Petr Svoboda\"], [" + std::to_string(kT1) + ", \"Eva Mala\"]]",
         {0x0009, 0x0009, 0xFFFF}},
        {0x0008, ", \"list1\": [[" + std::to_string(kT3) + ", \"Eva Mala\"]]", {0xFFFF, 0xFFFF, 0x001A}},
        {0x0200, ", \"list1\": [[" + std::to_string(kT2) + ", \"Petr Svoboda\"]]", {0xFFFF, 0x001A, 0xFFFF}},
        // 0x0214: list 1 handed out, the new password after it, list 2 deleted.
        {0x0214,
         ", \"list1\": [[" + std::to_string(kT1) + ", \"Jan Novak\"]], \"new_password\": \"X\", \"list2\": [[" +
             std::to_string(kT1) + ", \"Jan Novak\"], [" + std::to_string(kT3) + ", \"Eva Mala@PRAHA\"]]",
         {0x000B, 0xFFFF, 0x001A}},
    };
    uint32_t number = 0x300;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        RequestSpec r;
        r.command = k.command;
        r.number = number++;
        r.letterJson = k.json;
        std::vector<Entry> e = Process(r);
        for (size_t i = 0; i < own_.size(); ++i) EXPECT_EQ(FlagsOf(e, Name(own_[i])), k.flags[i]) << i;
        EXPECT_EQ(FindEntry(e, Name(foreign_)), nullptr);
    }
}

TEST_F(ServiceTest, UnconfirmedAndReports) {
    FourConsignments();
    RequestSpec r;
    r.command = 0x0040;
    std::vector<Entry> e = Process(r);
    EXPECT_EQ(FlagsOf(e, Name(own_[0])), 0x0009);
    EXPECT_EQ(FlagsOf(e, Name(own_[1])), 0x0009);
    EXPECT_EQ(FindEntry(e, Name(own_[2])), nullptr);   // confirmed

    // Delivery reports: a ".pot" with a fourth participant and a receipt time.
    CoverRecord report{};
    report.Odesilatel = zeqtest::MakeParticipant("Jan", "PRAHA", 'G', "0000001a");
    report.Fourth = zeqtest::MakeParticipant("Klient", "PRAHA", 'G', "0000004d");
    report.ReceiptTime = kT1;
    WriteMailboxCover(MailboxDos(kUser) + "0000a001.pot", report, kUser);
    report.Fourth = ParticipantRecord{};
    WriteMailboxCover(MailboxDos(kUser) + "0000a002.pot", report, kUser);
    r.command = 0x0801;
    r.number = 0x401;
    r.letterJson = ", \"since\": 0";
    e = Process(r);
    EXPECT_EQ(FlagsOf(e, "0000a001.pot"), 0x0009);
    EXPECT_EQ(FindEntry(e, "0000a002.pot"), nullptr);
    EXPECT_EQ(Answer(e)["letter"], "Byly poslány doručenky\\nByl poslán seznam zásilek.");
}

TEST_F(ServiceTest, ServiceMailbox) {
    const std::string folder = tree().mailboxes + "s0000005\\";
    zeqtest::Run({"mkdir", "-p", Linux(folder)});
    uint8_t pw[49] = {1, kEmptyPasswordMark};   // the empty password
    ASSERT_EQ(WriteHesPassword(pw, folder.c_str(), "s0000005"), 1);
    RequestSpec r;
    r.addresseeId = "s0000005";
    r.command = 0x0001;   // flags 0x001F whatever mzeq.lek says: the password is checked
    r.password = "";
    std::vector<Entry> e = Process(r);
    EXPECT_EQ(Answer(e, HexToNumber("s0000005"))["letter"], "Byl poslán seznam zásilek.");
    r.password = "jine";
    r.number = 0x78;
    EXPECT_EQ(Answer(Process(r), HexToNumber("s0000005"))["letter"], "chybné heslo");
}

TEST_F(ServiceTest, DeliveryCallsTheService) {
    FourConsignments();
    RegisterMailboxService();
    RequestSpec r;
    r.command = 0x0002;
    const std::string path = WriteRequest(r);
    char userId[16] = "";
    uint32_t number = 0;
    uint8_t emptyKey[17] = {};
    int32_t state = 0;
    EXPECT_EQ(DeliveryServiceTable().ProcessMailboxRequest(office_->config(), list_, MakeRequestCover(r), path.c_str(),
                                                           0, userId, &number, emptyKey, 1, &state),
              0);
    EXPECT_EQ(Entries().size(), 3u);
    EXPECT_EQ(DeliveryServiceTable().WriteContentsList(MailboxDos(kUser).c_str(), "00000001.osc", "0000001a"), 1);
    ResetDeliveryServices();
}

}  // namespace
}  // namespace mbtest
