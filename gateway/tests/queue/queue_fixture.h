// A post office for the output-queue tests: office PRAHA (NET) on line 1 of
// a telephone line with mail, fax, ZMODEM and SMS on, the injectable clock
// at Monday 4 March 2024 10:00 in Prague, the log captured, a work folder,
// and helpers to add consignments with any cover field changed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/main/fax_glob.h"
#include "gateway/main/line_config.h"
#include "gateway/queue/cover_bits/cover_bits.h"
#include "gateway/queue/output_queue.h"
#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/destination_files.h"
#include "tests/officebuilder/office_config_builder.h"

namespace queuetest {

// CaptureLog gets nothing but the line, so it finds the running test's log through this pointer.
// SetUp sets it and TearDown clears it; a line that arrives while it is null is dropped.
inline std::vector<std::string>* g_log = nullptr;
inline void CaptureLog(const char* line) {
    if (g_log) g_log->push_back(line);
}

// Writes a length byte and then the text, with no terminator, so the field needs max + 1 bytes.
// "420" becomes 3, '4', '2', '0'; a longer text is cut at max, and bytes behind the text keep
// their old values.
inline void SetLpText(uint8_t* field, size_t max, const std::string& text) {
    size_t n = text.size() < max ? text.size() : max;
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

// The fields are taken as local time, so the result is Prague time only while TZ says so, which
// SetUp arranges before its first call. struct tm counts years from 1900 and months from 0: March
// 2024 is stored as 124 and 2.
inline int64_t PragueTime(int year, int month, int day, int hour, int minute) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // A negative value leaves it to the library to find out whether summer time applies on that
    // date.
    t.tm_isdst = -1;
    return plat::MakeLocalTime(t);
}

class QueueOffice : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        savedTz_ = tz ? tz : "";
        setenv("TZ", "Europe/Prague", 1);
        clock_.SetNow(PragueTime(2024, 3, 4, 10, 0));
        scopedClock_ = std::make_unique<plat::ScopedClock>(clock_);
        g_log = &log_;
        LogSink = CaptureLog;
        DebugMask = 0xFFFF;

        zeqtest::OfficeConfigOptions o;
        // The same user that Add names as the sender of its consignments, "0000001a".
        o.users = {{0x1a, 0x0001}};
        o.edit = [](ConfigRecord& r) {
            SetLpText(r.CountryCode, 8, "420");
            SetLpText(r.AreaCode, 8, "2");
            SetLpText(r.OutsideLinePrefix, 8, "9");
            SetLpText(r.InternationalPrefix, 8, "00");
            SetLpText(r.OwnNumbers[0], 32, "5550000");
            // Office writes the same limits (2, 60, 120) and flags into its destination files. The
            // expected call times rest on them, so change both places together.
            r.ServiceBlocks[0].MinPocet = 2;
            r.ServiceBlocks[0].WaitNormal = 60;
            r.ServiceBlocks[0].WaitLow = 120;
            r.ServiceBlocks[0].Flags = 0x0004;
            for (int b : {5, 6}) {
                std::memset(r.ServiceBlocks[b].SendWindow, 1, sizeof r.ServiceBlocks[b].SendWindow);
                r.ServiceBlocks[b].MinPocet = 0;
            }
        };
        // Called after the defaults are filled in and before the office is built, so an override
        // can replace any option here. glob_ and the queue are not set up yet at this point.
        EditOptions(o);
        office_ = std::make_unique<zeqtest::ConfiguredOffice>(dir_, o);

