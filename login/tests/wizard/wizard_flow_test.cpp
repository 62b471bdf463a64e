// The wizard's page flow: every Back target is the page Forward came from,
// for every choice of services and connection, and scripted walks of the
// four kinds of profile show the pages in the flow's order.
#include <gtest/gtest.h>

#include <QLabel>
#include <QSpinBox>
#include <algorithm>

#include "login/core/signin.h"
#include "login/core/wizard_flow.h"
#include "login/tests/wizard/wizard_fixture.h"

namespace {

using namespace zeqlogin;
using namespace wizardtest;

// Used for failure messages: {0, 1, 2} becomes "0 1 2", and an empty list gives an empty string.
std::string Path(const std::vector<int>& pages) {
    std::string s;
    for (int p : pages) s += (s.empty() ? "" : " ") + std::to_string(p);
    return s;
}

// This exercises WizardNextPage and WizardBackPage alone, without any widget, so all the
// combinations can be tried cheaply.
TEST(WizardFlow, BackReturnsToThePageForwardCameFromForEveryChoice) {
    int walks = 0;
    // Each service takes one bit of the counter: bits 5, for example, is rmClient together with
    // pop3.
    for (int bits = 0; bits < 256; ++bits) {
        WizardChoice c;
        c.rmClient = bits & 1;
        c.velmoraClient = bits & 2;
        c.pop3 = bits & 4;
        c.smtp = bits & 8;
        c.fax = bits & 16;
        c.zmodem = bits & 32;
        c.voice = bits & 64;
        c.sms = bits & 128;
        if (c.rmClient && c.velmoraClient) continue;  // the boxes exclude each other
        if (c.smtp && !c.pop3) continue;              // SMTP only with POP3
        for (WizardConnection conn : {WizardConnection::Telephone, WizardConnection::X28, WizardConnection::TcpIp,
                                      WizardConnection::NodePoints, WizardConnection::TaIsdn}) {
            c.connection = conn;
            int page = PAGE_PROFILE;
            std::vector<int> path{page};
            // The length limit stops the loop if the flow steps past PAGE_LAST without landing on
            // it; the assertion after the loop then reports it.
            while (page != PAGE_LAST && path.size() < 30) {
                int next = WizardNextPage(page, c);
                ASSERT_GT(next, page) << Path(path);  // the flow never goes back
                // Back is worked out from the page and the choices alone, with no record of the
                // way taken, so it has to agree with Forward at each step. EXPECT lets the walk go
                // on and report further mismatches.
                EXPECT_EQ(WizardBackPage(next, c), page)
                    << "bits " << bits << " connection " << static_cast<int>(conn) << " path " << Path(path) << " "
                    << next;
                page = next;
                path.push_back(page);
            }
            ASSERT_EQ(page, PAGE_LAST);
            ++walks;
        }
    }
    // Guards against the two skips removing too much. Three client settings, three POP3/SMTP
    // settings and 16 combinations of the other four boxes make 144 choices, times five
    // connections is 720 walks.
    EXPECT_GT(walks, 500);
}

TEST(WizardFlow, PathsOfTheNamedProfiles) {
    struct Case {
        const char* what;
        WizardChoice c;
        std::vector<int> path;
    };
    WizardChoice pop3;
    pop3.pop3 = pop3.smtp = true;
    // The connection is left at its default here, and the expected path goes from 4 to 6; the
    // TCP/IP case below goes from 4 to 8 instead.
    WizardChoice remoteFax;
    remoteFax.rmClient = remoteFax.fax = true;
    WizardChoice remoteFaxPop3 = remoteFax;
    remoteFaxPop3.pop3 = remoteFaxPop3.smtp = true;
    WizardChoice zmodemPop3;  // ZModem alone passes page 10, forward and back
    zmodemPop3.zmodem = zmodemPop3.pop3 = true;
    WizardChoice tcp;
    tcp.velmoraClient = true;
    tcp.connection = WizardConnection::TcpIp;
    const Case cases[] = {
        {"POP3 only", pop3, {0, 1, 2, 13, 14, 18}},
        {"remote with fax", remoteFax, {0, 1, 2, 3, 4, 6, 9, 10, 11, 12, 15, 18}},
        {"remote with fax, POP3 and SMTP", remoteFaxPop3, {0, 1, 2, 3, 4, 6, 9, 10, 11, 12, 13, 14, 15, 18}},
        {"ZModem and POP3", zmodemPop3, {0, 1, 2, 9, 10, 13, 18}},
        {"Velmora over TCP/IP", tcp, {0, 1, 2, 3, 4, 8, 11, 12, 18}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<int> path{0};
        while (path.back() != PAGE_LAST && path.size() < 30) path.push_back(WizardNextPage(path.back(), k.c));
        EXPECT_EQ(path, k.path);
        // The way back is computed afresh from the last page and reversed, so one table row checks
        // both directions.
        std::vector<int> back{PAGE_LAST};
        while (back.back() != 0 && back.size() < 30) back.push_back(WizardBackPage(back.back(), k.c));
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, k.path);
    }
}

// TEST_F takes the suite name from the class, so this gives the walks a name of their own on the
// shared fixture.
class WizardWalk : public WizardTest {};

// One table: the profile, how it is filled in, and the pages it passes.
TEST_F(WizardWalk, EachKindOfProfileWalksTheFlowAndBackTheSameWay) {
    SomeProfile();
    zeqtest::Run({"mkdir", "-p", Dir("net")});
    // Must be written before the network client case runs, because that profile gets its kind from
    // this file and not from a ticked box.
    zeqtest::WriteText(Dir("net/MZEQ.EMI"), "Type=NET\r\nLoggedUser=Novak,0000002A\r\n");
    struct Case {
        const char* what;
        PageFill fill;
        std::vector<int> pages;
    };
    const Case cases[] = {
        {"POP3 only", Pop3Only(QDir("pop")), {0, 1, 2, 13, 14, 18}},
        {"remote with fax", RemoteTelephone(QDir("fax"), true, false), {0, 1, 2, 3, 4, 6, 9, 10, 11, 12, 15, 18}},
        {"remote with SMS over X.28, POP3 and SMTP", RemoteX28WithSms(QDir("sms"), dialogs_),
         {0, 1, 2, 3, 4, 7, 9, 10, 11, 12, 13, 14, 17, 18}},
        {"network client", NetworkClient(QDir("net")), {0, 1, 2, 18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new wizard for each row keeps choices from carrying over, and no row presses Finish,
        // so none completes a profile that the next would meet.
        SetupWizard w;
        w.show();
        std::vector<int> forward = WalkForward(w, c.fill);
        EXPECT_EQ(forward, c.pages) << Path(forward);
        std::vector<int> back = WalkBack(w, PAGE_PROFILE);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, c.pages) << Path(back);
        // Forward again over the same choices gives the same pages.
        EXPECT_EQ(WalkForward(w, {}), c.pages);
    }
}

// Three wizards are made, one after each change of state. The first is asked for its page before
// show(), so the start page is settled in the constructor and the state must be ready by then.
TEST_F(WizardWalk, StartPageDependsOnTheSignInAndTheProfiles) {
    {
        SetupWizard w;  // no profile yet
        EXPECT_EQ(w.Page(), PAGE_DIRECTORY);
        EXPECT_EQ(w.NewProfileName(), QString::fromUtf8("Základní profil"));
    }
    SomeProfile();
    {
        SetupWizard w;
        EXPECT_EQ(w.Page(), PAGE_PROFILE);
        w.show();
        // A name that exists shows the red label and keeps Forward disabled.
        SetText(w, "newName", QString::fromUtf8("JINý"));  // ASCII case ignored
        EXPECT_FALSE(Find<QLabel>(w, "exists")->isHidden());
        EXPECT_FALSE(NextEnabled(w));
        SetText(w, "newName", "Nový");
        EXPECT_TRUE(NextEnabled(w));
    }
    zeqtest::Run({"mkdir", "-p", Dir("net")});
    zeqtest::WriteText(Dir("net/MZEQ.EMI"), "Type=NET\r\nLoggedUser=Novak,0000002A\r\n");
    auto d = zeqtest::ShortString(Dir("net"));
    // The rest of the test depends on being signed in, hence ASSERT; 0 means success. The buffer
    // is a named variable so that it lives through the call.
    ASSERT_EQ(InitMailZeqLoggedUser(d.data()), 0);
    Shared().SetProfileName("Jiný");
    Shared().SetEmiDir(QDir("net"));
    SetupWizard w;  // signed in: the current profile's services
    w.show();
    EXPECT_EQ(w.Page(), PAGE_SERVICES);
    // The services page is the first one of this wizard, so there is nothing to go back to.
    EXPECT_FALSE(Find<QPushButton>(w, "back")->isEnabled());
    EXPECT_TRUE(Find<QCheckBox>(w, "netClient")->isChecked());
    EXPECT_EQ(w.MailDirectory(), QDir("net"));
}

// One wizard is led from page to page and each rule is tried where it applies, so the checks
// depend on the order of the steps before them.
TEST_F(WizardWalk, PageRules) {
    SomeProfile();
    SetupWizard w;
    w.show();
    PageFill fill = RemoteTelephone(QDir("rules"), true, false);
    // Without these two entries the walk halts on the office page, and the telephone page later
    // starts unfilled.
    fill.erase(PAGE_OFFICE);
    fill.erase(PAGE_PHONES);
    WalkForward(w, fill);
    ASSERT_EQ(w.Page(), PAGE_OFFICE);
    // A MailZeq remote client refuses an office name beginning with VANZEQ.
    EXPECT_FALSE(NextEnabled(w));  // "VANZEQ" as it starts
    SetText(w, "office", "VANZEQ12");
    EXPECT_FALSE(NextEnabled(w));
    SetText(w, "office", "");
    EXPECT_FALSE(NextEnabled(w));
    SetText(w, "office", "BRNO");
    EXPECT_TRUE(NextEnabled(w));
    Click(w, "next");
    // With fax chosen TCP/IP is not offered; a checked TCP/IP becomes telephone with a notice.
    ASSERT_EQ(w.Page(), PAGE_CONNECTION);
    EXPECT_FALSE(Find<QRadioButton>(w, "connTcp")->isEnabled());
    Click(w, "back");
    // setChecked works on a disabled radio button where click() would do nothing. The choice is
    // made from the page before, so that entering the connection page has to correct it.
    Find<QRadioButton>(w, "connTcp")->setChecked(true);
    Click(w, "next");
    EXPECT_TRUE(Find<QRadioButton>(w, "connPhone")->isChecked());
    EXPECT_TRUE(dialogs_->Shown().contains(QString::fromUtf8("box|Upozornění|Spojení změněno na telefonní.|OK")))
        << dialogs_->Shown().join("\n").toStdString();
    Click(w, "next");
    ASSERT_EQ(w.Page(), PAGE_PHONES);
    // A row with "?" is no number; another complete row is.
    EXPECT_FALSE(NextEnabled(w));
    SetGrid(w, "phones", 0, "?,0221");
    EXPECT_FALSE(NextEnabled(w));
    SetGrid(w, "phones", 3, "0221234567");
    EXPECT_TRUE(NextEnabled(w));
    Click(w, "next");
    ASSERT_EQ(w.Page(), PAGE_MODEM);
    // isVisibleTo asks whether the control would be seen if the wizard were shown, which does not
    // depend on the window's real state on screen.
    EXPECT_TRUE(Find<QWidget>(w, "rings")->isVisibleTo(&w));  // answering is asked with fax
    Click(w, "com1");
    // Two steps are needed: the path runs from the modem page through page 10 to the address page.
    Click(w, "next");
    Click(w, "next");
    ASSERT_EQ(w.Page(), PAGE_ADDRESS);
    SetText(w, "userName", "Jan");
    // The blank inside the identifier is what keeps Forward disabled; the same letters without it
    // pass.
    SetText(w, "userId", "NO VAK");
    EXPECT_FALSE(NextEnabled(w));
    SetText(w, "userId", "NOVAK");
    EXPECT_TRUE(NextEnabled(w));
    Click(w, "next");
    // The passwords must be equal, case counting.
    SetText(w, "password", "Heslo");
    SetText(w, "password2", "heslo");
    EXPECT_FALSE(NextEnabled(w));
    SetText(w, "password2", "Heslo");
    EXPECT_TRUE(NextEnabled(w));
}

TEST_F(WizardWalk, Pop3EditsFillSmtpAndAddressUntilTypedInto) {
    SomeProfile();
    SetupWizard w;
    w.show();
    PageFill fill = Pop3Only(QDir("pop"));
    // With no entry for it the POP3 page is reached but left empty, so the test can type into it
    // step by step.
    fill.erase(PAGE_POP3);
    WalkForward(w, fill);
    ASSERT_EQ(w.Page(), PAGE_POP3);
    SetText(w, "pop3Server", "mail.example.cz");
    SetText(w, "pop3User", "eva");
    EXPECT_EQ(Find<QLineEdit>(w, "smtpServer")->text(), "mail.example.cz");
    EXPECT_EQ(Find<QLineEdit>(w, "email")->text(), "eva@mail.example.cz");
    // setText alone does not emit textEdited, so the signal is raised by hand to pass for typing.
    // After that the SMTP server must keep its text, while the address, not typed into, still
    // follows the POP3 server.
    Find<QLineEdit>(w, "smtpServer")->textEdited("smtp.jinde.cz");  // typed by hand
    Find<QLineEdit>(w, "smtpServer")->setText("smtp.jinde.cz");
    SetText(w, "pop3Server", "pop.example.cz");
    EXPECT_EQ(Find<QLineEdit>(w, "smtpServer")->text(), "smtp.jinde.cz");
    EXPECT_EQ(Find<QLineEdit>(w, "email")->text(), "eva@pop.example.cz");
}

TEST_F(WizardWalk, PadListAddsEditsToTheEndAndRemoves) {
    SomeProfile();
    SetupWizard w;
    w.show();
    PageFill fill = RemoteX28WithSms(QDir("pads"), dialogs_);
    fill.erase(PAGE_X28);
    WalkForward(w, fill);
    ASSERT_EQ(w.Page(), PAGE_X28);
    // An X.25 number alone is not enough; the page also asks for at least one PAD.
    SetGrid(w, "x25", 2, "23421");
    EXPECT_FALSE(NextEnabled(w));  // no PAD yet
    auto* pads = Find<QListWidget>(w, "pads");
    dialogs_->Add(QString::fromUtf8("note=Brno;phone=0541;nui=N1;password=abc;accept"));
    Click(w, "padAdd");
    dialogs_->Add(QString::fromUtf8("note=Ostrava;phone=0596;nui=N2;password=def;accept"));
    Click(w, "padAdd");
    // A rejected dialog adds nothing, so three clicks leave two entries.
    dialogs_->Add("reject");
    Click(w, "padAdd");
    ASSERT_EQ(pads->count(), 2);
    EXPECT_TRUE(NextEnabled(w));
    Click(w, "padEdit");  // nothing selected: nothing happens
    EXPECT_EQ(pads->count(), 2);
    pads->setCurrentRow(0);
    // The script changes only the note. The edited entry moves to the end: Brno, Ostrava becomes
    // Ostrava, Brno střed, which is why row 0 is Ostrava afterwards.
    dialogs_->Add(QString::fromUtf8("note=Brno střed;accept"));
    Click(w, "padEdit");
    ASSERT_EQ(pads->count(), 2);
    EXPECT_EQ(pads->item(0)->text(), "Ostrava");
    EXPECT_EQ(pads->item(1)->text(), QString::fromUtf8("Brno střed"));
    pads->setCurrentRow(0);
    Click(w, "padRemove");
    ASSERT_EQ(pads->count(), 1);
    EXPECT_EQ(pads->item(0)->text(), QString::fromUtf8("Brno střed"));
}

}  // namespace

namespace {

using namespace zeqlogin;
using namespace wizardtest;

TEST_F(WizardWalk, SmallHandlersOfThePages) {
    SomeProfile();
    SetupWizard w;
    w.show();
    // 8-bit SMS allows at most 140 characters, 7-bit 160.
    auto* length = Find<QSpinBox>(w, "smsLength");
    // The wizard is still on its first page; the controls of later pages exist already and can be
    // worked by name.
    EXPECT_EQ(length->value(), 160);
    Combo(w, "smsCoding", 1);
    // Lowering a spin box's maximum also pulls its value down, here from 160 to 140. Raising it
    // again leaves the value alone, so only the maximum is checked on the way back.
    EXPECT_EQ(length->value(), 140);
    EXPECT_EQ(length->maximum(), 140);
    Combo(w, "smsCoding", 0);
    EXPECT_EQ(length->maximum(), 160);
    // Answering after 0 rings is answering by hand, and back.
    auto* rings = Find<QSpinBox>(w, "rings");
    rings->setValue(0);
    EXPECT_TRUE(Find<QRadioButton>(w, "answerManual")->isChecked());
    rings->setValue(5);
    EXPECT_TRUE(Find<QRadioButton>(w, "answerAuto")->isChecked());
    // "Procházet..." takes the directory of the file named, which need not
    // exist; a folder that does not exist is not taken.
    Click(w, "next");
    zeqtest::Run({"mkdir", "-p", Dir("picked")});
    // The folder exists but MZEQ.EMI has not been written yet, which gives the unknown type below.
    dialogs_->Add(QString::fromStdString("file:" + Dir("picked/MZEQ.EMI")));
    Click(w, "browse");
    EXPECT_EQ(w.MailDirectory(), QDir("picked"));
    EXPECT_EQ(Find<QLabel>(w, "typeText")->text(), "???");  // a folder, but no mail directory
    dialogs_->Add(QString::fromStdString("file:" + Dir("nowhere/MZEQ.EMI")));
    Click(w, "browse");
    EXPECT_EQ(w.MailDirectory(), QDir("picked"));
    // A mail directory shows its type as the text changes.
    zeqtest::WriteText(Dir("picked/MZEQ.EMI"), "Type=RMV\r\n");
    // The added slash makes the text differ from what the box already holds; setting equal text
    // would emit no change, and the type would not be read again.
    SetText(w, "directory", QDir("picked") + "/");
    EXPECT_EQ(Find<QLabel>(w, "typeText")->text(), "RMV");
}

}  // namespace

namespace {

using namespace zeqlogin;
using namespace wizardtest;

// The Velmora service's node points: offered when the directory (or the
// program's folder) has them; the chosen node's numbers fill the telephone
// rows; Finish stores the node.
TEST_F(WizardWalk, VelmoraNodePointsFillTheTelephoneNumbers) {
    SomeProfile();
    // The list is put in the program's folder, not the profile's. It has three lines, but the one
    // without a name must be dropped, leaving two nodes.
    zeqtest::WriteText(Dir("app/MZEQ.TRV"), "Praha=0221000111,0221000222\r\nBrno=0541000333\r\n=nothing\r\n");
    PageFill fill = RemoteTelephone(QDir("velmora"), false, false);
    fill[PAGE_SERVICES] = [](SetupWizard& s) { Click(s, "velmoraClient"); };
    fill[PAGE_OFFICE] = [](SetupWizard& s) { SetText(s, "office", "VANZEQ01"); };
    fill[PAGE_CONNECTION] = [](SetupWizard& s) {
        auto* nodes = Find<QRadioButton>(s, "connNodes");
        EXPECT_FALSE(nodes->isHidden());
        nodes->setChecked(true);
    };
    // ASSERT inside a lambda returns from the lambda only, so after a failure here the walk itself
    // goes on until Forward is found disabled.
    fill[PAGE_NODES] = [](SetupWizard& s) {
        auto* list = Find<QListWidget>(s, "nodes");
        ASSERT_EQ(list->count(), 2);
        EXPECT_FALSE(NextEnabled(s));
        list->setCurrentRow(0);
    };
    // This replaces the entry that types a number, so whatever stands in the rows came from the
    // chosen node: two numbers, then an empty row.
    fill[PAGE_PHONES] = [](SetupWizard& s) {
        auto* grid = Find<QTableWidget>(s, "phones");
        EXPECT_EQ(grid->item(0, 1)->text(), "0221000111");
        EXPECT_EQ(grid->item(1, 1)->text(), "0221000222");
        EXPECT_EQ(grid->item(2, 1)->text(), "");
    };
    SetupWizard w;
    w.show();
    std::vector<int> pages = WalkForward(w, fill);
    EXPECT_EQ(pages, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 18})) << Path(pages);
    std::vector<int> back = WalkBack(w, PAGE_PROFILE);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, pages);
    // The walk back ended on the first page, so Finish needs another way forward. The fills are
    // not repeated, because a second click on velmoraClient would untick it.
    WalkForward(w, {});
    Click(w, "finish");
    ASSERT_EQ(w.result(), QDialog::Accepted);
    std::vector<uint8_t> rm = zeqtest::ReadBytes(Dir("velmora/MZEQRM.CFG"));
    // The size is asserted first so that the fixed offsets read below lie inside the data.
    ASSERT_EQ(rm.size(), 3748u);
    EXPECT_EQ(rm[1583], 1);
    // Strings are stored as a length byte followed by the characters: "Praha" has 5 at offset 1585
    // and its letters from 1586. The telephone number and the services folder are read the same
    // way.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rm[1586]), rm[1585]), "Praha");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rm[230]), rm[229]), "0221000111");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rm[1516]), rm[1515]),
              (QDir("velmora") + "\\SLUZBY").toStdString());
    EXPECT_EQ(MailDirTypeText(QDir("velmora")), "RMV");
}

}  // namespace
