// Sending and receiving faxes for the gateway's main loop.
#include "gateway/fax/fax_transport.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gateway/fax/received_fax.h"
#include "gateway/line/active_line.h"
#include "gateway/main/fax_glob.h"
#include "gateway/main/status_record.h"
#include "gateway/service/gateway_service.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/consign/consignment.h"
#include "store/notices/work_folder.h"
#include "store/outgoing/outgoing.h"
#include "store/packages/package_list.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/timer.h"

namespace {

// States of the two step loops.
enum : int {
    // Reception goes from make to run to end and then to 0, which stops its loop; sending goes
    // from make to run to end and then to kSendDone. A sender that cannot be made goes straight to
    // kSendDone.
    kReceiveMake = 1,
    kReceiveRun = 2,
    kReceiveEnd = 36,   // '$'
    kSendDone = 3,
    kSendMake = 4,
    kSendRun = 5,
    kSendEnd = 'U',
};

// Without the fax settings the class is 0.
uint16_t ConfiguredFaxClass() { return FaxGlobPtr ? FaxGlobPtr->FaxClass : 0; }

}  // namespace

// On Linux, setpriority with a thread id changes that thread alone, so the rest of the gateway
// keeps its priority.
void SetFaxThreadPriority(int level) {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // A raise needs a right the gateway does not always have; the fax
    // steps work at normal priority too, with less slack for the data.
    setpriority(PRIO_PROCESS, tid, level == FAX_PRIORITY_RAISED ? -5 : 0);
}

// Does one step per call; start with kReceiveMake and call until *state is 0. Only then is the
// return value the outcome: 1 received, 4 failed, 0 no receiver made. Before that, 1 merely means
// that the receiver is waiting. The result is kept in a static between calls, so two receptions
// must not be interleaved.
int FaxReceiveStep(PortRecord* port, GatewayFaxReceiver** receiver, const char* fileName, uint16_t faxClass,
                   int* state, int breakRequested, char* stationId, uint32_t startMode, const uint32_t* modulations,
                   uint32_t topModulation, int* priority) {
    static int result = 0;
    switch (*state) {
    case kReceiveMake:
        result = 0;
        *receiver = NewGatewayFaxReceiver(port, faxClass, fileName, startMode);
        if (!*receiver) {
            *state = kReceiveEnd;
            break;
        }
        // Speeds learned beforehand are handed over for class 1 only, as in the other classes the
        // modem runs T.30 itself.
        if (faxClass == 1 && modulations) SetFaxReceiverSpeeds(*receiver, modulations, topModulation);
        *state = kReceiveRun;
        break;
    case kReceiveRun:
        result = RunFaxReceiver(*receiver, breakRequested);
        // While the receiver waits there is time for messages, so the priority drops back. The
        // comparison with *priority avoids a system call on each step.
        if (result == 1) {
            if (*priority != FAX_PRIORITY_NORMAL) {
                SetFaxThreadPriority(FAX_PRIORITY_NORMAL);
                *priority = FAX_PRIORITY_NORMAL;
            }
            PumpThreadMessages();
        } else if (result == 2) {
            // Fax data are arriving: no pump.
            if (*priority != FAX_PRIORITY_RAISED) {
                SetFaxThreadPriority(FAX_PRIORITY_RAISED);
                *priority = FAX_PRIORITY_RAISED;
            }
        } else if (result == 3 || result == 4) {
            // Success is turned into 1, while a failure stays 4. Both differ from 0, which lets
            // ReceiveFax look for completed pages in either case.
            if (result == 3) result = 1;
            PumpThreadMessages();
            // The ID must be copied before the receiver is deleted. The caller's buffer needs 21
            // bytes.
            if (stationId) std::snprintf(stationId, 21, "%s", FaxReceiverStationId(*receiver));
            DeleteGatewayFaxReceiver(*receiver);
            *receiver = nullptr;
            *state = kReceiveEnd;
        } else {
            PumpThreadMessages();
        }
        break;
    case kReceiveEnd:
        *state = 0;
        break;
    default:
        *state = 0;
        break;
    }
    return result;
}

