// Two or three post offices on one temporary tree for the relay tests:
// office PRAHA (the gateway's own, installed as the current configuration)
// and offices made beside it, each with its own folder set and users.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gateway/engine/engine_install.h"
#include "gateway/main/gateway_options.h"
#include "gateway/queue/output_queue.h"
#include "gateway/relay/relay.h"
#include "gateway/tests/queue/queue_fixture.h"
#include "store/delivery/delivery.h"
#include "store/util/text.h"
#include "store/util/timer.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace relaytest {

using queuetest::Hex8;

inline zeqtest::OfficeConfigOptions OfficeOptions(const std::string& name, const std::string& folder,
                                                  const std::string& key, const std::string& home = "") {
    zeqtest::OfficeConfigOptions o;
    o.name = name;
    o.key = key;
    o.tree.folder = folder;
    o.homeOffice = home;
    o.installType = "LAN";
    o.users = {{0x1a, 0x0001}, {0x3b, 0x0000}};
    return o;
}

// The account list of an office: users 1a (Jan) and 3b (Eva).
inline void WriteAccounts(const zeqtest::ConfiguredOffice& office) {
    zeqtest::OfficeDirectory d;
    d.accounts = zeqtest::AccountFileSpec{};
    d.accounts->records = {{"Jan", "0000001A"}, {"Eva", "0000003B"}};
    zeqtest::WriteOfficeDirectory(office.tree(), d);
}

// The mail in a mailbox of an office, notices of the gateway left out.
inline std::vector<zeqtest::ReadConsignment> Mail(const zeqtest::ConfiguredOffice& office, uint32_t id) {
    std::vector<zeqtest::ReadConsignment> out;
    for (auto& r : zeqtest::ReadConsignments(office, office.tree().Mailbox(id), static_cast<int32_t>(id)))
        if (LpStrToStatic(r.cover.Odesilatel.JmenoUcastnika) != std::string("GZEQ")) out.push_back(r);
    return out;
}

inline std::string Subject(const CoverRecord& c) { return LpStrToStatic(c.Subject); }

// Installs an office as the gateway's own (configuration and home folder).
inline void Install(const zeqtest::ConfiguredOffice& office) {
    PostOfficeCfg = office.config();
    SetHomeDir(office.home().c_str());
}

// Files left under a temporary name by an interrupted copy.
inline std::vector<std::string> TemporaryFiles(const std::string& dosFolder) {
    std::vector<std::string> out;
    for (const auto& n : zeqtest::FilesIn(dosFolder))
        if (n.find(".~") != std::string::npos) out.push_back(n);
    return out;
}

}  // namespace relaytest