        savedGlob_ = FaxGlobPtr;
        glob_ = kFaxGlobDefaults;
        glob_.LineNumber = 1;
        glob_.MyPhoneNumOffset = 0;
        glob_.LineType = LINE_TYPE_TELEPHONE;
        glob_.SubMode = SUB_MODE_MAILZEQ | SUB_MODE_FAX | SUB_MODE_ZMODEM | SUB_MODE_SMS;
        glob_.Activation = 60;
        glob_.Postpone = 60;
        glob_.PutOff = 3;
        // The global pointer leads to the fixture's own glob_ from here on, so a test changes the
        // gateway's settings by assigning to glob_ fields.
        FaxGlobPtr = &glob_;
        SetVariantNames();
        std::memcpy(savedWork_, WorkFolder, sizeof savedWork_);
        work_ = dir_.dos() + "gzeqrm.~~1\\";
        plat::MakeFolder(work_);
        SetWorkFolder(work_.c_str());
        InstallBookkeepingHooks();
        ActiveRequest = 0;
        CreateOutputQueue(&GatewayQueue);
    }
    // Undoes SetUp roughly backwards: the queue goes while the settings and the office still
    // exist, and the office goes while the log sink and the manual clock are still in place. The
    // globals are put back because the next test runs in the same process.
    void TearDown() override {
        DestroyOutputQueue(&GatewayQueue);
        std::memcpy(WorkFolder, savedWork_, sizeof savedWork_);
        FaxGlobPtr = savedGlob_;
        office_.reset();
        LogSink = nullptr;
        DebugMask = 0;
        g_log = nullptr;
        scopedClock_.reset();
        // A TZ that was not set is removed again, since an empty TZ is not the same as none.
        if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
        else unsetenv("TZ");
    }
    virtual void EditOptions(zeqtest::OfficeConfigOptions&) {}

    uint32_t NowDos() { return NowDosDateTime(nullptr); }
    // Counts from the manual clock at the moment of the call. The result is a fixed time, so
    // packages age when the clock moves on: one stamped with -30 at 10:00 is 40 minutes old at
    // 10:10.
    uint32_t MinutesFromNow(int minutes) {
        return plat::ToDosTime(clock_.Now() + static_cast<int64_t>(minutes) * 60);
    }
    void SetClock(int hour, int minute) { clock_.SetNow(PragueTime(2024, 3, 4, hour, minute)); }

    // A consignment in the output folder to office (kind), edited before its
    // cover record is written again.
    zeqtest::BuiltConsignment Add(const std::string& office, char kind, const std::string& phone = "",
                                  const std::function<void(CoverRecord&)>& edit = nullptr) {
        zeqtest::ConsignmentSpec s;
        s.sender = zeqtest::MakeParticipant("Odesilatel", "PRAHA", 'V', "0000001a");
        s.addressee = zeqtest::MakeParticipant("Adresat", office, kind, "0000003b", phone);
        zeqtest::BuiltConsignment b = office_->AddConsignment(s);
        if (edit) {
            edit(b.cover);
            EXPECT_EQ(WriteCoverFile(&b.cover, (b.base + ".zas").c_str(), Key()), 1);
        }
        // The returned cover includes the edit, so the caller's copy agrees with the .zas file.
        return b;
    }
    const uint8_t* Key() { return PostOfficeKeyField(office_->config()); }
    // An office reached by telephone, with a number to call.
    void Office(const std::string& name, uint16_t kind = 0, const std::string& transit = "",
                bool windowOpen = true) {
        zeqtest::DestinationFiles d;
        d.name = name;
        d.kind = kind;
        // Kind 4 is an office reached through transitOffice, as PLZEN through BRNO, and gets
        // neither of these two files.
        d.gid = kind != 4;
        d.gin = kind != 4;
        d.phones = {"420-5-1234567"};
        d.tcpHost = kind == 6 ? "127.0.0.1" : "";
        d.transitOffice = transit;
        // Zeros throughout close the send window at every hour; an open office keeps the builder's
        // default.
        if (!windowOpen) d.gouCall = std::vector<uint8_t>(336, 0);
        d.ginFlags = d.gouFlags = 0x0004;
        d.minPocet = 2;
        d.normalWait = 60;
        d.lowWait = 120;
        zeqtest::WriteDestinationFiles(office_->tree(), d);
    }
    std::string ListPath() {
        char name[32];
        QueueListName(name, sizeof name);
        return zeqtest::OfficeTree::Linux(work_ + name);
    }
    // Joins the captured lines with nothing between them.
    std::string Log() const {
        std::string all;
        for (const auto& l : log_) all += l;
        return all;
    }
    // The mask is appended directly, so dosFolder must end in a backslash. Names come in the order
    // of the search and are not sorted here.
    std::vector<std::string> Files(const std::string& dosFolder, const std::string& mask = "*.*") {
        std::vector<plat::DirEntry> found;
        plat::SearchFolder(dosFolder + mask, found);
        std::vector<std::string> names;
        for (const auto& e : found)
            if (!e.isFolder) names.push_back(e.name);
        return names;
    }

    // Declared first and so destroyed last, after the offices built inside it.
    zeqtest::TempDir dir_{"zeq-queue"};
    std::unique_ptr<zeqtest::ConfiguredOffice> office_;
    plat::ManualClock clock_;
    // Refers to clock_, so it must stay declared after it.
    std::unique_ptr<plat::ScopedClock> scopedClock_;
    std::vector<std::string> log_;
    FaxGlob glob_{};
    FaxGlob* savedGlob_ = nullptr;
    char savedWork_[sizeof WorkFolder];
    std::string work_;
    std::string savedTz_;
    bool hadTz_ = false;
};

// The files of every package of a list, as "package: file file ...".
inline std::vector<std::vector<std::string>> Packages(SeznamSoub* list) {
    std::vector<std::vector<std::string>> out;
    // A list missing at any level counts as one without packages.
    if (!list || !list->List || !list->List->Entries) return out;
    for (int32_t i = 0; i < list->List->Entries->count; ++i) {
        auto* e = static_cast<PackageEntry*>(CollAt(list->List->Entries, i));
        std::vector<std::string> files;
        // An entry without files still adds an empty vector, so positions in the result match
        // positions in the list.
        for (int32_t f = 0; e && e->Files && f < e->Files->count; ++f) {
            std::string p = static_cast<const char*>(CollAt(e->Files, f));
            // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, which keeps
            // the whole name.
            files.push_back(p.substr(p.find_last_of('\\') + 1));
        }
        out.push_back(files);
    }
    return out;
}

// Eight lower-case digits with leading zeros: 0x1a gives "0000001a". Consignment file names, user
// numbers and part list entries are all compared in this form.
inline std::string Hex8(uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(n));
    return b;
}

}  // namespace queuetest