// Runs a whole reception and returns the result of filing it, or 0 when nothing was filed.
int ReceiveFax(PortRecord* port, int answered) {
    LogMasked(LOG_FAX, "Receive Fax Start\n");
    UpdateStatusRecord(StatusRecordPtr, STATUS_FAX_RECEPTION, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, "", "", -1, -1,
                       STATUS_KIND_FAX);
    CipherStateScope keep;
    CoverRecord cover{};
    InitCoverRecord(&cover);
    CipherWriteMode = kCipherPlain;
    char temp[kWorkFolderSize + 16];
    // The number of the new cover record names the temporary file, and the same number identifies
    // the fax in the log.
    std::snprintf(temp, sizeof temp, "%s%08lx.dop", WorkFolder, static_cast<unsigned long>(cover.Number));
    Timer timer{};
    StartTimer(&timer, 0);

    const uint16_t faxClass = ConfiguredFaxClass();
    // An unanswered call starts at 1. An answered one starts at 10 in class 1 and at 22 in the
    // other classes.
    const uint32_t startMode = !answered ? 1 : faxClass == 1 ? 10 : 22;
    const uint32_t* modulations = FaxGlobPtr ? FaxGlobPtr->Class1Modulations : nullptr;
    const uint32_t top = FaxGlobPtr ? FaxGlobPtr->Class1TopModulation : 0;
    GatewayFaxReceiver* receiver = nullptr;
    char stationId[21] = {};
    int state = kReceiveMake, priority = -1, result = 0;
    while (state != 0)
        result = FaxReceiveStep(port, &receiver, temp, faxClass, &state, TakeBreakFlag(), stationId, startMode,
                                modulations, top, &priority);
    // The raised priority ends with the reception.
    if (priority != FAX_PRIORITY_NORMAL) SetFaxThreadPriority(FAX_PRIORITY_NORMAL);
    ApplyLineSettings();

    int filed = 0;
    // A failed reception keeps the pages it completed (the file exists only
    // when it holds one); a reception without pages leaves no file.
    plat::FileStat st{};
    if (result != 0 && plat::StatPath(temp, st) == 0) {
        filed = FileReceivedFax(temp, &cover, stationId, ElapsedSeconds(&timer));
        if (filed) LogMasked(LOG_FAX, "Fax %08lx : %s\n", static_cast<unsigned long>(cover.Number), stationId);
    }
    // Runs whether or not the fax was filed, so the filed fax must not depend on this path.
    plat::RemoveFile(temp);
    UpdateStatusRecord(StatusRecordPtr, STATUS_RECEPTION_DONE, 0xFFFFFFFF, -1, -1, -1, -1, "", "", "", -1, -1,
                       STATUS_KIND_FAX);
    LogMasked(LOG_FAX, "Receive Fax Shutdown\n");
    return filed;
}

// Counterpart of FaxReceiveStep with a simpler result: 1 only after the sender reported 3,
// otherwise 0. The static result is cleared in kSendMake, so each job must start in that state.
int FaxSendStep(PortRecord* port, GatewayFaxSender** sender, SeznamSoub* list, uint16_t faxClass, int* state,
                int breakRequested, const char* number, uint32_t startMode) {
    static int result = 0;
    switch (*state) {
    case kSendMake:
        result = 0;
        *sender = NewGatewayFaxSender(port, faxClass, number, list, startMode);
        *state = *sender ? kSendRun : kSendDone;
        break;
    case kSendRun: {
        // Unlike reception, messages are pumped before each step, page data or not.
        PumpThreadMessages();
        int r = RunFaxSender(*sender, breakRequested);
        // Only 3 and 4 end the job. The sender is deleted here, and the next call moves the state
        // on to kSendDone.
        if (r == 3 || r == 4) {
            if (r == 3) result = 1;
            DeleteGatewayFaxSender(*sender);
            *sender = nullptr;
            *state = kSendEnd;
        }
        break;
    }
    case kSendEnd:
    default:
        *state = kSendDone;
        break;
    }
    return result;
}

// Blocks until the job has ended, taking the break flag anew for each step.
int FaxSendLoop(PortRecord* port, SeznamSoub* list, uint16_t faxClass, const char* number, uint32_t startMode) {
    GatewayFaxSender* sender = nullptr;
    int state = kSendMake, result = 0;
    while (state != kSendDone)
        result = FaxSendStep(port, &sender, list, faxClass, &state, TakeBreakFlag(), number, startMode);
    return result;
}

int FaxCall(PortRecord* port, SeznamSoub* list, const char* number, ConnectionSummary*, int flag) {
    // Without a list, nothing is sent and the status record stays untouched.
    if (!list) return 0;
    const char* n = number ? number : "";
    UpdateStatusRecord(StatusRecordPtr, flag ? STATUS_FAX_TRANSMISSION : 1, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, n,
                       "", -1, -1, STATUS_KIND_FAX);
    // These are the values of TF2_CONNECT and TF_START: with flag set the job begins at the
    // connect state, otherwise at the very start, ahead of dialling.
    const uint32_t startMode = flag ? 57 : 39;
    MarkPackagesOnLine(list);
    // A null port means the active line.
    int result = FaxSendLoop(port ? port : ActivePort, list, ConfiguredFaxClass(), n, startMode);
    ApplyLineSettings();
    char partner[32];
    // Holds 31 characters including the "T:", so a number longer than 29 is cut.
    std::snprintf(partner, sizeof partner, "T:%s", n);
    MarkPackageSent(list, partner);
    if (!result)
        UpdateStatusRecord(StatusRecordPtr, 17, 0xFFFFFFFF, -1, -1, -1, -1, nullptr, n, nullptr, -1, -1,
                           STATUS_KIND_FAX);
    else
        UpdateStatusRecord(StatusRecordPtr, 0, 0xFFFFFFFF, -1, -1, -1, -1, "", "", "", -1, -1, STATUS_KIND_FAX);
    return result;
}
